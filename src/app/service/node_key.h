// The ring key of pulsefold-node as the service gets it, which may not read the key file
// itself.
#pragma once

#include <string>

#include "auth/key.h"

namespace pulsefold {

// What pulsefold-node.service hands in as the credential Pulsefold.key when there is no key
// file (systemd's SetCredential= default, which cannot be empty).
inline constexpr const char* kNoKeyCredential = "none";

// The key of a node started without --key-file, whose key file is `keyPath` (beside
// Pulsefold.cfg). The service runs as a user of its own, which cannot open a key file that is
// root's with mode 600: systemd hands the file's bytes in as the credential Pulsefold.key in
// `credentialsDir` ($CREDENTIALS_DIRECTORY), or kNoKeyCredential when there is no file. The key
// file, where there is one, must be private all the same.
auth::KeyLoad LoadNodeKey(const std::string& keyPath, const char* credentialsDir);

// Whether LoadNodeKey takes the key from the credential, not from the key file.
bool KeyFromCredential(const std::string& keyPath, const char* credentialsDir);

// Where the service's reload hands the key file over (its ExecReload=, as root, copies the
// file there, private to the node's user): `runtimeDir` ($RUNTIME_DIRECTORY, the first of its
// folders) + "/key/Pulsefold.key"; "" without a runtime folder.
std::string HandedKeyPath(const char* runtimeDir);

// The key of a reload: as LoadNodeKey, except that a node whose key came from the credential
// takes the key file the reload handed over, where there is one (`handed` then says so).
auth::KeyLoad LoadNodeKeyAtReload(const std::string& keyPath, const char* credentialsDir,
                                  const char* runtimeDir, bool& handed);

// What changes with the key file's bytes at `keyPath` (its inode, size and modification
// time, not a chmod's change time; "" when there is none): systemd hands the credential over
// at a start only, so a reload compares this with the start's to tell that the file changed
// although the credential did not.
std::string KeyFileStamp(const std::string& keyPath);

}  // namespace pulsefold
