// Progress of a transfer: one self-updating line on standard error while a
// transfer runs, once it has taken a second; nothing at all when standard
// error is not a terminal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qavx::cli {

// A download is followed through the newest file of the staging directory
// as it grows; an upload shows its size and the time so far.
class Progress {
 public:
  static bool enabled();

  // `dir` non-empty: a download; else `upload_bytes` >= 0: an upload.
  Progress(std::string label, std::string dir, std::int64_t upload_bytes);
  // Stops the line and clears it.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  std::int64_t newest_size() const;
  void run();

  std::string label_;
  std::string dir_;
  std::int64_t upload_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qavx::cli
