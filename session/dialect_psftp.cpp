// PuTTY psftp, as measured from 0.78 (fixtures: tests/fixtures/clients/psftp.tsv)
// and 0.76 to 0.83 (psftp-0.76.tsv ...).
//
// It writes everything to standard output with a plain line feed, answers a
// word that is no command with `psftp: unknown command "WORD"`, and prints
// names with control bytes, tabs and invalid UTF-8 removed. Its rm, chmod,
// mv (the source) and ls (the last part) expand wildcards, with a backslash
// as their escape; cd, mkdir, get, put and mv's destination take names as
// they are.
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

constexpr ClientText kTexts[] = {
    {kStart, "psftp: unknown option \"%*\"", TEXT_BAD_FLAG},
    {kStart, "       try typing \"psftp -h\" for help", TEXT_INFO},
    {kStart, "FATAL ERROR: Network error: Connection refused", TEXT_REFUSED},
    {kStart, "FATAL ERROR: Connection refused", TEXT_REFUSED},
    {kStart, "FATAL ERROR: Network is unreachable", TEXT_REFUSED},
    {kStart, "ssh_init: %*", TEXT_HOST_UNKNOWN},
    {kStart, "FATAL ERROR: Network error: %*", TEXT_REFUSED},
    {kStart, "FATAL ERROR: Host does not exist", TEXT_HOST_UNKNOWN},
    {kStart, "FATAL ERROR: No supported authentication methods available%*", TEXT_AUTH},
    {kStart, "FATAL ERROR: Cannot answer interactive prompts in batch mode", TEXT_LOGIN},
    {kStart, "%*WARNING - POTENTIAL SECURITY BREACH!%*", TEXT_HOST_KEY_CHANGED},
    {kStart, "The host key does not match the one PuTTY has cached%*", TEXT_HOST_KEY_CHANGED},
    {kStart, "FATAL ERROR: Host key not in manually configured list", TEXT_HOST_KEY_CHANGED},
    // 0.76's words for it.
    {kStart, "FATAL ERROR: Host key did not appear in manually configured list", TEXT_HOST_KEY_CHANGED},
    {kStart, "The host key is not cached for this server:", TEXT_HOST_KEY},
    {kStart, "%*host key is not cached%*", TEXT_HOST_KEY},
    {kStart, "Connection abandoned.", TEXT_HOST_KEY},
    {kStart, "psftp: no hostname specified%*", TEXT_HOST_UNKNOWN},
    {kStart, "Unable to use key file %*", TEXT_AUTH},
    {kStart, "Server refused our key", TEXT_AUTH},
    {kStart, "Remote working directory is %*", TEXT_INFO},
    {kAnyVerb, "FATAL ERROR: %*", TEXT_CONNECTION},
    {kAnyVerb, "%*: unrecognised option '%*'", TEXT_BAD_FLAG},
    {kAnyVerb, "psftp: unknown command \"%*\"", TEXT_BAD_COMMAND},
    {kAnyVerb, "psftp: no hostname specified%*", TEXT_BAD_COMMAND},
    {kCd, "Remote directory is now %*", TEXT_DONE},
    {kCd, "Directory %*: no such file or directory", TEXT_MISSING},
    {kCd, "Directory %*: permission denied", TEXT_DENIED},
    {kCd, "Directory %*: not a directory", TEXT_NOT_DIR},
    {kCd, "Directory %*: %*", TEXT_OTHER_FAILURE},
    {kMkdir, "mkdir %N: OK", TEXT_DONE},
    {kMkdir, "mkdir %N: failure", TEXT_FAILURE},
    {kMkdir, "mkdir %N: no such file or directory", TEXT_MISSING},
    {kMkdir, "mkdir %N: permission denied", TEXT_DENIED},
    {kMkdir, "mkdir %N: %*", TEXT_OTHER_FAILURE},
    {kGet, "remote:%* => local:%L", TEXT_INFO},
    {kGet, "%N: open for read: no such file or directory", TEXT_MISSING},
    {kGet, "%N: open for read: permission denied", TEXT_DENIED},
    {kGet, "%N: open for read: %*", TEXT_FETCH_FAILED},
    // Through a link it names the link's target.
    {kGet, "%*: open for read: no such file or directory", TEXT_MISSING},
    {kGet, "error while reading: %*", TEXT_FETCH_FAILED},
    {kGet, "error while writing local file", TEXT_LOCAL},
    {kGet | kPut, "local: unable to open %L", TEXT_LOCAL},
    {kPut, "local:%L => remote:%*", TEXT_INFO},
    {kPut, "%N: open for write: no such file or directory", TEXT_MISSING},
    {kPut, "%N: open for write: permission denied", TEXT_DENIED},
    {kPut, "%N: open for write: %*", TEXT_FETCH_FAILED},
    {kPut, "read size of %N: %*", TEXT_FETCH_FAILED},
    {kPut, "error while reading local file", TEXT_LOCAL},
    {kPut, "error while writing: %*", TEXT_FETCH_FAILED},
    {kPut, "error while closing: %*", TEXT_FETCH_FAILED},
    {kLs, "Unable to open %*: no such file or directory", TEXT_MISSING},
    {kLs, "Unable to open %*: permission denied", TEXT_DENIED},
    {kLs, "Unable to open %*: %*", TEXT_OTHER_FAILURE},
    {kLs, "Reading directory %*: %*", TEXT_OTHER_FAILURE},
    {kLs, "Multiple-level wildcards are not supported", TEXT_BAD_COMMAND},
    // Past some megabytes of names it prints them as they come, after this line.
    {kLs, "Directory is too large to sort; writing file names unsorted", TEXT_INFO},
    // The success forms first: a name may end like a failure ("x: no such
    // file or directory"). mv says "SOURCE -> DESTINATION"; chmod says
    // "NAME: OLD -> NEW", or nothing when the mode is already right.
    {kRename, "%N -> %L", TEXT_DONE},
    {kRemove, "rm %N: OK", TEXT_DONE},
    {kChmod, "%N: %* -> %*", TEXT_DONE},
    // Their failures, whichever way the client names the file.
    {kRemove | kChmod | kRename, "%*: nothing matched", TEXT_MISSING},
    {kRemove | kChmod | kRename, "%*: no such file or directory", TEXT_MISSING},
    {kRemove | kChmod | kRename, "%*: permission denied", TEXT_DENIED},
    {kRename, "mv: multiple or wildcard arguments require the destination to be a directory", TEXT_OTHER_FAILURE},
    {kRename, "mv %*: %*", TEXT_OTHER_FAILURE},
    {kRemove, "rm %N: %*", TEXT_OTHER_FAILURE},
    {kChmod, "get attrs for %N: %*", TEXT_OTHER_FAILURE},
    {kChmod, "set attrs for %N: %*", TEXT_OTHER_FAILURE},
};

// Prompts it stops at for a name, a secret or a host key, without a line feed.
constexpr ClientText kWaitingPrompts[] = {
    {kStart, "login as: ", TEXT_LOGIN},
    {kStart, "%*password: ", TEXT_PASSWORD},
    {kStart, "%*Password: ", TEXT_PASSWORD},
    {kStart, "Passphrase for key \"%*\": ", TEXT_PASSWORD},
    {kStart, "Store key in cache? %*", TEXT_HOST_KEY},
    {kStart, "Update cached key? %*", TEXT_HOST_KEY_CHANGED},
};

constexpr std::string_view kUnknown = "psftp: unknown command \"";

std::size_t marker(std::string_view token, char* out) {
  std::memcpy(out, token.data(), token.size());
  out[token.size()] = '\n';
  return token.size() + 1;
}

bool ends_output(std::string_view line, std::string_view token) {
  return line.size() == kUnknown.size() + token.size() + 1 && line.substr(0, kUnknown.size()) == kUnknown &&
         line.substr(kUnknown.size(), token.size()) == token && line.back() == '"';
}

bool wildcard(char c) { return c == '\\' || c == '*' || c == '?' || c == '[' || c == ']'; }

// Which arguments the command expands as wildcards.
bool expands(Verb verb, int index) {
  switch (verb) {
    case Verb::Remove:
    case Verb::Chmod:
    case Verb::Ls:
    case Verb::Stat:
      return true;
    case Verb::Rename:
      return index == 0;
    default:
      return false;
  }
}

bool quote(Verb verb, int index, std::string_view name, Arg arg, Quoted& q) {
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  if (arg == Arg::Raw) {
    for (char c : name) q.put(c);
    return true;
  }
  const bool escape = arg == Arg::Literal && expands(verb, index);
  q.put('"');
  for (char c : name) {
    if (escape && wildcard(c)) q.put('\\');
    if (c == '"') q.put('"');
    q.put(c);
  }
  q.put('"');
  return true;
}


// The directory part of a pattern cannot be escaped ("Multiple-level
// wildcards are not supported"): such a directory is reached by cd.
bool entry_pattern(std::string_view dir, std::string_view base, Quoted& q) {
  const std::size_t at = plain_at(base);
  if (at == std::string_view::npos) return false;
  for (char c : dir) {
    if (wildcard(c) || c == '\n' || c == '\r') return false;
  }
  for (char c : base) {
    if (c == '\n' || c == '\r') return false;
  }
  q.put('"');
  for (char c : dir) {
    if (c == '"') q.put('"');
    q.put(c);
  }
  if (!dir.empty() && dir.back() != '/') q.put('/');
  for (std::size_t i = 0; i < base.size(); ++i) {
    const char c = base[i];
    if (i == at) {
      q.put('[');
      q.put(c);
      q.put(']');
      continue;
    }
    if (wildcard(c)) q.put('\\');
    if (c == '"') q.put('"');
    q.put(c);
  }
  q.put('"');
  return true;
}

// psftp removes what it will not print; such a name cannot be told apart
// from the one without those bytes.
bool printed(std::string_view name, Quoted& q) {
  bool whole = true;
  for (std::size_t i = 0; i < name.size();) {
    const auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u == 0x7f) {
      whole = false;
      ++i;
      continue;
    }
    if (u < 0x80) {
      q.put(name[i++]);
      continue;
    }
    std::size_t n = u >= 0xf0 && u <= 0xf4 ? 4 : u >= 0xe0 && u < 0xf0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 0;
    bool ok = n != 0 && i + n <= name.size();
    std::uint32_t cp = u & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(name[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and C1 controls are dropped as invalid bytes are.
    const std::uint32_t least = n == 2 ? 0xa0 : n == 3 ? 0x800 : 0x10000;
    ok = ok && cp >= least && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (!ok) {
      whole = false;
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) q.put(name[i + k]);
    i += n;
  }
  return whole;
}

bool ambiguous(std::string_view) { return false; }

bool decoded(std::string_view p, Quoted& q) {
  for (char c : p) q.put(c);
  return true;
}

bool dot_entries(std::string_view dir, Quoted& q) { return entry_pattern(dir, ".", q); }

bool dot_listed(std::string_view, std::string_view name) { return name == "."; }

bool directory_answer(std::string_view line, std::string_view* dir) {
  for (std::string_view head : {std::string_view("Remote directory is now "), std::string_view("Remote directory is "),
                                std::string_view("Remote working directory is ")}) {
    if (line.substr(0, head.size()) != head || line.size() == head.size() || line[head.size()] != '/') continue;
    *dir = line.substr(head.size());
    return true;
  }
  return false;
}

// "Directory TARGET: REASON", REASON one the server gives for a path that
// is no directory it may enter.
bool cd_refusal_names(std::string_view line, std::string_view* target) {
  constexpr std::string_view kHead = "Directory /";
  if (line.substr(0, kHead.size()) != kHead) return false;
  for (std::string_view reason : {std::string_view(": no such file or directory"), std::string_view(": permission denied"),
                                  std::string_view(": not a directory")}) {
    if (line.size() > kHead.size() + reason.size() && line.substr(line.size() - reason.size()) == reason) {
      *target = line.substr(kHead.size() - 1, line.size() - reason.size() - (kHead.size() - 1));
      return true;
    }
  }
  return false;
}

bool listing_heading(std::string_view line, std::string_view* dir) {
  constexpr std::string_view kHeading = "Listing directory ";
  if (line.substr(0, kHeading.size()) != kHeading) return false;
  *dir = line.substr(kHeading.size());
  return true;
}

}  // namespace

const Dialect kPsftp = {
    .kind = CLIENT_PROMPTS,
    .name = "PuTTY psftp",
    .max_line = 65536,
    .max_listed = 65536,
    .texts = kTexts,
    .words_on_error = false,
    .marker = marker,
    .ends_output = ends_output,
    .ends_error = nullptr,
    .echo_prefix = {},
    .prompt = "psftp> ",
    // It answers the bare token as it answers the marker.
    .answers_start = ends_output,
    .start_refusal = {},
    .waiting_prompts = kWaitingPrompts,
    .cd = "cd ",
    .pwd = "pwd",
    .mkdir = "mkdir ",
    .get = "get ",
    .put = "put ",
    .rename = "mv ",
    .remove = "rm ",
    .chmod = "chmod ",
    .list = "ls",
    .list_all = "ls",
    .list_entry = "ls ",
    .quote = quote,
    .entry_pattern = entry_pattern,
    .printed = printed,
    .ambiguous = ambiguous,
    .decoded = decoded,
    .missing_cut = nullptr,
    .directory_answer = directory_answer,
    .cd_names_directory = true,
    .dot_entries = dot_entries,
    .dot_listed = dot_listed,
    .altered_pattern = "*[^ -~]*",
    .listing_heading = listing_heading,
    .lists_paths = false,
    .shows_links = true,
    .cd_refusal_names = cd_refusal_names,
    .entry_by_pattern = true,
    .rename_replaces = false,
    .chmod_silent_when_same = true,
    .check_reads_directory = true,
    .share_connection = {},
    .pattern_checks_each_match = false,
};

}  // namespace qavx
