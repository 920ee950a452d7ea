// Everything the module knows of one client program: the words it is sent,
// the lines it writes, its limits, its quoting and wildcard rules, how it
// prints names, how it answers the start and the marker that ends a reply.
// Session code asks the dialect; nothing outside the dialect files tests the
// client's kind.
//
// Another version's wording is a change to that client's dialect file and
// its fixture. A client of its own is its dialect file, its entry in the
// registry (kDialects in session/dialect.cpp) with its declaration below,
// the build list, its fixture in tests/fixtures/clients/ and its rows in
// tests/unit/dialect_fixtures_test.cpp (docs/design.md, "Where to add").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "options/fileref.h"

namespace qavx {

// The command a reply answers: it chooses the texts a line is matched with.
enum class Verb : std::uint32_t { Start, Cd, Mkdir, Get, Put, Ls, Stat, Rename, Remove, Pwd, Chmod };

constexpr std::uint32_t verb_bit(Verb v) { return 1u << static_cast<std::uint32_t>(v); }
constexpr std::uint32_t kAnyVerb = ~0u;

// What a line of a reply means.
enum ReplyText : std::uint32_t {
  TEXT_MISSING = 0x1,           // no such file or directory
  TEXT_DENIED = 0x2,            // permission denied
  TEXT_NOT_DIR = 0x4,           // cd to something that is not a directory
  TEXT_FAILURE = 0x8,           // the server's bare "failure" (mkdir of what exists)
  TEXT_FETCH_FAILED = 0x10,     // the transfer itself failed
  TEXT_HOST_KEY = 0x20,         // the host key could not be confirmed
  TEXT_NOT_REGULAR = 0x40,      // a get of a directory or special file
  TEXT_BAD_FLAG = 0x80,         // the client refused a flag of the command
  TEXT_CONNECTION = 0x100,      // the client or its ssh says the connection ended
  TEXT_LOCAL = 0x200,           // the client could not write or read the local file
  TEXT_BAD_COMMAND = 0x400,     // the client did not take the command
  TEXT_LOGIN = 0x800,           // asks for a user name
  TEXT_HOST_UNKNOWN = 0x1000,   // the host name does not resolve
  TEXT_AUTH = 0x2000,           // authentication refused
  TEXT_HOST_KEY_CHANGED = 0x4000,
  TEXT_REFUSED = 0x8000,        // connection refused or unreachable
  TEXT_PASSWORD = 0x10000,      // asks for a password or passphrase
  TEXT_OTHER_FAILURE = 0x20000, // any other failure line of the command
  TEXT_DONE = 0x40000,          // the client's own word that the step was done
  TEXT_INFO = 0x80000,          // a line the client writes that says nothing of the outcome
  TEXT_UNRECOGNISED = 0x100000, // a line of the client's own that no text explains
  TEXT_NO_SFTP = 0x200000,      // logged in, but no SFTP service started (a shell that prints)
  TEXT_ASIDE = 0x400000,        // about another client's work (a shared connection's): no data, no outcome
};

// Any failure a transfer's reply can report.
constexpr std::uint32_t TEXT_TRANSFER_FAILED = TEXT_MISSING | TEXT_DENIED | TEXT_FETCH_FAILED | TEXT_NOT_DIR |
                                               TEXT_FAILURE | TEXT_NOT_REGULAR | TEXT_BAD_FLAG | TEXT_LOCAL |
                                               TEXT_BAD_COMMAND | TEXT_OTHER_FAILURE | TEXT_UNRECOGNISED;
// Texts that end the client's usefulness at once.
constexpr std::uint32_t TEXT_FATAL = TEXT_CONNECTION | TEXT_LOGIN | TEXT_HOST_UNKNOWN | TEXT_AUTH |
                                     TEXT_HOST_KEY | TEXT_HOST_KEY_CHANGED | TEXT_REFUSED | TEXT_PASSWORD |
                                     TEXT_NO_SFTP;

// A line the client writes, whole: %N is the remote name of the command as
// the client prints it, %L the local name (or a second remote name), %* any
// text. Each row is kept with a real captured line in the client's fixture.
constexpr std::uint32_t kOnOutput = 1;  // the channel a text comes on
constexpr std::uint32_t kOnError = 2;
constexpr std::uint32_t kOnEither = kOnOutput | kOnError;

struct ClientText {
  std::uint32_t verbs;
  const char* pattern;
  std::uint32_t meaning;
  std::uint32_t channels = kOnEither;
};

// A name as one argument of one command: wildcards in it stay wildcards only
// when it is a pattern.
enum class Arg : std::uint32_t { Literal, Pattern, Raw };  // Raw: already in the client's form

// Where a quoted name goes: written into `out` up to `cap`, `len` counts all.
struct Quoted {
  char* out;
  std::size_t cap;
  std::size_t len = 0;
  void put(char c) {
    if (len < cap) out[len] = c;
    ++len;
  }
  bool fits() const { return len <= cap; }
};

struct Dialect {
  std::uint32_t kind;
  const char* name;  // for messages: "OpenSSH sftp"

  // Longest command line the client reads as one, line feed included, and
  // longest listing line it prints whole.
  std::size_t max_line;
  std::size_t max_listed;

  std::span<const ClientText> texts;

  // The error channel carries only the client's own words (and the marker's
  // answer there ends that channel's part of a reply).
  bool words_on_error;

  // The line written after each command, LF included: its answers end a reply.
  std::size_t (*marker)(std::string_view token, char* out);
  bool (*ends_output)(std::string_view line, std::string_view token);
  bool (*ends_error)(std::string_view line, std::string_view token);  // null: no answer there

  // What an echoing client writes before each command it reads; empty for one that does not.
  std::string_view echo_prefix;
  // A prompt the client may write at the head of a line.
  std::string_view prompt;
  // The start, while the kind is not known: whether a line of standard
  // output, its prompt taken off, is this client's answer to the bare start
  // token. (The echo of the start's carriage-return line is echo_prefix
  // and that CR.)
  bool (*answers_start)(std::string_view line, std::string_view token);
  // Its refusal of that bare token on standard error, one of the start's
  // own lines; empty where it writes none.
  std::string_view start_refusal;
  // Prompts it may stop at while it starts, without a line feed after them.
  std::span<const ClientText> waiting_prompts;

  // The command words, each with its trailing blank where a name follows.
  std::string_view cd, pwd, mkdir, get, put, rename, remove, chmod, list, list_all, list_entry;

  // A name quoted for argument `index` (0 first) of `verb`: false when the
  // client cannot carry it at all (then nothing is sent).
  bool (*quote)(Verb verb, int index, std::string_view name, Arg arg, Quoted& q);
  // An argument that lists the entry BASE of DIR (empty: the working
  // directory) and nothing else, through a pattern (so that a link shows as a
  // link): false when the client cannot express it.
  bool (*entry_pattern)(std::string_view dir, std::string_view base, Quoted& q);
  // The name as the client prints it, in a listing, an echo or a message.
  // False when the client alters it beyond recovery (bytes it drops).
  bool (*printed)(std::string_view name, Quoted& q);
  // Whether a printed name may stand for other names (escapes that a
  // backslash in a real name also makes): such a name needs a check of the
  // decoded form before it is believed.
  bool (*ambiguous)(std::string_view printed);
  // The decoded form of a printed name (its escapes as bytes).
  bool (*decoded)(std::string_view printed, Quoted& q);

  // Whether a line is the client's "not found" for the check of `abs`, cut
  // short by the client's own limit on the length of what it logs; or null.
  bool (*missing_cut)(std::string_view line, std::string_view abs);
  // The client's own answer that names its working directory (after pwd,
  // and after cd where cd_names_directory).
  bool (*directory_answer)(std::string_view line, std::string_view* dir);
  bool cd_names_directory;

  // An argument that lists the directory DIR's own "." entry (and perhaps
  // ".."), which the server shows only when DIR may be searched: a check
  // that finds nothing is believed only then. False: not expressible.
  bool (*dot_entries)(std::string_view dir, Quoted& q);
  // The name a listing of dot_entries shows for DIR's ".".
  bool (*dot_listed)(std::string_view dir, std::string_view name);
  // A pattern matching every name the client may print altered (bytes it
  // drops), so that a second listing names the entries to confirm; empty
  // where the client prints every name in a form of its own.
  std::string_view altered_pattern;
  // A listing's heading line naming the directory listed (psftp), or null.
  bool (*listing_heading)(std::string_view line, std::string_view* dir);
  // A listing of a directory by its absolute name prints each entry as that
  // name, a slash (none after "/") and the entry's own, its "." among them.
  bool lists_paths;
  // A listing shows a symbolic link as a link (not what it leads to).
  bool shows_links;
  // Where a listing shows links: the path a link leads to, as named in the
  // client's refusal of a cd into it (the server resolves the link before
  // the client finds it is no directory); null when the client has no such
  // answer.
  bool (*cd_refusal_names)(std::string_view line, std::string_view* target);
  // A listing of one entry takes a pattern (psftp lists a file only so).
  bool entry_by_pattern;
  // A rename onto an existing file replaces it at once.
  bool rename_replaces;
  // A chmod to the mode a file already has prints nothing.
  bool chmod_silent_when_same;
  // A check of one entry reads its whole directory (psftp lists through a
  // pattern), so a listing of it costs a few checks whatever its size
  // (session/kept_listing.cpp).
  bool check_reads_directory;
  // Words of the command line that have further clients of a fileref share
  // the first one's connection through a control socket, whose path follows
  // them; empty: each logs in itself.
  std::string_view share_connection;
  // A pattern's matches are each looked up on the server, a round trip a
  // match, where a directory's listing comes in one: an MGET of plain
  // wildcards lists the directory and matches the names itself.
  bool pattern_checks_each_match;
  // Whether a name relative to the working directory `cwd` reaches that path
  // alone in `verb`: some releases join it to the directory's name with the
  // directory's own wildcards left live, for the commands that expand them,
  // so that it may match other paths. Null: it always does.
  bool (*relative_exact)(Verb verb, std::string_view cwd) = nullptr;
};

// The last character of `base` plain enough to stand alone in a bracket
// expression of either client's patterns, or npos.
std::size_t plain_at(std::string_view base);

// Every client the module knows, in the order a start tries them.
std::span<const Dialect* const> dialects();

const Dialect* dialect_by_kind(std::uint32_t kind);

// The registry's dialects, each in its own file.
extern const Dialect kOpenSsh;
extern const Dialect kPsftp;

constexpr std::uint32_t CLIENT_UNKNOWN = 0;   // started, not yet ready
constexpr std::uint32_t CLIENT_ECHOES = 1;    // OpenSSH sftp
constexpr std::uint32_t CLIENT_PROMPTS = 2;   // PuTTY psftp
constexpr std::uint32_t CLIENT_BATCH = 3;     // runs its batch file and ends

}  // namespace qavx
