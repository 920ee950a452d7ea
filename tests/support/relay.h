// The loopback relay (tests/tools/relay.cpp) as a test starts it: a child
// that ends with this object, or with the test process, and its log read
// back as the bytes each connection passed and when.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef QAVX_RELAY_PATH
#error "QAVX_RELAY_PATH must name the relay program"
#endif

namespace qavx::test {

// One line of the relay's log.
struct RelayEvent {
  int conn = 0;
  std::string what;  // up, down, open, cut, stall, end
  std::uint64_t total = 0;
  std::int64_t ns = 0;  // CLOCK_MONOTONIC, as std::chrono::steady_clock
};

class Relay {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { stop(); }

  // Relays to `to_port` with the relay's own arguments (--cut up:N, ...),
  // logging to `log` when it is not empty. "" on success, else why not.
  std::string start(int to_port, const std::vector<std::string>& args, const std::string& log = "") {
    stop();
    log_ = log;
    std::vector<std::string> words{QAVX_RELAY_PATH, "--to", std::to_string(to_port)};
    words.insert(words.end(), args.begin(), args.end());
    if (!log.empty()) words.insert(words.end(), {"--log", log});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    constexpr int kStartMs = 5000;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, kStartMs) == 1) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      return "the relay printed no port";
    }
    return "";
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  int port() const { return port_; }

  std::vector<RelayEvent> events() const {
    std::vector<RelayEvent> all;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      RelayEvent e;
      if (words >> e.conn >> e.what >> e.total >> e.ns) all.push_back(e);
    }
    return all;
  }

  // Bytes connection `conn` had passed in direction `dir` ("up", "down")
  // by the time `ns`.
  std::uint64_t passed_by(int conn, const std::string& dir, std::int64_t ns) const {
    std::uint64_t total = 0;
    for (const RelayEvent& e : events()) {
      if (e.conn == conn && e.what == dir && e.ns <= ns) total = e.total;
    }
    return total;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace qavx::test
