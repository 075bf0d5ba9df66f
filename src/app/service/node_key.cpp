#include "app/service/node_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pulsefold {

namespace {

bool IsNoKeyCredential(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char text[16] = {};
  in.read(text, sizeof text);
  return in.gcount() == static_cast<std::streamsize>(std::strlen(kNoKeyCredential)) &&
         std::memcmp(text, kNoKeyCredential, std::strlen(kNoKeyCredential)) == 0;
}

// Why the key file at `path`, which this user cannot open, is not private; empty when it is.
std::string NotPrivate(const std::string& path, const struct stat& st) {
  const std::string quoted = "Key file \"" + path + "\" ";
  if (!S_ISREG(st.st_mode)) return quoted + "is not a regular file.";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return quoted + "belongs to user " + std::to_string(st.st_uid) +
           ", not to this user or root: refused.";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return quoted + "can be read or written by others than its owner (mode " + mode +
           "): refused; make it private with \"chmod 600 " + path + "\".";
  }
  return "";
}

}  // namespace

bool KeyFromCredential(const std::string& keyPath, const char* credentialsDir) {
  if (!credentialsDir || !*credentialsDir) return false;
  const std::string credential = std::string(credentialsDir) + "/" + auth::kKeyFileName;
  struct stat st {};
  if (::stat(credential.c_str(), &st) != 0 || IsNoKeyCredential(credential)) return false;
  // A key file this user can open is read as without systemd (and refused when others may
  // read it); one it cannot open must be private, and its credential is the key.
  return ::access(keyPath.c_str(), R_OK) != 0;
}

std::string KeyFileStamp(const std::string& keyPath) {
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

auth::KeyLoad LoadNodeKey(const std::string& keyPath, const char* credentialsDir) {
  if (!KeyFromCredential(keyPath, credentialsDir)) return auth::LoadKeyFile(keyPath, false);
  const std::string credential = std::string(credentialsDir) + "/" + auth::kKeyFileName;
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) == 0) {
    if (const std::string why = NotPrivate(keyPath, st); !why.empty()) {
      auth::KeyLoad refused;
      refused.status = auth::KeyLoad::Status::Error;
      refused.message = why;
      return refused;
    }
  }
  return auth::LoadKeyFile(credential, true, /*inPrivateFolder=*/true);
}

std::string HandedKeyPath(const char* runtimeDir) {
  if (!runtimeDir || !*runtimeDir) return "";
  const std::string dirs(runtimeDir);
  return dirs.substr(0, dirs.find(':')) + "/key/" + auth::kKeyFileName;
}

auth::KeyLoad LoadNodeKeyAtReload(const std::string& keyPath, const char* credentialsDir,
                                  const char* runtimeDir, bool& handed) {
  handed = false;
  if (KeyFromCredential(keyPath, credentialsDir)) {
    const std::string path = HandedKeyPath(runtimeDir);
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
      handed = true;
      // Private to this user, as any key file it reads itself.
      return auth::LoadKeyFile(path, true);
    }
  }
  return LoadNodeKey(keyPath, credentialsDir);
}

}  // namespace pulsefold
