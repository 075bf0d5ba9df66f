// Replacing the ring key with no outage, on this host: the key file first holds the old key
// and a new one (the old still seals what the node sends, each opens what it receives), then
// the new and the old (the new seals), then the new alone. Between two steps every member
// takes the same file and reloads, so that no member ever seals with a key another lacks.
#pragma once

#include <optional>
#include <string>

namespace pulsefold {

enum class KeyStep {
  AddNew = 1,       // one key K: K, then a new one
  SealWithNew = 2,  // two keys A, B: B, A
  DropOld = 3,      // two keys A, B: A alone
};

// How many keys the key file at `path` holds (0 when none can be read; why in `error`).
struct KeyCount {
  int keys = 0;
  std::string error;
};
KeyCount CountKeys(const std::string& path);

// Rewrites the key file at `path` for `step` (private to its owner, whole or not at all; the
// key bytes wiped from memory). Returns why it could not; the file is then as it was.
std::optional<std::string> TakeKeyStep(const std::string& path, KeyStep step);

// What to do after `step` on every other member.
std::string KeyStepAdvice(KeyStep step, const std::string& shownPath);

}  // namespace pulsefold
