// The real clients against a throwaway sshd on 127.0.0.1, started through the
// host kernel the way a host starts them.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/kernel.h"
#include "tests/support/sftpd_server.h"

namespace {

namespace fs = std::filesystem;
namespace host = qavx::host;
using minihost::PosixKernel;
using minihost::Settings;
using Clock = std::chrono::steady_clock;
using qavx::test::missing_tools;
using qavx::test::open_fds;
using qavx::test::SftpdServer;

constexpr std::int64_t kClientReadTimeoutMs = 5000;
// Bounds the loop in read_line_after, which waits in steps of kWaitStepMs so that the deadline is
// checked again between waits.
constexpr auto kSessionDeadline = std::chrono::seconds(20);
constexpr std::int64_t kWaitStepMs = 200;
// One 32-bit unit per letter with no terminator, so the constructor passes the length 5
// separately; the two must change together.
constexpr std::uint32_t kTkels[] = {'t', 'k', 'e', 'l', 's'};

struct Client {
  const char* program;
  const char* options_key;
  const char* pwd_marker;  // what the client prints before the remote directory
};

const Client kSftp{"sftp", "SFTP_OPTIONS", "Remote working directory: "};
const Client kPsftp{"psftp", "PSFTP_OPTIONS", "Remote directory is "};

// A host kernel with its journal and extension.
class KernelSession {
 public:
  KernelSession() {
    settings_.client_read_timeout_ms = kClientReadTimeoutMs;
    tk_ = kernel_.handle();
    host::TkJournalParams jp{};
    jp.buffer_size = host::kJournalBufferSize;
    jp.flags = host::kJournalFlags;
    journal_ = tk_->ops->create_journal(tk_, &jp, 0, "journal");
    // The result may be null. The constructor cannot report that, so start() checks it and returns
    // -1.
    ext_ = tk_->ops->load_extension(tk_, kTkels, 5, journal_);
  }
  ~KernelSession() {
    // Null when start() never produced a process or end() has already released it. The order is
    // the reverse of creation: process, extension, journal.
    if (process_) process_->ops->release(process_);
    tk_->ops->release(tk_, ext_);
    tk_->ops->release(tk_, journal_);
  }

  // Built like a host builds it: program, blank, options, blank, user@host.
  qavx::Status start(const Client& client, const SftpdServer& server) {
    if (!ext_) return -1;
    const std::string command = std::string(client.program) + " " + server.value(client.options_key) +
                                " " + server.value("USER") + "@127.0.0.1";
    // The record keeps bare pointers into command and env, so both locals must stay in scope until
    // the call returns.
    host::TkExecRecord rec{};
    std::uint8_t env[host::kExecEnvironmentSize]{};
    rec.command = command.c_str();
    rec.environment = env;
    rec.mode = host::kExecMode;
    rec.options = host::kExecOptions;
    return ext_->ops->call(ext_, &rec, "exec", journal_, &process_, 0);
  }

  // Needs a successful start(), because process_ is used unchecked. The text must carry its own
  // newline to complete a client command.
  qavx::Status send(const std::string& text) {
    return process_->ops->write(process_, text.data(), static_cast<std::int64_t>(text.size()), journal_);
  }

  // The client's output until a full line follows `marker`, within the deadline.
  std::string read_line_after(const std::string& marker) {
    const auto deadline = Clock::now() + kSessionDeadline;
    char buf[host::kMaxRead];
    while (Clock::now() < deadline) {
      // Searches all output so far, not just the last chunk, since a marker can be split between
      // reads: "Remote dir" followed by "ectory is /home\n" still matches. Nothing is consumed, so
      // a second call with the same marker returns the same first line.
      auto at = output_.find(marker);
      if (at != std::string::npos && output_.find('\n', at) != std::string::npos) {
        auto start = at + marker.size();
        auto line = output_.substr(start, output_.find('\n', at) - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      qavx::Status w = process_->ops->wait(process_, kWaitStepMs, journal_);
      // A timeout only means that nothing arrived in this step. Any other failure ends the loop.
      if (w == qavx::kPipeTimeout) continue;
      if (w != qavx::kOk) break;
      std::int64_t n = 0;
      if (process_->ops->read(process_, host::kReadWait, buf, sizeof buf, &n, journal_) != qavx::kOk) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    // Reached on the deadline or a failed wait or read. An empty line after the marker also gives
    // "", so callers cannot tell these apart.
    return "";
  }

  qavx::Status end() {
    qavx::Status st = process_->ops->end(process_);
    process_->ops->release(process_);
    // Keeps the destructor from releasing the process twice. After this, send(), read_line_after()
    // and end() need a new start().
    process_ = nullptr;
    return st;
  }

  const std::string& output() const { return output_; }
  std::size_t live() const { return kernel_.live_processes(); }

 private:
  // Must stay declared before kernel_, whose initializer uses it; members are built in declaration
  // order.
  Settings settings_;
  PosixKernel kernel_{settings_};
  host::TkHandle* tk_ = nullptr;
  host::TkJournal* journal_ = nullptr;
  host::TkExtension* ext_ = nullptr;
  host::TkProcess* process_ = nullptr;
  std::string output_;
};

struct ProcInfo {
  pid_t ppid;
  char state;
  // Start time as the text from /proc. Together with the pid it identifies a process, because pids
  // are reused.
  std::string started;
};

std::map<pid_t, ProcInfo> process_table() {
  std::map<pid_t, ProcInfo> table;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process may exit between the directory listing and this read, so an unreadable entry is
    // skipped.
    if (!std::getline(in, line)) continue;
    // The command name sits in parentheses and may itself contain blanks or ')', so only the last
    // ')' is a reliable anchor. For "42 (a) b) S 1 ..." the fields then start at "S": f[0] is the
    // state, f[1] the parent pid and f[19] the start time, field 22 of the full line.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 20) continue;
    table[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(std::stol(f[1])), f[0][0], f[19]};
  }
  return table;
}

bool cmdline_mentions(pid_t pid, const std::string& text) {
  // Through rdbuf: the read fails if the process ends meanwhile, which a
  // stream iterator would throw for.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::ostringstream cmd;
  cmd << in.rdbuf();
  return cmd.str().find(text) != std::string::npos;
}

// The listener, found by its configuration in the title, and all below it.
std::map<pid_t, std::string> server_processes(const std::string& dir) {
  auto table = process_table();
  std::map<pid_t, std::string> ours;
  for (auto& [pid, info] : table) {
    if (info.state != 'Z' && cmdline_mentions(pid, dir + "/sshd_config")) ours[pid] = info.started;
  }
  // Repeats until a pass adds nothing, because the map runs in pid order and a child can have a
  // lower pid than its parent. With listener 500, child 600 and grandchild 90, the first pass adds
  // 600, the second 90, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [pid, info] : table) {
      if (info.state != 'Z' && !ours.count(pid) && ours.count(info.ppid)) {
        ours[pid] = info.started;
        grew = true;
      }
    }
  }
  return ours;
}

class ClientsTest : public qavx::test::ServerSuite<Client> {
 protected:
};

TEST_P(ClientsTest, PwdThroughTheKernel) {
  const int fds = open_fds();
  {
    // The inner block destroys the session before descriptors are counted again, so whatever its
    // destructor closes is included.
    KernelSession session;
    ASSERT_EQ(session.start(GetParam(), *server_), qavx::kOk);
    ASSERT_EQ(session.send("pwd\n"), qavx::kOk);
    const std::string dir = session.read_line_after(GetParam().pwd_marker);
    // True only if the line starts with '/'. The "" of a failed read gives npos and fails here
    // too.
    EXPECT_EQ(dir.rfind('/', 0), 0u) << "output so far:\n" << session.output();
    EXPECT_EQ(session.end(), qavx::kOk);
    EXPECT_EQ(session.live(), 0u);
  }
  EXPECT_EQ(open_fds(), fds);
}

INSTANTIATE_TEST_SUITE_P(E2e, ClientsTest, ::testing::Values(kSftp, kPsftp),
                         [](const auto& info) { return std::string(info.param.program); });

// Stop ends the listener and the session it serves, with a client still on.
TEST(SftpdStop, LeavesNoServerProcess) {
  if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
  SftpdServer server;
  ASSERT_EQ(server.start(), "");
  const std::string dir = server.dir();
  KernelSession session;
  ASSERT_EQ(session.start(kSftp, server), qavx::kOk);
  ASSERT_EQ(session.send("pwd\n"), qavx::kOk);
  // The reply proves that the session is up before its processes are recorded.
  ASSERT_NE(session.read_line_after(kSftp.pwd_marker), "") << session.output();

  // Taken before the stop, because children of a dead listener get a new parent and could no
  // longer be found through it.
  const auto before = server_processes(dir);
  EXPECT_GE(before.size(), 2u) << "listener and session";
  EXPECT_EQ(server.stop(), 0);
  const auto table = process_table();
  for (auto& [pid, started] : before) {
    auto it = table.find(pid);
    // A different start time means the pid now belongs to another process, and a zombie counts as
    // ended.
    bool alive = it != table.end() && it->second.started == started && it->second.state != 'Z';
    EXPECT_FALSE(alive) << "pid " << pid << " survived stop";
  }
  // Also catches server processes that were not in the earlier snapshot.
  EXPECT_TRUE(server_processes(dir).empty());
  EXPECT_EQ(session.end(), qavx::kOk);
  EXPECT_EQ(session.live(), 0u);
}

}  // namespace
