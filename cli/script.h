// The qavx statement language: a script is split into statements and parsed
// without the module (parse_script), then a Job runs the statements against
// the module through the runtime's routine vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"
#include "minihost/runtime.h"
#include "minihost/tokenizer.h"

namespace qavx::cli {

enum class Verb { Assign, Deassign, Set, Read, Write, List, Mread, Mwrite, Exists, Info };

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

// What a status means, from host/status.h; "status XXXXXXXX" when unknown.
std::string status_meaning(Status status);

// Runs statements against the module loaded into `runtime`, with one host
// context for the whole job. Every fileref it assigned and still holds is
// deassigned by finish() (also run by the destructor).
class Job {
 public:
  Job(minihost::Runtime& runtime, host::Context* ctx, std::ostream& out, std::ostream& err);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Parses and runs the text; stops at the first failure. Returns the exit
  // status: 0, or 1 after an error (its ERROR line written to err).
  int run(std::string_view text);
  // Deassigns every fileref still assigned. Returns 0, or 1 if one failed.
  int finish();

  bool assigned(const std::string& fileref8) const { return filerefs_.count(fileref8) != 0; }

 private:
  struct Failure {
    Status status = kOk;
    std::vector<std::string> attached;
  };

  bool execute(const Script& script, const Statement& st);
  bool do_assign(const Script& script, const Statement& st);
  bool do_deassign(const Statement& st);
  bool do_read(const Script& script, const Statement& st);
  bool do_write(const Script& script, const Statement& st);
  bool do_list(const Statement& st);
  bool do_exists(const Statement& st);
  bool do_info(const Statement& st);

  // Parses the statement's options into *block, one routine call per option.
  std::optional<Failure> parse_options(const Script& script, const Statement& st,
                                       std::uint32_t flags, OptionBlock** block);
  Status free_options(const Statement& st, OptionBlock* block);
  bool prepare_open(const Script& script, const Statement& st, bool member, OptionBlock** block, DirBlock** dir);
  // Whether the open of this statement reads or writes a stream (RECFM=S).
  bool stream_format(const Script& script, const Statement& st) const;

  Failure capture(Status status);
  void report(const Failure& failure);
  void report(Status status) { report(capture(status)); }
  void report_text(const std::string& text);

  minihost::Runtime& runtime_;
  host::Context* ctx_;
  std::ostream& out_;
  std::ostream& err_;
  // Assigned filerefs (8 bytes) and whether the ASSIGN gave RECFM=S:
  // an open without RECFM takes the assign-time format.
  std::map<std::string, bool> filerefs_;
  std::vector<std::string> order_;  // assignment order, for finish()
  // Filerefs with an open left unclosed on purpose (see do_write).
};

}  // namespace qavx::cli
