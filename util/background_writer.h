// Writes the blocks of one output on a thread of its own while the caller
// fills the next, so that copying into the file overlaps with making the
// records: the host's staging files (minihost) and qavx's READ output.
// Header-only: the module never links it.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qavx {

class BackgroundWriter {
 public:
  // Writes `n` bytes whole; 0, or the system's error of the failure.
  using Sink = std::function<int(const char* p, std::size_t n)>;

  // The thread starts at the first put. Without `threaded`, or when no
  // thread can start, each block is written by the caller at its put.
  explicit BackgroundWriter(Sink sink, bool threaded = true) : sink_(std::move(sink)), threaded_(threaded) {}
  ~BackgroundWriter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Hands over `n` bytes at `p` once the block before is written; they must
  // stay as they are until the next put, write or drain returns. 0, or the
  // error of the first failure, which every later call returns too.
  int put(const char* p, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (error_ != 0) return error_;
    if (!thread_.joinable() && threaded_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        threaded_ = false;  // written from here, as below
      }
    }
    if (!thread_.joinable()) {
      error_ = sink_(p, n);
      return error_;
    }
    job_ = p;
    job_len_ = n;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return 0;
  }

  // Writes `n` bytes at `p` from here, after everything handed over before:
  // for data the caller does not keep.
  int write(const char* p, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (error_ == 0) error_ = sink_(p, n);
    return error_;
  }

  // Waits until everything handed over is written; 0 or the first failure's error.
  int drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return error_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      const int error = sink_(job_, job_len_);
      lock.lock();
      if (error_ == 0) error_ = error;
      busy_ = false;
      changed_.notify_all();
    }
  }

  const Sink sink_;
  bool threaded_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* job_ = nullptr;
  std::size_t job_len_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace qavx
