// The node's files (metrics, status JSON) written on a thread of their own, so that a slow or
// stuck file system never holds up the ring's event loop. What waits is replaced by what comes
// later for the same path: only the newest contents are written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pulsefold {

// Where the service writes its files; tests record them.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // Replaces the file at `path` with `contents`, atomically, without blocking the caller.
  virtual void Write(const std::string& path, std::string contents) = 0;
};

class FileWriterThread : public FileSink {
 public:
  // `report` hears of each distinct failure once (on the writer's thread), and of nothing
  // more until it changes or the path is written again.
  using Report = std::function<void(const std::string& error)>;
  explicit FileWriterThread(Report report);
  // Writes what waits, for at most `kFlushWait`; a file system stuck longer is left to itself.
  ~FileWriterThread() override;
  FileWriterThread(const FileWriterThread&) = delete;
  FileWriterThread& operator=(const FileWriterThread&) = delete;

  void Write(const std::string& path, std::string contents) override;
  static constexpr std::chrono::seconds kFlushWait{5};

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> waiting;
    bool writing = false;
    bool stop = false;
    std::map<std::string, std::string> lastError;
  };
  static void Run(std::shared_ptr<Shared> shared, Report report);

  std::shared_ptr<Shared> shared_;  // shared with a thread that may outlive this object
  std::thread thread_;
};

}  // namespace pulsefold
