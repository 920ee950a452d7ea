// The tests' loopback relay: a cut passes exactly N bytes of its direction,
// a stall holds one direction while the other flows, a delay holds bytes
// back, and only the first connection is struck.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 100000;  // more than one read of the relay's
constexpr int kReadMs = 3000;

int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on fd until it ends or nothing comes for `quiet_ms`.
std::string read_until_quiet(int fd, int quiet_ms) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, quiet_ms) == 1) {
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool send_all(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string block(char seed) {
  std::string s(kBlock, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// A server that answers its first connection with a block and keeps what
// the client sent; the client side is the test's.
class RelayPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = listen_loopback(&server_port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }
  // Relays with `args`, then: the client sends `up`, the server `down`;
  // each side's reads end when the other is quiet. Received on each side.
  struct Seen {
    std::string at_server, at_client;
  };
  Seen exchange(const std::vector<std::string>& args, const std::string& up, const std::string& down) {
    Seen seen;
    std::string error = relay_.start(server_port_, args);
    EXPECT_EQ("", error);
    if (!error.empty()) return seen;
    std::thread server([&] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      send_all(fd, down);
      seen.at_server = read_until_quiet(fd, kReadMs / 3);
      ::close(fd);
    });
    const int c = connect_loopback(relay_.port());
    EXPECT_GE(c, 0);
    if (c >= 0) {
      send_all(c, up);
      seen.at_client = read_until_quiet(c, kReadMs / 3);
      ::close(c);
    }
    server.join();
    return seen;
  }

  int listener_ = -1, server_port_ = 0;
  qavx::test::Relay relay_;
};

TEST_F(RelayPair, CutPassesExactlyNBytesOfItsDirectionThenEndsBoth) {
  struct Case {
    const char* cut;
    std::size_t up_seen, down_seen;  // npos: the whole block
  };
  constexpr std::size_t kAll = std::string::npos;
  const Case cases[] = {
      {"up:0", 0, kAll},          // the server's block may pass before the client's first byte
      {"up:1", 1, kAll},
      {"up:12345", 12345, kAll},  // inside a read of the relay's
      {"down:16384", kAll, 16384},
      {"down:99999", kAll, 99999},
  };
  const std::string up = block('a'), down = block('A');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    const Seen s = exchange({"--cut", c.cut}, up, down);
    if (c.up_seen != kAll) { EXPECT_EQ(up.substr(0, c.up_seen), s.at_server); }
    if (c.down_seen != kAll) { EXPECT_EQ(down.substr(0, c.down_seen), s.at_client); }
    // What the cut direction's peer sees is a prefix; the other direction
    // gets no more than was sent.
    if (c.up_seen == kAll) { EXPECT_EQ(up.substr(0, s.at_server.size()), s.at_server); }
    if (c.down_seen == kAll) { EXPECT_EQ(down.substr(0, s.at_client.size()), s.at_client); }
  }
}

TEST_F(RelayPair, NoFaultPassesBothWaysWhole) {
  const std::string up = block('x'), down = block('X');
  const Seen s = exchange({}, up, down);
  EXPECT_EQ(up, s.at_server);
  EXPECT_EQ(down, s.at_client);
}

TEST_F(RelayPair, StallHoldsItsDirectionAfterNWhileTheOtherFlows) {
  const std::string up = block('s'), down = block('S');
  const Seen s = exchange({"--stall", "up:777"}, up, down);
  EXPECT_EQ(up.substr(0, 777), s.at_server);
  EXPECT_EQ(down, s.at_client);
}

TEST_F(RelayPair, DelayHoldsEachByteBackAtLeastThatLong) {
  constexpr auto kDelay = 300ms;
  ASSERT_EQ("", relay_.start(server_port_, {"--delay", "up:300", "--delay", "down:300"}));
  std::thread server([&] {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char b;
    if (fd >= 0 && ::recv(fd, &b, 1, 0) == 1) send_all(fd, std::string(1, b));
    if (fd >= 0) ::close(fd);
  });
  const int c = connect_loopback(relay_.port());
  ASSERT_GE(c, 0);
  const auto t0 = Clock::now();
  ASSERT_TRUE(send_all(c, "p"));
  char b = 0;
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, kReadMs));
  ASSERT_EQ(1, ::recv(c, &b, 1, 0));
  EXPECT_EQ('p', b);
  EXPECT_GE(Clock::now() - t0, 2 * kDelay);  // once up, once down
  ::close(c);
  server.join();
}

TEST_F(RelayPair, OnlyTheFirstConnectionIsStruckAndTheLogCountsEach) {
  const std::string log = ::testing::TempDir() + "/relay-log-" + std::to_string(::getpid());
  ASSERT_EQ("", relay_.start(server_port_, {"--cut", "down:10"}, log));
  std::string got[2];
  for (int i = 0; i < 2; ++i) {
    std::thread server([&] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) send_all(fd, std::string(100, 'd'));
      read_until_quiet(fd, kReadMs / 3);
      if (fd >= 0) ::close(fd);
    });
    const int c = connect_loopback(relay_.port());
    ASSERT_GE(c, 0);
    ::shutdown(c, SHUT_WR);
    got[i] = read_until_quiet(c, kReadMs / 3);
    ::close(c);
    server.join();
  }
  EXPECT_EQ(10u, got[0].size());
  EXPECT_EQ(100u, got[1].size());
  const auto now = Clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  EXPECT_EQ(10u, relay_.passed_by(1, "down", ns));
  EXPECT_EQ(100u, relay_.passed_by(2, "down", ns));
  ::unlink(log.c_str());
}

}  // namespace
