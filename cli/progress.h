// Progress of a transfer: one self-updating line on standard error while a
// transfer runs, once it has taken a second; nothing at all when standard
// error is not a terminal or qavx runs --quiet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qavx::cli {

// A download is followed through the newest file of the staging directory
// as it grows: bytes so far and the rate (the server's size is not known
// here). An upload through the client's position in its staging file:
// bytes, total, percent, rate and time left.
class Progress {
 public:
  enum class Direction { kDownload, kUpload };

  static bool enabled();
  static void set_quiet(bool quiet);

  // `staging` is the staging directory; "" shows nothing.
  Progress(std::string label, std::string staging, Direction direction);
  // Stops the line and clears it.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The line for these figures (without the carriage return); total < 0
  // when it is unknown.
  static std::string line(const std::string& label, double seconds, std::int64_t bytes, std::int64_t total);
  // The line as it is drawn on a terminal `columns` wide: one column short of
  // the width, so that it never wraps (a wrapped line could not be redrawn
  // in place). The label loses its middle first, then figures go, the rate
  // first and then from the end; the bytes stay. 0 columns: unknown, unchanged.
  static std::string fit(const std::string& line, int columns);

 private:
  std::string next_line(double seconds) const;
  void run();

  std::string label_;
  std::string staging_;
  Direction direction_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qavx::cli
