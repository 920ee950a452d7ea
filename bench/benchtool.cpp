// qavx_benchtool: the data and the timing behind bench/run.
//   lines FILE BYTES        text lines of 100 bytes, as many as fit in BYTES
//   files DIR COUNT BYTES   COUNT files f0001.txt ... of BYTES each (64-byte lines)
//   names DIR COUNT         COUNT empty files named with 20 to 60 bytes, some with blanks
//   race RUNS WARMUP TIMEOUT FLOOR FACTOR ENTRIES [PREPARE]
//                           runs the shell commands of ENTRIES (lines NAME<tab>KIND<tab>
//                           LOG<tab>COMMAND) in turn, round after round, RUNS rounds
//                           after WARMUP; PREPARE runs untimed before every round (say,
//                           to remove what the last one wrote). Prints a line per
//                           command: NAME STATUS MEDIAN_SECONDS PEAK_KIB, STATUS ok,
//                           fail or over. KIND hard: a failed run ends the race with
//                           status 1; peer: a failed run marks it fail and it runs no
//                           more; capped: as hard, but a run longer than FLOOR seconds
//                           and FACTOR times the round's first command is ended and
//                           marked over (MEDIAN is then that limit), and runs no more.
//                           A run past TIMEOUT seconds counts as failed.
//   hold FIFO TIMEOUT PROGRAM ARG...
//                           runs PROGRAM, waits until it writes into FIFO, then prints
//                           what it holds at that moment: its resident KiB, its open
//                           descriptors, its descendant processes and their
//                           proportional set (PSS) KiB summed; then drains FIFO and waits for it (status 1
//                           when it fails or outlasts TIMEOUT seconds)
// Each run's standard error goes to its LOG file.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kLineBytes = 100;
constexpr std::size_t kSmallLineBytes = 64;
constexpr std::size_t kWriteBlock = 1 << 20;
constexpr std::size_t kShortestName = 20;
constexpr std::size_t kNameSpread = 41;  // names of 20 to 60 bytes
constexpr int kBlankEvery = 4;           // every fourth name has blanks inside

using qavx::UniqueFd;

bool parse_count(const char* text, std::uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

// A line of `width` bytes (line feed included): its number, then letters that
// change from line to line, so no two lines of a file are alike.
void make_line(char* out, std::size_t width, std::uint64_t number, std::uint64_t salt) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,;.-";
  const int head = std::snprintf(out, width, "%010llu ", static_cast<unsigned long long>(number));
  std::uint64_t x = number * 0x9E3779B97F4A7C15ull + salt + 1;
  for (std::size_t i = static_cast<std::size_t>(head); i + 1 < width; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = kLetters[x % (sizeof kLetters - 1)];
  }
  out[width - 1] = '\n';
}

bool write_lines(const std::string& path, std::uint64_t bytes, std::size_t width, std::uint64_t salt) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  std::vector<char> block(kWriteBlock / width * width);
  const std::uint64_t lines = bytes / width;
  std::uint64_t done = 0;
  while (done < lines) {
    std::size_t used = 0;
    for (; used + width <= block.size() && done < lines; used += width) make_line(block.data() + used, width, ++done, salt);
    if (qavx::write_all(fd.get(), block.data(), used) != 0) return false;
  }
  return fd.close();
}

int cmd_lines(int argc, char** argv) {
  std::uint64_t bytes = 0;
  if (argc != 2 || !parse_count(argv[1], &bytes)) return kExitUsage;
  if (!write_lines(argv[0], bytes, kLineBytes, 0)) {
    std::perror(argv[0]);
    return kExitFailed;
  }
  return kExitOk;
}

int cmd_files(int argc, char** argv) {
  std::uint64_t count = 0, bytes = 0;
  if (argc != 3 || !parse_count(argv[1], &count) || !parse_count(argv[2], &bytes)) return kExitUsage;
  for (std::uint64_t i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%04llu.txt", static_cast<unsigned long long>(i));
    const std::string path = argv[0] + std::string(name);
    if (!write_lines(path, bytes, kSmallLineBytes, i)) {
      std::perror(path.c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

int cmd_names(int argc, char** argv) {
  std::uint64_t count = 0;
  if (argc != 2 || !parse_count(argv[1], &count)) return kExitUsage;
  static constexpr std::string_view kFiller = "quarterly report for the northern region and its annexes of the year";
  for (std::uint64_t i = 1; i <= count; ++i) {
    const std::size_t length = kShortestName + (i * 7) % kNameSpread;
    char head[16];
    std::snprintf(head, sizeof head, "e%06llu-", static_cast<unsigned long long>(i));
    std::string name = head;
    name += kFiller.substr(0, length - name.size());
    if (i % kBlankEvery != 0) std::replace(name.begin(), name.end(), ' ', '_');
    if (name.back() == ' ') name.back() = 'x';  // blanks inside, never at the end
    const std::string path = argv[0] + ("/" + name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !fd.close()) {
      std::perror(path.c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

// --- timing -----------------------------------------------------------------

volatile sig_atomic_t g_alarm = 0;
volatile sig_atomic_t g_group = 0;  // the running command's process group
void on_alarm(int) { g_alarm = 1; }
// Ended from outside: the running command goes too, not left behind.
void on_stop(int sig) {
  if (g_group > 0) ::killpg(g_group, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_alarm() {
  struct sigaction sa{};
  sa.sa_handler = &on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the alarm breaks the wait
  ::sigaction(SIGALRM, &sa, nullptr);
  sa.sa_handler = &on_stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
  bool over = false;  // ended at its limit
};

// One run of `command` under /bin/sh in a process group of its own, so a run
// that outlasts its limit is ended with everything it started. `limit` is in
// seconds; past it the run is ended and marked over.
Run run_once(const std::string& command, const std::string& log, double limit) {
  Run r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  g_group = pid;
  g_alarm = 0;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(limit);
  timer.it_value.tv_usec = static_cast<suseconds_t>((limit - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t got = ::wait4(pid, &status, 0, &usage);
    if (got == pid) break;
    if (got < 0 && errno == EINTR && g_alarm) {
      ::killpg(pid, SIGKILL);
      continue;
    }
    if (got < 0 && errno != EINTR) return r;
  }
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  // What the group left behind (a daemonised helper) goes with it.
  ::killpg(pid, SIGKILL);
  g_group = 0;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The largest of the process and of the children it waited for.
  r.peak_kib = usage.ru_maxrss;
  r.over = g_alarm != 0;
  r.ok = !r.over && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool parse_seconds(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v > 0)) return false;
  *value = v;
  return true;
}

enum class Kind { kHard, kPeer, kCapped };

struct Entry {
  std::string name, log, command;
  Kind kind = Kind::kHard;
  std::vector<double> times;
  long peak = 0;
  const char* state = "ok";
  double limit = 0;  // the limit an over run was ended at
  bool active = true;
};

bool read_entries(const char* path, std::vector<Entry>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Entry e;
    std::size_t a = line.find('\t'), b = std::string::npos, c = std::string::npos;
    if (a != std::string::npos) b = line.find('\t', a + 1);
    if (b != std::string::npos) c = line.find('\t', b + 1);
    if (c == std::string::npos) return false;
    e.name = line.substr(0, a);
    const std::string kind = line.substr(a + 1, b - a - 1);
    e.log = line.substr(b + 1, c - b - 1);
    e.command = line.substr(c + 1);
    if (kind == "hard") {
      e.kind = Kind::kHard;
    } else if (kind == "peer") {
      e.kind = Kind::kPeer;
    } else if (kind == "capped") {
      e.kind = Kind::kCapped;
    } else {
      return false;
    }
    out->push_back(std::move(e));
  }
  return !out->empty();
}

int cmd_race(int argc, char** argv) {
  std::uint64_t runs = 0, warmup = 0, timeout = 0;
  double floor = 0, factor = 0;
  std::vector<Entry> entries;
  if ((argc != 6 && argc != 7) || !parse_count(argv[0], &runs) || !parse_count(argv[1], &warmup) ||
      !parse_count(argv[2], &timeout) || !parse_seconds(argv[3], &floor) || !parse_seconds(argv[4], &factor) ||
      runs == 0 || timeout == 0 || !read_entries(argv[5], &entries)) {
    return kExitUsage;
  }
  install_alarm();
  const std::string prepare = argc == 7 ? argv[6] : "";
  const std::string prepare_log = entries[0].log + ".prepare";
  // In turn, round after round: a change in the machine's load falls on all.
  for (std::uint64_t round = 0; round < warmup + runs; ++round) {
    if (!prepare.empty() && !run_once(prepare, prepare_log, static_cast<double>(timeout)).ok) {
      std::fprintf(stderr, "qavx_benchtool: the preparation failed (see %s): %s\n", prepare_log.c_str(),
                   prepare.c_str());
      return kExitFailed;
    }
    double first = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      if (!e.active) continue;
      double limit = static_cast<double>(timeout);
      if (e.kind == Kind::kCapped) limit = std::min(limit, std::max(floor, factor * first));
      const Run r = run_once(e.command, e.log, limit);
      if (i == 0) first = r.seconds;
      if (r.over && e.kind == Kind::kCapped) {
        e.state = "over";
        e.limit = limit;
        e.active = false;
        continue;
      }
      if (!r.ok) {
        std::fprintf(stderr, "qavx_benchtool: %s (see %s): %s\n", r.over ? "ended at the timeout" : "failed",
                     e.log.c_str(), e.command.c_str());
        if (e.kind != Kind::kPeer) return kExitFailed;
        e.state = "fail";
        e.active = false;
        continue;
      }
      e.peak = std::max(e.peak, r.peak_kib);
      if (round >= warmup) e.times.push_back(r.seconds);
    }
  }
  for (const Entry& e : entries) {
    const double shown = std::string_view(e.state) == "over" ? e.limit : median(e.times);
    std::printf("%s %s %.4f %ld\n", e.name.c_str(), e.state, shown, e.peak);
  }
  return kExitOk;
}

// --- what a running job holds ----------------------------------------------------

// A "Field:   N kB" line of /proc/PID/FILE.
long proc_kib(pid_t pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return 0;
}

int count_fds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Every process below `root`, from one pass over /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(d);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// PROGRAM ARG... started with its standard output gone; -1 when it cannot be.
pid_t start_quiet(char** argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    if (out < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  return pid;
}

// Until `pid` writes into the FIFO: false, said why, when it ends first or
// outlasts `timeout` seconds (it is then killed).
bool wait_for_writer(int fifo, pid_t pid, std::uint64_t timeout, const char* fifo_name, const char* program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  int status = 0;
  for (;;) {
    pollfd p{fifo, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) return true;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "qavx_benchtool: %s ended before it wrote into %s\n", program, fifo_name);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::fprintf(stderr, "qavx_benchtool: %s wrote nothing into %s within %llu s\n", program, fifo_name,
                   static_cast<unsigned long long>(timeout));
      return false;
    }
  }
}

// What a process holds: its resident KiB, its open descriptors, its
// descendants and their proportional set summed.
struct Holdings {
  long rss = 0;
  int fds = 0;
  std::size_t below = 0;
  long below_pss = 0;
};

Holdings holdings_of(pid_t pid) {
  Holdings h;
  h.rss = proc_kib(pid, "status", "VmRSS");
  h.fds = count_fds(pid);
  const std::vector<pid_t> below = descendants(pid);
  h.below = below.size();
  for (const pid_t c : below) h.below_pss += proc_kib(c, "smaps_rollup", "Pss");
  return h;
}

// The FIFO drained to its end, so the job finishes as it would, and the
// job waited for (killed after `timeout` seconds): whether it succeeded.
bool drain_and_wait(int fifo, pid_t pid, std::uint64_t timeout) {
  ::fcntl(fifo, F_SETFL, 0);
  std::vector<char> sink(1 << 16);
  while (::read(fifo, sink.data(), sink.size()) > 0) {
  }
  install_alarm();
  g_alarm = 0;
  ::alarm(static_cast<unsigned>(timeout));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    if (g_alarm) ::kill(pid, SIGKILL);
  }
  ::alarm(0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int cmd_hold(int argc, char** argv) {
  std::uint64_t timeout = 0;
  if (argc < 3 || !parse_count(argv[1], &timeout) || timeout == 0) return kExitUsage;
  // Open before the writer: a reader that never saw a writer gets no hang-up.
  UniqueFd fifo(::open(argv[0], O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fifo.get() < 0) {
    std::perror(argv[0]);
    return kExitFailed;
  }
  const pid_t pid = start_quiet(argv + 2);
  if (pid < 0) return kExitFailed;
  if (!wait_for_writer(fifo.get(), pid, timeout, argv[0], argv[2])) return kExitFailed;
  const Holdings h = holdings_of(pid);
  if (!drain_and_wait(fifo.get(), pid, timeout)) {
    std::fprintf(stderr, "qavx_benchtool: %s failed\n", argv[2]);
    return kExitFailed;
  }
  std::printf("%ld %d %zu %ld\n", h.rss, h.fds, h.below, h.below_pss);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  int rc = kExitUsage;
  if (what == "lines") rc = cmd_lines(argc - 2, argv + 2);
  if (what == "files") rc = cmd_files(argc - 2, argv + 2);
  if (what == "names") rc = cmd_names(argc - 2, argv + 2);
  if (what == "race") rc = cmd_race(argc - 2, argv + 2);
  if (what == "hold") rc = cmd_hold(argc - 2, argv + 2);
  if (rc == kExitUsage) std::fprintf(stderr, "usage: qavx_benchtool lines|files|names|race|hold ... (see the source)\n");
  return rc;
}
