// The qavx statement language: what a script says, parsed without the
// module. A Statement keeps its options as a range of the script's tokens,
// to be handed to the module one option at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/tokenizer.h"

namespace qavx::cli {

enum class Verb { Assign, Deassign, Set, Read, Write, List, Mread, Mwrite, Exists, Info };

constexpr std::size_t kFilerefLength = 8;

// The keyword of a verb, upper case.
const char* verb_name(Verb verb);

struct Statement {
  Verb verb = Verb::Info;
  std::size_t line = 0;          // 1-based line of the keyword
  std::string fileref;           // upper-cased, blank-padded to 8; empty for SET
  std::string path;              // ASSIGN path, or MREAD/MWRITE/EXISTS member; unquoted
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

// Whether the statement's own options surely set one of the module's flags
// (DEBUG, DIR, NEW, MGET, LS, LSA, FILEEXT, ATOMIC, CD=, PATH=, BATCHFILE=). An
// open's flags replace the assigned ones as a whole when it sets any, and
// add nothing when it sets none. An OPTIONS= text that asks for batch mode
// sets one too, which this does not see.
bool sets_flags(const Script& script, const Statement& st);

}  // namespace qavx::cli
