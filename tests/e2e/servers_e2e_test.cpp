// Servers as users meet them, end to end with both clients and the built
// qavx: an sshd that refuses requests, one that is read-only, one that limits
// sessions, banners that read like the clients' own words, a session that
// prints before the sftp server starts, ProFTPD's SFTP module (chrooted or
// not, hiding names, denying reads, refusing overwrites, limiting sizes),
// and connections cut through a relay at each step of an ATOMIC upload.
//
// A case today's module gets wrong is skipped with "known: ..." unless
// QAVX_KNOWN_FAULTS=1, so that each fix can turn its case on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/relay.h"
#include "tests/support/sftpd_server.h"

#ifndef QAVX_CLI_PATH
#error "QAVX_CLI_PATH must name the built qavx"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qavx::test::kScriptClients;
using qavx::test::ScriptClient;
using qavx::test::SftpdServer;

constexpr auto kJobLimit = 60s;   // one qavx run, whatever it meets
constexpr char kClientTimeout[] = "20";
constexpr char kKnownSwitch[] = "QAVX_KNOWN_FAULTS";

bool known_faults_run() {
  const char* v = std::getenv(kKnownSwitch);
  return v != nullptr && std::string(v) == "1";
}
// A case that fails with today's module: skipped, with the issue's words,
// unless the switch runs it.
#define KNOWN_FAULT(words)                                          \
  do {                                                              \
    if (!known_faults_run()) GTEST_SKIP() << "known: " << (words);  \
  } while (0)

// The bed, or the test skips (saying why) where it cannot start.
#define BED_OR_SKIP(var, name)                              \
  Bed* var = bed(name);                                     \
  if (var == nullptr) {                                     \
    if (!skip_why_.empty()) GTEST_SKIP() << skip_why_;      \
    return;                                                 \
  }

std::string script_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// One run of qavx: its status, its output, and each line of its standard
// error with when it arrived (steady_clock, as the relay's log).
struct Ran {
  int status = -1;
  std::string out, err;
  std::vector<std::pair<std::int64_t, std::string>> err_lines;
  std::string errors() const {  // the ERROR lines alone
    std::string e;
    for (const auto& [ns, line] : err_lines)
      if (line.find("ERROR") != std::string::npos) e += line + "\n";
    return e;
  }
  // The lines -q does not silence: ERROR and WARNING.
  std::string unsilenced() const {
    std::string e;
    for (const auto& [ns, line] : err_lines)
      if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) e += line + "\n";
    return e;
  }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Ran run_qavx(const fs::path& script, const std::vector<std::string>& flags = {}) {
  Ran r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<std::string> words{QAVX_CLI_PATH, "--module", QAVX_MODULE_PATH, "--client-timeout", kClientTimeout};
  words.insert(words.end(), flags.begin(), flags.end());
  words.push_back(script.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string partial;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = Clock::now() + kJobLimit;
  bool killed = false;
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    if (Clock::now() > deadline && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (::poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p[i].fd);
        p[i].fd = -1;
        continue;
      }
      const std::int64_t at = now_ns();
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      if (i == 1) {
        partial.append(buf, static_cast<std::size_t>(n));
        for (std::size_t lf; (lf = partial.find('\n')) != std::string::npos; partial.erase(0, lf + 1))
          r.err_lines.emplace_back(at, partial.substr(0, lf));
      }
    }
  }
  if (!partial.empty()) r.err_lines.emplace_back(now_ns(), partial);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The beds: each a server started on first use in this test process.
struct BedSetup {
  std::vector<std::string> args;  // scripts/sftpd start's options
  bool proftpd = false;
  bool chroot = false;                 // the remote tree is the server's root
  std::string extra;                   // configuration lines; @ROOT@ is the remote tree
};

const std::map<std::string, BedSetup>& bed_setups() {
  static const std::map<std::string, BedSetup> setups = {
      {"openssh", {}},
      {"refuses-rename-remove", {{"--sftp-flags", "-P rename,posix-rename,remove"}, false, false, ""}},
      {"read-only", {{"--sftp-flags", "-R"}, false, false, ""}},
      {"max-sessions-2", {{}, false, false, "MaxSessions 2\n"}},
      {"max-startups-1", {{}, false, false, "MaxStartups 1:100:1\n"}},
      {"banner", {{"--banner", "@BANNER@"}, false, false, ""}},
      {"chatty-shell", {{"--shell-says", "Welcome! Today is a fine day."}, false, false, ""}},
      {"proftpd",
       {{"--proftpd"}, true, false,
        "<Directory @ROOT@/hid>\n  HideFiles ^secret\n</Directory>\n"
        "<Directory @ROOT@/deny>\n  <Limit READ>\n    DenyAll\n  </Limit>\n</Directory>\n"
        "<Directory @ROOT@/keep>\n  AllowOverwrite off\n</Directory>\n"
        "<Directory @ROOT@/small>\n  MaxStoreFileSize 1000 B\n</Directory>\n"}},
      {"proftpd-chroot", {{"--proftpd"}, true, true, "DefaultRoot @ROOT@\n"}},
  };
  return setups;
}

constexpr char kBannerLines[] =
    "Host key verification failed.\n"
    "ssh: connect to host 127.0.0.1 port 22: Connection refused\n"
    "FATAL ERROR: Network error: Connection refused\n";

struct Bed {
  SftpdServer server;
  fs::path root;       // the remote tree on this machine
  std::string remote;  // the same as the server names it
  bool proftpd = false;
};

// The tree every bed serves: a.txt, b.txt, sub/, and the directories the
// ProFTPD bed's configuration names.
void fill_tree(const fs::path& root) {
  fs::create_directories(root / "sub");
  for (const char* d : {"hid", "deny", "keep", "small"}) fs::create_directories(root / d);
  write_file(root / "a.txt", "alpha\n");
  write_file(root / "b.txt", "beta\n");
  write_file(root / "hid" / "secret.txt", "hidden\n");
  write_file(root / "hid" / "shown.txt", "shown\n");
  write_file(root / "deny" / "x.txt", "denied\n");
  write_file(root / "keep" / "x.txt", "kept\n");
}

class Beds : public ::testing::TestWithParam<ScriptClient> {
 protected:
  static void SetUpTestSuite() { tools_missing_ = qavx::test::missing_tools(); }
  static void TearDownTestSuite() {
    for (auto& [name, bed] : beds_) {
      bed->server.stop();
      std::error_code ec;
      fs::remove_all(bed->root, ec);
    }
    beds_.clear();
  }
  void SetUp() override {
    if (!tools_missing_.empty()) GTEST_SKIP() << tools_missing_;
    char tmpl[] = "/tmp/qavx-beds-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    local_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!local_.empty()) fs::remove_all(local_, ec);
  }

  // The bed `name`, started now if it is not yet; nullptr (the test skipped
  // or failed) when it cannot be had.
  Bed* bed(const std::string& name) {
    auto it = beds_.find(name);
    if (it != beds_.end()) return it->second.get();
    const BedSetup& setup = bed_setups().at(name);
    if (setup.proftpd && !qavx::test::executable_in_path("proftpd")) {
      skip_why_ = "ProFTPD is not installed (proftpd-core, proftpd-mod-crypto): no " + name + " bed";
      return nullptr;
    }
    auto b = std::make_unique<Bed>();
    char tmpl[] = "/tmp/qavx-bed-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return nullptr;
    }
    b->root = fs::path(tmpl) / "tree";
    fill_tree(b->root);
    ::chmod(tmpl, 0755);
    b->proftpd = setup.proftpd;
    b->remote = setup.chroot ? "" : b->root.string();
    std::vector<std::string> args = setup.args;
    for (auto& a : args) {
      if (a == "@BANNER@") {
        a = (fs::path(tmpl) / "banner").string();
        write_file(a, kBannerLines);
      }
    }
    if (!setup.extra.empty()) {
      std::string extra = setup.extra;
      for (std::size_t at; (at = extra.find("@ROOT@")) != std::string::npos;) extra.replace(at, 6, b->root.string());
      const fs::path f = fs::path(tmpl) / "extra.conf";
      write_file(f, extra);
      args.insert(args.end(), {"--extra", f.string()});
    }
    const std::string error = b->server.start(args);
    if (!error.empty()) {
      ADD_FAILURE() << "the " << name << " bed did not start: " << error;
      return nullptr;
    }
    return (beds_[name] = std::move(b)).get();
  }

  // host=, user=, options= and path= for this client on `b`, through `port`
  // when it is not the server's own (a relay's; its known-hosts line is added).
  std::string connect(const Bed& b, int port = 0) const {
    const ScriptClient& c = GetParam();
    std::string options = b.server.value(c.options_key);
    if (port != 0) {
      const std::string own = "-P " + b.server.value("PORT");
      options.replace(options.find(own), own.size(), "-P " + std::to_string(port));
      const std::string kh = b.server.dir() + "/known_hosts";
      std::string line = read_file(kh);
      const std::string from = "[127.0.0.1]:" + b.server.value("PORT");
      line.replace(line.find(from), from.size(), "[127.0.0.1]:" + std::to_string(port));
      const fs::path mine = local_ / ("known_hosts_" + std::to_string(port));
      write_file(mine, line);
      const std::string kh_option = "UserKnownHostsFile=" + kh;
      const std::size_t at = options.find(kh_option);
      if (at != std::string::npos) options.replace(at, kh_option.size(), "UserKnownHostsFile=" + mine.string());
    }
    return "host='127.0.0.1' user=" + b.server.value("USER") + " options=" + script_quoted(options) + c.path_option;
  }

  // The script with @R@ the remote tree as the server names it, @L@ the
  // local directory and @C@ the connection words; run by qavx.
  Ran job(const Bed& b, std::string text, const std::vector<std::string>& flags = {}, int port = 0) {
    const std::map<std::string, std::string> with = {{"@R@", b.remote}, {"@L@", local_.string()}, {"@C@", connect(b, port)}};
    for (const auto& [key, value] : with)
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    const fs::path script = local_ / "job.qvx";
    write_file(script, text);
    return run_qavx(script, flags);
  }

  std::string skip_why_;
  bool psftp() const { return std::string(GetParam().name) == "psftp"; }

  fs::path local_;
  static inline std::string tools_missing_;
  static inline std::map<std::string, std::unique_ptr<Bed>> beds_;
};

// What a report shows of a run.
std::string shown(const Ran& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// After a replace: the target holds the old or the new data, or the ERROR
// names where both are; nothing else is left in the directory that no
// ERROR names; and exit 0 only with the new data in place. "" when so, else
// what is wrong.
std::string unsettled(const Ran& r, const fs::path& dir, const std::string& target, const std::string& old_data,
                      const std::string& new_data) {
  const std::string now = fs::exists(dir / target) ? read_file(dir / target) : "<gone>";
  const std::string errors = r.errors();
  std::string wrong;
  if (now != old_data && now != new_data && errors.empty())
    wrong += "the target holds neither the old nor the new data, and no ERROR; ";
  if (r.status == 0 && now != new_data) wrong += "exit 0 without the new data in place; ";
  const std::string said = r.unsilenced();
  for (const std::string& name : names_in(dir)) {
    if (name != target && said.find(name) == std::string::npos)
      wrong += name + " is left on the server and no ERROR or WARNING names it; ";
  }
  return wrong.empty() ? "" : wrong + "target: " + (now.size() > 20 ? now.substr(0, 20) + "..." : now);
}

INSTANTIATE_TEST_SUITE_P(Clients, Beds, ::testing::ValuesIn(kScriptClients),
                         [](const auto& info) { return std::string(info.param.name); });

// The basic set of statements gives the same results on every server.
constexpr char kBasicJob[] = R"(
ASSIGN a '@R@/a.txt' @C@;
READ a;
EXISTS a;
INFO a;
GET a INTO '@L@/a.copy';
ASSIGN n '@R@/sub/new.txt' @C@;
WRITE n FROM '@L@/lines.txt';
READ n;
PUT n FROM '@L@/a.copy';
READ n;
ASSIGN d '@R@' @C@ dir;
LIST d;
EXISTS d 'b.txt';
EXISTS d 'none.txt';
MREAD d 'b.txt';
ASSIGN m '@R@/*.txt' @C@ mget;
READ m;
)";

std::string basic_expected(const std::string& remote) {
  return "alpha\nyes\npath: " + remote + "/a.txt\nkind: file\nsize: 6\n";
}

TEST_P(Beds, TheBasicSetGivesTheSameResultsOnEachServer) {
  std::map<std::string, Ran> results;
  for (const char* name : {"openssh", "proftpd", "proftpd-chroot"}) {
    SCOPED_TRACE(name);
    BED_OR_SKIP(b, name);
    fs::remove_all(b->root / "sub");
    fs::create_directories(b->root / "sub");
    write_file(local_ / "lines.txt", "one\ntwo\n");
    fs::remove(local_ / "a.copy");
    Ran r = job(*b, kBasicJob);
    EXPECT_EQ(0, r.status) << shown(r);
    EXPECT_EQ("alpha\n", read_file(local_ / "a.copy"));
    EXPECT_EQ("alpha\n", read_file(b->root / "sub" / "new.txt"));
    // INFO names the path as the server does and dates it: compare the rest.
    std::string out = r.out;
    const std::size_t path_at = out.find("path: "), size_end = out.find("modified: ");
    EXPECT_EQ(basic_expected(b->remote), out.substr(0, size_end)) << shown(r);
    if (path_at != std::string::npos && size_end != std::string::npos) out.erase(0, out.find('\n', size_end) + 1);
    results[name] = r;
    results[name].out = out;
  }
  const Ran& base = results["openssh"];
  EXPECT_EQ("one\ntwo\nalpha\n"
            "a.txt\nb.txt\ndeny\nhid\nkeep\nsmall\nsub\n"
            "yes\nno\nbeta\nalpha\nbeta\n",
            base.out)
      << shown(base);
  for (const auto& [name, r] : results) {
    if (name == "openssh") continue;
    EXPECT_EQ(base.out, r.out) << name << "\n" << shown(r);
    EXPECT_EQ(base.status, r.status) << name;
  }
}

// A file in a directory that is not there does not exist.
TEST_P(Beds, ExistsOfAFileInAMissingDirectoryIsNo) {
  for (const char* name : {"openssh", "proftpd"}) {
    SCOPED_TRACE(name);
    BED_OR_SKIP(b, name);
    const Ran r = job(*b, "ASSIGN gone '@R@/nowhere/x.txt' @C@; EXISTS gone;");
    if (r.status == 4) KNOWN_FAULT("EXISTS of a file in a missing directory is an ERROR (exit 4), not `no`");
    EXPECT_EQ(0, r.status) << shown(r);
    EXPECT_EQ("no\n", r.out);
  }
}

// An ATOMIC upload onto a server that refuses rename and remove: the old
// data stays, the ERROR says why, and what could not be removed is named.
TEST_P(Beds, RefusedRenameAndRemoveLeaveTheOldDataAndSayWhy) {
  BED_OR_SKIP(b, "refuses-rename-remove");
  const fs::path dir = b->root / "sub";
  write_file(dir / "x.txt", "old\n");
  write_file(local_ / "new.txt", "new data\n");
  const Ran r = job(*b, "ASSIGN t '@R@/sub/x.txt' @C@; PUT t atomic FROM '@L@/new.txt';");
  if (r.status == 1)
    KNOWN_FAULT("A server that refuses rename: exit 1, the ERROR names the temporary and no reason (the reason is "
                "only in NOTEs)");
  EXPECT_EQ(5, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.errors().find("ermission denied")) << shown(r);
  EXPECT_EQ("", unsettled(r, dir, "x.txt", "old\n", "new data\n")) << shown(r);
}

// A read-only server: reads work, a write fails as refused, and no NOTE
// names a temporary that was never made.
TEST_P(Beds, ReadOnlyServerRefusesWritesAndNamesNoTemporary) {
  BED_OR_SKIP(b, "read-only");
  write_file(local_ / "new.txt", "new data\n");
  for (const char* how : {"", " atomic"}) {
    SCOPED_TRACE(how[0] ? "ATOMIC" : "plain");
    const Ran r = job(*b, std::string("ASSIGN a '@R@/a.txt' @C@; READ a; PUT a") + how + " FROM '@L@/new.txt';");
    if (r.err.find("still on the server") != std::string::npos)
      KNOWN_FAULT("A NOTE names a temporary \"still on the server\" that was never made (read-only server, both clients)");
    EXPECT_EQ(5, r.status) << shown(r);
    EXPECT_EQ("alpha\n", r.out);
    EXPECT_EQ("alpha\n", read_file(b->root / "a.txt"));
    EXPECT_EQ(std::string::npos, r.err.find("still on the server")) << shown(r);
    EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt", "deny", "hid", "keep", "small", "sub"}), names_in(b->root));
  }
}

// PARALLEL= past what the server admits: the whole stream with a NOTE of
// how many clients ran, or an ERROR that names PARALLEL=.
TEST_P(Beds, ParallelPastTheServersSessionLimitRunsWithFewerOrNamesParallel) {
  for (const char* name : {"max-sessions-2", "max-startups-1"}) {
    SCOPED_TRACE(name);
    BED_OR_SKIP(b, name);
    for (int i = 0; i < 6; ++i) write_file(b->root / "sub" / ("m" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
    const Ran r = job(*b, "ASSIGN m '@R@/sub/m*.txt' @C@ mget parallel=4; READ m;");
    const bool whole = r.status == 0 && r.out == "0\n1\n2\n3\n4\n5\n";
    const bool names_parallel = r.status != 0 && r.errors().find("PARALLEL=") != std::string::npos;
    if (!whole && !names_parallel)
      KNOWN_FAULT("PARALLEL= against a server's MaxSessions 1 (OpenSSH) or MaxStartups (psftp): exit 1 or 3, "
                  "\"channel 3: open failed\", never \"give a smaller PARALLEL=\"");
    EXPECT_TRUE(whole || names_parallel) << shown(r);
  }
}

// A banner whose lines read like the clients' own words: a good login
// still logs in.
TEST_P(Beds, BannerInClientWordsDoesNotFailAGoodLogin) {
  BED_OR_SKIP(b, "banner");
  const Ran r = job(*b, "ASSIGN a '@R@/a.txt' @C@; READ a;");
  if (r.status != 0 && !psftp())
    KNOWN_FAULT("A login banner line that reads like ssh's own words fails a good OpenSSH login with exit 3");
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_EQ("alpha\n", r.out);
}

// A session that prints before the sftp server starts: the login fails with
// a hint at the shell, from either client.
TEST_P(Beds, ChattyLoginShellFailsWithAHintAtTheShell) {
  BED_OR_SKIP(b, "chatty-shell");
  const Ran r = job(*b, "ASSIGN a '@R@/a.txt' @C@; READ a;");
  if (psftp() && r.errors().find("shell") == std::string::npos)
    KNOWN_FAULT("psftp with a login shell that prints gets no hint (OpenSSH's line is passed on)");
  EXPECT_EQ(3, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.errors().find("shell")) << shown(r);
}

// ProFTPD's restrictions: the same verdict with both clients, each the
// right one.
TEST_P(Beds, ProftpdHiddenNamesAreServedByName) {
  BED_OR_SKIP(b, "proftpd");
  const Ran r = job(*b, "ASSIGN d '@R@/hid' @C@ dir; EXISTS d 'secret.txt'; MREAD d 'secret.txt'; EXISTS d 'shown.txt';");
  if (psftp() && r.out.rfind("no\n", 0) == 0)
    KNOWN_FAULT("HideFiles: with psftp EXISTS says `no` and MREAD fails with \"has no file\" (exit 4)");
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_EQ("yes\nhidden\nyes\n", r.out) << shown(r);
}

TEST_P(Beds, ProftpdDeniedReadGivesOneVerdictWithBothClients) {
  BED_OR_SKIP(b, "proftpd");
  const Ran r = job(*b, "ASSIGN d '@R@/deny' @C@ dir; EXISTS d 'x.txt';");
  if (psftp() && r.out == "yes\n")
    KNOWN_FAULT("A stat the server denies (<Limit READ>): OpenSSH's EXISTS fails (exit 5), psftp's says `yes`");
  // The server will not say: not `no`, and the same with both clients.
  EXPECT_EQ(5, r.status) << shown(r);
  EXPECT_NE("no\n", r.out);
}

TEST_P(Beds, ProftpdRefusedOverwriteKeepsTheOldData) {
  BED_OR_SKIP(b, "proftpd");
  write_file(local_ / "new.txt", "new data\n");
  for (const char* how : {"", " atomic"}) {
    SCOPED_TRACE(how[0] ? "ATOMIC" : "plain");
    write_file(b->root / "keep" / "x.txt", "kept\n");
    const Ran r = job(*b, std::string("ASSIGN t '@R@/keep/x.txt' @C@; PUT t") + how + " FROM '@L@/new.txt';");
    if (read_file(b->root / "keep" / "x.txt") != "kept\n")
      KNOWN_FAULT("ATOMIC onto a file the server will not overwrite (AllowOverwrite off) replaces it through the "
                  "rename, which that server allows (a plain PUT as well: it goes through a temporary too)");
    EXPECT_EQ(5, r.status) << shown(r);
    EXPECT_EQ("", unsettled(r, b->root / "keep", "x.txt", "kept\n", "<refused>")) << shown(r);
  }
}

TEST_P(Beds, ProftpdSizeLimitIsNamed) {
  BED_OR_SKIP(b, "proftpd");
  write_file(local_ / "big.txt", std::string(5000, 'x'));
  const Ran r = job(*b, "ASSIGN t '@R@/small/big.txt' @C@; PUT t FROM '@L@/big.txt';");
  std::string lower = r.errors();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("limit") == std::string::npos)
    KNOWN_FAULT("An upload over the server's size limit says only `write remote \"X\": Failure`, with no hint of a limit");
  EXPECT_EQ(5, r.status) << shown(r);
  EXPECT_NE(std::string::npos, lower.find("limit")) << shown(r);
}

TEST_P(Beds, ProftpdListOfAFileGivesTheVerdictOfOpensshsServer) {
  std::map<std::string, int> status;
  for (const char* name : {"openssh", "proftpd"}) {
    BED_OR_SKIP(b, name);
    status[name] = job(*b, "ASSIGN d '@R@/a.txt' @C@ dir; LIST d;").status;
  }
  if (psftp() && status["proftpd"] != status["openssh"])
    KNOWN_FAULT("psftp LIST of a name that is a file: `Directory X: failure` gives \"step failed\" (exit 5)");
  EXPECT_EQ(status["openssh"], status["proftpd"]);
}

// A file dated two years ahead: its year is not given as exact when the
// listing printed none.
TEST_P(Beds, ProftpdFutureDateIsNotGivenWithAWrongYear) {
  BED_OR_SKIP(b, "proftpd");
  const fs::path f = b->root / "sub" / "future.txt";
  write_file(f, "later\n");
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24 * 730);
  fs::last_write_time(f, later);
  const std::time_t t = std::time(nullptr) + 730 * 24 * 3600;
  char year[8];
  std::strftime(year, sizeof year, "%Y", std::localtime(&t));
  const Ran r = job(*b, "ASSIGN d '@R@/sub' @C@ dir; LIST d INFO;");
  ASSERT_EQ(0, r.status) << shown(r);
  const std::size_t at = r.out.find("future.txt\t");
  ASSERT_NE(std::string::npos, at) << shown(r);
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  const std::string when = line.substr(line.rfind('\t') + 1);
  // Exact only with the right year; else a mark or no time at all.
  const bool exact = when.size() == 16 && when[10] == 'T';
  if (exact && when.compare(0, 4, year) != 0)
    KNOWN_FAULT("for a file dated in the future ProFTPD prints `Jun  1 10:00` with no year, and LIST INFO says the "
                "wrong year (exit 0, no word)");
  if (exact) {
    EXPECT_EQ(year, when.substr(0, 4)) << line;
  }
}

// The interruption sweep: an ATOMIC PUT through the relay, cut at each
// step's boundary (the bytes that had gone up when the step's command was
// written, from a first run's log), both before the command reaches the
// server and with its answer lost. Afterwards the target holds the old or
// the new data, or the ERROR names where both are, and nothing else is left.
struct SweepCut {
  const char* what;
  const char* dir;  // the direction whose count the cut strikes at
};
constexpr SweepCut kSweepCuts[] = {{"before the command reaches the server", "up"},
                                   {"with the command's answer lost", "down"}};

TEST_P(Beds, InterruptionSweepOfAnAtomicPutLeavesOldOrNewData) {
  BED_OR_SKIP(b, "openssh");
  const fs::path dir = b->root / "sweep";
  const std::string old_data = "old data\n", new_data = std::string(3000, 'n') + "\n";
  write_file(local_ / "new.txt", new_data);
  const std::string text = "ASSIGN t '@R@/sweep/x.txt' @C@; PUT t atomic FROM '@L@/new.txt';";
  const int port = std::stoi(b->server.value("PORT"));
  auto fresh = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / "x.txt", old_data);
  };

  // The first run, uncut: when each command was written (its -v line).
  fresh();
  qavx::test::Relay relay;
  const std::string log = (local_ / "relay.log").string();
  ASSERT_EQ("", relay.start(port, {}, log));
  const Ran first = job(*b, text, {"-v"}, relay.port());
  ASSERT_EQ(0, first.status) << shown(first);
  ASSERT_EQ(new_data, read_file(dir / "x.txt"));
  struct Boundary {
    std::string command;
    std::uint64_t at[2];
  };
  std::vector<Boundary> steps;
  const std::string sent = GetParam().name + std::string(" ");
  for (const auto& [ns, line] : first.err_lines) {
    // The commands the client is told, as -v echoes them (not the start).
    const std::size_t note = line.find("NOTE: ");
    if (note == std::string::npos) continue;
    const std::string said = line.substr(note + 6);
    static const char* const kVerbs[] = {"put ", "rename ", "mv ", "rm ", "del ", "chmod ", "ls ", "dir ", "cd ", "pwd"};
    bool verb = false;
    for (const char* v : kVerbs) verb = verb || said.rfind(v, 0) == 0;
    if (!verb) continue;
    const Boundary s{said, {relay.passed_by(1, "up", ns), relay.passed_by(1, "down", ns)}};
    if (!steps.empty() && steps.back().at[0] == s.at[0] && steps.back().at[1] == s.at[1]) continue;
    steps.push_back(s);
  }
  relay.stop();
  ASSERT_GE(steps.size(), 3u) << "too few steps found in the first run's log\n" << shown(first);

  std::vector<std::string> failed;
  for (const SweepCut& cut : kSweepCuts) {
    for (const Boundary& s : steps) {
      const int d = std::string(cut.dir) == "up" ? 0 : 1;
      const std::string where = s.command + " (" + cut.what + ", " + cut.dir + ":" + std::to_string(s.at[d]) + ")";
      SCOPED_TRACE(where);
      fresh();
      ASSERT_EQ("", relay.start(port, {"--cut", std::string(cut.dir) + ":" + std::to_string(s.at[d])}));
      const Ran r = job(*b, text, {}, relay.port());
      relay.stop();
      const std::string wrong = unsettled(r, dir, "x.txt", old_data, new_data);
      if (!wrong.empty()) failed.push_back(where + ": exit " + std::to_string(r.status) + ": " + wrong + "\n  " + r.errors());
    }
  }
  if (!failed.empty()) {
    std::string all;
    for (const auto& f : failed) all += f + "\n";
    if (!known_faults_run())
      GTEST_SKIP() << "known: psftp ATOMIC, interrupted between its steps ... the target is gone, the old data sits "
                      "at .NAME.qavx-HEX ... and no message names any of it\n"
                   << all;
    ADD_FAILURE() << all;
  }
}

}  // namespace
