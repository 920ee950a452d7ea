// A loopback relay for the tests: passes bytes between a client and a
// server's port, and can delay each direction, stall one after byte N or
// cut the connection at byte N, so that tests see slow and broken networks.
//
//   qavx_relay --to PORT [--delay up|down:MS]... [--stall up|down:N]
//              [--cut up|down:N] [--log FILE]
//
// "up" is client to server. It listens on 127.0.0.1, prints its port and a
// line feed on standard output, and serves until it is ended. A stall or
// cut strikes the first connection only, so a client started afterwards
// (to look at what the cut left) gets through; delays hold for every one.
// The log has a line per write: "CONN up|down TOTAL NANOSECONDS", the bytes
// passed so far in that direction and CLOCK_MONOTONIC at the write, and
// "CONN open|cut|stall|end TOTAL NANOSECONDS" for the connection's events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum Dir { kUp = 0, kDown = 1 };
constexpr const char* kDirName[] = {"up", "down"};
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kMaxQueued = 1 << 20;  // stop reading a side that runs this far ahead

struct Fault {
  Dir dir = kUp;
  std::uint64_t at = 0;
};

struct Config {
  int to_port = 0;
  std::int64_t delay_ms[2] = {0, 0};
  std::optional<Fault> stall, cut;
  std::string log;
};

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::mutex log_mutex;
FILE* log_file = nullptr;

void log_event(int conn, std::string_view what, std::uint64_t total) {
  if (log_file == nullptr) return;
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(log_file, "%d %.*s %llu %lld\n", conn, static_cast<int>(what.size()), what.data(),
               static_cast<unsigned long long>(total), static_cast<long long>(now_ns()));
  std::fflush(log_file);
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Held {
  std::int64_t due_ns;
  std::string bytes;
};

struct Side {
  int from = -1, to = -1;
  std::deque<Held> queue;
  std::size_t queued = 0;
  std::uint64_t passed = 0;
  bool eof = false, shut = false, stalled = false;
};

void relay(int conn, int client, const Config& cfg, bool faulty) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(cfg.to_port));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    log_event(conn, "refused", 0);
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  log_event(conn, "open", 0);

  Side side[2];
  side[kUp].from = client;
  side[kUp].to = server;
  side[kDown].from = server;
  side[kDown].to = client;
  const std::optional<Fault> stall = faulty ? cfg.stall : std::nullopt;
  const std::optional<Fault> cut = faulty ? cfg.cut : std::nullopt;
  bool cut_done = false;

  // Passes what is due; false once the connection is cut.
  auto pass_due = [&](Dir d) {
    Side& s = side[d];
    const std::int64_t now = now_ns();
    while (!s.queue.empty() && s.queue.front().due_ns <= now && !s.stalled) {
      Held& h = s.queue.front();
      std::size_t n = h.bytes.size();
      bool cut_here = false, stall_here = false;
      if (cut && cut->dir == d && s.passed + n >= cut->at) {
        n = static_cast<std::size_t>(cut->at - s.passed);
        cut_here = true;
      } else if (stall && stall->dir == d && s.passed + n > stall->at) {
        n = static_cast<std::size_t>(stall->at - s.passed);
        stall_here = true;
      }
      if (n > 0) {
        if (!write_all(s.to, h.bytes.data(), n)) return false;
        s.passed += n;
        log_event(conn, kDirName[d], s.passed);
      }
      if (cut_here) {
        log_event(conn, "cut", s.passed);
        cut_done = true;
        return false;
      }
      if (stall_here) {
        h.bytes.erase(0, n);
        s.queued -= n;
        s.stalled = true;
        log_event(conn, "stall", s.passed);
        break;
      }
      s.queued -= n;
      s.queue.pop_front();
    }
    if (s.eof && s.queue.empty() && !s.shut) {
      ::shutdown(s.to, SHUT_WR);
      s.shut = true;
    }
    return true;
  };

  bool open = true;
  while (open) {
    pollfd fds[2];
    std::int64_t wait_ms = -1;
    for (int d = 0; d < 2; ++d) {
      Side& s = side[d];
      fds[d].fd = s.from;
      fds[d].events = POLLRDHUP;
      if (!s.eof && !s.stalled && s.queued < kMaxQueued) fds[d].events |= POLLIN;
      if (!s.queue.empty() && !s.stalled) {
        const std::int64_t left = (s.queue.front().due_ns - now_ns() + 999999) / 1000000;
        wait_ms = wait_ms < 0 ? std::max<std::int64_t>(left, 0) : std::min(wait_ms, std::max<std::int64_t>(left, 0));
      }
      if (s.eof) fds[d].fd = -1;
    }
    const int r = ::poll(fds, 2, static_cast<int>(wait_ms));
    if (r < 0 && errno != EINTR) break;
    for (int d = 0; d < 2 && open; ++d) {
      Side& s = side[d];
      if (fds[d].fd < 0) continue;
      if (fds[d].revents & POLLIN) {
        char buf[kChunk];
        const ssize_t n = ::recv(s.from, buf, sizeof buf, 0);
        if (n > 0) {
          s.queue.push_back({now_ns() + cfg.delay_ms[d] * 1000000, std::string(buf, static_cast<std::size_t>(n))});
          s.queued += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          s.eof = true;
        }
      } else if (fds[d].revents & (POLLHUP | POLLERR | POLLRDHUP)) {
        // A stalled side that has gone ends the connection; a full one is
        // read once its queue drains.
        if (s.stalled) open = false;
        else if (fds[d].events & POLLIN) s.eof = true;
      }
    }
    for (int d = 0; d < 2 && open; ++d) open = pass_due(static_cast<Dir>(d));
    if (side[kUp].shut && side[kDown].shut) open = false;
  }
  if (!cut_done) log_event(conn, "end", side[kUp].passed + side[kDown].passed);
  ::close(client);
  ::close(server);
}

bool parse_fault(const char* text, Fault* f) {
  const std::string_view s(text);
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view dir = s.substr(0, colon);
  if (dir == "up") f->dir = kUp;
  else if (dir == "down") f->dir = kDown;
  else return false;
  char* end = nullptr;
  const std::string number(s.substr(colon + 1));
  f->at = std::strtoull(number.c_str(), &end, 10);
  return !number.empty() && *end == '\0';
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: qavx_relay --to PORT [--delay up|down:MS]... [--stall up|down:N] [--cut up|down:N] "
               "[--log FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    Fault f;
    if (arg == "--to") {
      cfg.to_port = std::atoi(value);
    } else if (arg == "--delay") {
      if (!parse_fault(value, &f)) usage();
      cfg.delay_ms[f.dir] = static_cast<std::int64_t>(f.at);
    } else if (arg == "--stall") {
      if (!parse_fault(value, &f)) usage();
      cfg.stall = f;
    } else if (arg == "--cut") {
      if (!parse_fault(value, &f)) usage();
      cfg.cut = f;
    } else if (arg == "--log") {
      cfg.log = value;
    } else {
      usage();
    }
  }
  if (cfg.to_port <= 0 || cfg.to_port > 65535) usage();
  ::signal(SIGPIPE, SIG_IGN);
  if (!cfg.log.empty() && (log_file = std::fopen(cfg.log.c_str(), "w")) == nullptr) {
    std::perror(cfg.log.c_str());
    return 1;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("qavx_relay: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  for (int conn = 1;; ++conn) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        --conn;
        continue;
      }
      std::perror("qavx_relay: accept");
      return 1;
    }
    std::thread(relay, conn, client, std::cref(cfg), conn == 1).detach();
  }
}
