// Each dialect against what every release of its client really printed
// (tests/fixtures/clients/*.tsv, written by scripts/capture-client-texts:
// openssh.tsv and psftp.tsv the system's, openssh-8.4.tsv and so on the others):
// every text row is backed by a captured line, every captured answer, read
// by the reply's own reader, gets the meaning its case stands for, and the
// quoting, limits and name printing the dialect claims are the ones the
// fixture shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "session/dialect.h"
#include "session/match.h"
#include "session/reply_reader.h"
#include "tests/support/text_meanings.h"

namespace qavx {
namespace {

using test::meanings;

// --- the fixture ---------------------------------------------------------------

// The capture's temporary root, of the length it had (the clients cut long
// lines at fixed places), for the ROOT that stands for it.
constexpr std::string_view kRoot = "/tmp/qavx-capture-0a1b2c3d";

std::string rooted(std::string s) {
  for (std::size_t at = 0; (at = s.find("ROOT", at)) != std::string::npos; at += kRoot.size()) {
    s.replace(at, 4, kRoot);
  }
  return s;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// One command of a capture and everything it answered.
struct Capture {
  std::string name, command;
  std::vector<std::string> out, err, fs;
  bool out_open = false;  // its last line of output has no line feed
  bool answered = true;
  std::string cwd;  // the client's remote directory when the command was read
};

std::vector<Capture> load(const std::string& file) {
  std::ifstream in(std::string(QAVX_SOURCE_DIR) + "/tests/fixtures/clients/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<Capture> all;
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty() || row[0] == '#') continue;
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const std::size_t tab = row.find('\t', at);
      f.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() != 4) {
      ADD_FAILURE() << file << ": " << row;
      continue;
    }
    const std::string command = rooted(unescape(f[1]));
    if (all.empty() || all.back().name != f[0] || all.back().command != command) {
      all.emplace_back();
      all.back().name = f[0];
      all.back().command = command;
    }
    Capture& c = all.back();
    std::string line = rooted(unescape(f[3]));
    constexpr std::string_view kNoLf = "\\(no line feed)";
    if (line.size() >= kNoLf.size() && line.compare(line.size() - kNoLf.size(), kNoLf.size(), kNoLf) == 0) {
      line.resize(line.size() - kNoLf.size());
      c.out_open = f[2] == "out";
    }
    if (f[2] == "out") c.out.push_back(line);
    if (f[2] == "err") c.err.push_back(line);
    if (f[2] == "fs") c.fs.push_back(line);
    if (f[2] == "none") c.answered = false;
  }
  return all;
}

// The tree the capture builds (scripts/capture-client-texts).
const std::vector<std::string> kTricky = {"sp ace", "q\"uote", "s'q",      "x\\", "back\\slash",
                                          "a*",     "a[12].txt", "report?.txt", "{yy}", "-dash",
                                          "#hash",  "!bang",  "t\tab",     "cr\r"};
const std::vector<std::string> kBystanders = {"a1.txt", "a2.txt", "report1.txt", "yy", "a"};

// How the capture tags a name in a case's name.
std::string label(const std::string& name) {
  std::string out;
  for (unsigned char u : name) {
    if (u == '\\') {
      out += "~~";
    } else if (u == '\r') {
      out += "~r";
    } else if (u == '\t') {
      out += "~t";
    } else if (u == ' ') {
      out += '_';
    } else if (u >= 0x20 && u < 0x7f) {
      out += static_cast<char>(u);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "~x%02x", u);
      out += b;
    }
  }
  return out;
}

// --- the dialect as the module uses it ------------------------------------------

// Every release's file is its client's: openssh*.tsv, psftp*.tsv.
struct Client {
  const char* prefix;
  const Dialect* d;
};
const Client kClients[] = {{"openssh", &kOpenSsh}, {"psftp", &kPsftp}};

bool openssh(const Dialect& d) { return &d == &kOpenSsh; }

template <class F>
std::pair<bool, std::string> render(F&& f) {
  std::vector<char> buf(1 << 17);
  Quoted q{buf.data(), buf.size()};
  const bool ok = f(q);
  return {ok, std::string(buf.data(), std::min(q.len, buf.size()))};
}

std::string printed(const Dialect& d, const std::string& name) {
  return render([&](Quoted& q) { return d.printed(name, q); }).second;
}

// A name as the reply puts it into the texts: printed, or raw where the
// client would alter it.
std::string shown(const Dialect& d, const std::string& name) {
  if (name.empty()) return name;
  auto [ok, s] = render([&](Quoted& q) { return d.printed(name, q); });
  return ok ? s : name;
}

// The first text that takes the line, as the reply tries them; without a
// verb (a command the module never sends) only the texts of any command.
const ClientText* match(const Dialect& d, const Verb* verb, ReplyChannel ch, std::string_view line,
                        const std::string& remote = {}, const std::string& local = {}) {
  return explaining_text(d, verb == nullptr ? kAnyVerb : verb_bit(*verb), ch, true, line, remote, local);
}

std::string_view strip_prompt(std::string_view s, std::string_view prompt) {
  while (!prompt.empty() && s.substr(0, prompt.size()) == prompt) s.remove_prefix(prompt.size());
  return s;
}

// The words of a command line, quotes taken off the simple way the plain
// cases need (the quoting cases are checked against the forms themselves).
std::vector<std::string> words(const Dialect& d, std::string_view cmd) {
  std::vector<std::string> w;
  std::string cur;
  bool in = false, any = false;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (c == '"') {
      if (!openssh(d) && in && i + 1 < cmd.size() && cmd[i + 1] == '"') {
        cur += '"';
        ++i;
        continue;
      }
      in = !in;
      any = true;
      continue;
    }
    if (openssh(d) && in && c == '\\' && i + 1 < cmd.size()) {
      cur += cmd[++i];
      continue;
    }
    if (c == ' ' && !in) {
      if (any || !cur.empty()) w.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    cur += c;
  }
  if (any || !cur.empty()) w.push_back(cur);
  return w;
}

std::string join(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

// What a command is to the module: its verb, and the names the reply is given.
struct Command {
  bool module = false;  // a verb the module sends
  Verb verb = Verb::Start;
  std::string remote, local;
  bool sink = false;  // the caller takes the lines no text explains
  std::string line;   // the command as the module writes it, for its echo
};

Command command_of(const Dialect& d, const Capture& c) {
  Command k;
  if (c.name == "start" || c.name.rfind("start-", 0) == 0) {
    k.module = true;
    return k;
  }
  // The capture abbreviates a long line as HEAD...[N bytes]; the "line-"
  // cases repeat one byte, so the whole line can be made again.
  std::string command = c.command;
  if (const std::size_t at = command.find("...["); c.name.rfind("line-", 0) == 0 && at != std::string::npos && at > 0) {
    const std::size_t bytes = std::strtoul(command.c_str() + at + 4, nullptr, 10);
    const char fill = command[at - 1];
    command = command.substr(0, at);
    if (bytes > command.size()) command.append(bytes - command.size(), fill);
  }
  const std::vector<std::string> w = words(d, command);
  if (w.empty()) return k;
  k.line = command;
  const auto arg = [&](std::size_t i) { return i < w.size() ? join(c.cwd, w[i]) : std::string(); };
  const std::string& word = w[0];
  k.module = true;
  if (word == "cd") {
    k.verb = Verb::Cd;
    k.remote = arg(1);
    k.sink = true;
  } else if (word == "pwd") {
    k.verb = Verb::Pwd;
    k.sink = true;
  } else if (word == "mkdir") {
    k.verb = Verb::Mkdir;
    k.remote = arg(1);
  } else if (word == "get") {
    k.verb = Verb::Get;
    k.remote = arg(1);
    k.local = w.size() > 2 ? w[2] : "";
  } else if (word == "put") {
    k.verb = Verb::Put;
    k.remote = arg(2);
    k.local = w[1];
  } else if (word == "ls") {
    const bool flags = w.size() > 1 && c.command.find(" -l") != std::string::npos;
    const std::size_t at = flags ? 2 : 1;
    k.verb = w.size() > at ? Verb::Stat : Verb::Ls;
    k.remote = arg(at);
    k.sink = true;
  } else if (word == "rename" || word == "mv") {
    k.verb = Verb::Rename;
    k.remote = arg(1);
    k.local = arg(2);
  } else if (word == "rm") {
    k.verb = Verb::Remove;
    k.remote = arg(1);
  } else if (word == "chmod") {
    k.verb = Verb::Chmod;
    k.remote = arg(2);
  } else {
    k.module = false;
  }
  return k;
}

// One captured answer, as the reply takes it.
struct Verdict {
  std::uint32_t found = 0;
  std::vector<std::string> data;  // lines handed to the caller
  std::vector<const ClientText*> rows;
};

// No captured line holds it, so no marker ends a captured answer early.
constexpr std::string_view kToken = "QFIXTURE0123456789ABCDEF";

// A channel's lines as the client wrote them.
std::string written(const std::vector<std::string>& lines, bool open) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    s += lines[i];
    if (i + 1 < lines.size() || !open) s += '\n';
  }
  return s;
}

// A command the module sends: its answer through the reply's reader.
Verdict read_as_reply(const Dialect& d, const Capture& c, const Command& k) {
  const bool start = k.verb == Verb::Start;
  ReplyReader r(start ? nullptr : &d, k.verb, kToken, true);
  const std::string remote = shown(d, k.remote), local = shown(d, k.local);
  r.names(remote, local);
  if (!start) r.written(k.line);
  r.begin(k.sink, false);
  Verdict v;
  const auto feed = [&](ReplyChannel ch, const std::string& bytes) {
    for (std::string_view rest = bytes; !rest.empty();) {
      ReplyEvent e;
      rest.remove_prefix(r.feed(ch, rest, &e));
      if (e.row != nullptr) v.rows.push_back(e.row);
      if (e.kind == ReplyEvent::kData) v.data.emplace_back(e.text);
    }
  };
  feed(kReplyOut, written(c.out, c.out_open));
  feed(kReplyErr, written(c.err, false));
  v.found = r.found();
  return v;
}

// A command the module never sends: its lines against the texts of any command.
Verdict explain_unsent(const Dialect& d, const Capture& c) {
  Verdict v;
  const auto take = [&](ReplyChannel ch, std::string_view line) {
    if (const ClientText* t = match(d, nullptr, ch, line)) {
      v.found |= t->meaning;
      v.rows.push_back(t);
    }
  };
  for (std::size_t i = d.echo_prefix.empty() ? 0 : 1; i < c.out.size(); ++i) take(kReplyOut, strip_prompt(c.out[i], d.prompt));
  for (std::string_view line : c.err) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(kReplyErr, line);
  }
  return v;
}

Verdict judge(const Dialect& d, const Capture& c, const Command& k) {
  return k.module ? read_as_reply(d, c, k) : explain_unsent(d, c);
}

// A path without "." and ".." steps, as a cd leaves the client's directory.
std::string canonical(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The client's directory before each command: from its own answers (psftp's
// cd, either's pwd), else from the cd that drew no error.
void follow_directory(const Dialect& d, std::vector<Capture>& all) {
  std::string cwd = "/";
  for (Capture& c : all) {
    c.cwd = cwd;
    if (!c.answered) {
      cwd = std::string(kRoot) + "/tree";  // the capture starts a new client there
      continue;
    }
    const std::vector<std::string> w = words(d, c.command);
    if (w.empty()) continue;
    std::string_view dir;
    for (const std::string& line : c.out) {
      if (d.directory_answer(strip_prompt(line, d.prompt), &dir)) cwd = std::string(dir);
    }
    if (w[0] == "cd" && openssh(d) && c.err.empty()) cwd = w.size() > 1 ? canonical(join(cwd, w[1])) : "/";
  }
}

struct Fixture {
  const Dialect* d;
  std::string file;
  std::vector<Capture> captures;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = [] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(QAVX_SOURCE_DIR) + "/tests/fixtures/clients")) {
      if (e.path().extension() == ".tsv") files.push_back(e.path().filename());
    }
    std::sort(files.begin(), files.end());
    std::vector<Fixture> v;
    for (const std::string& file : files) {
      const Client* c = nullptr;
      for (const Client& k : kClients) {
        const std::string p = k.prefix;
        if (file == p + ".tsv" || file.rfind(p + "-", 0) == 0) c = &k;
      }
      if (c == nullptr) {
        ADD_FAILURE() << file << " is no client's fixture";
        continue;
      }
      Fixture f{c->d, file, load(file)};
      follow_directory(*c->d, f.captures);
      v.push_back(std::move(f));
    }
    for (const Client& k : kClients) {
      EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](const Fixture& f) { return f.file == std::string(k.prefix) + ".tsv"; }))
          << "no fixture of the system's " << k.prefix;
    }
    return v;
  }();
  return all;
}

constexpr std::uint32_t kFailures = ~(TEXT_DONE | TEXT_INFO | TEXT_ASIDE);

// --- 0. the registry ------------------------------------------------------------

// Every client the module knows has its fixture here, and a kind of its own
// that finds it again.
TEST(DialectFixtures, EveryRegisteredClientHasAFixtureAndAKindOfItsOwn) {
  for (const Dialect* d : dialects()) {
    SCOPED_TRACE(d->name);
    EXPECT_TRUE(std::any_of(std::begin(kClients), std::end(kClients), [&](const Client& c) { return c.d == d; }));
    EXPECT_NE(CLIENT_UNKNOWN, d->kind);
    EXPECT_EQ(d, dialect_by_kind(d->kind));
    EXPECT_NE(nullptr, d->answers_start);
  }
  EXPECT_EQ(nullptr, dialect_by_kind(CLIENT_UNKNOWN));
}

// --- 1. every row backed by a real line ------------------------------------------

// Rows the capture cannot provoke against a loopback server, each with why.
struct Unbacked {
  const Dialect* d;
  const char* pattern;
  const char* why;
  std::uint32_t verbs = 0;  // which of the rows with that pattern; 0: all
};
const Unbacked kUnbacked[] = {
    {&kOpenSsh, "Connection to %* closed%*", "ssh ending a live connection: the capture cuts none"},
    {&kOpenSsh, "channel %*: open failed: %*", "a server's limit on sessions of a shared connection (servers_e2e)"},
    {&kPsftp, "Fatal: unable to initialise SFTP: %*", "a login shell that prints: the server beds start one (servers_e2e)"},
    {&kOpenSsh, "client_loop: %*", "a connection lost mid-session"},
    {&kOpenSsh, "packet_write_wait: %*", "a connection lost mid-session"},
    {&kOpenSsh, "Write failed: %*", "a connection lost mid-session"},
    {&kOpenSsh, "Couldn't send packet: %*", "a connection lost mid-session"},
    {&kOpenSsh, "Couldn't read packet: %*", "a connection lost mid-session"},
    {&kOpenSsh, "Read packet: %*", "a connection lost mid-session"},
    {&kOpenSsh, "Timeout, server %* not responding.", "a server that stops answering keepalives"},
    {&kOpenSsh, "Too many arguments.", "9.2 ignores arguments a command does not take: other versions' wording"},
    {&kOpenSsh, "string too long", "a name past the protocol's limit: the module's lines are shorter"},
    {&kOpenSsh, "ssh: connect to host %*", "unreachable networks; loopback only refuses"},
    {&kOpenSsh, "ssh: Could not resolve hostname %*", "needs a resolver; loopback needs none"},
    {&kOpenSsh, "%*: Permission denied (%*).", "a banner without user@host; ssh 9.2 always names both"},
    {&kOpenSsh, "Missing hostname", "a command line without a host: not in the capture"},
    {&kOpenSsh, "stat remote: Permission denied", "below an unsearchable directory cd says realpath's words"},
    {&kOpenSsh, "stat remote: %*", "any other stat failure of cd or get"},
    {&kOpenSsh, "realpath %*: %*", "any other realpath failure"},
    {&kOpenSsh, "Can't change directory: %*", "any other cd failure"},
    {&kOpenSsh, "remote mkdir \"%*\": %*", "any other mkdir failure"},
    {&kOpenSsh, "remote open \"%*\": No such file or directory", "a file removed between the stat and the open"},
    {&kOpenSsh, "remote open \"%*\": %*", "any other open failure"},
    {&kOpenSsh, "read remote \"%*\" : %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "close remote: %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Too many matches for %*", "a get that matches several names: the module's names match one"},
    {&kOpenSsh, "write local \"%*\": %*", "a full local disk"},
    {&kOpenSsh, "local ftruncate \"%*\": %*", "a full local disk"},
    {&kOpenSsh, "stat local \"%*\": %*", "a local file that vanishes during the get"},
    {&kOpenSsh, "File \"%*\" not found.", "9.2 says stat's words for a local pattern that matches nothing", verb_bit(Verb::Put)},
    {&kOpenSsh, "open local \"%*\": %*", "a local file that cannot be read", verb_bit(Verb::Put)},
    {&kOpenSsh, "read local \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "close local \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "dest open \"%*\": %*", "any other open failure of put"},
    {&kOpenSsh, "write remote \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Multiple paths match, %*", "a put of several local files: the module sends one"},
    {&kOpenSsh, "Can't ls: %*", "any other ls failure"},
    {&kOpenSsh, "Couldn't read directory: %*", "a readdir failure after the open"},
    {&kOpenSsh, "remote readdir%*", "any other readdir failure"},
    {&kOpenSsh, "remote open%*", "an open of a directory that fails other than by permission"},
    {&kOpenSsh, "remote setstat \"%*\": %*", "any other chmod failure"},
    // Before 8.9.
    {&kOpenSsh, "Couldn't stat remote file: Permission denied", "below an unsearchable directory cd canonicalizes first"},
    {&kOpenSsh, "Couldn't stat remote file: %*", "any other stat failure of cd or get"},
    {&kOpenSsh, "Couldn't create directory: %*", "any other mkdir failure"},
    {&kOpenSsh, "remote open(\"%*\"): No such file or directory", "a file removed between the stat and the open",
     verb_bit(Verb::Get)},
    {&kOpenSsh, "remote open(\"%*\"): %*", "any other open failure"},
    {&kOpenSsh, "Couldn't read from remote file \"%*\" : %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Couldn't write to \"%*\": %*", "a full local disk"},
    {&kOpenSsh, "ftruncate \"%*\": %*", "a full local disk"},
    {&kOpenSsh, "Unable to stat local file \"%*\": %*", "a local file that vanishes during the get"},
    {&kOpenSsh, "Couldn't open local file \"%*\" for reading: %*", "a local file that cannot be read"},
    {&kOpenSsh, "Couldn't fstat local file \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Couldn't read from \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Couldn't close local file \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Couldn't write to remote file \"%*\": %*", "an I/O failure during a transfer"},
    {&kOpenSsh, "Couldn't close file: %*", "an I/O failure during a transfer"},
    {&kPsftp, "FATAL ERROR: Network error: Connection refused", "the wording of other psftp versions"},
    {&kPsftp, "FATAL ERROR: Network is unreachable", "unreachable networks; loopback only refuses"},
    {&kPsftp, "ssh_init: %*", "the wording of other psftp versions for a host that does not resolve"},
    {&kPsftp, "FATAL ERROR: Network error: %*", "the wording of other psftp versions"},
    {&kPsftp, "FATAL ERROR: Host does not exist", "needs a resolver; loopback needs none"},
    {&kPsftp, "FATAL ERROR: Cannot answer interactive prompts in batch mode", "the test server offers keys only"},
    {&kPsftp, "%*WARNING - POTENTIAL SECURITY BREACH!%*", "a changed key in the cache: the capture pins keys by -hostkey"},
    {&kPsftp, "The host key does not match the one PuTTY has cached%*", "a changed key in the cache"},
    {&kPsftp, "psftp: no hostname specified%*", "a command line without a host: not in the capture"},
    {&kPsftp, "Directory %*: not a directory", "the wording of other psftp versions (0.78 says no such file)"},
    {&kPsftp, "mkdir %N: %*", "any other mkdir failure"},
    {&kPsftp, "error while writing local file", "a full local disk"},
    {&kPsftp, "read size of %N: %*", "a server that cannot tell a file's size"},
    {&kPsftp, "error while reading local file", "an I/O failure during a transfer"},
    {&kPsftp, "error while writing: %*", "an I/O failure during a transfer"},
    {&kPsftp, "error while closing: %*", "an I/O failure during a transfer"},
    {&kPsftp, "Unable to open %*: %*", "any other ls failure"},
    {&kPsftp, "Reading directory %*: %*", "a readdir failure after the open"},
    {&kPsftp, "Directory is too large to sort; writing file names unsorted",
     "a listing of some megabytes of names (40,000 of 60 bytes): too many lines for the capture"},
    {&kPsftp, "get attrs for %N: %*", "any other chmod failure"},
    {&kPsftp, "set attrs for %N: %*", "any other chmod failure"},
};

const char* unbacked(const Dialect& d, const ClientText& t) {
  for (const Unbacked& u : kUnbacked) {
    if (u.d == &d && std::strcmp(u.pattern, t.pattern) == 0 && (u.verbs == 0 || u.verbs == t.verbs)) return u.why;
  }
  return nullptr;
}

// A text is backed by a line of any release of its client.
TEST(DialectFixtures, EveryTextIsBackedByACapturedLineOfItsClient) {
  for (const Client& client : kClients) {
    const Dialect* d = client.d;
    SCOPED_TRACE(d->name);
    std::set<const ClientText*> used;
    for (const Fixture& f : fixtures()) {
      if (f.d != d) continue;
      for (const Capture& c : f.captures) {
        const Command k = command_of(*d, c);
        for (const ClientText* t : judge(*d, c, k).rows) used.insert(t);
      }
    }
    for (const Unbacked& u : kUnbacked) {
      if (u.d != d) continue;
      EXPECT_TRUE(std::any_of(d->texts.begin(), d->texts.end(),
                              [&](const ClientText& t) { return std::strcmp(t.pattern, u.pattern) == 0; }))
          << "no text \"" << u.pattern << "\" any more";
    }
    for (const ClientText& t : d->texts) {
      const bool seen = used.count(&t) != 0;
      const char* why = unbacked(*d, t);
      if (why == nullptr) {
        EXPECT_TRUE(seen) << "no captured line for \"" << t.pattern << "\"";
      } else {
        EXPECT_FALSE(seen) << "\"" << t.pattern << "\" has a captured line now: take it off the list";
      }
    }
  }
}

// --- 2. every captured answer means what its case stands for --------------------

constexpr unsigned kSsh = 1, kPs = 2, kBoth = 3;
constexpr std::uint32_t kSkip = ~0u;  // not a command the module sends this way

// The failures a case's answer must show, exactly; `done`: and the client's
// own word that it was done. The first row whose name is a prefix of the
// case's name counts, among those of every release or of the fixture named
// by `release`.
struct Expect {
  unsigned clients;
  const char* name;
  std::uint32_t fail;
  bool done = false;
  const char* release = nullptr;
};
const Expect kExpect[] = {
    {kSsh, "start-bad-option", TEXT_BAD_FLAG | TEXT_CONNECTION},
    {kPs, "start-bad-option", TEXT_BAD_FLAG},
    {kSsh, "start-refused-login", TEXT_AUTH | TEXT_CONNECTION},
    {kPs, "start-refused-login", TEXT_AUTH},
    {kPs, "start-unknown-host-key", TEXT_HOST_KEY, false, "psftp-0.76.tsv"},  // no FATAL ERROR line
    {kBoth, "start-unknown-host-key", TEXT_HOST_KEY | TEXT_CONNECTION},
    {kSsh, "start-changed-host-key", TEXT_HOST_KEY_CHANGED | TEXT_HOST_KEY | TEXT_CONNECTION},
    {kPs, "start-changed-host-key", TEXT_HOST_KEY_CHANGED},
    {kSsh, "start-connection-refused", TEXT_REFUSED | TEXT_CONNECTION},
    {kSsh, "start-strict-unknown-host-key", TEXT_HOST_KEY | TEXT_CONNECTION},
    {kPs, "start-unusable-key", TEXT_AUTH},
    {kPs, "start-connection-refused", TEXT_REFUSED},
    {kSsh, "start-unset-variable", TEXT_BAD_FLAG | TEXT_CONNECTION},
    {kBoth, "start", 0},
    {kPs, "cd-denied-pwd", 0},
    {kPs, "cd-denied", TEXT_DENIED},
    {kBoth, "cd-below-denied", TEXT_DENIED},
    {kBoth, "cd-missing", TEXT_MISSING},
    {kBoth, "cd-dangling", TEXT_MISSING},
    {kSsh, "cd-file", TEXT_NOT_DIR},
    {kPs, "cd-file", TEXT_MISSING},  // its own word for a file
    {kSsh, "cd-link-f", TEXT_NOT_DIR},  // both name the link's target
    {kSsh, "cd-link-fifo", TEXT_NOT_DIR},
    {kPs, "cd-link-f", TEXT_MISSING},
    {kPs, "cd-link-fifo", TEXT_MISSING},
    {kPs, "mkdir-ok", 0, true},
    {kSsh, "mkdir-ok", 0},
    {kBoth, "mkdir-exists", TEXT_FAILURE},
    {kBoth, "mkdir-missing-parent", TEXT_MISSING},
    {kBoth, "mkdir-denied", TEXT_DENIED},
    {kBoth, "get-ok", 0},
    {kSsh, "get-no-path", TEXT_BAD_COMMAND},
    {kPs, "get-no-path", TEXT_UNRECOGNISED},  // no text: the module never sends it
    {kBoth, "get-missing", TEXT_MISSING},
    {kSsh, "get-dir", TEXT_NOT_REGULAR},
    {kPs, "get-dir", TEXT_FETCH_FAILED},
    {kBoth, "get-denied", TEXT_DENIED},
    {kSsh, "get-search-denied", TEXT_MISSING},  // its glob cannot see the file
    {kPs, "get-search-denied", TEXT_DENIED},
    {kBoth, "get-local-unwritable", TEXT_LOCAL},
    {kSsh, "get-local-is-dir", TEXT_UNRECOGNISED},  // it wrote elsewhere than it was told
    {kPs, "get-local-is-dir", TEXT_LOCAL},
    {kBoth, "get-link-f", 0},
    {kBoth, "get-link-x", TEXT_MISSING},
    {kSsh, "get-sock", TEXT_NOT_REGULAR},
    {kPs, "get-sock", TEXT_FETCH_FAILED},
    {kSsh, "get-chr", TEXT_NOT_REGULAR},
    {kPs, "get-chr", 0},  // it fetches a device: the check before the get refuses it
    {kSsh, "get-fifo", TEXT_NOT_REGULAR},
    {kPs, "get-fifo", kSkip},  // it blocks: no answer at all
    {kBoth, "put-remote-dir-missing", TEXT_MISSING},
    {kBoth, "put-denied", TEXT_DENIED},
    {kBoth, "put-onto-denied-file", TEXT_DENIED},
    {kSsh, "put-onto-dir", 0},  // it puts d/up.txt: the server check afterwards tells
    {kPs, "put-onto-dir", TEXT_FETCH_FAILED},
    {kBoth, "put-local-missing", TEXT_LOCAL},
    {kBoth, "put-local-pattern-none", TEXT_LOCAL},
    {kBoth, "put-", 0},
    {kBoth, "ls-missing", TEXT_MISSING},
    {kBoth, "ls-denied-dir", TEXT_DENIED},
    {kSsh, "ls-no-match", TEXT_MISSING},
    {kSsh, "ls-entry denied/in.txt", TEXT_MISSING},  // its glob cannot see the file
    // A readable directory that may not be searched: OpenSSH's "not found"
    // is no evidence (the module asks the directory's dot entries), psftp
    // says denied.
    {kSsh, "ls-entry noexec/in.txt", TEXT_MISSING},
    {kSsh, "ls-entry noexec/nothere", TEXT_MISSING},
    {kSsh, "ls-entry nothere/x", TEXT_MISSING},
    {kPs, "ls-entry noexec/in.txt", TEXT_DENIED},
    {kPs, "ls-entry noexec/nothere", TEXT_DENIED},
    {kBoth, "ls-entry noexec", 0},  // nothing at all: its entries cannot be looked at
    {kPs, "ls-entry denied/in.txt", TEXT_DENIED},
    {kPs, "ls-entry link-d", 0},
    {kPs, "ls-entry d/.", 0},
    {kPs, "ls-entry", TEXT_MISSING},  // it lists no file by its name: the module sends patterns
    {kPs, "ls-pattern denied/", TEXT_DENIED},
    {kBoth, "ls-", 0},
    {kBoth, "rename-missing", TEXT_MISSING},
    {kBoth, "rename-denied", TEXT_DENIED},
    {kSsh, "rename-into-dir", TEXT_OTHER_FAILURE},
    {kSsh, "rename-", 0},
    {kPs, "mv-missing", TEXT_MISSING},
    {kPs, "mv-denied", TEXT_DENIED},
    {kPs, "mv-onto-existing", TEXT_OTHER_FAILURE},
    {kPs, "mv-into-dir", TEXT_UNRECOGNISED},  // moved elsewhere than it was told
    {kPs, "mv-wildcard-not-dir", TEXT_OTHER_FAILURE},
    {kPs, "mv-two-sources-not-dir", TEXT_OTHER_FAILURE},
    {kPs, "mv-", 0, true},
    {kBoth, "rm-missing", TEXT_MISSING},
    {kBoth, "rm-two-paths", TEXT_MISSING},
    {kBoth, "rm-pattern-none", TEXT_MISSING},
    {kBoth, "rm-denied", TEXT_DENIED},
    {kBoth, "rm-dir", TEXT_OTHER_FAILURE},
    {kBoth, "rm-ok", 0, true},
    {kBoth, "chmod-missing", TEXT_MISSING},
    {kBoth, "chmod-pattern-none", TEXT_MISSING},
    {kBoth, "chmod-denied", TEXT_DENIED},
    {kPs, "chmod-same", 0},  // nothing at all: the module lists it afterwards
    {kPs, "chmod-link-f", TEXT_UNRECOGNISED},  // it names the target
    {kBoth, "chmod-", 0, true},
    {kBoth, "unknown-command", TEXT_BAD_COMMAND},
    {kBoth, "prompt-like", TEXT_BAD_COMMAND},
    {kPs, "dash-cd-q", 0, true},
    {kSsh, "dash-cd-q", 0},
    {kSsh, "dash-put", 0},
    {kSsh, "dash-mvdst", 0},
    {kSsh, "dash-chmod", 0, true},
    {kSsh, "dash-rm-dot-slash", 0, true},
    {kSsh, "dash-ls-hash", 0},
    {kSsh, "dash-", TEXT_BAD_FLAG},
    {kPs, "dash-get", TEXT_BAD_FLAG},
    {kPs, "dash-ls", TEXT_MISSING},
    {kPs, "dash-put", 0},
    {kPs, "dash-rm-dot-slash", kSkip},  // psftp names it without the ./; the module sends whole paths
    {kPs, "dash-", 0, true},
    {kSsh, "wild-ls-brace-pair", kSkip},  // it crashes
    {kSsh, "wild-ls-brace-one-missing", kSkip},
    {kSsh, "wild-ls-star", 0},
    {kSsh, "wild-ls-dir-star", 0},
    {kSsh, "wild-ls-question", 0},
    {kSsh, "wild-get-star", kSkip},  // a pattern into a directory: the module gets one name into a file
    {kSsh, "wild-", TEXT_MISSING},
    {kPs, "wild-ls-dir-pattern-escaped", TEXT_MISSING},
    {kPs, "wild-ls-dir-", TEXT_BAD_COMMAND},
    {kPs, "wild-ls-star", 0},
    {kPs, "wild-ls-question", 0},
    {kPs, "wild-", TEXT_MISSING},
    // Cut at 1021 bytes by its log: its head and the path say "missing".
    // 8.4's cd names no path: only the server's reason, for a name over 255 bytes.
    {kSsh, "line-2047", TEXT_OTHER_FAILURE, false, "openssh-8.4.tsv"},
    {kSsh, "line-2047", TEXT_MISSING},
    {kSsh, "line-", kSkip},  // longer than it reads: the module never writes these
    // Past the longest command the module writes, answered by a line past a reply's longest.
    {kPs, "line-9000", kSkip},
    {kPs, "line-70000", kSkip},
    {kPs, "line-", TEXT_OTHER_FAILURE},  // the server's "bad message" for a name over 255 bytes
    {kPs, "long-ls-entry", TEXT_MISSING},
    {kSsh, "long-cd-pwd", 0},
    {kSsh, "long-cd", kSkip},  // longer than it reads
    {kPs, "long-cd-pwd", 0},
    {kPs, "long-cd", 0, true},
    {kBoth, "long-ls-here", TEXT_MISSING},
    {kBoth, "long-", 0},
    {kBoth, "names-in-error", TEXT_MISSING},
    {kBoth, "names-", 0},
    {kBoth, "quote-", kSkip},  // each form on its own below
    {kPs, "cd-", 0, true},
    {kBoth, "cd-", 0},
    {kBoth, "pwd", 0},
};

const Expect* expect(const Fixture& f, const std::string& name) {
  const unsigned me = openssh(*f.d) ? kSsh : kPs;
  for (const Expect& e : kExpect) {
    if (e.release != nullptr && f.file != e.release) continue;
    if ((e.clients & me) != 0 && name.rfind(e.name, 0) == 0) return &e;
  }
  return nullptr;
}

std::string lines_of(const Capture& c) {
  std::string s;
  for (const std::string& l : c.out) s += "\n  out: " + l.substr(0, 200);
  for (const std::string& l : c.err) s += "\n  err: " + l.substr(0, 200);
  return s;
}

TEST(DialectFixtures, EveryCapturedAnswerMeansWhatItsCaseIs) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    for (const Capture& c : f.captures) {
      const Command k = command_of(*f.d, c);
      if (!k.module) continue;
      const Expect* e = expect(f, c.name);
      if (e == nullptr) {
        ADD_FAILURE() << "no expectation for " << c.name;
        continue;
      }
      if (e->fail == kSkip) continue;
      const Verdict v = judge(*f.d, c, k);
      EXPECT_EQ(meanings(e->fail), meanings(v.found & kFailures)) << c.name << ": " << c.command.substr(0, 80)
                                                                  << lines_of(c);
      if (e->done && k.verb != Verb::Pwd) {
        EXPECT_TRUE(v.found & TEXT_DONE) << c.name << lines_of(c);
      }
    }
  }
}

// A listing line is data, whatever its name says, and pwd's answer names the directory.
TEST(DialectFixtures, ListingLinesAreDataAndPwdNamesTheDirectory) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    for (const Capture& c : f.captures) {
      const Command k = command_of(*f.d, c);
      if (!k.module) continue;
      for (const std::string& line : judge(*f.d, c, k).data) {
        if (k.verb == Verb::Pwd) {
          std::string_view dir;
          EXPECT_TRUE(f.d->directory_answer(line, &dir)) << c.name << ": " << line;
        }
      }
      if (k.verb != Verb::Ls && k.verb != Verb::Stat) continue;
      for (std::size_t i = 0; i < c.out.size(); ++i) {
        const std::string& line = c.out[i];
        if (line.find(" DATE ") == std::string::npos && line.find("DATE        ") == std::string::npos) continue;
        for (Verb v : {Verb::Ls, Verb::Stat}) {
          const ClientText* t = match(*f.d, &v, kReplyOut, line, shown(*f.d, k.remote));
          EXPECT_EQ(nullptr, t) << c.name << ": " << line << " taken for \"" << t->pattern << "\"";
        }
      }
    }
  }
}

// --- 3. quoting: what the dialect sends is a form the client took right ----------

std::string quoted(const Dialect& d, Verb verb, int index, const std::string& name, bool* ok = nullptr) {
  auto [carried, s] = render([&](Quoted& q) { return d.quote(verb, index, name, Arg::Literal, q); });
  if (ok != nullptr) *ok = carried;
  return s;
}

std::string fs_row(const std::string& name, const char* mode, std::size_t size) {
  return name + " " + mode + " " + std::to_string(size);
}

// The directory q as the capture builds it before each quoting case.
std::set<std::string> fresh_q() {
  std::set<std::string> q;
  for (const std::string& n : kTricky) q.insert(fs_row(n, "0644", n.size() + 1));
  for (const std::string& n : kBystanders) q.insert(fs_row(n, "0644", 6));
  return q;
}

// A listing line's size and name (the date is DATE and eight blanks).
bool listed(std::string_view line, std::string* name, std::int64_t* size) {
  const std::size_t date = line.find(" DATE         ");
  if (line.size() < 11 || std::strchr("-dlcbps", line[0]) == nullptr || date == std::string_view::npos) return false;
  *name = std::string(line.substr(date + 14));
  std::size_t at = date;
  while (at > 0 && line[at - 1] != ' ') --at;
  *size = std::stoll(std::string(line.substr(at, date - at)));
  return true;
}

// One quoting case of the capture: a command on a path holding a tricky name.
struct QuoteCase {
  std::string cmd;  // ls get put cd mkdir mvsrc mvdst chmod rm
  std::string name;
};

bool parse_quote_case(const std::string& kase, QuoteCase* q) {
  if (kase.rfind("quote-", 0) != 0 || kase.find("-cd-pwd ") != std::string::npos) return false;
  const std::size_t dash = kase.find('-', 6), blank = kase.find(' ');
  if (dash == std::string::npos || blank == std::string::npos) return false;
  q->cmd = kase.substr(dash + 1, blank - dash - 1);
  for (const std::string& n : kTricky) {
    if (label(n) == kase.substr(blank + 1)) q->name = n;
  }
  return !q->name.empty();
}

// The case's command with the name quoted as the dialect quotes it (the
// capture's own words around it), and the names the module's reply is given.
struct Built {
  std::string line;
  Command k;
};

bool build(const Dialect& d, const QuoteCase& q, const std::string& cwd, Built* b) {
  const std::string local = std::string(kRoot) + "/local/";
  const std::string n = q.name;
  const std::string mv = std::string(d.rename);
  bool ok = true;
  Command& k = b->k;
  const auto path = [&](const std::string& rel) { return join(cwd, rel); };
  if (q.cmd == "ls") {
    k = {true, Verb::Stat, path("q/" + n), "", true, {}};
    b->line = (openssh(d) ? "ls -ln " : "ls ") + quoted(d, Verb::Stat, 0, "q/" + n, &ok);
  } else if (q.cmd == "get") {
    k = {true, Verb::Get, path("q/" + n), local + "got", false, {}};
    b->line = "get " + quoted(d, Verb::Get, 0, "q/" + n, &ok) + " " + k.local;
  } else if (q.cmd == "put") {
    k = {true, Verb::Put, path("qm/" + n), local + "up.txt", false, {}};
    b->line = "put " + k.local + " " + quoted(d, Verb::Put, 1, "qm/" + n, &ok);
  } else if (q.cmd == "cd") {
    k = {true, Verb::Cd, path("qd/" + n), "", true, {}};
    b->line = "cd " + quoted(d, Verb::Cd, 0, "qd/" + n, &ok);
  } else if (q.cmd == "mkdir") {
    k = {true, Verb::Mkdir, path("qm/" + n + ".d"), "", false, {}};
    b->line = "mkdir " + quoted(d, Verb::Mkdir, 0, "qm/" + n + ".d", &ok);
  } else if (q.cmd == "mvsrc") {
    k = {true, Verb::Rename, path("q/" + n), path("q/moved"), false, {}};
    b->line = mv + quoted(d, Verb::Rename, 0, "q/" + n, &ok) + " q/moved";
  } else if (q.cmd == "mvdst") {
    k = {true, Verb::Rename, path("q/zz"), path("q/" + n + ".new"), false, {}};
    b->line = mv + "q/zz " + quoted(d, Verb::Rename, 1, "q/" + n + ".new", &ok);
  } else if (q.cmd == "chmod") {
    k = {true, Verb::Chmod, path("q/" + n), "", false, {}};
    b->line = "chmod 600 " + quoted(d, Verb::Chmod, 0, "q/" + n, &ok);
  } else if (q.cmd == "rm") {
    k = {true, Verb::Remove, path("q/" + n), "", false, {}};
    b->line = "rm " + quoted(d, Verb::Remove, 0, "q/" + n, &ok);
  }
  k.line = b->line;
  return ok;
}

// Whether the client acted on exactly that name and nothing else, by the
// server's state afterwards (or, for cd and ls, by its own answer).
bool acted_on_exactly(const Dialect& d, const QuoteCase& q, const Capture& c, const Capture* next, std::string* why) {
  const std::set<std::string> fs(c.fs.begin(), c.fs.end());
  const std::string n = q.name;
  std::set<std::string> want;
  if (q.cmd == "rm" || q.cmd == "chmod" || q.cmd == "mvsrc") {
    want = fresh_q();
    want.erase(fs_row(n, "0644", n.size() + 1));
    if (q.cmd == "chmod") want.insert(fs_row(n, "0600", n.size() + 1));
    if (q.cmd == "mvsrc") want.insert(fs_row("moved", "0644", n.size() + 1));
  } else if (q.cmd == "mvdst") {
    want = fresh_q();
    want.insert(fs_row(n + ".new", "0644", 6));
  } else if (q.cmd == "put") {
    want = {fs_row(n, "0644", 7)};
  } else if (q.cmd == "mkdir") {
    want = {fs_row(n + ".d", "0755", 4096)};
  } else if (q.cmd == "get") {
    want = {fs_row("got", "0644", n.size() + 1)};
  } else if (q.cmd == "cd") {
    std::string_view dir;
    const std::string there = render([&](Quoted& o) { return d.printed(std::string(kRoot) + "/tree/qd/" + n, o); }).second;
    for (const std::string& line : next != nullptr ? next->out : std::vector<std::string>{}) {
      if (d.directory_answer(strip_prompt(line, d.prompt), &dir) && dir == there) return true;
    }
    *why = "pwd does not show " + there;
    return false;
  } else if (q.cmd == "ls") {
    std::vector<std::string> names;
    for (const std::string& line : c.out) {
      std::string name;
      std::int64_t size = 0;
      if (listed(line, &name, &size) && size == static_cast<std::int64_t>(n.size() + 1)) names.push_back(name);
    }
    const std::string there = render([&](Quoted& o) { return d.printed("q/" + n, o); }).second;
    if (names.size() == 1 && names[0] == there) return true;
    *why = "not listed alone as " + there;
    return false;
  }
  if (fs == want) return true;
  for (const std::string& r : want) {
    if (fs.count(r) == 0) *why += " missing: " + r;
  }
  for (const std::string& r : fs) {
    if (want.count(r) == 0) *why += " unexpected: " + r;
  }
  return false;
}

TEST(DialectFixtures, EachNameIsQuotedInAFormTheClientActedOnExactly) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    const Dialect& d = *f.d;
    // The module lists one psftp entry through a pattern (checked below), never by its name.
    std::set<std::string> verified;
    std::set<std::string> tried;
    for (std::size_t i = 0; i < f.captures.size(); ++i) {
      const Capture& c = f.captures[i];
      QuoteCase q;
      if (!parse_quote_case(c.name, &q) || (d.entry_by_pattern && q.cmd == "ls")) continue;
      const std::string key = q.cmd + " " + label(q.name);
      tried.insert(key);
      Built b;
      if (!build(d, q, c.cwd, &b)) {
        // Refused before anything is sent: no form may have carried it.
        std::string why;
        EXPECT_FALSE(acted_on_exactly(d, q, c, i + 1 < f.captures.size() ? &f.captures[i + 1] : nullptr, &why))
            << c.name << ": the dialect refuses a name " << c.command << " carried";
        verified.insert(key);
        continue;
      }
      if (b.line != c.command) continue;  // another form than the module's
      verified.insert(key);
      std::string why;
      EXPECT_TRUE(acted_on_exactly(d, q, c, i + 1 < f.captures.size() ? &f.captures[i + 1] : nullptr, &why))
          << c.name << ": " << c.command << ":" << why;
      // Its answer reads as success, unless the client prints the name
      // altered: then the module cannot confirm it and sends nothing.
      if (!render([&](Quoted& o) { return d.printed(q.name, o); }).first) continue;
      const Verdict v = judge(d, c, b.k);
      EXPECT_EQ("0", meanings(v.found & kFailures)) << c.name << lines_of(c);
      const bool done_word = d.cd_names_directory ? q.cmd != "get" && q.cmd != "put" && q.cmd != "ls"
                                                  : q.cmd == "rm" || q.cmd == "chmod";
      if (done_word) {
        EXPECT_TRUE(v.found & TEXT_DONE) << c.name << lines_of(c);
      }
    }
    for (const std::string& key : tried) EXPECT_TRUE(verified.count(key)) << key << ": no captured form is the dialect's";
  }
}

// psftp lists one entry only through a pattern. What a pattern matches, by
// the rules its captured forms show: in the base part "\\c" and "[c]" (or
// "[\\c]") are the byte c, an unescaped * ? [ a wildcard; the directory part
// is taken as it is. Empty when it may match more than one name.
std::string psftp_pattern_target(std::string_view p, bool* bracket) {
  std::string text;
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  for (std::size_t i = 0; i < p.size(); ++i) {
    text += p[i];
    if (p[i] == '"' && i + 1 < p.size() && p[i + 1] == '"') ++i;
  }
  const std::size_t slash = text.rfind('/');
  std::string out = slash == std::string::npos ? "" : text.substr(0, slash + 1);
  if (out.find_first_of("\\*?[") != std::string::npos) return {};
  *bracket = false;
  for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == '[') {
      std::size_t at = i + 1;
      if (at < text.size() && text[at] == '\\') ++at;
      if (at + 1 >= text.size() || text[at + 1] != ']' || text[at] == '^') return {};
      out += text[at];
      i = at + 1;
      *bracket = true;
    } else if (c == '*' || c == '?' || c == ']') {
      return {};
    } else {
      out += c;
    }
  }
  return out;
}

TEST(DialectFixtures, PsftpListsOneEntryThroughAPatternOfItsExactName) {
  const Dialect& d = kPsftp;
  for (const Fixture& f : fixtures()) {
    if (f.d != &d) continue;
    SCOPED_TRACE(f.file);
    // The rule, as the client showed it: each captured one-name pattern listed
    // that one entry, and "[c]" unescaped is c too.
    std::size_t seen = 0;
    for (const Capture& c : f.captures) {
      const bool one = c.name.rfind("quote-pqone-ls ", 0) == 0;
      if (!one && c.name != "ls-pattern f.tx[t]") continue;
      std::string name = one ? "" : "f.txt";
      for (const std::string& n : kTricky) {
        if (one && c.name == "quote-pqone-ls " + label(n)) name = n;
      }
      if (name.find('\r') != std::string::npos) continue;  // a CR ends its line: the dialect refuses it
      bool bracket = false;
      const std::string arg = c.command.substr(3);
      EXPECT_EQ((one ? "q/" : "") + name, psftp_pattern_target(arg, &bracket)) << c.name;
      EXPECT_TRUE(bracket) << c.name;
      std::vector<std::string> names;
      for (const std::string& line : c.out) {
        std::string listed_name;
        std::int64_t size = 0;
        if (listed(line, &listed_name, &size)) names.push_back(listed_name);
      }
      EXPECT_EQ(std::vector<std::string>{printed(d, name)}, names) << c.name;
      ++seen;
    }
    EXPECT_EQ(kTricky.size(), seen);
  }
  // What the dialect sends follows that rule for every name it can carry.
  const std::string dir = std::string(kRoot) + "/tree/q";
  for (std::string name : kTricky) {
    for (const std::string& n : {name, "x" + name + "x", name + "." + name}) {
      auto [ok, pattern] = render([&](Quoted& q) { return d.entry_pattern(dir, n, q); });
      if (n.find('\r') != std::string::npos) {
        EXPECT_FALSE(ok) << label(n);
        continue;
      }
      if (!ok) {
        // Only a name with no byte plain enough to stand in brackets alone.
        EXPECT_EQ(std::string::npos, n.find_first_of("abcdefghijklmnopqrstuvwxyz0123456789._")) << label(n);
        continue;
      }
      bool bracket = false;
      EXPECT_EQ(dir + "/" + n, psftp_pattern_target(pattern, &bracket)) << label(n) << ": " << pattern;
      EXPECT_TRUE(bracket) << pattern;
    }
  }
  // A directory part is never unescaped: one with wildcards is reached by cd.
  Quoted none{nullptr, 0};
  EXPECT_FALSE(d.entry_pattern(std::string(kRoot) + "/tree/w[1]", "other.txt", none));
}

// --- 4. names as printed ------------------------------------------------------------

// The name a listed entry of the capture's byte and UTF-8 directories has, from
// the hex it carries (bytes-mid: HH BYTE m, bytes-start: BYTE HH, bytes-end:
// HH BYTE), or empty.
std::string real_name(const std::string& dir, const std::string& shown) {
  const auto hex = [](const std::string& h) {
    return h.size() == 2 && std::isxdigit(static_cast<unsigned char>(h[0])) &&
           std::isxdigit(static_cast<unsigned char>(h[1]));
  };
  const std::string head = shown.substr(0, 2), tail = shown.size() >= 2 ? shown.substr(shown.size() - 2) : "";
  if (dir == "bytes-mid" && hex(head) && shown.back() == 'm') return head + char(std::stoi(head, nullptr, 16)) + "m";
  if (dir == "bytes-end" && hex(head)) return head + char(std::stoi(head, nullptr, 16));
  if (dir == "bytes-start" && hex(tail)) return char(std::stoi(tail, nullptr, 16)) + tail;
  static const std::pair<const char*, const char*> kUtf8[] = {
      {"e-acute", "\xc3\xa9"},   {"euro", "\xe2\x82\xac"},     {"emoji", "\xf0\x9f\x98\x80"},
      {"nel-c1", "\xc2\x85"},    {"nbsp", "\xc2\xa0"},         {"zwsp", "\xe2\x80\x8b"},
      {"bidi-rlo", "\xe2\x80\xae"}, {"truncated", "\xe2\x82"}, {"overlong", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"}, {"backslash-377", "\\377"}, {"backslash-digits", "\\101"},
      {"byte-377", "\xff"},       {"backslash-x41", "\\x41"}};
  if (dir == "utf8") {
    for (const auto& [label, seq] : kUtf8) {
      const std::string l = std::string(label) + "-";
      if (shown.rfind(l, 0) == 0) return l + seq + "-";
    }
  }
  return {};
}

TEST(DialectFixtures, NamesArePrintedAndDecodedAsTheListingsShow) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    const Dialect& d = *f.d;
    std::size_t names = 0;
    for (const Capture& c : f.captures) {
      if (c.name.rfind("names-", 0) != 0 || c.name.rfind("names-in-", 0) == 0) continue;
      const std::vector<std::string> w = words(d, c.command);
      const std::string dir = w.back();
      for (const std::string& line : c.out) {
        std::string name;
        std::int64_t size = 0;
        if (!listed(line, &name, &size)) continue;
        if (openssh(d)) {
          ASSERT_EQ(dir + "/", name.substr(0, dir.size() + 1)) << line;
          name = name.substr(dir.size() + 1);
        }
        std::string real;
        if (c.name == "names-tricky") {
          for (const std::string& n : kTricky) {
            if (printed(d, n) == name) real = n;
          }
          for (const std::string& n : kBystanders) {
            if (n == name) real = n;
          }
        } else {
          real = real_name(dir, name);
        }
        if (real.empty() || real.find('\n') != std::string::npos) continue;  // ".", "..", a name cut by its LF
        ++names;
        const auto [whole, shown] = render([&](Quoted& q) { return d.printed(real, q); });
        EXPECT_EQ(name, shown) << c.name << ": " << line;
        // A name printed altered must not be taken for the real one.
        EXPECT_EQ(whole, openssh(d) || name == real) << c.name << ": " << line;
        const auto [ok, back] = render([&](Quoted& q) { return d.decoded(name, q); });
        EXPECT_TRUE(ok) << name;
        if (d.ambiguous(name)) {
          EXPECT_NE(std::string::npos, name.find('\\')) << name;
        } else if (whole) {
          EXPECT_EQ(real, back) << c.name << ": " << line;
        }
        // Escapes the client writes decode to the bytes, a real backslash aside.
        if (whole && real.find('\\') == std::string::npos) {
          EXPECT_EQ(real, back) << c.name << ": " << line;
        }
      }
    }
    // Every byte in three places, the UTF-8 names and the tricky ones, less a few.
    EXPECT_GT(names, 3u * 250);
  }
}

// The echo of a command (OpenSSH) shows its bytes as its listings do.
TEST(DialectFixtures, TheEchoShowsACommandAsPrinted) {
  for (const Fixture& f : fixtures()) {
    if (f.d->echo_prefix.empty()) continue;
    for (const Capture& c : f.captures) {
      if (c.name.rfind("names-in-", 0) != 0 || c.out.empty()) continue;
      EXPECT_EQ(std::string(f.d->echo_prefix) + printed(*f.d, c.command), c.out[0]) << c.name;
    }
  }
}

// --- 5. limits --------------------------------------------------------------------

// A line up to the client's limit is read as one command; OpenSSH's one byte
// longer is not (its echo shows the pieces).
TEST(DialectFixtures, CommandLinesUpToTheLimitAreReadWhole) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    const Dialect& d = *f.d;
    bool at_limit = false, past_limit = false;
    for (const Capture& c : f.captures) {
      if (c.name.rfind("line-", 0) != 0 && c.name != "long-cd") continue;
      // The capture shows a long command by its head and its length.
      std::size_t bytes = c.command.size();
      const std::size_t mark = c.command.rfind("...[");
      if (mark != std::string::npos) bytes = std::stoul(c.command.substr(mark + 4));
      ++bytes;  // its line feed
      if (!d.echo_prefix.empty()) {
        const auto echoes = std::count_if(c.out.begin(), c.out.end(), [&](const std::string& l) {
          return l.rfind(std::string(d.echo_prefix), 0) == 0;
        });
        EXPECT_EQ(bytes <= d.max_line, echoes == 1) << c.name << ": " << bytes << " bytes, " << echoes << " echoes";
        at_limit |= bytes == d.max_line;
        past_limit |= bytes == d.max_line + 1;
      } else if (bytes <= d.max_line && c.name.rfind("line-", 0) == 0) {
        // One answer naming the whole argument: "cd " and a run of one letter, maybe quoted.
        const bool quotes = c.command[3] == '"';
        const char fill = c.command[quotes ? 4 : 3];
        ASSERT_EQ(1u, c.out.size()) << c.name;
        const std::size_t from = c.out[0].find(fill, c.out[0].find("/tree/") + 6);
        const std::size_t to = c.out[0].find_first_not_of(fill, from);
        EXPECT_EQ(bytes - 1 - 3 - (quotes ? 2 : 0), to - from) << c.name;
      }
    }
    if (!d.echo_prefix.empty()) {
      EXPECT_TRUE(at_limit && past_limit) << "the limit is not measured on both sides";
    }
  }
}

// No listing line is longer than the client prints whole; OpenSSH cuts one
// that would be, at that length, inside the name.
TEST(DialectFixtures, ListingLinesAreNoLongerThanTheClientPrintsWhole) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    const Dialect& d = *f.d;
    bool cut_seen = false;
    for (const Capture& c : f.captures) {
      const Command k = command_of(d, c);
      if (!k.module || (k.verb != Verb::Ls && k.verb != Verb::Stat)) continue;
      for (const std::string& line : c.out) {
        std::string name;
        std::int64_t size = 0;
        if (!listed(line, &name, &size) || c.name.rfind("names-", 0) == 0) continue;
        EXPECT_LE(line.size(), d.max_listed) << c.name;
        if (c.name.rfind("long-ls-entry", 0) != 0) continue;
        if (!openssh(d)) continue;
        // The whole command is in its echo.
        const std::string arg = words(d, c.out[0]).back();
        if (name == arg) continue;
        EXPECT_EQ(d.max_listed, line.size()) << c.name;
        EXPECT_EQ(0u, arg.rfind(name, 0)) << c.name;
        cut_seen = true;
      }
    }
    if (openssh(d)) {
      EXPECT_TRUE(cut_seen) << "no listing line cut at the limit";
    }
  }
}

}  // namespace
}  // namespace qavx
