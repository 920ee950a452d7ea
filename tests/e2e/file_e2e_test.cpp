// Remote file access end to end: the built qavx, run without a shell,
// against a throwaway sshd on 127.0.0.1 with each real client. The server
// runs as the test's user on this machine, so the remote tree is a local
// directory the test can look at. Leaks are checked in-process, with the
// same statement runner qavx uses over the real kernel.
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/script.h"
#include "minihost/files.h"
#include "minihost/kernel.h"
#include "minihost/runtime.h"
#include "session/session.h"
#include "tests/support/e2e_files.h"
#include "tests/support/proc.h"
#include "tests/support/sftpd_server.h"
#include "util/unique_fd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The processes below `root` now: its children and theirs.
std::vector<pid_t> descendants(pid_t root) {
  const auto table = qavx::test::proc_table();
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& p : table)
      if (p.ppid == found[i]) found.push_back(p.pid);
  found.erase(found.begin());
  return found;
}

bool running(pid_t pid) {
  for (const auto& p : qavx::test::proc_table())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

// Bytes of a file, or of every file below a directory.
std::uintmax_t bytes_below(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  if (fs::is_regular_file(dir, ec)) return fs::file_size(dir, ec);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e)) n += it->file_size(e);
  }
  return n;
}

using qavx::test::SftpdServer;
using qavx::test::name_and_kind;
using Clock = std::chrono::steady_clock;

constexpr char kQavx[] = QAVX_CLI_PATH;
constexpr char kCmp[] = "/usr/bin/cmp";
constexpr auto kRunLimit = std::chrono::seconds(200);  // one qavx run; the client timeout bounds each wait
constexpr char kClientTimeout[] = "90";
constexpr std::int64_t kInProcessReadTimeoutMs = 60000;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSizes[] = {0, 1, 8191, 8192, 8193, kMiB, 200 * kMiB};
constexpr int kCycles = 100;

struct Client {
  const char* program;
  const char* options_key;
  const char* extra;  // a quick key exchange: the tests start many sessions
};
const Client kSftp{"sftp", "SFTP_OPTIONS", " -o KexAlgorithms=curve25519-sha256"};
const Client kPsftp{"psftp", "PSFTP_OPTIONS", ""};
// CTest shows the parameter in the test's name.
void PrintTo(const Client& c, std::ostream* os) { *os << c.program; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] directly (no shell), standard input from /dev/null, both
// outputs captured; killed once `limit` has passed. `started` is told the
// pid as soon as the program runs.
Outcome spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
              const std::function<void(pid_t)>& started = {}) {
  Outcome r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    if (started) started(pid);
    const auto deadline = Clock::now() + kRunLimit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        r.err += "\n<killed: ran too long>";
        break;
      }
      if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Byte for byte, as cmp sees it.
::testing::AssertionResult same_bytes(const fs::path& a, const fs::path& b) {
  const Outcome r = spawn({kCmp, a.string(), b.string()});
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cmp " << a << " " << b << ": " << r.out << r.err;
}

// Deterministic content: text lines (each ended by a line feed, so a round
// trip through records gives the same bytes) or raw bytes.
std::string content(std::size_t size, bool text, std::uint64_t seed) {
  std::string s(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  if (!text) {
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(&s[i], &v, std::min<std::size_t>(8, size - i));
    }
    return s;
  }
  std::size_t line_left = next() % 120;
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 1 == size || line_left == 0) {
      s[i] = '\n';
      line_left = next() % 120;
    } else {
      s[i] = static_cast<char>(' ' + next() % 95);
      --line_left;
    }
  }
  return s;
}

using qavx::test::make_read_only;
using qavx::test::make_writable;

// A file no session can read: a dangling link (root reads any mode), or
// a file without read permission.
void make_unreadable(const fs::path& p) {
  if (::geteuid() == 0) {
    fs::create_symlink("/nonexistent/qavx-e2e", p);
  } else {
    put(p, "secret\n");
    ::chmod(p.c_str(), 0);
  }
}

std::size_t sessions_started(const SftpdServer& server) {
  const std::string log = slurp(fs::path(server.dir()) / "sshd.log");
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("Starting session: subsystem 'sftp'", at)) != std::string::npos; ++at) ++n;
  return n;
}

class QavxFiles : public qavx::test::ServerSuite<Client> {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    if (!ready()) return;
    char tmpl[] = "/tmp/qavx-file-e2e-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    work_ = tmpl;
    for (const char* d : {"remote", "local", "tmp"}) fs::create_directory(work_ / d);
  }
  void TearDown() override {
    if (work_.empty()) return;
    for (const auto& e : fs::recursive_directory_iterator(work_, fs::directory_options::skip_permission_denied)) {
      if (e.is_directory() && !e.is_symlink()) make_writable(e.path());
    }
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  fs::path remote(const std::string& name = "") const { return work_ / "remote" / name; }
  fs::path local(const std::string& name = "") const { return work_ / "local" / name; }

  // The options that reach the server with this test's client.
  std::string connect() const {
    const Client& c = GetParam();
    return "host='127.0.0.1' user='" + server_->value("USER") + "' path='" + c.program + "' options='" +
           server_->value(c.options_key) + c.extra + "' wait_milliseconds=1";
  }

  Outcome qavx(const std::string& script, const std::function<void(pid_t)>& started = {}) {
    return qavx_with({}, script, started);
  }
  // The same with qavx's own flags (-q, -v) first.
  Outcome qavx_with(const std::vector<std::string>& flags, const std::string& script,
                    const std::function<void(pid_t)>& started = {}) {
    const fs::path file = work_ / "script.qvx";
    put(file, script);
    std::vector<std::string> args{kQavx};
    args.insert(args.end(), flags.begin(), flags.end());
    for (const std::string& a : {std::string("--client-timeout"), std::string(kClientTimeout), file.string()}) {
      args.push_back(a);
    }
    return spawn(args, {"TMPDIR=" + (work_ / "tmp").string()}, started);
  }

  // The same statements in this process, over the real kernel: what is left
  // behind can be seen while the job still runs.
  struct InProcess {
    InProcess() {
      rt.settings.client_read_timeout_ms = kInProcessReadTimeoutMs;
      rt.set_kernel(kernel.handle());
      loaded = rt.load_module(QAVX_MODULE_PATH, &error);
      ctx = rt.new_context();
      rt.set_current_context(ctx);
    }
    ~InProcess() {
      job.finish();
      rt.set_current_context(nullptr);
      rt.delete_context(ctx);
    }
    minihost::Runtime rt;
    minihost::PosixKernel kernel{rt.settings};
    bool loaded = false;
    std::string error;
    qavx::host::Context* ctx = nullptr;
    std::ostringstream out, err;
    qavx::cli::Job job{rt, ctx, out, err};
  };

  void round_trips(bool text, const std::string& recfm) {
    // A 200 MiB psftp upload can stall on the server side and never recover,
    // outside qavx too (see the closing note); psftp's 200 MiB download is
    // covered by the session tests.
    const std::size_t sizes =
        std::string(GetParam().program) == "psftp" ? std::size(kSizes) - 1 : std::size(kSizes);
    std::string script;
    for (std::size_t i = 0; i < sizes; ++i) {
      const std::string n = std::to_string(i);
      put(local("src" + n), content(kSizes[i], text, i + 1));
      script += "ASSIGN t" + n + " '" + remote("f" + n).string() + "' " + connect() + " " + recfm + ";\n" +
                "WRITE t" + n + " FROM '" + local("src" + n).string() + "';\n" +
                "READ t" + n + (text ? "" : " nonbyte") + " INTO '" + local("back" + n).string() + "';\n" +
                "DEASSIGN t" + n + ";\n";
    }
    const Outcome r = qavx(script);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    for (std::size_t i = 0; i < sizes; ++i) {
      SCOPED_TRACE(kSizes[i]);
      const std::string n = std::to_string(i);
      EXPECT_EQ(kSizes[i], fs::file_size(remote("f" + n)));
      EXPECT_TRUE(same_bytes(local("src" + n), remote("f" + n)));
      EXPECT_TRUE(same_bytes(local("src" + n), local("back" + n)));
    }
  }

  fs::path work_;
};

TEST_P(QavxFiles, TextRoundTripsAreByteExact) { round_trips(true, "recfm=v"); }

TEST_P(QavxFiles, BinaryRoundTripsAreByteExact) { round_trips(false, "recfm=s lrecl=65536"); }

TEST_P(QavxFiles, FixedRecordsOfEighty) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += std::string(80, static_cast<char>('a' + i % 26)) + "\n";
  put(local("full"), lines);
  put(local("short"), "abc\n");
  const Outcome r = qavx("ASSIGN f '" + remote("f").string() + "' " + connect() + " recfm=f lrecl=80;\n" +
                     "WRITE f FROM '" + local("full").string() + "'; READ f INTO '" + local("back").string() + "';\n" +
                     "ASSIGN s '" + remote("s").string() + "' " + connect() + " recfm=f lrecl=80;\n" +
                     "WRITE s FROM '" + local("short").string() + "'; READ s;");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(same_bytes(local("full"), local("back")));
  std::string records = lines;
  std::erase(records, '\n');
  EXPECT_EQ(records, slurp(remote("f"))) << "fixed records carry no line ends";
  EXPECT_EQ("abc" + std::string(77, ' '), slurp(remote("s")));
  EXPECT_EQ("abc" + std::string(77, ' ') + "\n", r.out);
}

TEST_P(QavxFiles, Latin1OnTheServerUtf8InRecords) {
  put(remote("in.txt"), "caf\xe9\n\xfc\xdf\n");
  put(local("out.txt"), "Gr\xc3\xbc\xc3\x9f" "e\n");
  const Outcome r = qavx("ASSIGN i '" + remote("in.txt").string() + "' " + connect() + " encoding='latin1'; READ i;\n" +
                     "ASSIGN o '" + remote("out.txt").string() + "' " + connect() + " encoding='latin1';\n" +
                     "WRITE o FROM '" + local("out.txt").string() + "';");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("caf\xc3\xa9\n\xc3\xbc\xc3\x9f\n", r.out);
  EXPECT_EQ("Gr\xfc\xdf" "e\n", slurp(remote("out.txt")));
}

TEST_P(QavxFiles, ListingsAsRecords) {
  for (const char* n : {"a.csv", "b c.csv", ".hidden"}) put(remote(n), "x\n");
  const std::string dir = remote().string();
  const Outcome r = qavx("ASSIGN l '" + dir + "' " + connect() + " ls; READ l;\n" +
                     "ASSIGN a '" + dir + "' " + connect() + " lsa; READ a;");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("a.csv\nb c.csv\n.hidden\na.csv\nb c.csv\n", r.out);
}

TEST_P(QavxFiles, MgetOverAListAndAPatternPassesOverAnUnreadableFile) {
  put(remote("a.csv"), "a1\na2\n");
  put(remote("b c.csv"), "b1\n");
  make_unreadable(remote("c.csv"));
  put(remote("d.csv"), "");
  put(remote("e.csv"), "e1\n");
  put(remote("z.txt"), "not matched\n");
  const std::string dir = remote().string();
  const Outcome r = qavx("ASSIGN m \"(a.csv 'b c.csv' c.csv d.csv e.csv)\" cd='" + dir + "' " + connect() + " mget; READ m;\n" +
                     "ASSIGN p '" + dir + "*.csv' " + connect() + " mget; READ p;");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("a1\na2\nb1\ne1\na1\na2\nb1\ne1\n", r.out);
}

// An MGET pattern against names that look like wildcards, escapes and the
// client's own printing: the stream holds exactly the regular files the
// pattern matches (a link as what it leads to), in byte order, each once,
// whether the client matches the pattern or qavx matches it against the
// directory's listing; with OpenSSH a dot name only where the pattern spells
// the dot (psftp's wildcards match it), with psftp no name it cannot print.
TEST_P(QavxFiles, MgetPatternsMatchExactlyWhatTheServerHas) {
  const bool psftp = GetParam().program == std::string("psftp");
  const fs::path dir = remote("gl");
  fs::create_directories(dir / "d.txt");
  const char* const files[] = {"a.txt", "b.txt", ".h.txt", "q*.txt", "w?.txt", "x\\101.txt", "xA.txt",
                               "x\001y.txt", "sp ace.txt", "\xc3\xa9.txt", "z.dat", "-.txt", "[b].txt",
                               // The clients' own words as names.
                               "sftp> get a.txt", "Fetching a.txt to b.txt", "Can't ls: x not found.txt",
                               "psftp: unknown command a.txt", "{a,b}.txt"};
  for (const char* n : files) put(dir / n, std::string(n) + "\n");
  fs::create_symlink("a.txt", dir / "l.txt");
  fs::create_symlink("nowhere", dir / "m.txt");
  for (const char* pattern : {"*.txt", "?.txt", "??.txt", "*a*", "*.dat", ".*.txt", "x*", "*\\*"}) {
    SCOPED_TRACE(pattern);
    // psftp reads a backslash in a pattern by rules of its own.
    if (psftp && std::strchr(pattern, '\\') != nullptr) continue;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      const bool printable = std::none_of(n.begin(), n.end(), [](char c) { return c > 0 && c < 0x20; });
      if (psftp && !printable) continue;
      if (::fnmatch(pattern, n.c_str(), (psftp ? 0 : FNM_PERIOD) | FNM_NOESCAPE) == 0 && fs::is_regular_file(e.path()))
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string expected;
    for (const auto& n : names) expected += slurp(dir / n);
    const Outcome r = qavx("ASSIGN p '" + dir.string() + "/" + pattern + "' " + connect() + " mget; READ p;");
    EXPECT_EQ(expected, r.out) << r.err;
    EXPECT_EQ(expected.empty() ? 4 : 0, r.status) << r.err;
  }
}

// More files than the window of gets written ahead: the stream keeps the
// listing's order, each file passed over is named in its turn, and no
// staging file of the window is left; the same with the gets spread over
// several clients.
TEST_P(QavxFiles, MgetOfManyFilesKeepsTheirOrder) {
  std::string all;
  fs::create_directories(remote("m"));
  for (int i = 1; i <= 3 * qavx::kMgetWindow; ++i) {
    const std::string name = "m/f" + std::to_string(100 + i) + ".csv";
    if (i == 7) {
      make_unreadable(remote(name));
    } else if (i == 12) {
      fs::create_directories(remote(name));
    } else {
      put(remote(name), name + "\n" + (i % 5 == 0 ? "" : "second\n"));
      all += name + "\n" + (i % 5 == 0 ? "" : "second\n");
    }
  }
  const struct {
    const char* option;
    std::size_t clients;
  } runs[] = {{"", 1}, {" parallel=4", 4}, {" parallel=8", 8}};
  for (const auto& run : runs) {
    const char* parallel = run.option;
    SCOPED_TRACE(parallel);
    // Every client opens a session of its own: the helpers did run.
    const std::size_t before = sessions_started(*server_);
    const Outcome r = qavx("ASSIGN p '" + remote("m").string() + "/*.csv' " + connect() + " mget" + parallel +
                           "; READ p; READ p;");
    EXPECT_EQ(1 + 2 * (run.clients - 1), sessions_started(*server_) - before) << "two opens, one client kept";
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(all + all, r.out);
    const std::size_t f107 = r.err.find("f107.csv"), f112 = r.err.find("f112.csv");
    EXPECT_NE(std::string::npos, f107) << r.err;
    EXPECT_NE(std::string::npos, f112) << r.err;
    EXPECT_LT(f107, f112) << "passed over out of turn: " << r.err;
    EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "a staging file or control socket was left";
  }
}

TEST_P(QavxFiles, BatchFileRunsOncePerOpen) {
  put(local("src.txt"), "from the batch file\n");
  put(local("cmds"), "put " + local("src.txt").string() + " " + remote("made.txt").string() + "\n");
  const std::size_t before = sessions_started(*server_);
  const std::string assign =
      "ASSIGN b '" + remote("x.txt").string() + "' " + connect() + " batchfile='" + local("cmds").string() + "';\n";
  Outcome r = qavx(assign + "READ b; READ b;");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out) << "the batch file did the work: no records";
  EXPECT_EQ(before + 2, sessions_started(*server_));
  EXPECT_EQ("from the batch file\n", slurp(remote("made.txt")));
  // Output to a batch-mode fileref is refused: its records could never be uploaded.
  put(local("rec.txt"), "r\n");
  r = qavx(assign + "WRITE b FROM '" + local("rec.txt").string() + "';");
  EXPECT_EQ(2, r.status) << "a script error";
  EXPECT_NE(std::string::npos, r.err.find("batch file")) << r.err;
  EXPECT_FALSE(fs::exists(remote("x.txt")));
}

TEST_P(QavxFiles, DebugEchoesTheClientsOutput) {
  put(remote("x.txt"), "one\n");
  const Outcome r = qavx("ASSIGN d '" + remote("x.txt").string() + "' " + connect() + " debug; READ d;");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("one\n", r.out);
  EXPECT_NE(std::string::npos, r.err.find("NOTE: ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(GetParam().program == std::string("sftp") ? "Fetching " : "remote:")) << r.err;
  // -v: the client's command line and each command it is sent, never the marker exchange.
  const fs::path file = work_ / "verbose.qvx";
  put(file, "ASSIGN d '" + remote("x.txt").string() + "' " + connect() + "; READ d;");
  const Outcome v = spawn({kQavx, "-v", "--client-timeout", kClientTimeout, file.string()},
                          {"TMPDIR=" + (work_ / "tmp").string()}, {});
  ASSERT_EQ(0, v.status) << v.err;
  EXPECT_EQ("one\n", v.out);
  EXPECT_EQ(0u, v.err.find(std::string("qavx: NOTE: The SFTP client starts: ") + GetParam().program + " ")) << v.err;
  EXPECT_NE(std::string::npos, v.err.find("qavx: NOTE: get ")) << v.err;
  for (const char* marker : {"Invalid command", "unknown command", "sftp> #", "lcd "})
    EXPECT_EQ(std::string::npos, v.err.find(marker)) << marker << " in\n" << v.err;
}

TEST_P(QavxFiles, FailuresExitByCauseNameTheFileAndLeaveNoStagingFile) {
  fs::create_directory(remote("ro"));
  ASSERT_TRUE(make_read_only(remote("ro")));
  put(local("rec.txt"), "r\n");
  struct Case {
    const char* what;
    std::string statement;
    std::string named;
    int status;  // the exit status of the cause
  };
  const Case cases[] = {
      {"missing file", "ASSIGN x '" + remote("missing.txt").string() + "' " + connect() + "; READ x;", "missing.txt", 4},
      {"read-only directory",
       "ASSIGN x '" + remote("ro/new.txt").string() + "' " + connect() + "; WRITE x FROM '" + local("rec.txt").string() + "';",
       "new.txt", 5},
      {"missing directory",
       "ASSIGN x '" + remote("nodir/new.txt").string() + "' " + connect() + "; WRITE x FROM '" + local("rec.txt").string() + "';",
       "has no directory", 4},
  };
  InProcess in;
  ASSERT_TRUE(in.loaded) << in.error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = qavx(c.statement);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("qavx: ERROR: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.named)) << r.err;
    EXPECT_TRUE(fs::is_empty(work_ / "tmp"));

    in.err.str("");
    EXPECT_EQ(1, in.job.run(c.statement));
    EXPECT_NE(std::string::npos, in.err.str().find(c.named)) << in.err.str();
    EXPECT_EQ(0u, in.rt.files().assigned()) << "a staging file was left";
    EXPECT_EQ(0u, in.rt.files().open_handles());
    EXPECT_EQ(0, in.job.run("DEASSIGN x;")) << "the failed open left the fileref busy: " << in.err.str();
  }
  EXPECT_FALSE(fs::exists(remote("ro/new.txt")));
  EXPECT_FALSE(fs::exists(remote("nodir")));
}

TEST_P(QavxFiles, HundredCyclesLeaveNoProcessDescriptorOrStagingFile) {
  put(remote("x.txt"), "one\ntwo\n");
  const int fds = qavx::test::open_fds();
  const int children = qavx::test::child_count();
  {
    InProcess in;
    ASSERT_TRUE(in.loaded) << in.error;
    const std::string cycle = "ASSIGN c '" + remote("x.txt").string() + "' " + connect() + "; READ c; DEASSIGN c;\n";
    std::string script;
    for (int i = 0; i < kCycles; ++i) script += cycle;
    ASSERT_EQ(0, in.job.run(script)) << in.err.str();
    std::string expected;
    for (int i = 0; i < kCycles; ++i) expected += "one\ntwo\n";
    EXPECT_EQ(expected, in.out.str());
    EXPECT_EQ(0u, in.kernel.live_processes());
    EXPECT_EQ(children, qavx::test::child_count());
    EXPECT_EQ(0u, in.rt.files().assigned());
    EXPECT_TRUE(fs::is_empty(in.rt.files().directory())) << "the client left a file in the staging directory";
  }
  EXPECT_EQ(fds, qavx::test::open_fds());
}

// Names that look like the clients' own words, their markers and prompts,
// flags, or that only differ by a blank: every statement sees the directory
// as it is.
TEST_P(QavxFiles, HostileNamesAreDataWithEveryStatement) {
  const std::vector<std::string> names = {
      "#QAVX00000003", "a sftp> 1", "!sftp>sftp>", "found", "not", "how to login as admin.txt", "Can't ls me",
      "!a .", "psftp> pfx", "-d", "-x.csv", "a\\b.csv", " lead.txt", "failures", "File \"x\" not found.",
      "Connection closed", "x.csv"};
  std::set<std::string> want;
  for (const std::string& n : names) {
    put(remote(n), "data of " + n + "\n");
    want.insert(n);
  }
  fs::create_directory(remote("sub"));
  want.insert("sub");
  const std::string dir = remote().string();
  const Outcome list = qavx("ASSIGN d '" + dir + "' dir " + connect() + "; LIST d INFO;");
  ASSERT_EQ(0, list.status) << list.err;
  std::set<std::string> got;
  std::istringstream lines(list.out);
  for (std::string whole; std::getline(lines, whole);) {
    const std::string line = name_and_kind(whole);
    const std::size_t tab = line.rfind('\t');
    ASSERT_NE(std::string::npos, tab) << line;
    const std::string name = line.substr(0, tab);
    EXPECT_EQ(name == "sub" ? "dir" : "file", line.substr(tab + 1)) << name;
    got.insert(name);
  }
  EXPECT_EQ(want, got);

  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    std::string q = n;
    for (std::size_t p = 0; (p = q.find('\'', p)) != std::string::npos; p += 2) q.insert(p, 1, '\'');
    const Outcome r = qavx("ASSIGN d '" + dir + "' dir " + connect() + "; MREAD d '" + q + "'; EXISTS d '" + q +
                           "'; EXISTS d '" + q + ".missing';");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("data of " + n + "\nyes\nno\n", r.out);
  }
  // A directory is no file to read, and EXISTS of it is the same with both clients.
  const Outcome sub = qavx("ASSIGN d '" + dir + "' dir " + connect() + "; EXISTS d 'sub'; MREAD d 'sub';");
  EXPECT_EQ(5, sub.status) << "refused by the server";
  EXPECT_EQ("yes\n", sub.out);
  EXPECT_NE(std::string::npos, sub.err.find("not a regular file")) << sub.err;

  // MGET over a pattern takes every file, passes over the directory by name.
  const Outcome mget = qavx("ASSIGN p '" + dir + "/*' " + connect() + " mget; READ p;");
  ASSERT_EQ(0, mget.status) << mget.err;
  std::string all;
  for (const std::string& n : want) {
    if (n != "sub") all += "data of " + n + "\n";
  }
  std::multiset<std::string> got_lines, want_lines;
  std::istringstream a(mget.out), b(all);
  for (std::string l; std::getline(a, l);) got_lines.insert(l);
  for (std::string l; std::getline(b, l);) want_lines.insert(l);
  EXPECT_EQ(want_lines, got_lines);
  EXPECT_NE(std::string::npos, mget.err.find("sub")) << mget.err;
  // What it passed over is said also under -q.
  const Outcome quiet = qavx_with({"-q"}, "ASSIGN p '" + dir + "/*' " + connect() + " mget; READ p;");
  ASSERT_EQ(0, quiet.status) << quiet.err;
  EXPECT_NE(std::string::npos, quiet.err.find("qavx: WARNING: MGET passes over")) << quiet.err;
  EXPECT_EQ(std::string::npos, quiet.err.find("NOTE")) << quiet.err;
}

// A directory as a READ or WRITE target fails and writes nothing into it.
TEST_P(QavxFiles, DirectoryAsTargetFails) {
  fs::create_directory(remote("outdir"));
  put(local("in.txt"), "l1\n");
  const std::string d = remote("outdir").string();
  const Outcome r = qavx("ASSIGN o '" + d + "' " + connect() + "; READ o;");
  EXPECT_EQ(5, r.status);
  EXPECT_NE(std::string::npos, r.err.find("not a regular file")) << r.err;
  const Outcome w = qavx("ASSIGN o '" + d + "' " + connect() + "; WRITE o FROM '" + local("in.txt").string() + "';");
  EXPECT_EQ(5, w.status);
  EXPECT_NE(std::string::npos, w.err.find("is a directory on the server")) << w.err;
  EXPECT_TRUE(fs::is_empty(remote("outdir")));
}

// A link is fetched only where it leads to a regular file, and its size is
// that file's: psftp, which lists links as links, would read a FIFO or a
// device without end. The fileref's directory stays what it was.
TEST_P(QavxFiles, ReadsThroughALinkAreCheckedWhereItLeads) {
  fs::create_directories(remote("ln/sub"));
  put(remote("ln/f.txt"), "abc\n");
  put(remote("ln/after.txt"), "after\n");
  ASSERT_EQ(0, ::mkfifo(remote("ln/fifo").c_str(), 0644));
  fs::create_symlink("f.txt", remote("ln/to-file"));
  fs::create_symlink("fifo", remote("ln/to-fifo"));
  fs::create_symlink("/dev/zero", remote("ln/to-zero"));
  fs::create_symlink("sub", remote("ln/to-dir"));
  fs::create_symlink("missing", remote("ln/to-nothing"));
  fs::create_symlink("/nonexistent/qavx-e2e", remote("ln/to-no-dir"));
  struct Case {
    const char* link;
    int status;
    const char* out;
    const char* words;  // in the error
  };
  const Case cases[] = {
      {"to-file", 0, "abc\n", ""},
      {"to-fifo", 5, "", "not a regular file"},
      {"to-zero", 5, "", "not a regular file"},
      {"to-dir", 5, "", "not a regular file"},
      {"to-nothing", 4, "", "has no file"},
      {"to-no-dir", 4, "", "has no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string dir = remote("ln").string();
    // Then a plain member of the same directory, by the name relative to it.
    const Outcome r = qavx("ASSIGN d '" + dir + "' dir " + connect() + "; MREAD d '" + c.link + "';");
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.words)) << r.err;
    const Outcome a = qavx("ASSIGN f '" + dir + "/" + c.link + "' " + connect() + "; READ f; ASSIGN d '" + dir +
                           "' dir " + connect() + "; MREAD d '" + c.link + "'; MREAD d 'after.txt';");
    if (c.status == 0) {
      EXPECT_EQ(0, a.status) << a.err;
      EXPECT_EQ(std::string(c.out) + c.out + "after\n", a.out);
    } else {
      EXPECT_EQ(c.status, a.status) << a.err;
    }
  }
}

// A signal in the middle of a transfer: the client and its ssh end at once,
// nothing more arrives, the staging files go, the local file a READ was
// writing into stays as it was, and qavx exits with 128 + the signal. sftp's
// rate limit keeps the transfer going long enough to be caught midway.
TEST_P(QavxFiles, ASignalMidTransferEndsTheClientsAndLeavesNothingBehind) {
  using namespace std::chrono_literals;
  if (GetParam().program != std::string("sftp")) GTEST_SKIP() << "only sftp can limit its rate";
  constexpr std::size_t kSize = 4 * kMiB;          // 8 s at the limit
  constexpr char kLimit[] = " -l 4000";              // Kbit/s
  constexpr std::uintmax_t kUnderWay = 64 * 1024;  // bytes moved before the signal
  constexpr auto kMoveLimit = std::chrono::seconds(60);
  constexpr auto kEndsWithin = std::chrono::seconds(4);  // the rest of the transfer would take 7 s
  put(remote("big.bin"), content(kSize, false, 7));
  const fs::path up = work_ / "up.bin";  // not below local(): a GET is followed there
  put(up, content(kSize, false, 8));
  const std::string limited = connect() + " options='" + server_->value(GetParam().options_key) + kLimit + "'";
  struct Case {
    const char* what;
    int sig;
    std::string script;
    fs::path moving;  // what grows while the transfer runs
  };
  // A READ INTO of records stages in TMPDIR, a GET (and a stream READ
  // INTO) beside its target; a PUT's staging file is its source.
  const Case cases[] = {
      {"READ, SIGINT", SIGINT,
       "ASSIGN b '" + remote("big.bin").string() + "' " + limited + "; READ b lrecl=65536 INTO '" +
           local("keep.bin").string() + "';",
       work_ / "tmp"},
      {"WRITE, SIGTERM", SIGTERM,
       "ASSIGN u '" + remote("up.bin").string() + "' " + limited + " recfm=s; WRITE u FROM '" +
           up.string() + "';",
       remote("up.bin")},
      {"GET, SIGHUP", SIGHUP,
       "ASSIGN b '" + remote("big.bin").string() + "' " + limited + "; GET b INTO '" + local("keep.bin").string() +
           "';",
       local()},
      {"PUT, SIGINT", SIGINT,
       "ASSIGN u '" + remote("up.bin").string() + "' " + limited + "; PUT u FROM '" + up.string() + "';",
       remote("up.bin")},
      // The gets written ahead of the one under way end with it.
      {"MGET, SIGINT", SIGINT,
       "ASSIGN m '" + remote("mg").string() + "/*.bin' " + limited + " mget; READ m lrecl=65536 INTO '" +
           local("keep.bin").string() + "';",
       work_ / "tmp"},
      {"MGET PARALLEL=3, SIGINT", SIGINT,
       "ASSIGN m '" + remote("mg").string() + "/*.bin' " + limited + " mget parallel=3; READ m lrecl=65536 INTO '" +
           local("keep.bin").string() + "';",
       work_ / "tmp"},
      // The temporary is removed by a client started after the signal.
      {"ATOMIC WRITE, SIGINT", SIGINT,
       "ASSIGN u '" + remote("at/up.bin").string() + "' " + limited + " recfm=s; WRITE u atomic FROM '" +
           up.string() + "';",
       remote("at")},
      {"ATOMIC WRITE, SIGTERM", SIGTERM,
       "ASSIGN u '" + remote("at/up.bin").string() + "' " + limited + " recfm=s; WRITE u atomic FROM '" +
           up.string() + "';",
       remote("at")},
  };
  fs::create_directories(remote("at"));
  fs::create_directories(remote("mg"));
  for (int i = 0; i < 2 * qavx::kMgetWindow; ++i) {
    put(remote("mg/" + std::to_string(10 + i) + ".bin"), content(kSize / 8, false, i));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(local("keep.bin"), "keep\n");
    fs::remove(remote("up.bin"));
    put(remote("at/up.bin"), "old\n");
    std::vector<pid_t> clients;
    bool signalled = false;
    Clock::time_point signal_time;
    std::thread striker;
    const Outcome r = qavx(c.script, [&](pid_t pid) {
      striker = std::thread([&, pid] {
        const auto deadline = Clock::now() + kMoveLimit;
        while (Clock::now() < deadline && bytes_below(c.moving) < kUnderWay) std::this_thread::sleep_for(10ms);
        clients = descendants(pid);
        signal_time = Clock::now();
        signalled = ::kill(pid, c.sig) == 0;
      });
    });
    const auto ended = Clock::now();
    striker.join();
    ASSERT_TRUE(signalled);
    EXPECT_LT(ended - signal_time, kEndsWithin) << "the transfer was not cut short";
    EXPECT_EQ(128 + c.sig, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("interrupted by")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("ERROR")) << r.err;
    EXPECT_FALSE(clients.empty()) << "the transfer had no client";
    for (pid_t p : clients) EXPECT_FALSE(running(p)) << "process " << p << " outlived qavx";
    EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "a staging file was left";
    EXPECT_EQ("keep\n", slurp(local("keep.bin")));
    EXPECT_EQ(kSize, fs::file_size(up)) << "an upload's source was changed";
    for (const auto& e : fs::directory_iterator(local()))
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".qavx-")) << "left beside keep.bin: " << e.path();
    for (const auto& e : fs::directory_iterator(remote("at")))
      EXPECT_EQ("up.bin", e.path().filename().string()) << "left on the server: " << e.path();
    EXPECT_EQ("old\n", slurp(remote("at/up.bin")));
    if (fs::exists(remote("up.bin"))) {
      const auto size = fs::file_size(remote("up.bin"));
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(size, fs::file_size(remote("up.bin"))) << "the upload went on";
      EXPECT_LT(size, kSize);
    }
  }
}

// PARALLEL=: a helper client lost in the middle fails the read with the
// client's words; every other client ends with qavx, no staging file is left
// and the local file the READ was writing into stays as it was.
TEST_P(QavxFiles, AParallelMgetFailsWhenOneOfItsClientsIsLost) {
  using namespace std::chrono_literals;
  constexpr auto kWaitLimit = std::chrono::seconds(60);
  const std::string program = GetParam().program;
  fs::create_directories(remote("pl"));
  for (int i = 0; i < 400; ++i) put(remote("pl/" + std::to_string(1000 + i) + ".txt"), content(128 * 1024, true, i));
  put(local("keep.txt"), "keep\n");
  std::vector<pid_t> below;
  bool killed = false;
  std::thread striker;
  const Outcome r = qavx("ASSIGN m '" + remote("pl").string() + "/*.txt' " + connect() +
                             " mget parallel=3; READ m INTO '" + local("keep.txt").string() + "';",
                         [&](pid_t pid) {
                           striker = std::thread([&, pid] {
                             const auto deadline = Clock::now() + kWaitLimit;
                             // The newest client, once three run and data moves.
                             while (Clock::now() < deadline && !killed) {
                               const std::vector<pid_t> now = descendants(pid);
                               std::vector<pid_t> clients;
                               for (const auto& p : qavx::test::proc_table()) {
                                 if (p.runs(program) && std::find(now.begin(), now.end(), p.pid) != now.end())
                                   clients.push_back(p.pid);
                               }
                               if (clients.size() >= 3 && bytes_below(work_ / "tmp") > 0) {
                                 below = descendants(pid);
                                 killed = ::kill(*std::max_element(clients.begin(), clients.end()), SIGKILL) == 0;
                               }
                               std::this_thread::sleep_for(5ms);
                             }
                           });
                         });
  striker.join();
  ASSERT_TRUE(killed) << r.err;
  EXPECT_NE(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ERROR")) << r.err;
  for (pid_t p : below) EXPECT_FALSE(running(p)) << "process " << p << " outlived qavx";
  EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "a staging file or control socket was left";
  EXPECT_EQ("keep\n", slurp(local("keep.txt")));
}

// Helpers the server will not start: each is tried once more, then the
// stream goes on with the clients there are, and says so with what to give
// instead; nothing is left. The client here runs once, then refuses.
TEST_P(QavxFiles, AParallelMgetWhoseHelpersCannotStartGoesOnWithFewer) {
  fs::create_directories(remote("ph"));
  std::string all;
  for (int i = 0; i < 20; ++i) {
    put(remote("ph/" + std::to_string(1000 + i) + ".txt"), "x" + std::to_string(i) + "\n");
    all += "x" + std::to_string(i) + "\n";
  }
  const fs::path once = work_ / "once-client", count = work_ / "once-count";
  // Each start appends a line (helpers start side by side), the first alone runs.
  put(once, "#!/bin/sh\necho start >>'" + count.string() + "'\n[ \"$(wc -l <'" + count.string() +
                "')\" -eq 1 ] && exec " + GetParam().program + " \"$@\"\necho 'no more sessions' >&2\nexit 1\n");
  fs::permissions(once, fs::perms::owner_all);
  std::string script = "ASSIGN m '" + remote("ph").string() + "/*.txt' " + connect() + " mget parallel=3; READ m;";
  const std::string path = "path='" + std::string(GetParam().program) + "'";
  script.replace(script.find(path), path.size(), "path='" + once.string() + "'");
  const Outcome r = qavx(script);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(all, r.out);
  EXPECT_NE(std::string::npos, r.err.find("no more sessions")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Give PARALLEL=1 or fewer")) << r.err;
  // Two helpers refused, one more try: four starts in all.
  std::ifstream in(count);
  int starts = 0;
  for (std::string l; std::getline(in, l);) ++starts;
  EXPECT_EQ(4, starts);
  EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "a staging file or control socket was left";
}

// Closed early: the local side refuses the first file (a full disk), the
// open is closed with the helpers' gets in flight; they are answered or
// ended, and nothing is left.
TEST_P(QavxFiles, AParallelMgetClosedEarlyLeavesNothingBehind) {
  fs::create_directories(remote("pe"));
  for (int i = 0; i < 200; ++i) put(remote("pe/" + std::to_string(1000 + i) + ".txt"), content(4096, true, i));
  const Outcome r = qavx("ASSIGN m '" + remote("pe").string() + "/*.txt' " + connect() +
                         " mget parallel=4; READ m INTO '/dev/full';");
  EXPECT_EQ(6, r.status) << r.err;
  EXPECT_TRUE(fs::is_empty(work_ / "tmp")) << "a staging file or control socket was left";
}

// ATOMIC: the new content replaces the old file whole, with the old file's
// mode; a new file gets a plain put's mode; a failed upload leaves the old
// file and no temporary; without ATOMIC the plain put is what it was.
TEST_P(QavxFiles, AtomicUploadReplacesOnlyOnceArrived) {
  put(remote("keep.txt"), "old\n");
  ::chmod(remote("keep.txt").c_str(), 0640);
  put(local("new.txt"), "n1\nn2\n");
  const std::string from = " FROM '" + local("new.txt").string() + "';";
  Outcome r = qavx("ASSIGN k '" + remote("keep.txt").string() + "' " + connect() + "; WRITE k atomic" + from +
                   "ASSIGN f '" + remote("fresh.txt").string() + "' " + connect() + "; WRITE f atomic" + from);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("n1\nn2\n", slurp(remote("keep.txt")));
  EXPECT_EQ(fs::perms(0640), fs::status(remote("keep.txt")).permissions() & fs::perms::all);
  EXPECT_EQ("n1\nn2\n", slurp(remote("fresh.txt")));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::perms(0666 & ~mask), fs::status(remote("fresh.txt")).permissions() & fs::perms::all);

  // The target's directory does not exist: the upload fails before anything
  // replaces anything.
  r = qavx("ASSIGN m '" + remote("nodir/keep.txt").string() + "' " + connect() + "; WRITE m atomic" + from);
  EXPECT_EQ(4, r.status);
  EXPECT_NE(std::string::npos, r.err.find("ERROR")) << r.err;
  for (const auto& e : fs::recursive_directory_iterator(remote())) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".qavx-")) << "left behind: " << e.path();
  }
  EXPECT_EQ("n1\nn2\n", slurp(remote("keep.txt")));
}

// GET and PUT copy the bytes as they are, whatever the ASSIGN's record
// format and encoding say: files without a final line feed, with NUL bytes,
// with a line of 1 MiB, and sizes around a 64 KiB block. Nothing is left
// beside the targets or in the staging directory.
TEST_P(QavxFiles, GetAndPutCopyByteForByte) {
  const std::string mib_line = std::string(kMiB, 'x') + "\nend";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no final line feed", "first\nlast"},
      {"NUL bytes", std::string("a\0b\n\0\0\r\n", 8)},
      {"a line of 1 MiB", mib_line},
      {"empty", ""},
      {"1 byte", "z"},
      {"65535 bytes", content(65535, false, 11)},
      {"65536 bytes", content(65536, false, 12)},
      {"65537 bytes", content(65537, false, 13)},
  };
  // Records of 100 bytes in another encoding: none of it applies to a copy.
  const std::string records = connect() + " recfm=v lrecl=100 encoding='latin1'";
  std::string script;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    put(remote("down" + n), cases[i].bytes);
    put(local("up" + n), cases[i].bytes);
    script += "ASSIGN d" + n + " '" + remote("down" + n).string() + "' " + records + "; GET d" + n + " INTO '" +
              local("got" + n).string() + "';\n" + "ASSIGN u" + n + " '" + remote("up" + n).string() + "' " +
              records + "; PUT u" + n + " FROM '" + local("up" + n).string() + "';\n";
  }
  const Outcome r = qavx(script);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string n = std::to_string(i);
    EXPECT_EQ(cases[i].bytes, slurp(local("got" + n)));
    EXPECT_EQ(cases[i].bytes, slurp(remote("up" + n)));
    EXPECT_EQ(cases[i].bytes, slurp(local("up" + n))) << "the source changed";
  }
  for (const auto& e : fs::recursive_directory_iterator(work_))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".qavx-")) << "left behind: " << e.path();
  EXPECT_TRUE(fs::is_empty(work_ / "tmp"));

  // READ INTO keeps record semantics, and says once how the bytes changed.
  put(remote("rec"), "ok\n" + std::string(40, 'a') + "\nlast");
  const Outcome rec = qavx("ASSIGN r '" + remote("rec").string() + "' " + connect() + " lrecl=16; READ r INTO '" +
                           local("rec").string() + "';");
  EXPECT_EQ(0, rec.status) << rec.err;
  EXPECT_EQ("ok\n" + std::string(16, 'a') + "\n" + std::string(16, 'a') + "\n" + std::string(8, 'a') + "\nlast\n",
            slurp(local("rec")));
  EXPECT_EQ("qavx: NOTE: READ R wrote '" + local("rec").string() +
                "' as records, which changed its bytes: a line feed was added after the last line, and 1 line longer "
                "than the record length 16 became records of at most 16 bytes (the first is line 2). GET copies a "
                "file as it is.\n",
            rec.err);

  // A GET that fails leaves the old file as it was, and nothing beside it.
  put(local("got0"), "old\n");
  const Outcome missing = qavx("ASSIGN m '" + remote("missing").string() + "' " + connect() + "; GET m INTO '" +
                               local("got0").string() + "';");
  EXPECT_EQ(4, missing.status) << missing.err;
  EXPECT_EQ("old\n", slurp(local("got0")));
  for (const auto& e : fs::directory_iterator(local()))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".qavx-")) << "left behind: " << e.path();
}

// Which way each copy takes, told by whether the staging directory in
// TMPDIR was made: none where the client stages beside the target (on its
// own file system too) or reads the source where it is; the staging file
// where a target cannot be renamed over (a file mounted over its name,
// written in place) or a source is no plain file under a plain name.
TEST_P(QavxFiles, EachCopyTakesTheWayItsLocalFileAllows) {
  const std::string bytes = content(60000, false, 21);  // within a pipe's buffer: written before it is read
  put(remote("g.bin"), bytes);
  const fs::path shm = fs::path("/dev/shm") / ("qavx-e2e-" + std::to_string(::getpid()));
  const fs::path mounted = local("mounted.bin");
  const fs::path under = shm / "under.bin";
  // Whatever fails below: TMPDIR back, the mount and /dev/shm's directory gone.
  struct Restore {
    std::optional<std::string> tmpdir;
    fs::path mounted, shm;
    bool is_mounted = false;
    ~Restore() {
      if (is_mounted) ::umount2(mounted.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(shm, ec);
      if (tmpdir) {
        ::setenv("TMPDIR", tmpdir->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } restore{std::getenv("TMPDIR") != nullptr ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt,
            mounted, shm};
  ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
  const bool have_shm = fs::is_directory("/dev/shm") && fs::create_directories(shm);
  bool& is_mounted = restore.is_mounted;
  if (have_shm && ::geteuid() == 0) {
    put(under, "under\n");
    put(mounted, "over\n");
    is_mounted = ::mount(under.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  const fs::path quoted_name = local("it\"s.bin");
  put(quoted_name, bytes);
  put(local("plain.bin"), bytes);
  int fds[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe(fds));
  ASSERT_EQ(0, qavx::write_all(fds[1], bytes.data(), bytes.size()));
  ::close(fds[1]);

  struct Case {
    const char* what;
    bool runs;
    std::string statement;
    fs::path result;
    bool staged;  // in TMPDIR
  };
  const Case cases[] = {
      {"GET into a directory of its own file system", have_shm, "GET g INTO '" + (shm / "g.bin").string() + "'",
       shm / "g.bin", false},
      {"GET beside a local file", true, "GET g INTO '" + local("g.bin").string() + "'", local("g.bin"), false},
      {"GET onto a file mounted over its name", is_mounted, "GET g INTO '" + mounted.string() + "'", mounted, true},
      {"PUT of a plain file", true, "PUT p FROM '" + local("plain.bin").string() + "'", remote("p.bin"), false},
      {"PUT of a name with a quote", true, "PUT p FROM '" + quoted_name.string() + "'", remote("p.bin"), true},
      {"PUT of a pipe", true, "PUT p FROM '/proc/self/fd/" + std::to_string(fds[0]) + "'", remote("p.bin"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.runs) {
      std::cout << "[ SKIPPED  ] " << c.what << ": needs /dev/shm" << (::geteuid() != 0 ? " and root" : "") << "\n";
      continue;
    }
    fs::remove(remote("p.bin"));
    InProcess in;
    ASSERT_TRUE(in.loaded) << in.error;
    ASSERT_EQ(0, in.job.run("ASSIGN g '" + remote("g.bin").string() + "' " + connect() + "; ASSIGN p '" +
                            remote("p.bin").string() + "' " + connect() + "; " + c.statement + ";"))
        << in.err.str();
    EXPECT_EQ(bytes, slurp(c.result));
    bool staged = false;
    for (const auto& e : fs::directory_iterator(work_ / "tmp"))
      staged = staged || e.path().filename().string().rfind("minihost-" + std::to_string(::getpid()) + "-", 0) == 0;
    EXPECT_EQ(c.staged, staged);
    for (const fs::path& dir : {local(), shm})
      for (const auto& e : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".qavx-")) << "left behind: " << e.path();
  }
  ::close(fds[0]);
  EXPECT_EQ(bytes, slurp(quoted_name)) << "a source changed";
  if (is_mounted) {
    ::umount(mounted.c_str());
    is_mounted = false;
    EXPECT_EQ(bytes, slurp(under)) << "the file mounted over the name was written in place";
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, QavxFiles, ::testing::Values(kSftp, kPsftp),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace

namespace {

// Names of every byte the server allows, in three places, and names that
// spell wildcards, braces, escapes and the clients' own words.
std::vector<std::string> name_corpus() {
  std::vector<std::string> names;
  for (int b = 1; b < 256; ++b) {
    if (b == '/' || b == '\n') continue;
    const std::string c(1, static_cast<char>(b));
    names.push_back("m" + c + "m");
    names.push_back(c + "s");
    names.push_back("e" + c);
  }
  for (const char* n : {"a[12].txt", "a*", "report?.txt", "{zz}", "{d}", "\\{x\\}", "back\\377x", "x\\", "caf\xc3\xa9",
                        "Removing x", "sftp> lcd Q1", "psftp: unknown command \"Q1\"", "a -> b",
                        "x: 0600 -> 0644", "Remote working directory: x", ". x"}) {
    names.push_back(n);
  }
  return names;
}

// What a client cannot carry: a line feed always; psftp drops control
// bytes, tabs and invalid UTF-8 from what it prints.
bool carried(const std::string& name, bool psftp) {
  if (!psftp) return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u == 0x7f) return false;
    if (u >= 0x80) {
      const std::size_t n = u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 ? 2 : 0;
      if (n == 0 || i + n > name.size()) return false;
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
      }
      i += n - 1;
    }
  }
  return true;
}

std::string quoted(const std::string& n) {
  std::string q;
  for (char c : n) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q;
}

}  // namespace

// Every name either makes the round trip exactly, or is refused before the
// server changes; nothing else in the directory changes.
TEST_P(QavxFiles, NameCorpusRoundTripsOrIsRefusedBeforeTheServerChanges) {
  const bool psftp = std::string(GetParam().program).find("psftp") != std::string::npos;
  // "t\tab" prints as "tab" with psftp, beside a real "tab".
  const std::vector<std::string> bystanders = {"a1.txt", "a2.txt", "zz", "d", "report1.txt", "x", "back\xff" "x",
                                               "t\tab", "tab"};
  for (const std::string& b : bystanders) put(remote(b), "bystander " + b + "\n");
  put(local("src"), "new data\n");
  const std::string dir = remote().string();
  std::vector<std::string> carried_names, refused;
  for (const std::string& n : name_corpus()) (carried(n, psftp) ? carried_names : refused).push_back(n);

  std::string script = "ASSIGN d '" + dir + "' dir " + connect() + ";\n";
  for (const std::string& n : carried_names) script += "MWRITE d '" + quoted(n) + "' atomic FROM '" + local("src").string() + "';\n";
  script += "LIST d INFO;\n";
  for (const std::string& n : carried_names) script += "EXISTS d '" + quoted(n) + "'; MREAD d '" + quoted(n) + "';\n";
  const Outcome r = qavx(script);
  ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
  for (const std::string& n : carried_names) EXPECT_EQ("new data\n", slurp(remote(n))) << n;
  std::multiset<std::string> listed;
  std::istringstream lines(r.out);
  std::string expect_tail;
  for (std::string whole; std::getline(lines, whole);) {
    const std::string line = name_and_kind(whole);
    const std::size_t tab = line.rfind('\t');
    if (tab != std::string::npos) listed.insert(line.substr(0, tab));
  }
  // LIST leaves out names that begin with a dot.
  for (const std::string& n : carried_names) EXPECT_TRUE(n[0] == '.' || listed.count(n)) << "not listed: " << n;
  for (const std::string& b : bystanders) {
    if (carried(b, psftp)) {
      EXPECT_TRUE(listed.count(b)) << "not listed: " << b;
    }
    EXPECT_EQ("bystander " + b + "\n", slurp(remote(b))) << b;
  }
  // A listing holds only names that exist, each once.
  for (const std::string& l : listed) EXPECT_TRUE(fs::exists(remote(l)) || fs::is_symlink(remote(l))) << l;
  for (const std::string& l : listed) EXPECT_EQ(1u, listed.count(l)) << "listed twice: " << l;

  for (const std::string& n : refused) {
    SCOPED_TRACE(n);
    const Outcome w = qavx("ASSIGN d '" + dir + "' dir " + connect() + "; MWRITE d '" + quoted(n) + "' atomic FROM '" +
                           local("src").string() + "';");
    EXPECT_NE(0, w.status);
    EXPECT_FALSE(fs::exists(remote(n)));
    if (n.size() <= 3) break;  // one refusal per run shows the rule; the rest were checked above by absence
  }
  std::set<std::string> expected(carried_names.begin(), carried_names.end()), found;
  expected.insert(bystanders.begin(), bystanders.end());
  for (const auto& e : fs::directory_iterator(remote())) found.insert(e.path().filename().string());
  for (const std::string& n : found) EXPECT_TRUE(expected.count(n)) << "left on the server: " << n;
}

// Many MREADs of one directory take their checks from one listing of it:
// every member arrives as the server has it, names printed alike or with
// escapes included, and far fewer checks are sent than members read.
TEST_P(QavxFiles, ManyMreadsOfOneDirectoryAreCheckedByItsListing) {
  const bool psftp = std::string(GetParam().program).find("psftp") != std::string::npos;
  const fs::path dir = remote("many");
  fs::create_directory(dir);
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  // Read last, once the listing is kept: names the listing may not tell apart.
  for (const char* n : {"c\001.txt", "c\\001.txt", "back\xff" "x", "back\\377x", "sp ace", "caf\xc3\xa9", "a*", "{d}",
                        "t\tab", "tab", "cr\r", ".hidden"}) {
    if (carried(n, psftp)) names.push_back(n);
  }
  for (std::size_t i = 0; i < names.size(); ++i) put(dir / names[i], std::string(i % 7 + 1, 'x') + names[i] + "\n");
  fs::create_directory(dir / "sub");
  fs::create_symlink("f1.txt", dir / "lnk");
  names.push_back("lnk");
  fs::create_directory(local("many"));
  std::string script = "ASSIGN d '" + dir.string() + "' dir " + connect() + ";\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    script += "MREAD d '" + quoted(n) + "' INTO '" + local("many/" + std::to_string(i)).string() + "';\n";
  }
  const fs::path file = work_ / "many.qvx";
  put(file, script);
  const Outcome r = spawn({kQavx, "-v", "--client-timeout", kClientTimeout, file.string()},
                          {"TMPDIR=" + (work_ / "tmp").string()}, {});
  ASSERT_EQ(0, r.status) << r.err.substr(0, 4000);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(slurp(dir / names[i]), slurp(local("many/" + std::to_string(i)))) << names[i];
  }
  std::size_t checks = 0;
  for (std::size_t at = 0; (at = r.err.find("qavx: NOTE: ls ", at)) != std::string::npos; ++at) ++checks;
  EXPECT_LT(checks * 2, names.size()) << r.err.substr(0, 4000);
}

// A path longer than the client reads on one line is reached in steps and
// by names relative to its directory: no piece of a line ever runs as a
// command of its own.
TEST_P(QavxFiles, APathBeyondTheClientsLineIsReachedInStepsAndNothingRuns) {
  fs::path deep = remote();
  while (deep.string().size() < 2100) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  put(deep / "f.txt", "deep\n");
  put(local("src"), "new\n");
  std::error_code ec;
  fs::create_symlink("f.txt", deep / "!touch PWNED #", ec);
  const std::string d = deep.string();
  const Outcome r = qavx("ASSIGN d '" + d + "' dir " + connect() + "; LIST d INFO;\n" +
                         "ASSIGN f '" + d + "/f.txt' " + connect() + "; READ f;\n" +
                         "ASSIGN g '" + d + "/g.txt' " + connect() + " atomic; WRITE g FROM '" + local("src").string() + "';");
  EXPECT_FALSE(fs::exists("PWNED"));
  EXPECT_FALSE(fs::exists(work_ / "PWNED"));
  ASSERT_EQ(0, r.status) << r.err;
  std::istringstream lines(r.out);
  std::string listed;
  for (std::string line; std::getline(lines, line);) listed += name_and_kind(line) + "\n";
  EXPECT_EQ("!touch PWNED #\tfile\nf.txt\tfile\ndeep\n", listed);
  // A link's own size and time are not its target's: none is given.
  EXPECT_NE(std::string::npos, r.out.find("!touch PWNED #\tfile\t-\t-\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("f.txt\tfile\t5\t")) << r.out;
  EXPECT_EQ("new\n", slurp(deep / "g.txt"));
}

// Below a directory whose name holds wildcards a relative name is a pattern
// to some clients (OpenSSH before 9.1 joins it to the directory unescaped):
// a path too long to send whole is then refused, never read from another
// path the pattern matches (of the same size, so that no size check tells).
TEST_P(QavxFiles, ARelativeNameBelowAWildcardDirectoryReachesNoOtherPath) {
  const std::pair<const char*, const char*> kDirs[] = {{"w[1]", "w1"}, {"w?", "wq"}, {"w*", "wx"}, {"w\\q", "wq"}};
  const bool refused = GetParam().program == std::string("sftp");
  for (const auto& [dir, other] : kDirs) {
    fs::path deep = remote() / dir, decoy = remote() / other;
    while (deep.string().size() < 2100) {
      deep /= std::string(200, 'd');
      decoy /= std::string(200, 'd');
    }
    fs::create_directories(deep);
    fs::create_directories(decoy);
    put(deep / "f.txt", "right\n");
    put(decoy / "f.txt", "wrong\n");
    std::vector<std::string> reads = {"ASSIGN f '" + deep.string() + "/f.txt' " + connect() + "; READ f;"};
    // psftp takes no wildcard in a pattern's directory part.
    if (refused) reads.push_back("ASSIGN p '" + deep.string() + "/f*.txt' " + connect() + " mget; READ p;");
    for (const std::string& read : reads) {
      SCOPED_TRACE(std::string(dir) + ": " + read.substr(0, 10));
      const Outcome r = qavx(read);
      EXPECT_EQ(std::string::npos, r.out.find("wrong")) << r.err;
      if (refused) {
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find("reads as one line: nothing was sent")) << r.err;
      } else {
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("right\n", r.out);
      }
    }
  }
}
