// ASSIGN and DEASSIGN, and the options of every statement: parsed by the
// module one call per option, with qavx's own added, a block the module did
// not take given back, and what an ASSIGN said of its fileref's opens.
#include "cli/script.h"

#include <algorithm>
#include <cstring>

#include "host/names.h"
#include "util/client_flags.h"

namespace qavx::cli {

namespace {

using minihost::Token;

// Builds a statement's option block through the module's parse routine, then hands it to the
// module's assign routine or gives it back when a step refuses it. The shared state is filerefs_,
// order_ and the runtime's own note of each fileref. do_assign fills all three only once the
// module has accepted the fileref, and forget clears all three together. Later statements read
// filerefs_ to learn the format an ASSIGN set, with their own options taking precedence. The
// checks on host names and client flags look only at the statement's text and call no module
// routine.
constexpr char kAccessMethod[] = "QAVXBAMS";
constexpr char kScratchPath[] = "/";
constexpr char kDebugOption[] = "debug";
// A GET or PUT moves bytes: its open reads and writes a stream whatever the ASSIGN said.
constexpr char kBytesOptions[] = "recfm=s nonbyte";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name with a port after a colon (an IPv6 address has more colons,
// and stands in brackets before a port).
std::optional<std::string> port_in_host(const std::string& host) {
  // The last colon decides. "web:22" gives "22"; "[::1]:22" gives "22" because a bracket closes
  // just before that colon; "::1" gives nothing, as its first colon is not its last. "web:" gives
  // nothing either, since all_digits refuses an empty text.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || !all_digits(std::string_view(host).substr(colon + 1))) return std::nullopt;
  const bool bracketed = colon > 0 && host.front() == '[' && host[colon - 1] == ']';
  if (!bracketed && host.find(':') != colon) return std::nullopt;
  return host.substr(colon + 1);
}

// RECFM= as the statement gives it: F or not; nullopt for none.
std::optional<bool> fixed_recfm(const Script& script, const Statement& st) {
  const std::optional<std::string> v = option_value(script, st, "RECFM");
  // No RECFM= and an empty one differ: the first returns nullopt, so fixed_format falls back to
  // the ASSIGN, while the second returns false and overrides it.
  if (!v) return std::nullopt;
  return !v->empty() && (v->front() == 'F' || v->front() == 'f');
}

// Splits at blanks only, so a tab or a quote stays part of its word: "  -P  22" becomes "-P" and
// "22". The min turns npos, for the last word, into the end of the text.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

std::string port_hint(const std::string& port) {
  return "a port goes in OPTIONS= as -P " + port + " (sftp and psftp alike)";
}

// Returns the text of the first problem found, or nullopt when there is none. The host checks run
// for whatever program is named; the flag checks need a known client family, and an empty program
// counts as sftp.
std::optional<std::string> client_words_problem(const Script& script, const Statement& st, const std::string& program) {
  for (const char* key : {"HOST", "HOSTNAME"})
    if (const std::optional<std::string> host = option_value(script, st, key))
      if (const std::optional<std::string> port = port_in_host(*host))
        return std::string(key) + "='" + *host + "' holds a port: " + key + "= takes the host name alone, and " +
               port_hint(*port);
  ClientFamily family{};
  if (!family_of_program(program.empty() ? "sftp" : program, &family)) return std::nullopt;
  for (const char* key : {"OPTIONS", "OPTIONSX"}) {
    const std::optional<std::string> text = option_value(script, st, key);
    if (!text) continue;
    const std::vector<std::string> words = words_of(*text);
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (const RefusedFlag& r : kRefusedFlags) {
        if (r.client != family || words[i] != r.word) continue;
        // Looks one word ahead, because a row with before_number refuses its flag only when a
        // number follows. The same flag before another word, or at the end of the text, passes.
        const bool number = i + 1 < words.size() && all_digits(words[i + 1]);
        if (r.before_number && !number) continue;
        std::string why = r.why;
        // Puts the user's number into the advice: n + 3 is the place of the N in "-P N", so with
        // 2222 the text reads "-P 2222". Without a number the N stays.
        if (const std::size_t n = why.find("-P N"); n != std::string::npos && number) why.replace(n + 3, 1, words[i + 1]);
        return std::string(key) + "= has " + words[i] + (r.before_number ? " " + words[i + 1] : "") + ": " + why;
      }
    }
  }
  return std::nullopt;
}

// Assigns a fileref under a blank name, with an option block parsed from no tokens. The record is
// passed writable and give_back reads it again afterwards, so a name the assign routine stores
// there is the one used to free and deassign. An empty result means success.
std::optional<Job::Failure> Job::assign_scratch(NameRec* name) {
  name->fill('\0');
  std::fill_n(name->begin(), kFilerefLength, ' ');
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  auto assign = routine<host::AssignFn>(host::slot::kAssign);
  if (parse == nullptr || assign == nullptr) return Failure{kNotSupported, {}, false, {}, {}};
  OptionBlock* block = nullptr;
  std::int32_t count = 0;
  Status s = parse(nullptr, ctx_, nullptr, kAssignOptionFlags, nullptr, &count, &block);
  if (s == kOk) s = assign(name->data(), ctx_, kAccessMethod, kScratchPath, sizeof kScratchPath - 1, block);
  if (s != kOk && block != nullptr) {
    // Refused, the block is still ours and no fileref could take it back;
    // parsed from nothing, it holds no texts: the heap takes it.
    host::Pool* heap = runtime_.heap();
    heap->ops->release(heap, block, host::kReleaseWord3, host::kReleaseWord4);
  }
  if (s != kOk) return capture(s);
  return std::nullopt;
}

// Returns a text that begins with "; " so it can follow the message, or an empty one when there is
// nothing to add. `at` is the token the refused parse call began with, and `begin` is the
// statement's first option token.
std::string Job::option_hint(Status status, const Script& script, std::size_t at, std::size_t begin) const {
  const std::vector<Token>& tokens = script.tokens;
  const Token& t = tokens[at];
  if (status == kBadKeyword) {
    // An option that takes no value is consumed alone, so the next call starts at the stray "=".
    // The option is then the token before it, and at > begin keeps that look back inside the
    // statement's options.
    if (is_symbol(t, '=') && at > begin) {
      if (const OptionRow* o = find_option(tokens[at - 1].upper); o != nullptr && *o->value == '\0')
        return std::string("; ") + o->keyword + " takes no value";
    }
    if (t.kind != minihost::kTokenName) return {};
    if (const std::string semicolon = missing_semicolon_hint(t, script.line_at(t.offset)); !semicolon.empty()) return semicolon;
    if (find_option(t.upper) != nullptr) return std::string("; ") + t.upper + "= is taken only by READ, WRITE, MREAD and MWRITE";
    if (t.upper == "PORT") {
      // PORT=22 shows the user's own number, as in "-P 22"; a PORT without a value shows the
      // letter N. The size test comes first so that at + 2 is never read past the tokens.
      const bool valued = at + 2 < tokens.size() && is_symbol(tokens[at + 1], '=');
      return "; " + port_hint(valued ? tokens[at + 2].typed : "N");
    }
    if (const std::string near = closest_option(t.typed); !near.empty()) return "; did you mean " + near + "?";
    return {};
  }
  if (status == kSyntax) {
    const OptionRow* o = find_option(t.upper);
    // The value after "=": a NUL in it is refused whatever the option takes.
    if (o != nullptr && at + 2 < tokens.size() && is_symbol(tokens[at + 1], '=') &&
        tokens[at + 2].typed.find('\0') != std::string::npos)
      return std::string("; ") + o->keyword + "= may not hold a NUL byte";
    if (o != nullptr && *o->allowed != '\0') return std::string("; ") + o->keyword + "= takes " + o->allowed;
  }
  return {};
}

// Sets *block to null before anything can fail, so a caller may test it after any outcome. On
// failure it can already hold a block made by an earlier call, and the caller must give that back.
std::optional<Job::Failure> Job::parse_options(const Script& script, const Statement& st,
                                               std::uint32_t flags, OptionBlock** block) {
  *block = nullptr;
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  if (parse == nullptr) return Failure{kNotSupported, {}, false, {}, {}};
  const bool add_debug = verbose_ && (st.kind == StatementKind::Assign || sets_flags(script, st));
  // GET and PUT get the byte options even when the statement has none of its own, which is why the
  // shortcut below tests add_bytes too.
  const bool add_bytes = st.kind == StatementKind::Get || st.kind == StatementKind::Put;
  if (st.options_begin == st.options_end && !add_debug && !add_bytes) {
    // No options: the call only makes the block.
    std::int32_t count = 0;
    const Status s = parse(nullptr, ctx_, nullptr, flags, nullptr, &count, block);
    if (s != kOk) return capture(s);
    return std::nullopt;
  }
  if (auto f = parse_statement_options(script, st, flags, block)) return f;
  // Options of qavx's own after the statement's.
  if (add_debug)
    if (auto f = parse_own_options(debug_, kDebugOption, flags, block)) return f;
  if (add_bytes)
    if (auto f = parse_own_options(bytes_, kBytesOptions, flags, block)) return f;
  return std::nullopt;
}

std::optional<Job::Failure> Job::parse_statement_options(const Script& script, const Statement& st,
                                                         std::uint32_t flags, OptionBlock** block) {
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  const Token* base = script.tokens.data();
  std::size_t pos = st.options_begin;
  while (pos < st.options_end) {
    // The source ends at the statement's last option, so the module cannot take tokens of the next
    // statement. The same block goes into every call and gathers the options one after another.
    host::TokenSource source{base + pos, base + st.options_end};
    std::int32_t count = 0;
    const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block);
    if (s != kOk) {
      Failure f = capture(s);
      f.hint = option_hint(s, script, pos, st.options_begin);
      return f;
    }
    // A call that succeeds but takes no token would repeat forever at the same place, so it is
    // reported as a bad keyword naming that token. capture is not called on this path, so the
    // pending substitutions are taken and dropped here.
    if (count <= 0) {
      runtime_.take_substitutions();
      return Failure{kBadKeyword, {std::string(), base[pos].typed}, false, {},
                     option_hint(kBadKeyword, script, pos, st.options_begin)};
    }
    // Clamped to the statement's end: with 3 tokens left and a count of 5, pos moves by 3 and the
    // loop stops exactly at options_end.
    pos += std::min(static_cast<std::size_t>(count), st.options_end - pos);
  }
  return std::nullopt;
}

std::optional<Job::Failure> Job::parse_own_options(std::vector<Token>& tokens, const char* text, std::uint32_t flags,
                                                   OptionBlock** block) {
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  std::string unused;
  // The tokens are kept in the caller's vector, so the text is tokenized on first use and reused
  // by later statements.
  if (tokens.empty()) tokens = minihost::tokenize(text, &unused);
  // One at a time, as the module takes them.
  for (std::size_t at = 0; at < tokens.size();) {
    host::TokenSource source{tokens.data() + at, tokens.data() + tokens.size()};
    std::int32_t count = 0;
    if (const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block); s != kOk) return capture(s);
    if (count <= 0) return Failure{kBadKeyword, {}, false, {}, {}};
    at += static_cast<std::size_t>(count);
  }
  return std::nullopt;
}

Status Job::free_options(const std::string& fileref8, OptionBlock* block) {
  if (block == nullptr) return kOk;
  auto free_fn = routine<host::FreeOptionsFn>(host::slot::kFreeOptions);
  if (free_fn == nullptr) return kNotSupported;
  const NameRec name = name_rec(fileref8);
  return free_fn(name.data(), ctx_, block);
}

// Returns false only when the module no longer knows the fileref. Freeing a block needs a fileref
// the module knows, so in that case a scratch one is assigned, the block is freed under it, and
// the scratch one is deassigned.
bool Job::give_back(const std::string& fileref8, OptionBlock* block) {
  bool known = true;
  if (block != nullptr && free_options(fileref8, block) == kNoFileref) {
    known = false;
    runtime_.take_substitutions();
    NameRec scratch{};
    // assign_scratch returns a failure or nothing, so the negation means that it succeeded.
    if (!assign_scratch(&scratch)) {
      free_options(std::string(scratch.data(), kFilerefLength), block);
      auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
      if (deassign != nullptr) deassign(scratch.data(), ctx_);
    }
  }
  runtime_.take_substitutions();
  return known;
}

// Records what later statements need from the ASSIGN. Options not given become false or an empty
// program, so an absent RECFM= and one that is not a stream look the same here.
Job::Assigned Job::assigned_by(const Script& script, const Statement& st) {
  Assigned a;
  a.stream = recfm_stream(script, st).value_or(false);
  a.encoding = names_option(script, st, "ENCODING");
  a.many = names_option(script, st, "LS") || names_option(script, st, "LSA") || names_option(script, st, "MGET");
  a.program = option_value(script, st, "PATH").value_or("");
  a.fixed = fixed_recfm(script, st).value_or(false);
  return a;
}

// The statement's own RECFM= wins even when it says no stream; the ASSIGN is asked only when the
// statement has none. An unknown fileref gives false.
bool Job::stream_format(const Script& script, const Statement& st) const {
  if (auto own = recfm_stream(script, st)) return *own;
  auto it = filerefs_.find(st.fileref);
  return it != filerefs_.end() && it->second.stream;
}

bool Job::fixed_format(const Script& script, const Statement& st) const {
  if (auto own = fixed_recfm(script, st)) return *own;
  auto it = filerefs_.find(st.fileref);
  return it != filerefs_.end() && it->second.fixed;
}

// ENCODING, LS, LSA or MGET rules this out, whether on the ASSIGN or on the statement itself. An
// unknown fileref gives false even if the statement asks for a stream.
bool Job::bytes_as_they_are(const Script& script, const Statement& st) const {
  auto it = filerefs_.find(st.fileref);
  if (it == filerefs_.end() || it->second.encoding || it->second.many) return false;
  for (const char* word : {"ENCODING", "LS", "LSA", "MGET"})
    if (names_option(script, st, word)) return false;
  return stream_format(script, st);
}

bool Job::do_assign(const Script& script, const Statement& st) {
  NameRec name = name_rec(st.fileref);
  OptionBlock* block = nullptr;
  if (auto failure = parse_options(script, st, kAssignOptionFlags, &block)) {
    // No assign call was made yet, so the answer is ignored: a fileref from an earlier ASSIGN
    // keeps its record.
    give_back(st.fileref, block);
    return outcome(failure);
  }
  auto assign = routine<host::AssignFn>(host::slot::kAssign);
  const Status s = assign != nullptr ? assign(name.data(), ctx_, kAccessMethod, st.path.data(),
                                              static_cast<std::int32_t>(st.path.size()), block)
                                     : kNotSupported;
  if (s != kOk) {
    // Captured before give_back, which makes further module calls and drops the pending
    // substitutions.
    const Failure failure = capture(s);
    // A reassign refused part-way has taken the fileref away.
    if (!give_back(st.fileref, block)) forget(st.fileref);
    return outcome(failure);
  }
  // The name is read back from the record after the call, not from the statement, and becomes the
  // key of all the bookkeeping.
  const std::string name8(name.data(), kFilerefLength);
  runtime_.note_fileref(name8.data(), runtime_.module_node());
  // Must come before the next line, whose operator[] inserts the key. A reassigned fileref keeps
  // its first place in order_ and is not listed twice.
  if (filerefs_.count(name8) == 0) order_.push_back(name8);
  filerefs_[name8] = assigned_by(script, st);
  return true;
}

bool Job::do_deassign(const Statement& st) {
  NameRec name = name_rec(st.fileref);
  auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
  const Status s = deassign != nullptr ? deassign(name.data(), ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  // Reached only after the module let the fileref go; a refused DEASSIGN leaves the records as
  // they were.
  forget(st.fileref);
  return true;
}

// fileref8 is still read after the map entry is gone, so it must not refer to a key of filerefs_,
// nor to an element of order_.
void Job::forget(const std::string& fileref8) {
  runtime_.forget_fileref(fileref8.data());
  filerefs_.erase(fileref8);
  order_.erase(std::remove(order_.begin(), order_.end(), fileref8), order_.end());
}

}  // namespace qavx::cli
