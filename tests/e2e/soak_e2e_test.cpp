// Soak: the same statements many times in this process, over the real kernel
// against a throwaway sshd on 127.0.0.1, with WAIT_MILLISECONDS=1. After every
// cycle the descriptors, child processes, host storage and staging files must
// be what they were before it, so a leak of one per cycle fails at once; the
// samples along the way show a slower drift in the failure message.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/script.h"
#include "minihost/files.h"
#include "minihost/kernel.h"
#include "minihost/runtime.h"
#include "tests/support/e2e_files.h"
#include "tests/support/proc.h"
#include "tests/support/sftpd_server.h"

namespace {

namespace fs = std::filesystem;
using qavx::test::SftpdServer;

constexpr int kOpenCycles = 1000;
constexpr int kAssignCycles = 200;
constexpr int kWalks = 50;
constexpr int kSamples = 10;  // points along the way kept for the failure message
// Names long enough that one listing takes more than one read, so a name
// split between two reads is carried over; INFO tests every entry with a cd.
constexpr int kWalkEntries = 150;
constexpr char kEntryTail[] = " of a directory listed fifty times over, long enough for two reads";
constexpr std::int64_t kReadTimeoutMs = 60000;

struct Client {
  const char* program;
  const char* options_key;
  const char* extra;  // a quick key exchange: the assign cycles start many sessions
};
const Client kClients[] = {{"sftp", "SFTP_OPTIONS", " -o KexAlgorithms=curve25519-sha256"},
                           {"psftp", "PSFTP_OPTIONS", ""}};
void PrintTo(const Client& c, std::ostream* os) { *os << c.program; }

std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// What the job holds between statements.
struct Held {
  int fds = 0;
  int children = 0;
  std::size_t clients = 0;  // as the kernel counts them
  std::int64_t blocks = 0;
  std::int64_t bytes = 0;
  std::size_t staging_assigned = 0;
  std::size_t staging_open = 0;
  std::size_t staging_files = 0;
  std::int64_t bad_releases = 0;  // frees of storage no pool gave out
  bool operator==(const Held&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << "{fds " << h.fds << ", children " << h.children << ", clients " << h.clients << ", blocks "
            << h.blocks << ", bytes " << h.bytes << ", staging assigned " << h.staging_assigned << " open "
            << h.staging_open << " files " << h.staging_files << ", bad releases " << h.bad_releases << "}";
}

class Soak : public qavx::test::ServerSuite<Client> {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    if (!ready()) return;
    char tmpl[] = "/tmp/qavx-soak-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    fs::create_directory(work_ / "remote");
    rt_.settings.client_read_timeout_ms = kReadTimeoutMs;
    rt_.set_kernel(kernel_.handle());
    ASSERT_TRUE(rt_.load_module(QAVX_MODULE_PATH, &load_error_)) << load_error_;
    ctx_ = rt_.new_context();
    rt_.set_current_context(ctx_);
    job_ = std::make_unique<qavx::cli::Job>(rt_, ctx_, out_, err_);
  }
  void TearDown() override {
    if (job_) {
      EXPECT_EQ(0, job_->finish()) << err_.str();
      job_.reset();
    }
    if (ctx_ != nullptr) {
      rt_.set_current_context(nullptr);
      rt_.delete_context(ctx_);
    }
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  fs::path remote(const std::string& name = "") const { return work_ / "remote" / name; }

  std::string connect() const {
    const Client& c = GetParam();
    return "host='127.0.0.1' user='" + server_->value("USER") + "' path='" + c.program + "' options='" +
           server_->value(c.options_key) + c.extra + "' wait_milliseconds=1";
  }

  Held held() {
    Held h;
    h.fds = qavx::test::open_fds();
    h.children = qavx::test::child_count();
    h.clients = kernel_.live_processes();
    h.blocks = rt_.live_blocks();
    h.bytes = rt_.live_bytes();
    h.staging_assigned = rt_.files().assigned();
    h.staging_open = rt_.files().open_handles();
    h.staging_files = entries(rt_.files().directory());
    h.bad_releases = rt_.bad_releases();
    return h;
  }

  // Runs one statement text; its output must be `expected`.
  ::testing::AssertionResult run(const std::string& text, const std::string& expected = "") {
    out_.str("");
    err_.str("");
    if (job_->run(text) != 0) return ::testing::AssertionFailure() << text << "\n" << err_.str();
    if (out_.str() != expected)
      return ::testing::AssertionFailure() << text << "\nexpected:\n" << expected << "got:\n" << out_.str();
    return ::testing::AssertionSuccess();
  }

  // `cycles` runs of `cycle`, each followed by the check against `before`.
  void soak(int cycles, const Held& before, const std::function<::testing::AssertionResult()>& cycle) {
    std::vector<std::pair<int, Held>> samples;
    const int every = std::max(1, cycles / kSamples);
    for (int i = 1; i <= cycles; ++i) {
      const ::testing::AssertionResult ok = cycle();
      ASSERT_TRUE(ok) << "cycle " << i;
      const Held now = held();
      if (i % every == 0) samples.emplace_back(i, now);
      if (now != before) {
        std::ostringstream trend;
        for (const auto& [at, h] : samples) trend << "\n  after " << at << ": " << h;
        FAIL() << "cycle " << i << " of " << cycles << " left " << now << "\nbefore: " << before << trend.str();
      }
    }
  }

  fs::path work_;
  minihost::Runtime rt_;
  minihost::PosixKernel kernel_{rt_.settings};
  std::string load_error_;
  qavx::host::Context* ctx_ = nullptr;
  std::ostringstream out_, err_;
  std::unique_ptr<qavx::cli::Job> job_;
};

// One session for every open: the client stays, each download's staging
// file goes at close.
TEST_P(Soak, OpenReadCloseOnOneFileref) {
  const std::string text = "first\nsecond, longer\n\nlast\n";
  std::ofstream(remote("x.txt"), std::ios::binary) << text;
  const Held idle = held();
  ASSERT_TRUE(run("ASSIGN c '" + remote("x.txt").string() + "' " + connect() + ";"));
  ASSERT_TRUE(run("READ c;", text)) << "the first open starts the client";
  // Checks in one directory list it, for the rest of the session: psftp's
  // third, OpenSSH's once the checks would have paid for the listing (the
  // 33rd in a directory of one 4 KiB block).
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(run("READ c;", text)) << i;
  soak(kOpenCycles, held(), [&] { return run("READ c;", text); });
  ASSERT_TRUE(run("DEASSIGN c;"));
  EXPECT_EQ(idle, held());
}

// A session per cycle: every client started is gone again at deassign.
TEST_P(Soak, AssignOpenCloseDeassign) {
  const std::string text = "only line\n";
  std::ofstream(remote("y.txt"), std::ios::binary) << text;
  const std::string cycle = "ASSIGN a '" + remote("y.txt").string() + "' " + connect() + "; READ a; DEASSIGN a;";
  soak(kAssignCycles, held(), [&] { return run(cycle, text); });
}

// Walks of one directory fileref with INFO, every entry right every time.
TEST_P(Soak, DirectoryWalks) {
  const fs::path dir = remote("big");
  fs::create_directory(dir);
  std::set<std::string> expected;
  for (int i = 0; i < kWalkEntries; ++i) {
    const std::string name = "entry " + std::to_string(i) + kEntryTail;
    if (i % 10 == 0) {
      fs::create_directory(dir / name);
      expected.insert(name + "\tdir");
    } else {
      std::ofstream(dir / name) << "x\n";
      expected.insert(name + "\tfile");
    }
  }
  const Held idle = held();
  ASSERT_TRUE(run("ASSIGN d '" + dir.string() + "' dir " + connect() + ";"));
  auto walk = [&]() -> ::testing::AssertionResult {
    out_.str("");
    err_.str("");
    if (job_->run("LIST d INFO;") != 0) return ::testing::AssertionFailure() << err_.str();
    std::istringstream lines(out_.str());
    std::multiset<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(qavx::test::name_and_kind(line));
    if (seen != std::multiset<std::string>(expected.begin(), expected.end()))
      return ::testing::AssertionFailure() << seen.size() << " entries listed, not the " << expected.size()
                                           << " there are:\n" << out_.str();
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(walk()) << "the first walk starts the client";
  soak(kWalks, held(), walk);
  ASSERT_TRUE(run("DEASSIGN d;"));
  EXPECT_EQ(idle, held());
}

INSTANTIATE_TEST_SUITE_P(Clients, Soak, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
