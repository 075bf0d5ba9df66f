// A floor under a keyed node's sequence numbers, kept in a file, so that after a restart they
// go on above every number issued before, whatever the wall clock did meanwhile. The file
// holds one decimal number, a lease of kLeaseUs above the numbers issued when it was written.
// It is renewed on a thread of its own before the numbers come near it, and replaced whole
// (written beside, flushed, renamed over the old one, the folder flushed), so that a crash at
// any point leaves the old floor or the new one, and every number issued lies below both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "auth/sequence.h"

namespace pulsefold::auth {

class FloorFile : public SequenceFloor {
 public:
  static constexpr std::uint64_t kLeaseUs = 300'000'000;  // five minutes of numbers
  // How long Cover waits for a write before it lets the number go all the same.
  static constexpr int kMaxWaitMs = 1000;

  // The steps of one write, for tests that end it halfway as a crash would.
  enum class Step { Open, Write, Sync, Rename, SyncFolder };
  // Asked before each step; false: the process "dies" there (nothing more is written).
  using StepHook = std::function<bool(Step)>;

  // Reads the floor in `path`, making its folder (mode 700) when there is none. `warn` hears,
  // on the thread that reads or covers, once, why the floor cannot be read or kept.
  explicit FloorFile(std::string path, std::function<void(const std::string&)> warn = {},
                     StepHook hook = {});
  ~FloorFile() override;
  FloorFile(const FloorFile&) = delete;
  FloorFile& operator=(const FloorFile&) = delete;

  // The floor the file held at the start; 0 for none.
  std::uint64_t loaded() const override { return loaded_; }
  // The floor the file holds now.
  std::uint64_t kept() const;
  bool crashed() const;

  // Returns once the file holds a floor at or above `number` (or it cannot be written, or
  // kMaxWaitMs have passed); renews it in the background once `number` comes within half a
  // lease of it.
  void Cover(std::uint64_t number) override;

 private:
  enum class Written { Done, Failed, Crashed };
  Written Write(std::uint64_t floor, std::string& error);
  void Run();
  void Warn(const std::string& why);

  const std::string path_;
  std::function<void(const std::string&)> warn_;
  StepHook hook_;
  std::uint64_t loaded_ = 0;
  bool warned_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t kept_ = 0, wanted_ = 0;
  bool failed_ = false, crashed_ = false, stop_ = false;
  std::string failure_;  // told by the next Cover
  std::thread worker_;
};

// The folder for what a node keeps across restarts: the service's StateDirectory, else the
// XDG state folder's "pulsefold" (~/.local/state/pulsefold); empty when none is known.
std::string StateFolder();
// The floor's file for a node with this own address, in that folder.
std::string FloorFileName(std::uint32_t ownIp);

}  // namespace pulsefold::auth
