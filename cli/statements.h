// The qavx statement language: what a script says, parsed without the
// module. A Statement keeps its options as a range of the script's tokens,
// to be handed to the module one option at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/tokenizer.h"
#include "util/option_table.h"

namespace qavx::cli {

enum class StatementKind { Assign, Deassign, Set, Read, Write, Get, Put, List, Mread, Mwrite, Exists, Info };

constexpr std::size_t kFilerefLength = 8;

// The keyword of a statement, upper case.
const char* statement_word(StatementKind kind);

// The statements: what the parser knows them by and what --help shows.
struct StatementRow {
  StatementKind kind;
  const char* word;    // upper case
  const char* syntax;  // after the keyword
  const char* help;
};
std::span<const StatementRow> statement_table();

// The module's option keywords as qavx shows them, the one option table
// (util/option_table.h): --help's lines, a misspelt keyword's suggestion,
// the values a bad value is told, and the keywords that set one of the
// module's flags (for -v).
std::span<const OptionRow> option_table();
const OptionRow* find_option(std::string_view upper);

// The closest of `candidates` to `word` (case-insensitive) within an edit
// distance of 2, and closer than the word is long; "" when none is.
std::string closest_word(std::string_view word, std::span<const char* const> candidates);
// The statement keyword or option keyword closest to `word`, as above.
std::string closest_statement(std::string_view word);
std::string closest_option(std::string_view word);
// Whether `upper` is a statement keyword.
bool is_statement_word(std::string_view upper);
// "; is a ';' missing before X on line N?" when the token is a statement
// keyword found where a statement goes on; "" otherwise.
std::string missing_semicolon_hint(const minihost::Token& t, std::size_t line);

struct Statement {
  StatementKind kind = StatementKind::Info;
  std::size_t line = 0;          // 1-based line of the keyword
  std::string fileref;           // upper-cased, blank-padded to 8; empty for SET
  std::string path;              // ASSIGN path, or MREAD/MWRITE/EXISTS/GET/PUT member; unquoted
  bool has_path = false;
  // Options: the token index range [options_begin, options_end) of Script::tokens.
  std::size_t options_begin = 0;
  std::size_t options_end = 0;
  std::string local;             // INTO / FROM file, unquoted
  bool has_local = false;
  // SET
  std::string variable;          // upper-cased
  double value = 0;
  // LIST
  bool info = false;
  bool split_ext = false;
  bool copy_ext = false;
};

struct Script {
  std::vector<minihost::Token> tokens;  // every token of the text, ";" included
  std::vector<Statement> statements;
  std::vector<std::size_t> line_ends;   // the offset of each line feed
  // The 1-based line of a token's offset.
  std::size_t line_at(std::size_t offset) const;
};

// Parses a whole script. On a syntax error returns false with *error set to
// "line N: what" and leaves *script partly filled.
bool parse_script(std::string_view text, Script* script, std::string* error);

// The text of a quoted token without its quotes, doubled quotes collapsed.
std::string unquote(std::string_view typed);

bool is_symbol(const minihost::Token& t, char c);
bool is_word(const minihost::Token& t, const char* upper);

// Whether the statement's own options ask for RECFM=S; nullopt when they
// give no RECFM. The module ORs every RECFM into the open's format, so one
// S is enough.
std::optional<bool> recfm_stream(const Script& script, const Statement& st);

// The value the statement's own options give the keyword (upper case), the
// last one given, unquoted; nullopt when they give none.
std::optional<std::string> option_value(const Script& script, const Statement& st, const char* upper);

// Whether the statement's own options name the keyword (upper case) as an
// option of its own, not as a value.
bool names_option(const Script& script, const Statement& st, const char* upper);

// Whether the statement's own options surely set one of the module's flags
// (DEBUG, DIR, NEW, MGET, LS, LSA, FILEEXT, ATOMIC, CD=, PATH=, BATCHFILE=). An
// open's flags replace the assigned ones as a whole when it sets any, and
// add nothing when it sets none. An OPTIONS= text that asks for batch mode
// sets one too, which this does not see.
bool sets_flags(const Script& script, const Statement& st);

}  // namespace qavx::cli
