// qavx_benchtool: the data and the timing behind bench/run.
//   lines FILE BYTES        text lines of 100 bytes, as many as fit in BYTES
//   files DIR COUNT BYTES   COUNT files f0001.txt ... of BYTES each (64-byte lines)
//   names DIR COUNT         COUNT empty files named with 20 to 60 bytes, some with blanks
//   pair RUNS WARMUP TIMEOUT LOG_A LOG_B CMD_A CMD_B [PREPARE]
//                           runs the two shell commands in turn, RUNS times each
//                           after WARMUP rounds, and prints one line: the median
//                           seconds of A and of B and the peak resident KiB of A;
//                           PREPARE runs untimed before every round of A and B (say,
//                           to remove what they wrote, so each run writes new files)
// Each run's standard error goes to its LOG file; a run that fails or outlasts
// TIMEOUT seconds ends the pair with status 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <string>
#include <string_view>
#include <vector>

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  std::vector<char> block(kWriteBlock / width * width);
  const std::uint64_t lines = bytes / width;
  std::uint64_t done = 0;
  while (done < lines) {
    std::size_t used = 0;
    for (; used + width <= block.size() && done < lines; used += width) make_line(block.data() + used, width, ++done, salt);
    if (!write_all(fd.get(), block.data(), used)) return false;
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
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !fd.close()) {
      std::perror(path.c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

// --- timing -----------------------------------------------------------------

volatile sig_atomic_t g_alarm = 0;
void on_alarm(int) { g_alarm = 1; }

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// One run of `command` under /bin/sh in a process group of its own, so a run
// that outlasts the timeout is ended with everything it started.
Run run_once(const std::string& command, const std::string& log, unsigned timeout) {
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
  g_alarm = 0;
  ::alarm(timeout);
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
  ::alarm(0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The largest of the process and of the children it waited for.
  r.peak_kib = usage.ru_maxrss;
  r.ok = !g_alarm && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (g_alarm) std::fprintf(stderr, "qavx_benchtool: ended after %u s: %s\n", timeout, command.c_str());
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int cmd_pair(int argc, char** argv) {
  std::uint64_t runs = 0, warmup = 0, timeout = 0;
  if ((argc != 7 && argc != 8) || !parse_count(argv[0], &runs) || !parse_count(argv[1], &warmup) ||
      !parse_count(argv[2], &timeout) || runs == 0 || timeout == 0) {
    return kExitUsage;
  }
  struct sigaction sa{};
  sa.sa_handler = &on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the alarm breaks the wait
  ::sigaction(SIGALRM, &sa, nullptr);

  const std::string log[2] = {argv[3], argv[4]};
  const std::string command[2] = {argv[5], argv[6]};
  const std::string prepare = argc == 8 ? argv[7] : "";
  std::vector<double> times[2];
  long peak = 0;
  // A, B, A, B...: a change in the machine's load falls on both alike.
  for (std::uint64_t round = 0; round < warmup + runs; ++round) {
    if (!prepare.empty() && !run_once(prepare, log[0], static_cast<unsigned>(timeout)).ok) {
      std::fprintf(stderr, "qavx_benchtool: the preparation failed (see %s): %s\n", log[0].c_str(), prepare.c_str());
      return kExitFailed;
    }
    for (int side = 0; side < 2; ++side) {
      const Run r = run_once(command[side], log[side], static_cast<unsigned>(timeout));
      if (!r.ok) {
        std::fprintf(stderr, "qavx_benchtool: failed (see %s): %s\n", log[side].c_str(), command[side].c_str());
        return kExitFailed;
      }
      if (round < warmup) continue;
      times[side].push_back(r.seconds);
      if (side == 0) peak = std::max(peak, r.peak_kib);
    }
  }
  std::printf("%.4f %.4f %ld\n", median(times[0]), median(times[1]), peak);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  int rc = kExitUsage;
  if (what == "lines") rc = cmd_lines(argc - 2, argv + 2);
  if (what == "files") rc = cmd_files(argc - 2, argv + 2);
  if (what == "names") rc = cmd_names(argc - 2, argv + 2);
  if (what == "pair") rc = cmd_pair(argc - 2, argv + 2);
  if (rc == kExitUsage) std::fprintf(stderr, "usage: qavx_benchtool lines|files|names|pair ... (see the source)\n");
  return rc;
}
