// The mistakes a new user makes, end to end with each real client: the built
// qavx against a throwaway sshd on 127.0.0.1. Each row checks the exit
// status of its cause and that the one ERROR line holds the cause's words.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sftpd_server.h"

namespace {

namespace fs = std::filesystem;
using qavx::test::SftpdServer;

using Client = qavx::test::ScriptClient;
using qavx::test::kScriptClients;

// Passed as the data argument of mount(2). Here k means KiB, so the file system holds 65,536
// bytes.
constexpr char kSmallTmpfs[] = "size=64k";
constexpr std::size_t kBigLines = 4000;  // 200 KB of lines: more than the small file system holds
constexpr int kDescriptorLimit = 24;
constexpr int kManyFilerefs = 30;  // more clients than the descriptor limit lets start
constexpr int kMemoryLimitKiB = 12000;  // qavx loads, but its first thread cannot be had
constexpr char kExitMark[] = "exit=";

// A literal for a qavx script: a single quote inside it is doubled, so it's becomes 'it''s'. Text
// meant for sh goes through shell_quoted instead, because sh would read the doubled quote as the
// end of one string and the start of the next.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}
// A single word for sh. Nothing can be escaped inside single quotes there, so each quote closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Replaces the word after `flag` in an option line, or drops both with "".
std::string with_value(std::string options, const std::string& flag, const std::string& value) {
  // Takes the first place where the flag and a space stand together as plain text. A flag that is
  // absent leaves the options unchanged, with no error.
  const std::size_t at = options.find(flag + " ");
  if (at == std::string::npos) return options;
  const std::size_t from = at + flag.size() + 1;
  // The value ends at the next space, or at the end of the text when the flag comes last, so it
  // must not hold a space itself. With "-P 2222 -i k" and the value 41, from is 3 and to is 7,
  // which gives "-P 41 -i k".
  const std::size_t to = std::min(options.find(' ', from), options.size());
  if (value.empty()) return options.erase(at, to - at);
  return options.replace(from, to - from, value);
}

// A loopback port nothing listens on, as far as a moment ago.
int unused_port() {
  // The address asks for port 0, so the kernel picks a free port at bind and getsockname reads
  // back which one. The socket never listens, and closing it frees the port, so another process
  // may take it before the client tries it. Port 1 is the answer when either call fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// What a row needs beyond the server.
enum class Needs {
  kNothing,
  kSmallFileSystem,
  kNoSanitizer,  // a sanitizer's shadow memory cannot start under a small ulimit -v
};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros and Clang through __has_feature. The Clang test sits in
// an #if of its own because a compiler without __has_feature could not parse the call, even behind
// a defined() in the same condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What a row's script is built from, filled in by SetUp for one client. The server runs on this
// machine, so remote is an ordinary directory that the test writes to directly, and small can
// serve as a local disk in one row and as the remote disk in another.
struct Places {
  fs::path remote, local, small;
  std::function<std::string(const std::string& options)> connect;  // host=, user=, options=, path=
  std::string options;                                              // the client's working option text
  std::string other_key, other_ppk, empty_known_hosts;
  std::string script_of_many;
};

// Rows fill this in by position, so a new field belongs at the end with a default, or each row has
// to change. The script is a function because ports, keys and directories are not known until the
// server is up.
struct Mistake {
  const char* what;
  std::function<std::string(const Places&)> script;
  // These words go directly before the exec of qavx in the same subshell. A variable stands there
  // as a prefix, while a ulimit needs its own ";" to be a command. Either one ends with that
  // subshell and does not reach the next row.
  std::string before;  // shell words before qavx: variables, ulimit
  // Besides a redirection this may be "|", a marker that the qavx method turns into a pipe to a
  // reader that exits at once.
  std::string output;  // where standard output goes: " >/dev/null" unless a row says
  Needs needs;
  int status;
  std::vector<std::string> words;  // each in the ERROR line; in a NOTE where the row ends without one
  // Set where the module's message does not yet carry the client's reason:
  // the row then checks what qavx prints today, and this says what it should.
  const char* module_owes;
  // Shell words that reach the command line unquoted, so they carry their own quotes.
  std::string args = {};            // qavx's arguments instead of the script, where set
  bool on_terminal = false;         // standard input a terminal (and no script given)
  const char* left_on_small = nullptr;  // a file the mistake rightly leaves on the small file system
};

// 128 + 13, the status a shell reports for a process that SIGPIPE ended.
constexpr int kSigpipeExit = 141;
// No server is expected here: the rows that use it want a usage error whose advice repeats this
// number.
constexpr int kPort = 41399;

// Runs the table of mistakes once for each client. The root directory, the second key and the
// small file system are made once and shared through static members, while places_ is filled anew
// for each client.
class Mistakes : public qavx::test::ServerSuite<Client> {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    if (!skip_.empty() || !error_.empty()) return;
    root_ = make_root("qavx-mistakes");
    if (root_.empty()) return;
    std::string out;
    const std::string key = (root_ / "other").string();
    // Makes a well-formed key other than the one in the working options, then converts it to
    // PuTTY's format, since psftp does not read the OpenSSH one. Standard input is /dev/null so
    // that a prompt meets end of file instead of holding up the tests.
    if (qavx::test::run("ssh-keygen -q -t ed25519 -N '' -C other -f " + shell_quoted(key) + " </dev/null", &out) != 0 ||
        qavx::test::run("puttygen " + shell_quoted(key) + " -O private -o " + shell_quoted(key + ".ppk") + " </dev/null",
                        &out) != 0)
      error_ = "cannot make the other key: " + out;
    // The small file system: a tmpfs, which only root can mount.
    fs::create_directories(root_ / "small");
    // Without root the directory stays an ordinary empty one: rows that need the limit are
    // skipped, and the emptiness check at the end of each row still has a directory to look at.
    small_ok_ = ::geteuid() == 0 &&
                ::mount("tmpfs", (root_ / "small").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kSmallTmpfs) == 0;
  }
  static void TearDownTestSuite() {
    // The unmount must come before remove_all, because a directory that is a mount point cannot be
    // removed.
    if (small_ok_) ::umount((root_ / "small").c_str());
    ServerSuite::TearDownTestSuite();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the teardown.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void SetUp() override {
    ServerSuite::SetUp();
    if (!ready()) return;
    const Client& c = GetParam();
    // Each client gets its own pair of directories, so files uploaded through one are not there
    // when the other runs.
    places_.remote = root_ / (std::string("remote-") + c.name);
    places_.local = root_ / (std::string("local-") + c.name);
    places_.small = root_ / "small";
    fs::create_directories(places_.remote);
    fs::create_directories(places_.local);
    fs::create_directories(root_ / "putty");
    write(places_.remote / "x.txt", "hello\n");
    std::string lines;
    // A line has 33 bytes plus the digits of its number, so 4000 lines come to 146,890 bytes, more
    // than twice what the tmpfs holds.
    for (std::size_t i = 0; i < kBigLines; ++i) lines += "line " + std::to_string(i) + " of a file too big to stage\n";
    write(places_.remote / "big.txt", lines);
    write(places_.local / "big.txt", lines);
    write(places_.local / "empty_known_hosts", "");
    // Two lines of three bytes each once the line feed is gone. The RECFM=F row counts on both:
    // they fit its lrecl=8, and its NOTE must speak of 2 lines.
    write(places_.local / "crlf.txt", "ab\r\ncd\r\n");
    std::string binary;
    // 131 and 251 share no factor, so each run of 251 bytes holds every value from 0 to 250 once,
    // NUL, carriage return and line feed among them.
    for (int i = 0; i < 5006; ++i) binary += static_cast<char>((i * 131 + 7) % 251);
    // Cuts the data at its last line feed, at offset 4838, and puts an x there. The file has 4839
    // bytes, still holds 19 line feeds and ends without one, which is what the row on binary files
    // needs.
    write(places_.local / "binary", binary.substr(0, binary.rfind('\n')) + "x");
    places_.options = server_->value(c.options_key);
    places_.other_key = (root_ / "other").string();
    places_.other_ppk = (root_ / "other.ppk").string();
    places_.empty_known_hosts = (places_.local / "empty_known_hosts").string();
    const std::string user = server_->value("USER"), path = c.path_option;
    // The user and the path option are captured by value, because the lambda is called long after
    // these locals are gone.
    places_.connect = [user, path](const std::string& options) {
      return "host='127.0.0.1' user=" + user + " options=" + quoted(options) + path + " wait_milliseconds=1";
    };
    std::string many;
    // Each fileref is assigned and read in turn, f0 to f29, all within one script and so within
    // one qavx process, whose descriptors add up.
    for (int i = 0; i < kManyFilerefs; ++i) {
      const std::string f = "f" + std::to_string(i);
      many += "ASSIGN " + f + " " + quoted((places_.remote / "x.txt").string()) + " " +
              places_.connect(places_.options) + ";\nREAD " + f + ";\n";
    }
    places_.script_of_many = many;
  }

  // Truncates an existing file, which lets each row reuse script.qvx. The temporary stream is
  // closed at the end of the statement, so the text is in the file before qavx starts.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  struct Ran {
    // Stays -1 when no exit mark is found, which matches no row's expected status.
    int status = -1;
    std::string err;
  };

  // qavx on the row's script, from a shell: its standard error and its
  // status (standard output goes where the row says).
  Ran qavx(const Mistake& m) {
    const fs::path script = places_.local / "script.qvx";
    write(script, m.script(places_));
    std::string pipe_to;
    std::string output = m.output.empty() ? " >/dev/null" : m.output;
    if (output == "|") {  // a reader that has already gone
      output.clear();
      pipe_to = " | true";
    }
    // The exec makes timeout take the shell's place. The outer 120 seconds exceed the 60 given to
    // the client, so qavx can report a stuck client itself before timeout ends the run with status
    // 124.
    std::string qavx_line = "exec timeout 120 " + shell_quoted(QAVX_CLI_PATH) + " --module " +
                            shell_quoted(QAVX_MODULE_PATH) + " --client-timeout 60 " +
                            (m.on_terminal ? std::string() : m.args.empty() ? shell_quoted(script.string()) : m.args);
    // A terminal for standard input: script(1) runs the line on a pseudo-terminal of its own.
    if (m.on_terminal) {
      // With -e script(1) returns the status of the command, and /dev/null takes its typescript.
      // What qavx writes to the terminal, errors included, comes out on script's standard output,
      // so that is sent to standard error; the usual /dev/null would lose the ERROR line.
      qavx_line = "exec script -qec " + shell_quoted(qavx_line) + " /dev/null </dev/null";
      output = " >&2";
    }
    // The first exec sends standard error to the captured output before any row's redirection
    // applies. The status is echoed to standard error as a mark because with " | true" the
    // pipeline's own status would be that of true, and standard output would lead into the closed
    // pipe.
    const std::string command = "exec 2>&1; ( (" + m.before + " " + qavx_line + ")" + output + "; echo " + kExitMark +
                                "$? >&2 )" + pipe_to;
    Ran r;
    // PUTTYDIR points PuTTY's tools at a directory of the test's own, so host keys saved by the
    // person running the tests cannot make an unknown host known.
    qavx::test::run("PUTTYDIR=" + shell_quoted((root_ / "putty").string()) + " sh -c " + shell_quoted(command), &r.err);
    // The last mark is the shell's, even if qavx printed the same word earlier. From "exit=3" atoi
    // reads the 3, and the erase leaves just what qavx wrote, which a row without words compares
    // with an empty string.
    const std::size_t at = r.err.rfind(kExitMark);
    if (at != std::string::npos) {
      r.status = std::atoi(r.err.c_str() + at + sizeof kExitMark - 1);
      r.err.erase(at);
    }
    return r;
  }

  static inline fs::path root_;
  static inline bool small_ok_ = false;
  Places places_;
};

// Names a file in the remote directory as a script literal. The file need not exist, and the name
// may be a pattern.
std::string file(const Places& p, const char* name) { return quoted((p.remote / name).string()); }

// The table is built once and shared by both clients, so it holds no path of a particular run. A
// row that needs one outside its script writes @SMALL@, which the test replaces.
const std::vector<Mistake>& mistakes() {
  static const std::vector<Mistake> rows = {
      {"statement typo",
       [](const Places& p) { return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREDA f;\n"; },
       "", "", Needs::kNothing, 2, {"line 2: unknown statement REDA", "did you mean READ?"}, nullptr},
      {"missing ;",
       [](const Places& p) { return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + "\nREAD f;\n"; },
       "", "", Needs::kNothing, 2, {"not recognised: READ", "is a ';' missing before READ on line 2?"}, nullptr},
      {"bad option value",
       [](const Places& p) { return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + " recfm=q;\nREAD f;\n"; },
       "", "", Needs::kNothing, 2, {"option syntax error: q", "RECFM= takes F, V or S"}, nullptr},
      // A word of OPTIONS= the client does not take: its own line, a usage error.
      {"typo in OPTIONS=",
       [](const Places& p) {
         // Just psftp's working options hold -hostkey, so this tells the clients apart, here and
         // in other rows. Each is given a word that its own command line does not know.
         const bool psftp = p.options.find("-hostkey") != std::string::npos;
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options + (psftp ? " -frob" : " -o BatchMod=yes")) +
                ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 2, {"refused its command line", "OPTIONS="}, nullptr},
      {"wrong host",
       [](const Places& p) {
         std::string s = "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f;\n";
         return s.replace(s.find("host='127.0.0.1'"), 16, "host='127.0.0.2'");
       },
       "", "", Needs::kNothing, 3, {"127.0.0.2", "check host="}, nullptr},
      {"wrong port",
       [](const Places& p) {
         // The port is picked while the script is being built, right before qavx runs, which keeps
         // the time in which something else could take it short.
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(with_value(p.options, "-P", std::to_string(unused_port()))) +
                ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 3, {"refused", "the port"}, nullptr},
      {"wrong user",
       [](const Places& p) {
         std::string s = "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f;\n";
         // Skips the six characters of " user=" and replaces the name up to the next space.
         const std::size_t at = s.find(" user=") + 6;
         return s.replace(at, s.find(' ', at) - at, "nosuchuser");
       },
       "", "", Needs::kNothing, 3, {"refused the login of nosuchuser", "user="}, nullptr},
      {"wrong key",
       [](const Places& p) {
         const bool ssh = p.options.find("-hostkey") == std::string::npos;
         // IdentitiesOnly=yes keeps ssh from also offering keys held by an agent, one of which
         // might log in and spoil the row.
         const std::string o = ssh ? with_value(p.options, "-i", p.other_key) + " -o IdentitiesOnly=yes"
                                   : with_value(p.options, "-i", p.other_ppk);
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(o) + ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 3, {"refused the login", "the key"}, nullptr},
      {"unknown host key",
       [](const Places& p) {
         std::string o = p.options;
         if (o.find("-hostkey") != std::string::npos) {
           // psftp gets its host key on the command line, so dropping the flag and its value
           // leaves it knowing none.
           o = with_value(o, "-hostkey", "");
         } else {
           // 19 is the length of "UserKnownHostsFile=". The path then runs to the next space, or
           // to the end of the text, since replace cuts an overlong count down to what is there.
           const std::size_t at = o.find("UserKnownHostsFile=") + 19;
           o.replace(at, o.find(' ', at) - at, p.empty_known_hosts);
         }
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(o) + ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 3, {"host key of 127.0.0.1 is not known", "fingerprint"}, nullptr},
      {"missing remote file",
       [](const Places& p) { return "ASSIGN f " + file(p, "missing.txt") + " " + p.connect(p.options) + ";\nREAD f;\n"; },
       "", "", Needs::kNothing, 4, {"has no file", "missing.txt"}, nullptr},
      {"missing remote directory",
       [](const Places& p) { return "ASSIGN d " + file(p, "nodir") + " dir " + p.connect(p.options) + ";\nLIST d;\n"; },
       "", "", Needs::kNothing, 4, {"has no directory", "nodir", "give NEW"}, nullptr},
      {"MGET pattern without a match",
       [](const Places& p) { return "ASSIGN m " + file(p, "*.none") + " mget " + p.connect(p.options) + ";\nREAD m;\n"; },
       "", "", Needs::kNothing, 4, {"No remote file matches the MGET pattern", "Check the remote path"}, nullptr},
      {"missing INTO directory",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f INTO " +
                quoted((p.local / "nodir" / "x.txt").string()) + ";\n";
       },
       "", "", Needs::kNothing, 6, {"cannot write INTO", "nodir/x.txt", "No such file or directory"}, nullptr},
      {"full TMPDIR",
       [](const Places& p) {
         // The upload's source is in the ordinary local directory; it is the staged copy in TMPDIR
         // that does not fit.
         return "ASSIGN f " + file(p, "up.txt") + " " + p.connect(p.options) + ";\nWRITE f FROM " +
                quoted((p.local / "big.txt").string()) + ";\n";
       },
       "TMPDIR=" + shell_quoted((fs::path("@SMALL@")).string()), "", Needs::kSmallFileSystem, 6,
       {"No space left on device", "TMPDIR="}, nullptr},
      {"full TMPDIR on a download",
       [](const Places& p) { return "ASSIGN f " + file(p, "big.txt") + " " + p.connect(p.options) + ";\nREAD f;\n"; },
       "TMPDIR=" + shell_quoted((fs::path("@SMALL@")).string()), "", Needs::kSmallFileSystem, 6,
       {"could not write the local file", "The SFTP client said: ", "The staging directory is in TMPDIR="}, nullptr},
      {"full disk beside a GET's INTO file",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "big.txt") + " " + p.connect(p.options) + ";\nGET f INTO " +
                quoted((p.small / "copy.txt").string()) + ";\n";
       },
       "", "", Needs::kSmallFileSystem, 6, {"The SFTP client said: ", "beside its INTO file", "left as it was"}, nullptr},
      {"full INTO disk",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "big.txt") + " " + p.connect(p.options) + ";\nREAD f INTO " +
                quoted((p.small / "copy.txt").string()) + ";\n";
       },
       "", "", Needs::kSmallFileSystem, 6, {"cannot write INTO", "copy.txt", "No space left on device"}, nullptr},
      {"descriptor limit", [](const Places& p) { return p.script_of_many; },
       "ulimit -n " + std::to_string(kDescriptorLimit) + ";", "", Needs::kNothing, 6,
       {"could not be started: Too many open files", "ulimit -n " + std::to_string(kDescriptorLimit), "Raise ulimit -n"},
       nullptr},
      {"client program missing",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + " path='qavx-no-such-client';\nREAD f;\n";
       },
       "", "", Needs::kNothing, 3, {"qavx-no-such-client could not be run (No such file or directory)", "path="}, nullptr},
      {"memory limit", [](const Places& p) { return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f;\n"; },
       "ulimit -v " + std::to_string(kMemoryLimitKiB) + ";", "", Needs::kNoSanitizer, 6, {"out of memory", "raise ulimit -v"},
       nullptr},
      {"standard output on a full disk",
       [](const Places& p) { return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f;\nINFO f;\n"; },
       "", " >/dev/full", Needs::kNothing, 6, {"cannot write standard output: No space left on device"}, nullptr},
      // A reader that has gone ends the job as SIGPIPE would: quietly.
      {"standard output to a reader that has gone",
       [](const Places& p) { return "ASSIGN d " + quoted(p.remote.string() + "/") + " dir " + p.connect(p.options) + ";\nLIST d;\nINFO d;\n"; },
       "", "|", Needs::kNothing, kSigpipeExit, {}, nullptr},
      // Bytes that records do not give back: said in a NOTE, with what keeps them.
      {"binary file written as records",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "up.bin") + " " + p.connect(p.options) + ";\nWRITE f FROM " +
                quoted((p.local / "binary").string()) + ";\n";
       },
       "", "", Needs::kNothing, 0, {"a line feed was added after the last line", "PUT", "recfm=s nonbyte"}, nullptr},
      {"CRLF file written as RECFM=F",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "up.txt") + " " + p.connect(p.options) + " recfm=f lrecl=8;\nWRITE f FROM " +
                quoted((p.local / "crlf.txt").string()) + ";\n";
       },
       "", "", Needs::kNothing, 0, {"2 lines end in a carriage return", "PUT"}, nullptr},
      {"~ in a remote path",
       [](const Places& p) { return "ASSIGN f '~/x.txt' new " + p.connect(p.options) + ";\nWRITE f FROM " +
                                    quoted((p.local / "crlf.txt").string()) + ";\n"; },
       "", "", Needs::kNothing, 2, {"begins with ~, which is not expanded", "relative to the login directory"}, nullptr},
      {"relative path without its directory",
       [](const Places& p) { return "ASSIGN f 'qavx-no-such-dir/x.txt' " + p.connect(p.options) + ";\nREAD f;\n"; },
       "", "", Needs::kNothing, 4, {"has no directory qavx-no-such-dir", "relative to the login directory"}, nullptr},
      {"PORT=",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + " port=" + std::to_string(kPort) + ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 2, {"port", "OPTIONS= as -P " + std::to_string(kPort)}, nullptr},
      {"port in HOST=",
       [](const Places& p) {
         std::string s = "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f;\n";
         return s.replace(s.find("host='127.0.0.1'"), 16, "host='127.0.0.1:" + std::to_string(kPort) + "'");
       },
       "", "", Needs::kNothing, 2, {"holds a port", "OPTIONS= as -P " + std::to_string(kPort)}, nullptr},
      // sftp takes -p for "preserve" and the number for the host: refused before it waits out the start.
      {"-p N in OPTIONS=",
       [](const Places& p) {
         std::string o = p.options;
         // The same length with a lower-case p, so the port number stays behind as a word of its
         // own.
         o.replace(o.find("-P "), 3, "-p ");
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(o) + ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 2, {"OPTIONS= has -p", "A port goes as -P"}, nullptr},
      {"the other client's flag in OPTIONS=",
       [](const Places& p) {
         const bool psftp = p.options.find("-hostkey") != std::string::npos;
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options + (psftp ? " -o BatchMode=yes" : " -pw secret")) +
                ";\nREAD f;\n";
       },
       "", "", Needs::kNothing, 2, {"OPTIONS= has -", "path='"}, nullptr},
      {"full remote disk",
       [](const Places& p) {
         // The server writes to the same tmpfs, which makes it the remote disk here. The part of
         // up.txt that did fit stays there, so the row names it at its end and the test removes
         // it.
         return "ASSIGN f " + quoted((p.small / "up.txt").string()) + " " + p.connect(p.options) + ";\nWRITE f FROM " +
                quoted((p.local / "big.txt").string()) + ";\n";
       },
       "", "", Needs::kSmallFileSystem, 5, {"full disk or a quota"}, nullptr, {}, false, "up.txt"},
      {"line longer than LRECL",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "up.txt") + " " + p.connect(p.options) + " lrecl=10;\nWRITE f FROM " +
                quoted((p.local / "big.txt").string()) + ";\n";
       },
       "", "", Needs::kNothing, 2, {"longer than the record length 10", "lrecl=", "PUT"}, nullptr},
      {"INTO a directory",
       [](const Places& p) {
         return "ASSIGN f " + file(p, "x.txt") + " " + p.connect(p.options) + ";\nREAD f INTO " + quoted(p.local.string()) + ";\n";
       },
       "", "", Needs::kNothing, 6, {"Is a directory", "INTO 'DIR/NAME'"}, nullptr},
      {"pattern without MGET",
       [](const Places& p) { return "ASSIGN f " + file(p, "*.txt") + " " + p.connect(p.options) + ";\nREAD f;\n"; },
       "", "", Needs::kNothing, 4, {"has no file", "give MGET"}, nullptr},
      {"error in the second -e", [](const Places&) { return std::string(); }, "", "", Needs::kNothing, 2,
       {"-e 2: line 2: unknown statement REDA"}, nullptr, "-e 'SET a = 1;' -e 'SET b = 2;\nREDA f;'"},
      {"no script on a terminal", [](const Places&) { return std::string(); }, "", "", Needs::kNothing, 2,
       {"no statements", "-e TEXT"}, nullptr, {}, true},
  };
  return rows;
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  // Moves on by one character after each hit, so overlapping occurrences count too.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST_P(Mistakes, EachExitsByItsCauseAndSaysItOnce) {
  for (const Mistake& m : mistakes()) {
    SCOPED_TRACE(m.what);
    if (m.needs == Needs::kSmallFileSystem && !small_ok_) {
      // Printed instead of using GTEST_SKIP, which would return from the test and drop the rows
      // that follow.
      std::cout << "[ SKIPPED  ] " << m.what << ": a small tmpfs needs root to mount\n";
      continue;
    }
    if (m.needs == Needs::kNoSanitizer && kSanitized) {
      std::cout << "[ SKIPPED  ] " << m.what << ": a sanitizer's build cannot start under the limit\n";
      continue;
    }
    // The table is const and shared, so the path goes into a copy. It lands inside the quotes that
    // shell_quoted already put around the seven characters of @SMALL@.
    Mistake row = m;
    if (const std::size_t at = row.before.find("@SMALL@"); at != std::string::npos)
      row.before.replace(at, 7, places_.small.string());
    const Ran r = qavx(row);
    EXPECT_EQ(m.status, r.status) << r.err;
    // A job that ran to its end, or that its reader's going ended, has no ERROR.
    const bool fails = m.status != 0 && m.status != kSigpipeExit;
    // An ASSERT, unlike the checks around it: without an ERROR line the substr below would get
    // npos and throw. A failure here ends the remaining rows for this client.
    ASSERT_EQ(fails ? 1u : 0u, count_of(r.err, "qavx: ERROR: ")) << r.err;
    // Runs from the ERROR line to the end of the output, so NOTEs printed before it cannot supply
    // a row's words. A job that is not meant to fail is searched whole.
    const std::string error = fails ? r.err.substr(r.err.find("qavx: ERROR: ")) : r.err;
    for (const std::string& w : m.words) EXPECT_NE(std::string::npos, error.find(w)) << "no \"" << w << "\" in " << error;
    // A row without words demands complete silence on standard error.
    if (m.words.empty()) EXPECT_EQ("", r.err);
    // The status code is for -v.
    EXPECT_EQ(std::string::npos, r.err.find("(status ")) << r.err;
    // Said once: no NOTE line says again what the ERROR says.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (fails && line.rfind("qavx: NOTE: ", 0) == 0) {
        // Skips the 12 characters of "qavx: NOTE: " and looks for the rest in the error text. That
        // text reaches to the end of the output, so a NOTE printed after the ERROR finds itself
        // there and fails as well.
        EXPECT_EQ(std::string::npos, error.find(line.substr(12))) << "said twice:\n" << r.err;
      }
    }
    if (m.module_owes != nullptr) RecordProperty(m.what, std::string("module owes: ") + m.module_owes);
    if (m.left_on_small != nullptr) {
      std::error_code ec;
      // Removed before the emptiness check, which also gives the space back to the rows that
      // follow.
      fs::remove(places_.small / m.left_on_small, ec);
    }
    // Checked after each row that ran, so staging files or partial copies left behind are blamed
    // on the row that made them.
    EXPECT_TRUE(fs::is_empty(places_.small)) << "left on the small file system";
  }
}

// The client's name becomes the last part of the test's name, so it has to be made of letters,
// digits and underscores and differ from the others.
INSTANTIATE_TEST_SUITE_P(Clients, Mistakes, ::testing::ValuesIn(kScriptClients),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
