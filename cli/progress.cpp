// Progress of a transfer: one self-updating line on standard error while a
// transfer runs, once it has taken a second; nothing at all when standard
// error is not a terminal or qavx runs --quiet.
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/children.h"
#include "cli/report.h"
#include "minihost/files.h"

namespace qavx::cli {

namespace {

constexpr auto kDelay = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr double kUnitStep = 1024;
constexpr int kPercent = 100;
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr char kClearToEnd[] = "\033[K";
constexpr char kClearLine[] = "\r\033[K";

std::atomic<bool> g_quiet{false};

std::string amount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (bytes >= kUnitStep && u + 1 < std::size(kUnits)) {
    bytes /= kUnitStep;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
  return buf;
}

// h:mm:ss, or m:ss under an hour.
std::string clock_time(double seconds) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= kSecondsPerHour) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / kSecondsPerHour, s / kSecondsPerMinute % kSecondsPerMinute,
                  s % kSecondsPerMinute);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / kSecondsPerMinute, s % kSecondsPerMinute);
  }
  return buf;
}

// The terminal's width now (it may change while the line is shown); 0 when unknown.
int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void show(const std::string& line) {
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // A line that cannot be shown is no failure of the transfer.
  }
}

// The size of the most recently written file of the directory.
std::int64_t newest_size(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::int64_t size = 0;
  fs::file_time_type newest = fs::file_time_type::min();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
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

}  // namespace

bool Progress::enabled() { return !g_quiet.load() && ::isatty(STDERR_FILENO) == 1; }

void Progress::set_quiet(bool quiet) { g_quiet.store(quiet); }

Progress::Progress(std::string label, std::string staging, Direction direction)
    : label_(std::move(label)), staging_(std::move(staging)), direction_(direction) {
  if (!enabled() || staging_.empty()) return;
  if (direction_ == Direction::kDownload) minihost::FileServices::forget_expected_size();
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

std::string Progress::line(const std::string& label, double seconds, std::int64_t bytes, std::int64_t total) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  std::string text = label + ": " + amount(static_cast<double>(bytes));
  if (total < 0) return text + ", " + amount(rate) + "/s, " + clock_time(seconds);
  text += " of " + amount(static_cast<double>(total));
  if (total > 0) text += ", " + std::to_string(bytes * kPercent / total) + "%";
  text += ", " + amount(rate) + "/s";
  if (rate > 0 && total >= bytes) text += ", " + clock_time(static_cast<double>(total - bytes) / rate) + " left";
  return text;
}

std::string Progress::fit(const std::string& line, int columns) {
  if (columns <= 0) return line;
  const auto width = static_cast<std::size_t>(columns - 1);
  if (line.size() <= width) return line;
  constexpr std::string_view kColon = ": ", kComma = ", ";
  constexpr std::size_t kLabelLeast = 8;  // a label shortened further tells nothing
  const std::size_t colon = line.find(kColon);
  if (colon == std::string::npos) return shorten_middle(line, width);
  const std::string label = line.substr(0, colon);
  // The figures, most telling first: bytes, percent, time; the rate goes first.
  std::vector<std::string> figures;
  for (std::size_t at = colon + kColon.size(); at <= line.size();) {
    const std::size_t end = std::min(line.find(kComma, at), line.size());
    figures.push_back(line.substr(at, end - at));
    at = end + kComma.size();
  }
  auto joined = [&] {
    std::string out;
    for (const std::string& f : figures) out.append(out.empty() ? std::string_view() : kComma).append(f);
    return out;
  };
  auto needs = [&] { return std::min(label.size(), kLabelLeast) + kColon.size() + joined().size(); };
  while (needs() > width && figures.size() > 1) {
    auto rate = std::find_if(figures.begin(), figures.end(),
                             [](const std::string& f) { return f.find("/s") != std::string::npos; });
    figures.erase(rate != figures.end() ? rate : figures.end() - 1);
  }
  // Narrower still: the bytes without their total.
  if (needs() > width && figures[0].find(" of ") != std::string::npos) figures[0].resize(figures[0].find(" of "));
  const std::string rest = joined();
  if (needs() <= width) {
    const std::size_t room = width - kColon.size() - rest.size();
    return shorten_middle(label, std::min(label.size(), room)) + std::string(kColon) + rest;
  }
  return shorten_middle(rest, width);
}

std::string Progress::next_line(double seconds) const {
  if (direction_ == Direction::kDownload) {
    // The total is what the module said the server has, once it said so.
    const std::int64_t got = newest_size(staging_);
    const std::int64_t total = minihost::FileServices::expected_size();
    return line(label_, seconds, got, total >= got ? total : -1);
  }
  Reading reading;
  if (!child_reading(staging_, &reading)) return label_ + ": uploading, " + clock_time(seconds);
  return line(label_, seconds, reading.position, reading.size);
}

void Progress::run() {
  try {
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kTick, [this] { return stop_; })) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed < kDelay) continue;
      show("\r" + fit(next_line(std::chrono::duration<double>(elapsed).count()), terminal_columns()) + kClearToEnd);
      shown = true;
    }
    if (shown) show(kClearLine);
  } catch (...) {
    // Progress is a courtesy: it never ends the statement.
  }
}

}  // namespace qavx::cli
