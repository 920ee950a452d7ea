// Faults end to end, with each real client against a throwaway sshd on
// 127.0.0.1: a client killed in a download, a server stopped in an upload,
// no server at all, refused logins and host keys, a full staging directory,
// hostile names and options, and a slow server on a busy machine. The
// statements run in this process, over the real kernel, so the clients are
// this process's children and whatever a fault leaves behind (processes,
// descriptors, staging files, host storage) can be counted.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/script.h"
#include "host/names.h"
#include "minihost/files.h"
#include "minihost/kernel.h"
#include "minihost/runtime.h"
#include "minihost/staging.h"
#include "tests/support/fault_support.h"
#include "tests/support/sftpd_server.h"

namespace {

namespace fs = std::filesystem;
namespace msg = qavx::msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qavx::test::SftpdServer;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBigDownload = 200 * kMiB;
// Big enough to be caught in the middle, small enough that a psftp upload
// never reaches the server-side stall of the largest round trips.
constexpr std::size_t kUpload = 64 * kMiB;
constexpr std::size_t kUnderWay = 8 * kMiB;  // what a transfer has moved when the fault strikes
constexpr std::size_t kStagingRoom = kMiB;   // the full staging directory's tmpfs
constexpr std::size_t kTooBigToStage = 4 * kMiB;
constexpr int kManyNames = 20000;
constexpr int kBusyChildren = 4;
constexpr auto kServerStopped = 100ms;  // the slow server: stopped this long, then running
constexpr auto kServerRunning = 25ms;
constexpr auto kFailWithin = 10s;
constexpr auto kJobLimit = 180s;       // one statement run; each client read is bounded below that
constexpr auto kStrikeLimit = 120s;    // for a transfer to get under way
constexpr auto kPoll = 1ms;
constexpr auto kSettle = 5s;  // for descriptors the host closes in the background
constexpr auto kSettleStep = 10ms;
constexpr std::int64_t kReadTimeoutMs = 60000;
constexpr char kErrorPrefix[] = "qavx: ERROR: ";

struct Client {
  const char* name;         // the program, as PATH= names it
  const char* options_key;  // the server's option line for it
  const char* extra;        // a quick key exchange for sftp
  const char* text_flag;    // an option that takes any text, for the OPTIONS probe
  const char* text_prefix;
};
const Client kClients[] = {
    {"sftp", "SFTP_OPTIONS", " -o KexAlgorithms=curve25519-sha256", "-o", "SetEnv=QAVX_PROBE="},
    {"psftp", "PSFTP_OPTIONS", "", "-pw", ""},
};
void PrintTo(const Client& c, std::ostream* os) { *os << c.name; }

// --- files --------------------------------------------------------------------

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One random block, each copy stamped with its number.
bool write_blocks(const fs::path& p, std::size_t bytes) {
  std::vector<char> block(kMiB);
  std::mt19937_64 gen(20240611);
  for (std::size_t i = 0; i < block.size(); i += sizeof(std::uint64_t)) {
    const std::uint64_t v = gen();
    std::memcpy(block.data() + i, &v, sizeof v);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t n = 0; n * kMiB < bytes && out; ++n) {
    std::memcpy(block.data(), &n, sizeof n);
    out.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, bytes - n * kMiB)));
  }
  return static_cast<bool>(out);
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::uintmax_t bytes_under(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n += size_of(it->path());
  return n;
}

::testing::AssertionResult same_file(const fs::path& a, const fs::path& b) {
  if (size_of(a) != size_of(b) || !fs::exists(b)) {
    return ::testing::AssertionFailure() << b << " has " << size_of(b) << " bytes, " << a << " " << size_of(a);
  }
  std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
  std::vector<char> ba(kMiB), bb(kMiB);
  for (std::uintmax_t at = 0;; at += kMiB) {
    ia.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    ib.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (ia.gcount() != ib.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(ia.gcount())) != 0)
      return ::testing::AssertionFailure() << b << " differs from " << a << " in the MiB at " << at;
    if (ia.gcount() == 0) return ::testing::AssertionSuccess();
  }
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A statement's quoted string: the quote doubled inside.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

std::string reported(std::int32_t number, const std::vector<std::string>& args = {}) {
  return kErrorPrefix + minihost::format_message(msg::kSet, number, args);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replaces the word after `flag` in an option line.
std::string with_value(std::string options, const std::string& flag, const std::string& value) {
  const std::size_t at = options.find(flag + " ");
  if (at == std::string::npos) return options;
  const std::size_t from = at + flag.size() + 1;
  const std::size_t to = options.find(' ', from);
  return options.replace(from, to == std::string::npos ? std::string::npos : to - from, value);
}

// --- the host, in this process -------------------------------------------------

struct InProcess {
  InProcess() { rt.set_current_context(ctx); }
  ~InProcess() {
    job.finish();
    rt.set_current_context(nullptr);
    rt.delete_context(ctx);
  }
  bool logged(std::int32_t number) const {
    for (const auto& m : rt.messages) {
      if (m.set == msg::kSet && m.number == number) return true;
    }
    return false;
  }
  // The error lines and every message logged, for a failure's report.
  std::string report() const {
    std::string r = err.str();
    for (const auto& m : rt.messages) r += "  logged " + std::to_string(m.number) + ": " + m.text + "\n";
    return r;
  }
  void clear() {
    out.str("");
    err.str("");
    rt.messages.clear();
  }

  bool load() {
    rt.settings.client_read_timeout_ms = kReadTimeoutMs;
    rt.set_kernel(kernel.handle());
    return rt.load_module(QAVX_MODULE_PATH, &error);
  }

  // In this order: the job is given the context it runs every statement in.
  minihost::Runtime rt;
  minihost::PosixKernel kernel{rt.settings};
  std::string error;
  bool loaded = load();
  qavx::host::Context* ctx = rt.new_context();
  std::ostringstream out, err;
  qavx::cli::Job job{rt, ctx, out, err};
};

struct Ran {
  int rc = -1;
  Clock::duration took{};
};

// Statements running on a thread of their own, so the test can strike while
// the module waits for the client. Nothing else touches the host meanwhile.
class Running {
 public:
  Running(InProcess& in, std::string text, std::string program)
      : program_(std::move(program)), start_(Clock::now()),
        result_(std::async(std::launch::async, [&in, text = std::move(text)] { return in.job.run(text); })) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (result_.valid()) wait(kJobLimit);
  }

  bool done() const { return result_.wait_for(0s) == std::future_status::ready; }

  // A run that outlasts `limit` fails the test; its client is killed so that
  // the module's wait ends and the thread can be joined.
  Ran wait(Clock::duration limit) {
    if (result_.wait_until(start_ + limit) != std::future_status::ready) {
      ADD_FAILURE() << "still running after " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                    << " s: a hang";
      for (pid_t pid : qavx::test::live_children_named(program_)) ::kill(pid, SIGKILL);
    }
    Ran r;
    r.rc = result_.get();
    r.took = Clock::now() - start_;
    return r;
  }

 private:
  std::string program_;
  Clock::time_point start_;
  std::future<int> result_;
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// --- the fixture -------------------------------------------------------------

class Faults : public qavx::test::ServerSuite<Client> {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    if (!ready()) return;
    char tmpl[] = "/tmp/qavx-fault-e2e-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    for (const char* d : {"remote", "local", "tmp", "putty"}) fs::create_directory(work_ / d);
    // Staging files in the test's own directory; psftp's host key cache too,
    // so no test reads or writes the user's.
    set_env("TMPDIR", (work_ / "tmp").string());
    set_env("PUTTYDIR", (work_ / "putty").string());
    children_ = qavx::test::child_count();
  }
  void TearDown() override {
    for (auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_env_.clear();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  void set_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path remote(const std::string& name = "") const { return work_ / "remote" / name; }
  fs::path local(const std::string& name = "") const { return work_ / "local" / name; }
  const char* program() const { return GetParam().name; }

  std::string client_options(const SftpdServer& server) const {
    return server.value(GetParam().options_key) + GetParam().extra;
  }
  // The options of an ASSIGN that reaches `server` with this test's client.
  std::string connect(const std::string& options, const SftpdServer& server) const {
    return "host='127.0.0.1' user='" + server.value("USER") + "' path='" + program() + "' options=" +
           quoted(options) + " wait_milliseconds=1";
  }
  std::string connect(const std::string& options) const { return connect(options, *server_); }
  std::string connect() const { return connect(client_options(*server_)); }

  Ran run(InProcess& in, const std::string& text, Clock::duration limit = kJobLimit) {
    in.clear();
    Running r(in, text, program());
    return r.wait(limit);
  }

  struct Baseline {
    int fds = 0;
    std::int64_t blocks = 0;
  };
  // Taken before the first statement; the staging directory is made here, so
  // that no job thread makes it.
  static Baseline baseline(InProcess& in) {
    in.rt.files().directory();
    return {qavx::test::open_fds(), in.rt.live_blocks()};
  }

  // No client, descriptor, staging file or child process is left by what ran.
  void expect_nothing_left(InProcess& in, const Baseline& base) {
    EXPECT_EQ(0u, in.kernel.live_processes()) << "a client the module still holds";
    EXPECT_EQ(0u, in.rt.files().assigned()) << "a staging file is still assigned";
    EXPECT_EQ(0u, in.rt.files().open_handles());
    EXPECT_TRUE(fs::is_empty(in.rt.files().directory())) << "a file was left in the staging directory";
    // The host closes a large removed staging file on a thread of its own: a moment's grace.
    for (const auto until = Clock::now() + kSettle; qavx::test::open_fds() != base.fds && Clock::now() < until;) {
      std::this_thread::sleep_for(kSettleStep);
    }
    EXPECT_EQ(base.fds, qavx::test::open_fds()) << "descriptors:\n" << qavx::test::descriptor_list();
    EXPECT_EQ(children_, qavx::test::child_count()) << "child processes";
  }
  // The same once every fileref is deassigned, and all host storage given back.
  void expect_all_given_back(InProcess& in, const Baseline& base) {
    expect_nothing_left(in, base);
    EXPECT_EQ(base.blocks, in.rt.live_blocks()) << "host storage";
  }

  std::size_t server_log_count(const SftpdServer& server, const std::string& what) const {
    return count_of(slurp(fs::path(server.dir()) / "sshd.log"), what);
  }

  static pid_t listener(const SftpdServer& server) {
    pid_t pid = 0;
    std::ifstream(fs::path(server.dir()) / "sshd.pid") >> pid;
    return pid;
  }

  fs::path work_;
  int children_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The staging directories of the host `pid` under `base` (those beside a
// download's target with the prefix of those).
std::vector<fs::path> staging_of(const fs::path& base, pid_t pid, const char* kind = "minihost-") {
  const std::string prefix = kind + std::to_string(pid) + "-";
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) dirs.push_back(it->path());
  }
  return dirs;
}

// The cases that move hundreds of MiB or load the machine on purpose run
// alone (CTest RUN_SERIAL, by this name).
class FaultsAlone : public Faults {};

// 1. The client dies in the middle of a download.
TEST_P(FaultsAlone, ClientKilledInADownloadFailsItAndTheNextOpenStartsAnother) {
  const fs::path big = remote("big.bin");
  ASSERT_TRUE(write_blocks(big, kBigDownload));
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);
  const fs::path staging = in.rt.files().directory();

  ASSERT_EQ(0, run(in, "ASSIGN f " + quoted(big.string()) + " " + connect() + " recfm=s lrecl=65536;").rc)
      << in.err.str();
  const std::string read = "READ f nonbyte INTO " + quoted(local("out.bin").string()) + ";";
  const std::size_t sessions = server_log_count(*server_, "Starting session: subsystem 'sftp'");
  in.clear();
  {
    Running job(in, read, program());
    pid_t victim = -1;
    std::uintmax_t seen = 0;
    for (const auto until = Clock::now() + kStrikeLimit; victim < 0 && !job.done() && Clock::now() < until;) {
      // A stream READ INTO is staged beside its target.
      seen = bytes_under(staging);
      for (const fs::path& d : staging_of(local(), ::getpid(), minihost::staging::kBesidePrefix)) seen += bytes_under(d);
      const auto clients = qavx::test::live_children_named(program());
      if (seen >= kUnderWay && clients.size() == 1) {
        victim = clients[0];
        ::kill(victim, SIGKILL);
      }
      std::this_thread::sleep_for(kPoll);
    }
    const Ran r = job.wait(kJobLimit);
    ASSERT_GT(victim, 0) << "the download was not caught under way; staged " << seen << " bytes";
    EXPECT_LT(seen, kBigDownload);
    EXPECT_EQ(1, r.rc);
  }
  EXPECT_NE(std::string::npos, in.err.str().find(reported(msg::kStepFailed, {"big.bin"}))) << in.err.str();
  EXPECT_FALSE(fs::exists(local("out.bin"))) << "a failed READ INTO made its file, or part of it";
  EXPECT_TRUE(fs::is_empty(local())) << "a temporary file was left";
  EXPECT_EQ("", in.out.str());
  expect_nothing_left(in, base);

  // The same fileref again: a new client, the whole file.
  const Ran again = run(in, read);
  EXPECT_EQ(0, again.rc) << in.err.str();
  EXPECT_TRUE(same_file(big, local("out.bin")));
  EXPECT_EQ(sessions + 2, server_log_count(*server_, "Starting session: subsystem 'sftp'"));
  EXPECT_EQ(0, run(in, "DEASSIGN f;").rc) << in.err.str();
  expect_all_given_back(in, base);
  RecordProperty("full_read_ms", std::to_string(ms(again.took)));
}

// 2. The server goes away, listener and session, while the close uploads.
TEST_P(Faults, ServerStoppedInAnUploadFailsTheCloseAndNothingIsReportedWritten) {
  SftpdServer own;  // this one is ended on purpose
  ASSERT_EQ("", own.start());
  const pid_t server = listener(own);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(write_blocks(local("src.bin"), kUpload));
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);

  // The session is started first (the existence check), so that its own
  // processes are known before the upload begins.
  const fs::path up = remote("up.bin");
  ASSERT_EQ(0, run(in, "ASSIGN u " + quoted(up.string()) + " " + connect(client_options(own), own) +
                           " recfm=s lrecl=65536; EXISTS u;").rc)
      << in.err.str();
  ASSERT_EQ("no\n", in.out.str());
  const std::vector<pid_t> session = qavx::test::descendants(server);
  ASSERT_FALSE(session.empty()) << "no session process under the listener " << server;

  in.clear();
  std::uintmax_t at_stop = 0;
  {
    Running job(in, "WRITE u FROM " + quoted(local("src.bin").string()) + ";", program());
    bool stopped = false;
    for (const auto until = Clock::now() + kStrikeLimit; !stopped && !job.done() && Clock::now() < until;) {
      if (size_of(up) >= kUnderWay) {
        for (pid_t pid : session) ::kill(pid, SIGSTOP);
        at_stop = size_of(up);
        for (pid_t pid : session) ::kill(pid, SIGKILL);
        ::kill(server, SIGKILL);
        stopped = true;
      }
      std::this_thread::sleep_for(kPoll);
    }
    const Ran r = job.wait(kJobLimit);
    ASSERT_TRUE(stopped) << "the upload was not caught under way; " << size_of(up) << " bytes arrived";
    EXPECT_EQ(1, r.rc);
    RecordProperty("write_ms", std::to_string(ms(r.took)));
  }
  EXPECT_LT(at_stop, kUpload) << "the upload had ended before the server was stopped";
  EXPECT_NE(std::string::npos, in.err.str().find(reported(msg::kStepFailed, {"up.bin"}))) << in.err.str();
  EXPECT_EQ(1u, count_of(in.err.str(), "ERROR: ")) << in.err.str();
  EXPECT_EQ("", in.out.str());
  expect_nothing_left(in, base);
  EXPECT_EQ(0, run(in, "DEASSIGN u;").rc) << in.err.str();
  expect_all_given_back(in, base);
  EXPECT_EQ(0, own.stop());
}

// 2a. The connection is lost (the server's session ends, its listener stays)
// while an ATOMIC upload fills its temporary: the close fails, and a new
// connection removes the temporary; the old file is untouched.
TEST_P(Faults, ConnectionLostInAnAtomicUploadRemovesItsTemporary) {
  SftpdServer own;
  ASSERT_EQ("", own.start());
  const pid_t server = listener(own);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(write_blocks(local("src.bin"), kUpload));
  const fs::path dir = remote("at");
  fs::create_directories(dir);
  const fs::path up = dir / "up.bin";
  { std::ofstream(up) << "old\n"; }
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  ASSERT_EQ(0, run(in, "ASSIGN u " + quoted(up.string()) + " " + connect(client_options(own), own) +
                           " recfm=s lrecl=65536; EXISTS u;").rc)
      << in.err.str();
  const std::vector<pid_t> session = qavx::test::descendants(server);
  ASSERT_FALSE(session.empty());
  in.clear();
  bool cut = false;
  {
    Running job(in, "WRITE u atomic FROM " + quoted(local("src.bin").string()) + ";", program());
    for (const auto until = Clock::now() + kStrikeLimit; !cut && !job.done() && Clock::now() < until;) {
      if (bytes_under(dir) >= kUnderWay) {
        for (pid_t pid : session) ::kill(pid, SIGKILL);
        cut = true;
      }
      std::this_thread::sleep_for(kPoll);
    }
    const Ran r = job.wait(kJobLimit);
    ASSERT_TRUE(cut) << "the upload was not caught under way";
    EXPECT_EQ(1, r.rc) << in.err.str();
  }
  EXPECT_NE(std::string::npos, in.err.str().find("ERROR")) << in.err.str();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"up.bin"}, names) << in.report();
  EXPECT_EQ(4u, size_of(up));
  EXPECT_EQ(0, run(in, "DEASSIGN u;").rc) << in.err.str();
  EXPECT_EQ(0, own.stop());
}

// Gone, or dead and left to a reaper that is not this process.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = qavx::test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}


// 2b. The host itself is killed outright (SIGKILL, no handler runs) while its
// client moves a file: the client and all below it end at once, nothing more
// reaches the server, and the next run removes what the host had staged: in
// the staging directory, or beside a GET's target. A PUT's source, its own
// staging file, stays whole. The host is a fork of this process that runs
// the statements in itself.
TEST_P(FaultsAlone, HostKilledOutrightEndsItsClientAndTheNextRunRemovesItsStaging) {
  enum class Kind { kGet, kWrite, kPut };
  struct Case {
    const char* what;
    Kind kind;
    const char* statement;
  };
  const Case cases[] = {
      {"GET", Kind::kGet, "GET f INTO "},
      {"WRITE of records", Kind::kWrite, "WRITE f recfm=v lrecl=65536 FROM "},
      {"PUT", Kind::kPut, "PUT f FROM "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool upload = c.kind != Kind::kGet;
    const fs::path tmpdir = work_ / "tmp" / c.what;
    fs::create_directory(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);  // the fixture puts the user's back
    const fs::path source = upload ? local("up.bin") : remote("big.bin");
    const fs::path target = upload ? remote("up.bin") : local("out.bin");
    ASSERT_TRUE(write_blocks(source, upload ? kUpload : kBigDownload));
    const std::string text = "ASSIGN f " + quoted((upload ? target : source).string()) + " " + connect() + ";" +
                             c.statement + quoted((upload ? source : target).string()) + ";";
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      InProcess in;
      ::_exit(in.loaded ? in.job.run(text) : 99);
    }

    std::vector<pid_t> below;
    std::uintmax_t moved = 0;
    bool struck = false;
    for (const auto until = Clock::now() + kStrikeLimit; !struck && Clock::now() < until;) {
      if (::waitpid(host, nullptr, WNOHANG) == host) break;
      moved = 0;
      if (upload) {
        moved = size_of(target);
      } else {
        for (const fs::path& d : staging_of(local(), host, minihost::staging::kBesidePrefix)) moved += bytes_under(d);
      }
      below = qavx::test::descendants(host);
      if (moved >= kUnderWay && !below.empty()) {
        ::kill(host, SIGKILL);
        struck = true;
      } else {
        std::this_thread::sleep_for(kPoll);
      }
    }
    if (struck) ::waitpid(host, nullptr, 0);
    ASSERT_TRUE(struck) << "the transfer was not caught under way; " << moved << " bytes moved";
    bool client_seen = false;
    for (const auto& p : qavx::test::proc_table()) {
      if (p.runs(program()) && std::find(below.begin(), below.end(), p.pid) != below.end()) client_seen = true;
    }
    EXPECT_TRUE(client_seen) << "the client was not below the host";

    const auto deadline = Clock::now() + kFailWithin;
    for (pid_t pid : below) {
      while (!process_ended(pid) && Clock::now() < deadline) std::this_thread::sleep_for(kSettleStep);
      EXPECT_TRUE(process_ended(pid)) << "pid " << pid << " outlived its host";
    }
    if (upload) {
      // What was in flight when the client ended still lands; then nothing more.
      std::uintmax_t at_end = size_of(target);
      for (auto still = Clock::now(); Clock::now() - still < 500ms && Clock::now() < deadline + kFailWithin;) {
        std::this_thread::sleep_for(kSettleStep);
        if (size_of(target) != at_end) {
          at_end = size_of(target);
          still = Clock::now();
        }
      }
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(at_end, size_of(target)) << "the upload went on";
      EXPECT_LT(at_end, kUpload);
    }

    // What the killed host staged stays until the next run stages there.
    if (c.kind == Kind::kGet) {
      ASSERT_EQ(1u, staging_of(local(), host, minihost::staging::kBesidePrefix).size());
      EXPECT_FALSE(fs::exists(target)) << "the copy was put in place";
      int error = 0;
      const std::string mine = minihost::staging::make_directory_beside(local().string(), &error);
      ASSERT_FALSE(mine.empty()) << std::strerror(error);
      minihost::staging::remove_directory(mine);
      EXPECT_TRUE(staging_of(local(), host, minihost::staging::kBesidePrefix).empty())
          << "the next run left the killed host's staging";
    } else if (c.kind == Kind::kWrite) {
      ASSERT_EQ(1u, staging_of(tmpdir, host).size());
      InProcess next;
      ASSERT_TRUE(next.loaded) << next.error;
      next.rt.files().directory();
      EXPECT_TRUE(staging_of(tmpdir, host).empty()) << "the next run left the killed host's staging";
    } else {
      EXPECT_TRUE(staging_of(tmpdir, host).empty()) << "a PUT staged a copy";
      EXPECT_EQ(kUpload, size_of(source)) << "the source was truncated";
    }
    fs::remove(source);
    fs::remove(target);
  }
}

// 3. Nothing listens where the options point.
TEST_P(Faults, NoServerFailsTheFirstOpenQuicklyWithTheStartMessages) {
  const int port = qavx::test::unused_loopback_port();
  ASSERT_GT(port, 0);
  put(remote("x.txt"), "x\n");
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);
  const std::string options = with_value(client_options(*server_), "-P", std::to_string(port));
  ASSERT_EQ(0, run(in, "ASSIGN n " + quoted(remote("x.txt").string()) + " " + connect(options) + ";").rc);

  const Ran r = run(in, "READ n;", kJobLimit);
  EXPECT_EQ(1, r.rc);
  EXPECT_LT(r.took, kFailWithin) << ms(r.took) << " ms";
  EXPECT_NE(std::string::npos, in.err.str().find("was refused or the host cannot be reached")) << in.err.str();
  EXPECT_TRUE(in.logged(msg::kStartFailed));
  EXPECT_EQ("", in.out.str());
  expect_nothing_left(in, base);
  EXPECT_EQ(0, run(in, "DEASSIGN n;").rc) << in.err.str();
  expect_all_given_back(in, base);
  RecordProperty("fail_ms", std::to_string(ms(r.took)));
}

// A server that takes the connection and never speaks fails the start
// within the start timeout, and leaves no client behind.
TEST_P(Faults, SilentListenerFailsTheStartInTime) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 4));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string port = std::to_string(ntohs(addr.sin_port));
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  in.rt.settings.client_start_timeout_ms = 2000;
  const Baseline base = baseline(in);
  const std::string options = with_value(client_options(*server_), "-P", port);
  ASSERT_EQ(0, run(in, "ASSIGN n " + quoted(remote("x.txt").string()) + " " + connect(options) + ";").rc);
  const Ran r = run(in, "READ n;", kJobLimit);
  EXPECT_EQ(1, r.rc);
  EXPECT_LT(r.took, kFailWithin) << ms(r.took) << " ms";
  EXPECT_NE(std::string::npos, in.err.str().find("did not become ready within 2 seconds")) << in.report();
  expect_nothing_left(in, base);
  EXPECT_EQ(0, run(in, "DEASSIGN n;").rc) << in.err.str();
  expect_all_given_back(in, base);
  ::close(listener);
  RecordProperty("fail_ms", std::to_string(ms(r.took)));
}

// A transfer that keeps moving outlasts a stall timeout shorter than itself:
// the limit is on progress, not on the client's silence.
TEST_P(Faults, SlowTransferOutlastsAShortStallTimeout) {
  if (std::string(program()) != "sftp") GTEST_SKIP() << "the rate limit is OpenSSH's -l";
  constexpr std::size_t kBytes = 1 << 20;  // about 5 s at the limit below
  ASSERT_TRUE(write_blocks(remote("slow.bin"), kBytes));
  std::string lines;
  for (std::size_t i = 0; i < kBytes / 2 / 100; ++i) lines += std::string(99, 'u') + "\n";
  put(local("up.txt"), lines);
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  in.rt.settings.client_stall_timeout_ms = 2000;
  const Baseline base = baseline(in);
  const std::string options = client_options(*server_) + " -l 1600";
  ASSERT_EQ(0, run(in, "ASSIGN s " + quoted(remote("slow.bin").string()) + " " + connect(options) +
                           " recfm=s lrecl=65536; ASSIGN u " + quoted(remote("up.txt").string()) + " " +
                           connect(options) + ";")
                   .rc);
  const Ran r = run(in, "READ s nonbyte INTO " + quoted(local("slow.out").string()) + ";");
  EXPECT_EQ(0, r.rc) << in.report();
  EXPECT_GT(r.took, 3s) << "the limit did not slow the transfer";
  EXPECT_EQ(kBytes, size_of(local("slow.out")));
  const Ran w = run(in, "WRITE u FROM " + quoted(local("up.txt").string()) + ";");
  EXPECT_EQ(0, w.rc) << in.report();
  EXPECT_EQ(lines.size(), size_of(remote("up.txt")));
  EXPECT_EQ(0, run(in, "DEASSIGN s; DEASSIGN u;").rc) << in.err.str();
  expect_all_given_back(in, base);
}

// 4. The login is refused, or the host key is not the one expected: the
// open fails at once, and no key is ever taken on trust.
TEST_P(Faults, RefusedLoginAndChangedHostKeyFailFastAndTrustNothing) {
  const fs::path dir = server_->dir();
  const std::string port = server_->value("PORT");
  std::string out;
  ASSERT_EQ(0, qavx::test::run("ssh-keygen -q -t ed25519 -N '' -C other -f '" + (work_ / "other").string() +
                                   "' </dev/null",
                               &out))
      << out;
  ASSERT_EQ(0, qavx::test::run("puttygen '" + (work_ / "other").string() + "' -O private -o '" +
                                   (work_ / "other.ppk").string() + "' </dev/null",
                               &out))
      << out;
  ASSERT_EQ(0, qavx::test::run("ssh-keygen -l -E sha256 -f '" + (work_ / "other.pub").string() + "'", &out));
  std::string bits, other_fingerprint;
  std::istringstream(out) >> bits >> other_fingerprint;
  std::istringstream pub(slurp(work_ / "other.pub"));
  std::string type, blob;
  pub >> type >> blob;

  struct Case {
    std::string what;
    std::string options;
    fs::path trust;                      // the file that says which host key is trusted
    std::optional<std::string> content;  // what it holds; none: it does not exist
    std::string word;                    // what the ERROR must tell the user
  };
  std::vector<Case> cases;
  const fs::path known = work_ / "known_hosts", changed = work_ / "changed_hosts", empty = work_ / "empty_hosts";
  if (std::string(program()) == "sftp") {
    const std::string k = slurp(dir / "known_hosts");
    const std::string c = "[127.0.0.1]:" + port + " " + type + " " + blob + "\n";
    const std::string tail = " -o IdentitiesOnly=yes -o KexAlgorithms=curve25519-sha256 -P " + port;
    cases = {
        {"a key the server does not know", "-i " + (work_ / "other").string() + " -o UserKnownHostsFile=" +
                                               known.string() + " -o BatchMode=yes" + tail,
         known, k, "refused the login"},
        {"a changed host key", "-i " + (dir / "user_key").string() + " -o UserKnownHostsFile=" + changed.string() +
                                   " -o BatchMode=yes" + tail,
         changed, c, "has CHANGED"},
        {"a changed host key, no batch mode",
         "-i " + (dir / "user_key").string() + " -o UserKnownHostsFile=" + changed.string() + tail, changed, c,
         "has CHANGED"},
        {"an unknown host key", "-i " + (dir / "user_key").string() + " -o UserKnownHostsFile=" + empty.string() +
                                    " -o BatchMode=yes" + tail,
         empty, "", "is not known"},
    };
  } else {
    const std::string psftp = server_->value("PSFTP_OPTIONS");
    const fs::path cache = work_ / "putty" / "sshhostkeys";
    const std::string no_batch = "-i " + (dir / "user.ppk").string() + " -P " + port;
    cases = {
        {"a key the server does not know", with_value(psftp, "-i", (work_ / "other.ppk").string()), cache,
         std::nullopt, "refused the login"},
        {"a host key other than the one given", with_value(psftp, "-hostkey", other_fingerprint), cache,
         std::nullopt, "host key of"},
        {"an unknown host key in batch mode", "-i " + (dir / "user.ppk").string() + " -batch -P " + port, cache,
         std::nullopt, "is not known"},
        // Without -batch psftp asks whether to trust the key, on its standard input.
        {"an unknown host key, no -batch", no_batch, cache, std::nullopt, "is not known"},
        {"a changed cached host key, no -batch", no_batch, cache,
         "ssh-ed25519@" + port + ":127.0.0.1 0x1,0x2\n", "has CHANGED"},
    };
  }

  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);
  put(remote("x.txt"), "x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(c.trust, ec);
    if (c.content) put(c.trust, *c.content);
    const std::size_t accepted = server_log_count(*server_, "Accepted publickey");
    ASSERT_EQ(0, run(in, "ASSIGN k " + quoted(remote("x.txt").string()) + " " + connect(c.options) + ";").rc)
        << in.err.str();
    const Ran r = run(in, "READ k;");
    EXPECT_EQ(1, r.rc);
    EXPECT_LT(r.took, kFailWithin) << ms(r.took) << " ms";
    EXPECT_EQ("", in.out.str());
    EXPECT_NE(std::string::npos, in.err.str().find(kErrorPrefix)) << in.err.str();
    EXPECT_NE(std::string::npos, in.err.str().find("ERROR")) << in.err.str();
    EXPECT_NE(std::string::npos, in.err.str().substr(in.err.str().rfind(kErrorPrefix)).find(c.word)) << in.err.str();
    EXPECT_TRUE(in.logged(msg::kStartFailed)) << in.err.str();
    if (c.content) {
      EXPECT_EQ(*c.content, slurp(c.trust)) << "the trusted keys changed";
    } else {
      EXPECT_FALSE(fs::exists(c.trust)) << "a host key was stored: " << slurp(c.trust);
    }
    EXPECT_EQ(accepted, server_log_count(*server_, "Accepted publickey")) << "the client logged in";
    EXPECT_EQ(0, run(in, "DEASSIGN k;").rc) << in.err.str();
    expect_all_given_back(in, base);
    RecordProperty("fail_ms", std::to_string(ms(r.took)));
  }
}

// 5. The staging directory has no room for the file.
TEST_P(Faults, FullStagingDirectoryFailsTheOpenAndDeliversNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as TMPDIR needs root";
  const fs::path small = work_ / "small";
  fs::create_directory(small);
  qavx::test::TmpfsMount mount(small, kStagingRoom);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << small << ": " << mount.error();
  set_env("TMPDIR", small.string());
  ASSERT_TRUE(write_blocks(remote("big.bin"), kTooBigToStage));
  put(remote("x.txt"), "small enough\n");
  {
    InProcess in;
    ASSERT_TRUE(in.loaded) << in.error;
    const Baseline base = baseline(in);
    ASSERT_EQ(0, run(in, "ASSIGN s " + quoted(remote("big.bin").string()) + " " + connect() +
                             " recfm=s lrecl=65536; ASSIGN t " + quoted(remote("x.txt").string()) + " " + connect() +
                             ";")
                     .rc)
        << in.err.str();
    // A READ INTO and a GET stage beside their target: its disk is the full one there.
    const std::string into = quoted((small / "out.bin").string());
    for (const std::string& statement : {std::string("READ s nonbyte"), "READ s nonbyte INTO " + into, "GET s INTO " + into}) {
      SCOPED_TRACE(statement);
      const Ran r = run(in, statement + ";");
      EXPECT_EQ(1, r.rc);
      EXPECT_NE(std::string::npos, in.err.str().find("could not write the local file")) << in.err.str();
      EXPECT_EQ(0u, in.out.str().size()) << "part of the file was read";
      EXPECT_FALSE(fs::exists(small / "out.bin"));
      EXPECT_TRUE(fs::is_empty(in.rt.files().directory()));
      EXPECT_EQ(0u, in.rt.files().assigned());
    }
    // A PUT of a name no client is given is copied into a staging file: it
    // does not fit, and the client is given nothing to upload.
    const fs::path odd = local("it\"s.bin");
    ASSERT_TRUE(write_blocks(odd, kTooBigToStage));
    in.clear();
    const Ran up = run(in, "ASSIGN u " + quoted(remote("up.bin").string()) + " " + connect() + "; PUT u FROM " +
                               quoted(odd.string()) + ";");
    EXPECT_EQ(1, up.rc);
    EXPECT_NE(std::string::npos, in.err.str().find("No space left on device; the staging directory is in TMPDIR=" +
                                                   small.string()))
        << in.err.str();
    EXPECT_FALSE(fs::exists(remote("up.bin"))) << "a part was uploaded";
    EXPECT_TRUE(fs::is_empty(in.rt.files().directory()));
    EXPECT_EQ(0u, in.rt.files().assigned());
    EXPECT_EQ(0, run(in, "DEASSIGN u;").rc) << in.err.str();
    // What fits is still fetched.
    in.clear();
    EXPECT_EQ(0, run(in, "READ t;").rc) << in.err.str();
    EXPECT_EQ("small enough\n", in.out.str());
    EXPECT_EQ(0, run(in, "DEASSIGN s; DEASSIGN t;").rc) << in.err.str();
    expect_all_given_back(in, base);
  }
  EXPECT_TRUE(fs::is_empty(small));
}

// 6. Names that would change the client's commands, and options that a
// shell would run: a line feed cannot be sent and is refused; a quote or a
// backslash travels as part of the name.
TEST_P(Faults, HostileNamesAreRefusedAndRunNothing) {
  const fs::path pwned = work_ / "pwned";
  // The " #" ends the command there: sent as it is, the second line would run.
  const std::string refused = "a.txt\n!touch " + pwned.string() + " #";
  put(remote("ok.txt"), "fine\n");
  put(local("rec.txt"), "r\n");
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);
  const std::string c = connect();
  const std::string from = " FROM " + quoted(local("rec.txt").string()) + ";";
  ASSERT_EQ(0, run(in, "ASSIGN d " + quoted(remote().string()) + " dir " + c + "; MREAD d 'ok.txt';").rc)
      << in.err.str();

  const std::string marked = reported(msg::kUnsafeName, {"@"});
  const std::string refusal = marked.substr(0, marked.find('@'));
  {
    const std::string file = quoted(remote(refused).string()) + " " + c;
    const std::string statements[] = {
        "ASSIGN x " + file + "; READ x;",
        "ASSIGN x " + file + "; WRITE x" + from,
        "ASSIGN x " + file + " mget; READ x;",
        "ASSIGN x " + quoted(remote().string()) + " " + c + " ls lsfile=" + quoted(refused) + "; READ x;",
        "MREAD d " + quoted(refused) + ";",
        "MWRITE d " + quoted(refused) + from,
    };
    for (const std::string& s : statements) {
      SCOPED_TRACE(s.substr(0, s.find(' ', 7)));
      const Ran r = run(in, s);
      EXPECT_EQ(1, r.rc);
      EXPECT_NE(std::string::npos, in.err.str().find(refusal)) << in.err.str();
      EXPECT_EQ("", in.out.str());
      EXPECT_FALSE(fs::exists(pwned)) << "the name ran a command";
      if (in.job.assigned("X       ")) {
        EXPECT_EQ(0, run(in, "DEASSIGN x;").rc) << in.err.str();
      }
    }
    const Ran exists = run(in, "EXISTS d " + quoted(refused) + ";");
    EXPECT_NE("yes\n", in.out.str()) << exists.rc;
  }
  // A quote and a trailing backslash are names like any other: they go up and
  // come back as they are, under exactly that name.
  for (const std::string& name : {std::string("a\"b.txt"), std::string("a.txt\\")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0, run(in, "MWRITE d " + quoted(name) + from).rc) << in.err.str();
    EXPECT_EQ("r\n", slurp(remote(name)));
    EXPECT_EQ(0, run(in, "MREAD d " + quoted(name) + ";").rc) << in.err.str();
    EXPECT_EQ("r\n", in.out.str());
    EXPECT_FALSE(fs::exists(pwned));
  }
  // Nothing was written to the session: it still answers in step.
  EXPECT_EQ(0, run(in, "MREAD d 'ok.txt';").rc) << in.err.str();
  EXPECT_EQ("fine\n", in.out.str());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(remote())) left.insert(e.path().filename());
  EXPECT_EQ((std::set<std::string>{"ok.txt", "a\"b.txt", "a.txt\\"}), left);
  EXPECT_EQ(0, run(in, "DEASSIGN d;").rc) << in.err.str();
  expect_all_given_back(in, base);
}

TEST_P(Faults, ShellTextInOptionsReachesTheClientAsText) {
  const fs::path pwned = work_ / "pwned";
  const std::string touch = "touch$IFS" + pwned.string();
  // No blank in it: the words of the options are split on blanks. No ${...}
  // either: OpenSSH 10.0 expands that in SetEnv itself.
  const std::string text = "x;" + touch + ";$(" + touch + ");`" + touch + "`";
  const Client& client = GetParam();
  const std::string word = std::string(client.text_prefix) + text;
  put(remote("ok.txt"), "fine\n");
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);
  for (const char* key : {"options", "optionsx"}) {
    SCOPED_TRACE(key);
    const std::string extra = std::string(client.text_flag) + " " + word;
    const std::string assign =
        std::string(key) == "options"
            ? connect(client_options(*server_) + " " + extra)
            : connect() + " optionsx=" + quoted(extra);
    const Ran r = run(in, "ASSIGN o " + quoted(remote("ok.txt").string()) + " " + assign + "; READ o;");
    EXPECT_FALSE(fs::exists(pwned)) << "the options ran a command";
    ASSERT_EQ(0, r.rc) << in.report();
    EXPECT_EQ("fine\n", in.out.str());
    const auto clients = qavx::test::live_children_named(program());
    ASSERT_EQ(1u, clients.size());
    const auto words = qavx::test::command_words(clients[0]);
    // psftp from 0.83 blanks its password in place: one word of as many NULs.
    const auto flag = std::find(words.begin(), words.end(), client.text_flag);
    const bool blanked = flag != words.end() && words.end() - flag > static_cast<std::ptrdiff_t>(word.size()) &&
                         std::all_of(flag + 1, flag + 1 + static_cast<std::ptrdiff_t>(word.size()),
                                     [](const std::string& w) { return w.empty(); });
    EXPECT_TRUE(blanked || std::find(words.begin(), words.end(), word) != words.end())
        << ::testing::PrintToString(words);
    EXPECT_EQ(0, run(in, "DEASSIGN o;").rc) << in.err.str();
  }
  expect_all_given_back(in, base);
}

// The server's processes of logged-in sessions ("sshd: user@notty"). One
// stopped before the login can trip its sandbox, which ends the connection.
std::vector<pid_t> logged_in_sessions(pid_t listener) {
  std::vector<pid_t> found;
  for (pid_t pid : qavx::test::descendants(listener)) {
    const auto words = qavx::test::command_words(pid);
    if (!words.empty() && words[0].find('@') != std::string::npos) found.push_back(pid);
  }
  return found;
}

// 7. A big listing from a server that keeps stalling, on a busy machine.
TEST_P(FaultsAlone, SlowServerOnABusyMachineListsEveryName) {
  const fs::path dir = remote("many");
  fs::create_directory(dir);
  std::set<std::string> expected;
  for (int i = 0; i < kManyNames; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, i % 97 == 0 ? "entry %05d with blanks.csv" : "entry-%05d.dat", i);
    put(dir / name, "");
    expected.insert(name);
  }
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  const Baseline base = baseline(in);
  ASSERT_EQ(0, run(in, "ASSIGN l " + quoted(dir.string() + "/") + " " + connect() + " ls; ASSIGN d " +
                           quoted(dir.string()) + " dir " + connect() + ";")
                   .rc);
  const pid_t server = listener(*server_);
  ASSERT_GT(server, 0);
  struct Pass {
    const char* statement;
    std::string out;
    Ran ran;
  };
  Pass passes[] = {{"READ l;", {}, {}}, {"LIST d;", {}, {}}};
  int pauses = 0;
  {
    qavx::test::BusyLoad load(kBusyChildren);
    qavx::test::Stutter slow([server] { return logged_in_sessions(server); }, kServerStopped, kServerRunning);
    for (Pass& p : passes) {
      p.ran = run(in, p.statement);
      p.out = in.out.str();
      EXPECT_EQ(0, p.ran.rc) << p.statement << ": " << in.report();
      EXPECT_FALSE(in.logged(msg::kListingCut)) << p.statement;
    }
    pauses = slow.pauses();
  }
  EXPECT_GT(pauses, 0) << "the server was never stalled";
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.statement);
    const auto lines = lines_of(p.out);
    EXPECT_EQ(static_cast<std::size_t>(kManyNames), lines.size());
    EXPECT_EQ(expected, std::set<std::string>(lines.begin(), lines.end()));
    RecordProperty(std::string(p.statement).substr(0, 4) + "_ms", std::to_string(ms(p.ran.took)));
  }
  EXPECT_EQ(0, run(in, "DEASSIGN l; DEASSIGN d;").rc) << in.err.str();
  expect_all_given_back(in, base);
}

INSTANTIATE_TEST_SUITE_P(Clients, Faults, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Clients, FaultsAlone, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

// HOST and USER become words of the client's command line: a value that a
// client would read as an option, or that splits into words, never gets there.
TEST(FaultsAtAssign, HostileHostAndUserAreRefused) {
  char tmpl[] = "/tmp/qavx-fault-assign-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const fs::path work = tmpl;
  const fs::path pwned = work / "pwned";
  const std::string cases[] = {
      "host=" + quoted("-oProxyCommand=touch " + pwned.string()) + " user=u",
      "host=" + quoted("-oProxyCommand=touch${IFS}" + pwned.string()) + " user=u",
      "host=" + quoted("a b") + " user=u",
      "host='127.0.0.1' user=" + quoted("a b"),
      "host='127.0.0.1' user=" + quoted("-oProxyCommand=touch " + pwned.string()),
      "host='127.0.0.1' user=" + quoted("u@elsewhere"),
  };
  {
    InProcess in;
    ASSERT_TRUE(in.loaded) << in.error;
    for (const std::string& c : cases) {
      SCOPED_TRACE(c);
      in.clear();
      EXPECT_EQ(1, in.job.run("ASSIGN h '/x.txt' " + c + ";"));
      EXPECT_NE(std::string::npos, in.err.str().find("ERROR: line 1: option syntax error")) << in.err.str();
      EXPECT_FALSE(in.job.assigned("H       "));
      in.clear();
      EXPECT_EQ(1, in.job.run("READ h;"));
      EXPECT_NE(std::string::npos, in.err.str().find("not assigned")) << in.err.str();
    }
    EXPECT_EQ(0u, in.kernel.live_processes());
  }
  EXPECT_FALSE(fs::exists(pwned));
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
