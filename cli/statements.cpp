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

namespace qavx::cli {

namespace {

using minihost::Token;

constexpr std::size_t kMaxVariableLength = 32;  // the longest NBYTE= name

struct VerbWord {
  Verb verb;
  const char* word;
};
constexpr VerbWord kVerbs[] = {
    {Verb::Assign, "ASSIGN"}, {Verb::Deassign, "DEASSIGN"}, {Verb::Set, "SET"},
    {Verb::Read, "READ"},     {Verb::Write, "WRITE"},       {Verb::List, "LIST"},
    {Verb::Mread, "MREAD"},   {Verb::Mwrite, "MWRITE"},     {Verb::Exists, "EXISTS"},
    {Verb::Info, "INFO"},
};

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

std::size_t line_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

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
  StatementParser(const std::vector<Token>& tokens, std::size_t b, std::size_t e, std::string_view text)
      : t_(tokens), pos_(b), end_(e), text_(text) {}

  Statement parse() {
    const Token& keyword = t_[pos_];
    st_.line = line_of(text_, keyword.offset);
    if (keyword.kind != minihost::kTokenName) fail("expected a statement keyword, found " + keyword.typed);
    const auto* found = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                     [&](const VerbWord& v) { return keyword.upper == v.word; });
    if (found == std::end(kVerbs)) fail("unknown statement " + keyword.typed);
    st_.verb = found->verb;
    ++pos_;

    switch (st_.verb) {
      case Verb::Set:
        parse_set();
        break;
      case Verb::Assign:
        parse_fileref();
        parse_quoted("a quoted path", &st_.path);
        st_.has_path = true;
        st_.options_begin = pos_;
        st_.options_end = end_;
        pos_ = end_;
        break;
      case Verb::Deassign:
      case Verb::Info:
        parse_fileref();
        break;
      case Verb::Exists:
        parse_fileref();
        if (pos_ < end_ && t_[pos_].kind == minihost::kTokenQuoted) {
          st_.path = unquote(t_[pos_++].typed);
          st_.has_path = true;
        }
        break;
      case Verb::List:
        parse_fileref();
        parse_list_flags();
        break;
      case Verb::Read:
      case Verb::Write:
        parse_fileref();
        parse_open_tail();
        break;
      case Verb::Mread:
      case Verb::Mwrite:
        parse_fileref();
        parse_quoted("a quoted member name", &st_.path);
        st_.has_path = true;
        parse_open_tail();
        break;
    }
    if (pos_ < end_) fail("unexpected " + t_[pos_].typed + " in " + verb_name(st_.verb));
    return st_;
  }

 private:
  [[noreturn]] void fail(std::string what) const { throw SyntaxError(st_.line, std::move(what)); }

  void parse_fileref() {
    if (pos_ >= end_) fail(std::string(verb_name(st_.verb)) + " needs a fileref");
    const Token& t = t_[pos_];
    if (t.kind != minihost::kTokenName || !is_identifier(t.typed)) fail(t.typed + " is not a valid fileref");
    if (t.upper.size() > kFilerefLength)
      fail("fileref " + t.typed + " is longer than " + std::to_string(kFilerefLength) + " characters");
    st_.fileref = t.upper;
    st_.fileref.resize(kFilerefLength, ' ');
    ++pos_;
  }

  void parse_quoted(const char* what, std::string* into) {
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenQuoted)
      fail(std::string(verb_name(st_.verb)) + " needs " + what);
    *into = unquote(t_[pos_++].typed);
  }

  // A name that is an option's value (after "=") is never a keyword of ours.
  bool keyword_at(std::size_t i, const char* upper) const {
    return is_word(t_[i], upper) && !(i > 0 && is_symbol(t_[i - 1], '='));
  }

  void parse_open_tail() {
    const bool writes = st_.verb == Verb::Write || st_.verb == Verb::Mwrite;
    const char* mine = writes ? "FROM" : "INTO";
    const char* other = writes ? "INTO" : "FROM";
    st_.options_begin = pos_;
    while (pos_ < end_ && !keyword_at(pos_, mine)) {
      if (keyword_at(pos_, other))
        fail(std::string(verb_name(st_.verb)) + " takes " + mine + ", not " + other);
      ++pos_;
    }
    st_.options_end = pos_;
    if (pos_ == end_) {
      if (writes) fail(std::string(verb_name(st_.verb)) + " needs FROM 'file'");
      return;
    }
    ++pos_;
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenQuoted)
      fail(std::string(mine) + " needs a quoted file name");
    st_.local = unquote(t_[pos_++].typed);
    st_.has_local = true;
  }

  void parse_list_flags() {
    for (; pos_ < end_; ++pos_) {
      const Token& t = t_[pos_];
      if (is_word(t, "INFO")) {
        st_.info = true;
      } else if (is_word(t, "SPLITEXT")) {
        st_.split_ext = true;
      } else if (is_word(t, "COPYEXT")) {
        st_.copy_ext = true;
      } else {
        fail("unexpected " + t.typed + " in LIST (INFO, SPLITEXT or COPYEXT)");
      }
    }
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
    if (pos_ < end_ && (t_[pos_].kind == minihost::kTokenNumber || t_[pos_].kind == minihost::kTokenName))
      value = parse_number(t_[pos_].typed);
    if (!value) fail("SET needs a number after =");
    st_.value = *value;
    ++pos_;
  }

  const std::vector<Token>& t_;
  std::size_t pos_;
  std::size_t end_;
  std::string_view text_;
  Statement st_;
};

}  // namespace

bool is_symbol(const Token& t, char c) {
  return t.kind == minihost::kTokenSymbol && t.typed.size() == 1 && t.typed[0] == c;
}
bool is_word(const Token& t, const char* upper) {
  return t.kind == minihost::kTokenName && t.upper == upper;
}

const char* verb_name(Verb verb) {
  for (const auto& v : kVerbs)
    if (v.verb == verb) return v.word;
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
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return out;
}

bool parse_script(std::string_view text, Script* script, std::string* error) {
  script->tokens.clear();
  script->statements.clear();
  std::string clean(text);
  const std::size_t open_quote = blank_comments(clean);
  if (open_quote != std::string::npos) {
    *error = SyntaxError(line_of(clean, open_quote), "unclosed quote").text();
    return false;
  }
  std::string tokenizer_error;
  script->tokens = minihost::tokenize(clean, &tokenizer_error);
  if (!tokenizer_error.empty()) {
    const std::size_t at = script->tokens.empty() ? 0 : script->tokens.back().offset;
    *error = SyntaxError(line_of(clean, at), tokenizer_error).text();
    return false;
  }
  try {
    const auto& t = script->tokens;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i < t.size() && !is_symbol(t[i], ';')) continue;
      if (i > begin) script->statements.push_back(StatementParser(t, begin, i, clean).parse());
      begin = i + 1;
    }
  } catch (const SyntaxError& e) {
    *error = e.text();
    return false;
  }
  return true;
}

bool sets_flags(const Script& script, const Statement& st) {
  static const char* const kFlagWords[] = {"DEBUG", "DIR", "NEW", "MGET", "LS", "LSA", "FILEEXT", "ATOMIC"};
  static const char* const kFlagValues[] = {"CD", "PATH", "BATCHFILE"};
  const std::vector<Token>& t = script.tokens;
  auto any_of = [](const Token& token, const auto& words) {
    return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return is_word(token, w); });
  };
  for (std::size_t i = st.options_begin; i < st.options_end; ++i) {
    if (i > st.options_begin && is_symbol(t[i - 1], '=')) continue;  // a value
    const bool valued = i + 1 < st.options_end && is_symbol(t[i + 1], '=');
    if (valued ? any_of(t[i], kFlagValues) : any_of(t[i], kFlagWords)) return true;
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
    stream = stream.value_or(false) || s;
  }
  return stream;
}

}  // namespace qavx::cli
