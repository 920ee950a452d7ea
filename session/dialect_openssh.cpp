// OpenSSH sftp, as measured from 9.2p1 (fixtures: tests/fixtures/clients/openssh.tsv)
// and the releases from 8.4 to 10.0 (openssh-8.4.tsv ...). Before 8.9 its
// errors are worded otherwise, most without the name: those rows follow each
// command's own.
//
// It reads its commands with fgets into 2048 bytes, so a longer line runs in
// pieces; it echoes every line it reads as "sftp> LINE" on standard output,
// prints listings and progress there through a formatter that writes bytes it
// cannot print as octal escapes (a backslash stays as it is), and writes its
// own errors to standard error, ended by CR LF, escaping there backslashes too.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "session/dialect.h"

namespace qavx {

namespace {

constexpr std::uint32_t kStart = verb_bit(Verb::Start);
constexpr std::uint32_t kCd = verb_bit(Verb::Cd);
constexpr std::uint32_t kMkdir = verb_bit(Verb::Mkdir);
constexpr std::uint32_t kGet = verb_bit(Verb::Get);
constexpr std::uint32_t kPut = verb_bit(Verb::Put);
constexpr std::uint32_t kLs = verb_bit(Verb::Ls) | verb_bit(Verb::Stat);
constexpr std::uint32_t kRename = verb_bit(Verb::Rename);
constexpr std::uint32_t kRemove = verb_bit(Verb::Remove);
constexpr std::uint32_t kChmod = verb_bit(Verb::Chmod);
constexpr std::uint32_t kPwd = verb_bit(Verb::Pwd);

// Its answer to a word that is no command, the start's bare token among them.
constexpr char kInvalidCommand[] = "Invalid command.";

// More specific texts come before the general ones they would also match.
// Its error lines print names through another escaping than its output (a
// backslash doubled, every byte past ASCII as \ooo) and the error channel
// carries only its own words, so names there are matched as any text; %N and
// %L stand only in lines of standard output.
constexpr ClientText kTexts[] = {
    // ssh's refusal of a word of OPTIONS=, then the client ends.
    {kStart, "command-line: line %*: Bad configuration option: %*", TEXT_BAD_FLAG, kOnError},
    // A ${VAR} in an option that the environment does not set.
    {kStart, "vdollar_percent_expand: %*", TEXT_BAD_FLAG, kOnError},
    {kStart, "invalid environment variable expansion", TEXT_BAD_FLAG, kOnError},
    // The connection itself, at any time.
    // The ssh that holds a shared connection tells of the channels the
    // server refused its other clients (a limit on sessions): nothing of
    // this client's own work, which a refusal of its own channel ends.
    {kAnyVerb, "channel %*: open failed: %*", TEXT_ASIDE, kOnError},
    {kAnyVerb, "Connection closed%*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "Connection to %* closed%*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "client_loop: %*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "packet_write_wait: %*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "Write failed: %*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "Couldn't send packet: %*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "Couldn't read packet: %*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "Read packet: %*", TEXT_CONNECTION, kOnError},
    {kAnyVerb, "Timeout, server %* not responding.", TEXT_CONNECTION, kOnError},
    {kAnyVerb, kInvalidCommand, TEXT_BAD_COMMAND, kOnError},
    {kAnyVerb, "%*: Invalid flag -%*", TEXT_BAD_FLAG, kOnError},
    {kAnyVerb, "You must specify %*", TEXT_BAD_COMMAND, kOnError},
    {kAnyVerb, "Unterminated quoted argument", TEXT_BAD_COMMAND, kOnError},
    {kAnyVerb, "Too many arguments.", TEXT_BAD_COMMAND, kOnError},
    {kAnyVerb, "string too long", TEXT_BAD_COMMAND, kOnError},
    // Start: ssh's own words, and what the server's banner may say.
    {kStart, "ssh: connect to host %* port %*: Connection refused", TEXT_REFUSED, kOnError},
    {kStart, "ssh: connect to host %*", TEXT_REFUSED, kOnError},
    {kStart, "ssh: Could not resolve hostname %*", TEXT_HOST_UNKNOWN, kOnError},
    {kStart, "%*@%*: Permission denied (%*).", TEXT_AUTH, kOnError},
    {kStart, "%*: Permission denied (%*).", TEXT_AUTH, kOnError},
    {kStart, "%*REMOTE HOST IDENTIFICATION HAS CHANGED!%*", TEXT_HOST_KEY_CHANGED, kOnError},
    {kStart, "Host key verification failed.", TEXT_HOST_KEY, kOnError},
    {kStart, "No %* host key is known for %*", TEXT_HOST_KEY, kOnError},
    {kStart, "Missing hostname", TEXT_HOST_UNKNOWN, kOnError},
    {kStart, "Connected to %*.", TEXT_INFO, kOnError},
    // cd
    {kCd, "stat remote: No such file or directory", TEXT_MISSING, kOnError},
    {kCd, "stat remote: Permission denied", TEXT_DENIED, kOnError},
    {kCd, "stat remote: %*", TEXT_OTHER_FAILURE, kOnError},
    {kCd, "realpath %*: No such file", TEXT_MISSING, kOnError},
    {kCd, "realpath %*: Permission denied", TEXT_DENIED, kOnError},
    {kCd, "realpath %*: %*", TEXT_OTHER_FAILURE, kOnError},
    {kCd, "Can't change directory: \"%*\" is not a directory", TEXT_NOT_DIR, kOnError},
    {kCd, "Can't change directory: %*", TEXT_OTHER_FAILURE, kOnError},
    {kCd, "Couldn't stat remote file: No such file or directory", TEXT_MISSING, kOnError},
    {kCd, "Couldn't stat remote file: Permission denied", TEXT_DENIED, kOnError},
    {kCd, "Couldn't stat remote file: %*", TEXT_OTHER_FAILURE, kOnError},
    {kCd, "Couldn't canonicalize: No such file or directory", TEXT_MISSING, kOnError},
    {kCd, "Couldn't canonicalize: Permission denied", TEXT_DENIED, kOnError},
    {kCd, "Couldn't canonicalize: %*", TEXT_OTHER_FAILURE, kOnError},
    // mkdir
    {kMkdir, "remote mkdir \"%*\": Failure", TEXT_FAILURE, kOnError},
    {kMkdir, "remote mkdir \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kMkdir, "remote mkdir \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kMkdir, "remote mkdir \"%*\": %*", TEXT_OTHER_FAILURE, kOnError},
    {kMkdir, "Couldn't create directory: Failure", TEXT_FAILURE, kOnError},
    {kMkdir, "Couldn't create directory: No such file or directory", TEXT_MISSING, kOnError},
    {kMkdir, "Couldn't create directory: Permission denied", TEXT_DENIED, kOnError},
    {kMkdir, "Couldn't create directory: %*", TEXT_OTHER_FAILURE, kOnError},
    // get. Of a directory it names the directory with a slash after it.
    {kGet, "Fetching %* to %L", TEXT_INFO, kOnOutput},
    {kGet, "File \"%*\" not found.", TEXT_MISSING, kOnError},
    {kGet, "stat remote: No such file or directory", TEXT_MISSING, kOnError},
    {kGet, "stat remote: Permission denied", TEXT_DENIED, kOnError},
    {kGet, "stat remote: %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "remote open \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kGet, "remote open \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kGet, "remote open \"%*\": %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "download %*: not a regular file", TEXT_NOT_REGULAR, kOnError},
    {kGet, "read remote \"%*\" : %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "close remote: %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "Too many matches for %*", TEXT_OTHER_FAILURE, kOnError},
    {kGet, "open local \"%*\": %*", TEXT_LOCAL, kOnError},
    {kGet, "write local \"%*\": %*", TEXT_LOCAL, kOnError},
    {kGet, "local ftruncate \"%*\": %*", TEXT_LOCAL, kOnError},
    {kGet, "stat local \"%*\": %*", TEXT_LOCAL, kOnError},
    {kGet, "Couldn't stat remote file: No such file or directory", TEXT_MISSING, kOnError},
    {kGet, "Couldn't stat remote file: Permission denied", TEXT_DENIED, kOnError},
    {kGet, "Couldn't stat remote file: %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "remote open(\"%*\"): No such file or directory", TEXT_MISSING, kOnError},
    {kGet, "remote open(\"%*\"): Permission denied", TEXT_DENIED, kOnError},
    {kGet, "remote open(\"%*\"): %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "Cannot download non-regular file: %*", TEXT_NOT_REGULAR, kOnError},
    {kGet, "Couldn't read from remote file \"%*\" : %*", TEXT_FETCH_FAILED, kOnError},
    {kGet, "Couldn't open local file \"%*\" for writing: %*", TEXT_LOCAL, kOnError},
    {kGet, "Couldn't write to \"%*\": %*", TEXT_LOCAL, kOnError},
    {kGet, "ftruncate \"%*\": %*", TEXT_LOCAL, kOnError},
    {kGet, "Unable to stat local file \"%*\": %*", TEXT_LOCAL, kOnError},
    // put
    {kPut, "Uploading %L to %*", TEXT_INFO, kOnOutput},
    {kPut, "File \"%*\" not found.", TEXT_LOCAL, kOnError},
    {kPut, "stat %*: %*", TEXT_LOCAL, kOnError},
    {kPut, "open local \"%*\": %*", TEXT_LOCAL, kOnError},
    {kPut, "read local \"%*\": %*", TEXT_LOCAL, kOnError},
    {kPut, "close local \"%*\": %*", TEXT_LOCAL, kOnError},
    {kPut, "dest open \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kPut, "dest open \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kPut, "dest open \"%*\": %*", TEXT_FETCH_FAILED, kOnError},
    {kPut, "write remote \"%*\": %*", TEXT_FETCH_FAILED, kOnError},
    {kPut, "close remote: %*", TEXT_FETCH_FAILED, kOnError},
    {kPut, "Multiple paths match, %*", TEXT_OTHER_FAILURE, kOnError},
    {kPut, "remote open(\"%*\"): No such file or directory", TEXT_MISSING, kOnError},
    {kPut, "remote open(\"%*\"): Permission denied", TEXT_DENIED, kOnError},
    {kPut, "remote open(\"%*\"): %*", TEXT_FETCH_FAILED, kOnError},
    {kPut, "Couldn't open local file \"%*\" for reading: %*", TEXT_LOCAL, kOnError},
    {kPut, "Couldn't fstat local file \"%*\": %*", TEXT_LOCAL, kOnError},
    {kPut, "Couldn't read from \"%*\": %*", TEXT_LOCAL, kOnError},
    {kPut, "Couldn't close local file \"%*\": %*", TEXT_LOCAL, kOnError},
    {kPut, "Couldn't write to remote file \"%*\": %*", TEXT_FETCH_FAILED, kOnError},
    {kGet | kPut, "Couldn't close file: %*", TEXT_FETCH_FAILED, kOnError},
    // ls and the check of one entry
    {kLs, "Can't ls: \"%*\" not found", TEXT_MISSING, kOnError},
    {kLs, "Can't ls: %*", TEXT_OTHER_FAILURE, kOnError},
    {kLs, "Couldn't read directory: %*", TEXT_OTHER_FAILURE, kOnError},
    {kLs, "remote readdir(\"%*\"): Permission denied", TEXT_DENIED, kOnError},
    {kLs, "remote readdir%*", TEXT_OTHER_FAILURE, kOnError},
    {kLs, "remote open%*", TEXT_OTHER_FAILURE, kOnError},
    {kLs, "no stat information for %*", TEXT_OTHER_FAILURE, kOnError},
    // rename, rm, chmod. rm and chmod say what they are about to do, with the
    // name; an error after it says they did not.
    {kRename, "remote rename \"%*\" to \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kRename, "remote rename \"%*\" to \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kRename, "remote rename \"%*\" to \"%*\": %*", TEXT_OTHER_FAILURE, kOnError},
    {kRename, "Couldn't rename file \"%*\" to \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kRename, "Couldn't rename file \"%*\" to \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kRemove, "Removing %N", TEXT_DONE, kOnOutput},
    {kRemove, "remote delete %*: No such file or directory", TEXT_MISSING, kOnError},
    {kRemove, "remote delete %*: Permission denied", TEXT_DENIED, kOnError},
    {kRemove, "remote delete %*: %*", TEXT_OTHER_FAILURE, kOnError},
    {kRemove, "Couldn't delete file: No such file or directory", TEXT_MISSING, kOnError},
    {kRemove, "Couldn't delete file: Permission denied", TEXT_DENIED, kOnError},
    {kChmod, "Changing mode on %N", TEXT_DONE, kOnOutput},
    {kChmod, "remote setstat \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kChmod, "remote setstat \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kChmod, "remote setstat \"%*\": %*", TEXT_OTHER_FAILURE, kOnError},
    {kChmod, "Couldn't setstat on \"%*\": No such file or directory", TEXT_MISSING, kOnError},
    {kChmod, "Couldn't setstat on \"%*\": Permission denied", TEXT_DENIED, kOnError},
    {kChmod | kRemove | kRename, "Couldn't %*", TEXT_OTHER_FAILURE, kOnError},
    {kPwd | kCd, "Remote working directory: %*", TEXT_INFO, kOnOutput},
};

// Prompts ssh stops at for a secret, without a line feed.
constexpr ClientText kWaitingPrompts[] = {
    {kStart, "%*password: ", TEXT_PASSWORD},
    {kStart, "%*Password: ", TEXT_PASSWORD},
    {kStart, "Enter passphrase for key '%*': ", TEXT_PASSWORD},
};

constexpr std::string_view kEcho = "sftp> ";
constexpr std::string_view kLcdMarker = "lcd /dev/null/";
constexpr std::string_view kLcdAnswer = "Couldn't change local directory to \"/dev/null/";

// A local cd that cannot succeed: its echo ends the output channel's part of
// the reply, its error the error channel's. Nothing reaches the server.
std::size_t marker(std::string_view token, char* out) {
  std::size_t n = 0;
  std::memcpy(out, kLcdMarker.data(), kLcdMarker.size());
  n += kLcdMarker.size();
  std::memcpy(out + n, token.data(), token.size());
  n += token.size();
  out[n++] = '\n';
  return n;
}

bool ends_output(std::string_view line, std::string_view token) {
  return line.size() == kEcho.size() + kLcdMarker.size() + token.size() && line.substr(0, kEcho.size()) == kEcho &&
         line.substr(kEcho.size(), kLcdMarker.size()) == kLcdMarker &&
         line.substr(kEcho.size() + kLcdMarker.size()) == token;
}

bool ends_error(std::string_view line, std::string_view token) {
  if (line.substr(0, kLcdAnswer.size()) != kLcdAnswer) return false;
  line.remove_prefix(kLcdAnswer.size());
  return line.size() > token.size() + 3 && line.substr(0, token.size()) == token &&
         line.substr(token.size(), 3) == "\": ";
}

// It echoes the bare token as the command it takes it for.
bool answers_start(std::string_view line, std::string_view token) {
  return line.size() == kEcho.size() + token.size() && line.substr(0, kEcho.size()) == kEcho &&
         line.substr(kEcho.size()) == token;
}

bool quote(Verb verb, int, std::string_view name, Arg arg, Quoted& q) {
  for (char c : name) {
    if (c == '\n' || c == '\0') return false;  // no way to say it on one line
  }
  if (arg == Arg::Raw) {
    for (char c : name) q.put(c);
    return true;
  }
  if (arg == Arg::Pattern) {
    // Unquoted, so that its wildcards glob; what would split, quote or end it is escaped.
    for (char c : name) {
      if (c == ' ' || c == '\\' || c == '"' || c == '\'' || c == '\t' || c == '#' || c == '\r') q.put('\\');
      q.put(c);
    }
    return true;
  }
  // Inside double quotes the client escapes * ? [ itself; ls also expands
  // braces there, so they are escaped for it alone (elsewhere the escape
  // would stay in the name).
  const bool braces = verb == Verb::Ls || verb == Verb::Stat;
  q.put('"');
  for (char c : name) {
    if (c == '\\' || c == '"' || (braces && (c == '{' || c == '}'))) q.put('\\');
    q.put(c);
  }
  q.put('"');
  return true;
}


// Quoted parts with the bracket unquoted: inside double quotes the client
// escapes * ? [ itself, and \{ \} keep braces literal for ls.
bool entry_pattern(std::string_view dir, std::string_view base, Quoted& q) {
  const std::size_t at = plain_at(base);
  if (at == std::string_view::npos) return false;
  const auto quoted = [&](std::string_view part) {
    q.put('"');
    for (char c : part) {
      if (c == '\\' || c == '"' || c == '{' || c == '}') q.put('\\');
      q.put(c);
    }
    q.put('"');
  };
  char head[8192];
  std::size_t n = 0;
  if (dir.size() + 1 + at > sizeof head) return false;
  std::memcpy(head, dir.data(), dir.size());
  n = dir.size();
  if (!dir.empty() && dir.back() != '/') head[n++] = '/';
  std::memcpy(head + n, base.data(), at);
  n += at;
  if (n > 0) quoted({head, n});
  q.put('[');
  q.put(base[at]);
  q.put(']');
  if (at + 1 < base.size()) quoted(base.substr(at + 1));
  return true;
}

void octal(unsigned char u, Quoted& q) {
  char b[5];
  std::snprintf(b, sizeof b, "\\%03o", u);
  for (int i = 0; i < 4; ++i) q.put(b[i]);
}

// Length of the valid UTF-8 sequence at the head of `s` that is printable, or 0.
std::size_t printable_utf8(std::string_view s) {
  const auto u = static_cast<unsigned char>(s[0]);
  if (u >= 0x20 && u < 0x7f) return 1;
  std::size_t n = u >= 0xf0 && u <= 0xf4 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  std::uint32_t cp = u & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  const std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp < 0xa0) return 0;  // C1 controls print nothing
  return n;
}

// Standard output (listings, echoes, progress): bytes that are not a
// printable character of the UTF-8 locale the kernel gives the client become
// \ooo; tab, CR and LF pass; a backslash is not escaped.
bool printed(std::string_view name, Quoted& q) {
  while (!name.empty()) {
    const auto u = static_cast<unsigned char>(name[0]);
    if (u == '\t' || u == '\r' || u == '\n') {
      q.put(name[0]);
      name.remove_prefix(1);
      continue;
    }
    const std::size_t n = printable_utf8(name);
    if (n == 0) {
      octal(u, q);
      name.remove_prefix(1);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) q.put(name[i]);
    name.remove_prefix(n);
  }
  return true;
}

bool digit8(char c) { return c >= '0' && c <= '7'; }

bool ambiguous(std::string_view p) {
  for (std::size_t i = 0; i + 3 < p.size(); ++i) {
    if (p[i] == '\\' && digit8(p[i + 1]) && digit8(p[i + 2]) && digit8(p[i + 3])) return true;
  }
  return false;
}

bool decoded(std::string_view p, Quoted& q) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 3 < p.size() + 0 && digit8(p[i + 1]) && digit8(p[i + 2]) && digit8(p[i + 3])) {
      const int v = (p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 + (p[i + 3] - '0');
      if (v > 0xff) return false;
      q.put(static_cast<char>(v));
      i += 3;
      continue;
    }
    q.put(p[i]);
  }
  return true;
}

// Its log cuts a line at 1021 bytes, so the "not found" of a long path
// arrives as a head of the full text.
// ls's "not found" and cd's realpath failure, both cut by its log.
bool missing_cut(std::string_view line, std::string_view abs) {
  constexpr std::size_t kLogCut = 1000;
  if (line.size() < kLogCut) return false;
  for (const std::string_view head : {std::string_view("Can't ls: \""), std::string_view("realpath ")}) {
    if (line.substr(0, head.size()) != head) continue;
    line.remove_prefix(head.size());
    const std::size_t n = std::min(line.size(), abs.size());
    const std::string_view after = head.back() == '"' ? "\"" : ":";
    return line.substr(0, n) == abs.substr(0, n) && (line.size() <= abs.size() || line.substr(n, 1) == after);
  }
  return false;
}

// "DIR/.{,.}": braces make two names of it, so that ls lists both entries
// (as DIR/./ and DIR/../), not the directory's contents.
bool dot_entries(std::string_view dir, Quoted& q) {
  q.put('"');
  for (char c : dir) {
    if (c == '\\' || c == '"' || c == '{' || c == '}') q.put('\\');
    q.put(c);
  }
  if (!dir.empty() && dir.back() != '/') q.put('/');
  for (char c : std::string_view(".{,.}\"")) q.put(c);
  return true;
}

// Empty `dir`: the working directory, listed as "./".
bool dot_listed(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name == "./";
  if (dir.back() == '/') dir.remove_suffix(1);
  return name.size() == dir.size() + 3 && name.substr(0, dir.size()) == dir && name.substr(dir.size()) == "/./";
}

// Before 9.1 get, ls, rm and chmod glob the working directory joined
// unescaped to a relative name (ls with braces too); the module cannot tell
// the release, so no relative name goes to them below such a directory.
bool relative_exact(Verb verb, std::string_view cwd) {
  switch (verb) {
    case Verb::Ls:
    case Verb::Stat:
      return cwd.find_first_of("*?[\\{") == std::string_view::npos;
    case Verb::Get:
    case Verb::Remove:
    case Verb::Chmod:
      return cwd.find_first_of("*?[\\") == std::string_view::npos;
    default:
      return true;
  }
}

bool directory_answer(std::string_view line, std::string_view* dir) {
  constexpr std::string_view kHead = "Remote working directory: ";
  if (line.substr(0, kHead.size()) != kHead || line.size() == kHead.size() || line[kHead.size()] != '/') return false;
  *dir = line.substr(kHead.size());
  return true;
}

}  // namespace

const Dialect kOpenSsh = {
    .kind = CLIENT_ECHOES,
    .name = "OpenSSH sftp",
    .max_line = 2047,
    .max_listed = 1023,
    .texts = kTexts,
    .words_on_error = true,
    .marker = marker,
    .ends_output = ends_output,
    .ends_error = ends_error,
    .echo_prefix = kEcho,
    .prompt = {},
    .answers_start = answers_start,
    .start_refusal = kInvalidCommand,
    .waiting_prompts = kWaitingPrompts,
    .cd = "cd ",
    .pwd = "pwd",
    .mkdir = "mkdir ",
    .get = "get ",
    .put = "put ",
    .rename = "rename ",
    .remove = "rm ",
    .chmod = "chmod ",
    .list = "ls -ln",
    .list_all = "ls -lan",
    .list_entry = "ls -lna ",
    .quote = quote,
    .entry_pattern = entry_pattern,
    .printed = printed,
    .ambiguous = ambiguous,
    .decoded = decoded,
    .missing_cut = missing_cut,
    .directory_answer = directory_answer,
    .cd_names_directory = false,
    .dot_entries = dot_entries,
    .dot_listed = dot_listed,
    .altered_pattern = {},
    .listing_heading = nullptr,
    .lists_paths = true,
    .shows_links = false,
    .cd_refusal_names = nullptr,
    .entry_by_pattern = false,
    .rename_replaces = true,
    .chmod_silent_when_same = false,
    .check_reads_directory = false,
    .share_connection = "-o ControlMaster=auto -o ControlPath=",
    .pattern_checks_each_match = true,
    .relative_exact = relative_exact,
};

}  // namespace qavx
