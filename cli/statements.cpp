// The qavx statement language: a script's text split into statements and
// each parsed into a Statement, without the module. Options stay tokens here;
// the module parses them when the job runs (or checks) the statement.
#include "cli/statements.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace qavx::cli {

namespace {

using minihost::Token;

constexpr std::size_t kMaxVariableLength = 32;  // the longest NBYTE= name

// One table drives parsing, suggestions, the missing-semicolon hint and the words in messages.
// Words must be upper case, because they are compared with a token's upper-cased text; a kind
// without a row can't be parsed, and statement_word gives "?" for it.
constexpr StatementRow kStatements[] = {
    {StatementKind::Assign, "ASSIGN", "fileref 'path' option ...",
     "assigns the fileref to the remote path with the options"},
    {StatementKind::Deassign, "DEASSIGN", "fileref", "ends the assignment and its client"},
    {StatementKind::Set, "SET", "name = number", "a numeric variable, for NBYTE="},
    {StatementKind::Read, "READ", "fileref option ... [INTO 'file']", "the remote file's records to standard output or a file"},
    {StatementKind::Write, "WRITE", "fileref option ... FROM 'file'", "each line of the local file one record; the close uploads"},
    {StatementKind::Get, "GET", "fileref ['member'] option ... INTO 'file'", "copies the remote file (or a member of a directory fileref) as it is, byte for byte"},
    {StatementKind::Put, "PUT", "fileref ['member'] option ... FROM 'file'", "copies the local file to the remote one as it is, byte for byte"},
    {StatementKind::List, "LIST", "fileref [INFO] [SPLITEXT | COPYEXT]", "a directory fileref's entries, one a line; INFO adds kind, size and time"},
    {StatementKind::Mread, "MREAD", "fileref 'member' option ... [INTO 'file']", "READ of a member of a directory fileref"},
    {StatementKind::Mwrite, "MWRITE", "fileref 'member' option ... FROM 'file'", "WRITE of a member of a directory fileref"},
    {StatementKind::Exists, "EXISTS", "fileref ['member']", "prints yes or no"},
    {StatementKind::Info, "INFO", "fileref", "prints path:, kind:, size: and modified:"},
};

// Levenshtein distance with adjacent swaps, case-insensitive.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // The cast to unsigned char matters: toupper on a negative char, as a non-ASCII byte may be, is
  // undefined.
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 are pure insertions or deletions, so an empty word is as far away as the other word
  // is long.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = up(a[i - 1]) == up(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // An adjacent swap costs 1 instead of two substitutions. For RAED against READ, at i = j = 3
      // the letters A,E meet E,A, so d[3][3] becomes d[1][1] + 1 = 1 and the whole distance is 1.
      // The tests on i and j keep the indexes i - 2 and j - 2 in range.
      if (i > 1 && j > 1 && up(a[i - 1]) == up(b[j - 2]) && up(a[i - 2]) == up(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

constexpr std::size_t kMaxSuggestionDistance = 2;

std::string did_you_mean(std::string_view word) {
  const std::string near = closest_statement(word);
  return near.empty() ? std::string() : "; did you mean " + near + "?";
}

// Thrown by StatementParser::fail from any depth and caught in parse_script, so it never leaves
// this file. parse_script also builds one without throwing it, just to format an error that has a
// line.
class SyntaxError {
 public:
  SyntaxError(std::size_t line, std::string what) : line_(line), what_(std::move(what)) {}
  std::string text() const { return "line " + std::to_string(line_) + ": " + what_; }

 private:
  std::size_t line_;
  std::string what_;
};

// Blanks out comments in place (offsets, and so line numbers, stay). Returns
// the offset of a quote left open, or npos.
std::size_t blank_comments(std::string& text) {
  // Holds the character of the quote that is open, or 0 outside quotes. In 'a#b' # it's the first
  // # is kept because a quote is open, and the apostrophe in the comment opens nothing because the
  // comment is blanked before it is looked at.
  char quote = 0;
  std::size_t opened = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // A doubled quote closes and reopens, which leaves the state right.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      opened = i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') text[i++] = ' ';
    }
  }
  return quote != 0 ? opened : std::string::npos;
}

// The empty test comes first because s[0] is read next. _x1 passes and 1x does not.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// from_chars accepts no leading plus, so one is dropped first. It stops at the first character it
// can't use, so the end test refuses 12abc; it also accepts inf and nan, which the isfinite test
// refuses, while 1e999 fails as out of range.
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Parses the tokens [b, e) of one statement.
class StatementParser {
 public:
  // `script`'s line ends find a statement's line without a count from the
  // top, so a long script parses in linear time.
  StatementParser(const Script& script, std::size_t b, std::size_t e)
      : t_(script.tokens), pos_(b), end_(e), script_(script) {}

  // Each parse step moves pos_ past the tokens it accepts, so whatever is left before end_ is an
  // error here and the steps need no trailing check of their own. Call it once per parser: pos_
  // and st_ are not reset.
  Statement parse() {
    parse_keyword();
    parse_body();
    if (pos_ < end_) fail("unexpected " + t_[pos_].typed + " in " + statement_word(st_.kind) + missing_semicolon_hint(t_[pos_], script_.line_at(t_[pos_].offset)));
    return st_;
  }

 private:
  void parse_keyword() {
    // Read without a bounds check: the range must hold at least one token, which parse_script
    // ensures by skipping empty statements.
    const Token& keyword = t_[pos_];
    // Set before the first possible fail, which takes its line number from st_.line.
    st_.line = script_.line_at(keyword.offset);
    if (keyword.kind != minihost::kTokenName) fail("expected a statement keyword, found " + keyword.typed);
    const auto* found = std::find_if(std::begin(kStatements), std::end(kStatements),
                                     [&](const StatementRow& v) { return keyword.upper == v.word; });
    if (found == std::end(kStatements)) fail("unknown statement " + keyword.typed + did_you_mean(keyword.typed));
    st_.kind = found->kind;
    ++pos_;
  }

  // A quoted path after the fileref, where the statement may take one.
  void parse_optional_path() {
    // has_path tells a given '' from no path at all, since both leave st_.path empty.
    if (pos_ < end_ && t_[pos_].kind == minihost::kTokenQuoted) {
      st_.path = unquote(t_[pos_++].typed);
      st_.has_path = true;
    }
  }

  void parse_body() {
    // SET is taken out first because it alone has no fileref.
    if (st_.kind == StatementKind::Set) return parse_set();
    parse_fileref();
    switch (st_.kind) {
      case StatementKind::Assign:
        parse_quoted("a quoted path", &st_.path);
        st_.has_path = true;
        // Everything after the path is taken as options without a look at it. Moving pos_ to end_
        // keeps parse() from calling those tokens unexpected.
        st_.options_begin = pos_;
        st_.options_end = end_;
        pos_ = end_;
        break;
      case StatementKind::Exists: parse_optional_path(); break;
      case StatementKind::List: parse_list_flags(); break;
      case StatementKind::Read:
      case StatementKind::Write: parse_open_tail(); break;
      case StatementKind::Mread:
      case StatementKind::Mwrite:
        parse_quoted("a quoted member name", &st_.path);
        st_.has_path = true;
        parse_open_tail();
        break;
      case StatementKind::Get:
      case StatementKind::Put:
        parse_optional_path();
        parse_open_tail();
        // Must follow parse_open_tail, which sets the option range that this check walks.
        refuse_record_options();
        break;
      default: break;  // DEASSIGN and INFO: the fileref alone
    }
  }

  // The line reported is that of the statement's keyword, even when the offending token stands on
  // a later line.
  [[noreturn]] void fail(std::string what) const { throw SyntaxError(st_.line, std::move(what)); }

  void parse_fileref() {
    if (pos_ >= end_) fail(std::string(statement_word(st_.kind)) + " needs a fileref");
    const Token& t = t_[pos_];
    if (t.kind != minihost::kTokenName || !is_identifier(t.typed)) fail(t.typed + " is not a valid fileref");
    if (t.upper.size() > kFilerefLength)
      fail("fileref " + t.typed + " is longer than " + std::to_string(kFilerefLength) + " characters");
    st_.fileref = t.upper;
    // sales becomes SALES and three blanks. The opens in transfer.cpp pass only data() and no
    // length, so the fixed width of eight has to hold.
    st_.fileref.resize(kFilerefLength, ' ');
    ++pos_;
  }

  void parse_quoted(const char* what, std::string* into) {
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenQuoted)
      fail(std::string(statement_word(st_.kind)) + " needs " + what);
    *into = unquote(t_[pos_++].typed);
  }

  // A name that is an option's value (after "=") is never a keyword of ours.
  bool keyword_at(std::size_t i, const char* upper) const {
    return is_word(t_[i], upper) && !(i > 0 && is_symbol(t_[i - 1], '='));
  }

  // GET and PUT move the bytes as they are and one file at a time: what
  // would make records of them, or read many files, has no place there.
  void refuse_record_options() const {
    for (std::size_t i = st_.options_begin; i < st_.options_end; ++i) {
      // The token after "=" is a value, and may be spelt like an option without being one.
      if (i > st_.options_begin && is_symbol(t_[i - 1], '=')) continue;  // a value
      if (t_[i].kind != minihost::kTokenName) continue;
      const OptionRow* o = find_option(t_[i].upper);
      // An unknown keyword passes here; this check only refuses what the option table marks as
      // making records.
      if (o == nullptr || !o->records) continue;
      const char* other = st_.kind == StatementKind::Get ? "READ ... INTO" : "WRITE ... FROM";
      fail(std::string(statement_word(st_.kind)) + " copies one file as it is and takes no " + t_[i].typed +
           (o->value[0] != '\0' ? "=" : "") + "; " + other + " reads records");
    }
  }

  // Options run up to the first INTO or FROM that is not itself a value. In READ a recfm=s INTO
  // 'f' the tokens are numbered from 0 at READ, so the options are [2, 5), the keyword is token 5
  // and the file is token 6.
  void parse_open_tail() {
    const bool writes = st_.kind == StatementKind::Write || st_.kind == StatementKind::Mwrite || st_.kind == StatementKind::Put;
    const char* mine = writes ? "FROM" : "INTO";
    const char* other = writes ? "INTO" : "FROM";
    st_.options_begin = pos_;
    while (pos_ < end_ && !keyword_at(pos_, mine)) {
      if (keyword_at(pos_, other))
        fail(std::string(statement_word(st_.kind)) + " takes " + mine + ", not " + other);
      ++pos_;
    }
    st_.options_end = pos_;
    // Without the keyword, READ and MREAD go to standard output; GET and the three sending
    // statements have no such default and fail.
    if (pos_ == end_) {
      if (writes || st_.kind == StatementKind::Get) fail(std::string(statement_word(st_.kind)) + " needs " + mine + " 'file'");
      return;
    }
    ++pos_;
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenQuoted)
      fail(std::string(mine) + " needs a quoted file name");
    // Nothing may follow the file name: an option placed after it is left over and parse() refuses
    // it.
    st_.local = unquote(t_[pos_++].typed);
    st_.has_local = true;
  }

  void parse_list_flags() {
    // Flags may come in any order and may repeat. INFO is also a statement keyword but counts as a
    // flag here, so LIST a INFO b fails at b.
    for (; pos_ < end_; ++pos_) {
      const Token& t = t_[pos_];
      if (is_word(t, "INFO")) {
        st_.info = true;
      } else if (is_word(t, "SPLITEXT")) {
        st_.split_ext = true;
      } else if (is_word(t, "COPYEXT")) {
        st_.copy_ext = true;
      } else {
        fail("unexpected " + t.typed + " in LIST (INFO, SPLITEXT or COPYEXT)" + missing_semicolon_hint(t, script_.line_at(t.offset)));
      }
    }
    // Tested after the loop so that the order of the two flags makes no difference.
    if (st_.split_ext && st_.copy_ext) fail("LIST takes SPLITEXT or COPYEXT, not both");
  }

  void parse_set() {
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenName || !is_identifier(t_[pos_].typed) ||
        t_[pos_].typed.size() > kMaxVariableLength)
      fail("SET needs a variable name of 1 to " + std::to_string(kMaxVariableLength) +
           " letters, digits or _");
    st_.variable = t_[pos_++].upper;
    if (pos_ >= end_ || !is_symbol(t_[pos_], '=')) fail("SET needs name = number");
    ++pos_;
    std::optional<double> value;
    // The token kind only filters out quotes and symbols; parse_number decides, so a name such as
    // abc gets the same message as a missing number.
    if (pos_ < end_ && (t_[pos_].kind == minihost::kTokenNumber || t_[pos_].kind == minihost::kTokenName))
      value = parse_number(t_[pos_].typed);
    if (!value) fail("SET needs a number after =");
    st_.value = *value;
    ++pos_;
  }

  // A reference into the Script, so the tokens must not change while a parser lives. parse_script
  // only appends to the statements meanwhile.
  const std::vector<Token>& t_;
  std::size_t pos_;
  std::size_t end_;
  const Script& script_;
  Statement st_;
};

}  // namespace

bool is_symbol(const Token& t, char c) {
  return t.kind == minihost::kTokenSymbol && t.typed.size() == 1 && t.typed[0] == c;
}
bool is_word(const Token& t, const char* upper) {
  return t.kind == minihost::kTokenName && t.upper == upper;
}

std::string missing_semicolon_hint(const Token& t, std::size_t line) {
  if (t.kind != minihost::kTokenName || !is_statement_word(t.upper)) return {};
  return "; is a ';' missing before " + t.typed + " on line " + std::to_string(line) + "?";
}

std::size_t Script::line_at(std::size_t offset) const {
  return 1 + static_cast<std::size_t>(std::lower_bound(line_ends.begin(), line_ends.end(), offset) - line_ends.begin());
}

std::span<const StatementRow> statement_table() { return kStatements; }
std::span<const OptionRow> option_table() { return kOptionRows; }

// The comparison is exact, so the caller must pass upper case. The result points into the table
// and is not to be freed; it is null for an unknown keyword.
const OptionRow* find_option(std::string_view upper) {
  for (const OptionRow& o : kOptionRows)
    if (upper == o.keyword) return &o;
  return nullptr;
}

bool is_statement_word(std::string_view upper) {
  return std::any_of(std::begin(kStatements), std::end(kStatements), [&](const StatementRow& v) { return upper == v.word; });
}

std::string closest_word(std::string_view word, std::span<const char* const> candidates) {
  std::string best;
  // Starting one above the limit lets the strict comparison below accept a distance of 2, and
  // makes the first of several equally close candidates win.
  std::size_t best_distance = kMaxSuggestionDistance + 1;
  for (const char* c : candidates) {
    const std::size_t d = edit_distance(word, c);
    // The length test stops short words from matching nearly anything: GO is 2 away from GET, but
    // 2 is not less than its length, so nothing is suggested.
    if (d < best_distance && d < word.size()) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

std::string closest_statement(std::string_view word) {
  std::vector<const char*> words;
  for (const StatementRow& v : kStatements) words.push_back(v.word);
  return closest_word(word, words);
}

std::string closest_option(std::string_view word) {
  std::vector<const char*> words;
  for (const OptionRow& o : kOptionRows) words.push_back(o.keyword);
  return closest_word(word, words);
}

const char* statement_word(StatementKind kind) {
  for (const auto& v : kStatements)
    if (v.kind == kind) return v.word;
  return "?";
}

std::string unquote(std::string_view typed) {
  if (typed.size() < 2) return {};
  const char quote = typed.front();
  std::string_view inner = typed.substr(1, typed.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Skips the second quote of a pair after the first was copied. Only the enclosing kind
    // collapses: 'it''s' gives it's, while "it''s" keeps both.
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return out;
}

bool parse_script(std::string_view text, Script* script, std::string* error) {
  script->tokens.clear();
  script->statements.clear();
  script->line_ends.clear();
  // Filled before anything can fail, because each error below needs line_at.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') script->line_ends.push_back(i);
  // Comments are blanked in a copy of the same length, so token offsets still match line_ends,
  // which came from the original text.
  std::string clean(text);
  const std::size_t open_quote = blank_comments(clean);
  if (open_quote != std::string::npos) {
    *error = SyntaxError(script->line_at(open_quote), "unclosed quote").text();
    return false;
  }
  std::string tokenizer_error;
  script->tokens = minihost::tokenize(clean, &tokenizer_error);
  if (!tokenizer_error.empty()) {
    const std::size_t at = script->tokens.empty() ? 0 : script->tokens.back().offset;
    *error = SyntaxError(script->line_at(at), tokenizer_error).text();
    return false;
  }
  try {
    const auto& t = script->tokens;
    std::size_t begin = 0;
    // Runs one step past the last token, so the end of the text closes a statement as ";" does and
    // the last one needs no semicolon.
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i < t.size() && !is_symbol(t[i], ';')) continue;
      // Empty statements are skipped. In INFO a ; ; INFO b the ranges are [0, 2) and [4, 6), and
      // the second ";" at index 3 adds nothing. The first error ends the loop, with the statements
      // before it already stored.
      if (i > begin) script->statements.push_back(StatementParser(*script, begin, i).parse());
      begin = i + 1;
    }
  } catch (const SyntaxError& e) {
    *error = e.text();
    return false;
  }
  return true;
}

bool names_option(const Script& script, const Statement& st, const char* upper) {
  const std::vector<Token>& t = script.tokens;
  // A statement without options has the empty range [0, 0), so the answer is false.
  for (std::size_t i = st.options_begin; i < st.options_end; ++i)
    if (is_word(t[i], upper) && !(i > st.options_begin && is_symbol(t[i - 1], '='))) return true;
  return false;
}

std::optional<std::string> option_value(const Script& script, const Statement& st, const char* upper) {
  const std::vector<Token>& t = script.tokens;
  std::optional<std::string> value;
  // The bound keeps both "=" and the value inside the options, so a keyword with nothing after its
  // "=" gives no value. There is no early return, which is how a later setting replaces an earlier
  // one.
  for (std::size_t i = st.options_begin; i + 2 < st.options_end; ++i) {
    if (i > st.options_begin && is_symbol(t[i - 1], '=')) continue;
    if (!is_word(t[i], upper) || !is_symbol(t[i + 1], '=')) continue;
    value = t[i + 2].kind == minihost::kTokenQuoted ? unquote(t[i + 2].typed) : t[i + 2].typed;
  }
  return value;
}

bool sets_flags(const Script& script, const Statement& st) {
  const std::vector<Token>& t = script.tokens;
  for (std::size_t i = st.options_begin; i < st.options_end; ++i) {
    if (i > st.options_begin && is_symbol(t[i - 1], '=')) continue;  // a value
    if (t[i].kind != minihost::kTokenName) continue;
    const OptionRow* o = find_option(t[i].upper);
    if (o == nullptr || o->flag == 0) continue;
    const bool valued = i + 1 < st.options_end && is_symbol(t[i + 1], '=');
    // Counts only when the form fits the table: a keyword that takes a value must have "=", and
    // one that takes none must stand without it. Any other form is passed over, and the search
    // goes on.
    if (valued == (*o->value != '\0')) return true;
  }
  return false;
}

std::optional<bool> recfm_stream(const Script& script, const Statement& st) {
  const std::vector<Token>& t = script.tokens;
  std::optional<bool> stream;
  for (std::size_t i = st.options_begin; i + 2 < st.options_end; ++i) {
    if (!is_word(t[i], "RECFM") || !is_symbol(t[i + 1], '=')) continue;
    const std::string& v = t[i + 2].typed;
    const bool s = !v.empty() && (v[0] == 'S' || v[0] == 's');
    // Once true it stays true, so recfm=s recfm=f gives true, unlike option_value, where the last
    // one wins. The assignment also turns nullopt into false when the only RECFM is not S.
    stream = stream.value_or(false) || s;
  }
  return stream;
}

}  // namespace qavx::cli
