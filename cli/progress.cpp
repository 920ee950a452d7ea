// Progress of a transfer: one self-updating line on standard error while a
// transfer runs, once it has taken a second; nothing at all when standard
// error is not a terminal.
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

namespace qavx::cli {

namespace {

constexpr auto kDelay = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::milliseconds(250);

std::string amount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (bytes >= 1024 && u + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
  return buf;
}

void show(const std::string& line) {
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // A line that cannot be shown is no failure of the transfer.
  }
}

}  // namespace

bool Progress::enabled() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::string label, std::string dir, std::int64_t upload_bytes)
    : label_(std::move(label)), dir_(std::move(dir)), upload_(upload_bytes) {
  if (!enabled() || (dir_.empty() && upload_ < 0)) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread, no progress line: the transfer goes on without it.
  }
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// The size of the most recently written file of the directory.
std::int64_t Progress::newest_size() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::int64_t size = 0;
  fs::file_time_type newest = fs::file_time_type::min();
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const auto t = it->last_write_time(e);
    const auto n = it->file_size(e);
    if (!e && t >= newest) {
      newest = t;
      size = static_cast<std::int64_t>(n);
    }
  }
  return size;
}

void Progress::run() {
  try {
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kTick, [this] { return stop_; })) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed < kDelay) continue;
      const double seconds = std::chrono::duration<double>(elapsed).count();
      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", seconds);
      std::string line = "\r" + label_ + ": ";
      if (!dir_.empty()) {
        const auto bytes = static_cast<double>(newest_size());
        line += amount(bytes) + ", " + amount(bytes / seconds) + "/s";
      } else {
        line += "uploading " + amount(static_cast<double>(upload_)) + ", " + time;
      }
      show(line + "\033[K");
      shown = true;
    }
    if (shown) show("\r\033[K");
  } catch (...) {
    // Progress is a courtesy: it never ends the statement.
  }
}

}  // namespace qavx::cli
