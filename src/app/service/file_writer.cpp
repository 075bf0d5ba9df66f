/*
 * Hands file contents from callers to one background thread through a mutex-guarded map with one
 * slot per path. Write fills a slot and wakes the thread; Run takes slots in path order and does
 * the disk work with the mutex released, so a slow disk does not block Write. The destructor sets
 * the stop flag and gives the thread a bounded time to drain.
 */
#include "app/service/file_writer.h"

#include "files/whole_file.h"

namespace pulsefold {

FileWriterThread::FileWriterThread(Report report) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread(Run, shared_, std::move(report));
}

FileWriterThread::~FileWriterThread() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
  // Run erases an entry before it writes it, so an empty map alone may mean that the last write is
  // still under way.
  const bool done = shared_->changed.wait_for(
      lock, kFlushWait, [this] { return shared_->waiting.empty() && !shared_->writing; });
  lock.unlock();
  if (done)
    thread_.join();
  else
    thread_.detach();  // it holds its own share of the state
}

void FileWriterThread::Write(const std::string& path, std::string contents) {
  std::lock_guard lock(shared_->mutex);
  shared_->waiting[path] = std::move(contents);
  shared_->changed.notify_all();
}

void FileWriterThread::Run(std::shared_ptr<Shared> shared, Report report) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->stop || !shared->waiting.empty(); });
    if (shared->waiting.empty()) return;  // stopped, nothing left
    auto first = shared->waiting.begin();
    const std::string path = first->first;
    const std::string contents = std::move(first->second);
    shared->waiting.erase(first);
    shared->writing = true;
    lock.unlock();
    const std::error_code e = files::WriteWholeFile(
        path, contents, {.kind = files::FileKind::Published, .replace = true, .step = {}});
    const std::string error = e ? path + ": " + e.message() : std::string();
    lock.lock();
    shared->writing = false;
    std::string& last = shared->lastError[path];
    // A success stores an empty string, so the same failure is reported again after it.
    const bool report_it = error != last && !error.empty();
    last = error;
    shared->changed.notify_all();
    if (report_it && report) {
      lock.unlock();
      report(error);
      lock.lock();
    }
  }
}

}  // namespace pulsefold
