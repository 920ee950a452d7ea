// The qavx job: the statements of a script (see cli/statements.h) run
// against the module through the runtime's routine vector, one host context
// for the whole job. job.cpp holds the job and the statements that move no
// file data; transfer.cpp the four that do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/local_files.h"
#include "cli/report.h"
#include "cli/statements.h"
#include "host/names.h"
#include "minihost/runtime.h"

namespace qavx::cli {

// What Job::run and Job::finish return.
constexpr int kJobOk = 0;
constexpr int kJobFailed = 1;  // its ERROR line is written

// Runs statements against the module loaded into `runtime`, with one host
// context for the whole job. Every fileref it assigned and still holds is
// deassigned by finish() (also run by the destructor).
class Job {
 public:
  Job(minihost::Runtime& runtime, host::Context* ctx, std::ostream& out, std::ostream& err);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // A parsed script and what its ERROR lines begin with: "" for a text
  // given on the command line, else the script's name and ": ".
  struct Text {
    std::string label;
    Script script;
  };

  // Checks every statement of the texts (see check), then runs them in
  // order; stops at the first failure. Returns kJobOk, or kJobFailed after
  // an error (its ERROR line written to err).
  int run(const std::vector<Text>& texts);
  // Parses one text and runs it as above.
  int run(std::string_view text);
  // DEBUG on every ASSIGN, and on every open whose own options replace the
  // assigned flags (an open that sets no flag keeps the assigned ones).
  void set_verbose(bool on) { verbose_ = on; }
  // Deassigns every fileref still assigned. Returns kJobOk, or kJobFailed
  // if one could not be deassigned.
  int finish();

  bool assigned(const std::string& fileref8) const { return filerefs_.count(fileref8) != 0; }

 private:
  struct Failure {
    Status status = kOk;
    std::vector<std::string> attached;
    bool already_reported = false;  // its ERROR line is written: nothing more to say
  };
  // A failure whose ERROR line was written where it was found.
  static Failure reported() { return Failure{kOk, {}, true}; }
  // A fileref as the routines take it: 8 bytes, room for a generated name.
  using NameRec = std::array<char, 16>;
  static NameRec name_rec(const std::string& fileref8);

  // What a READ, WRITE, MREAD or MWRITE holds while it runs.
  struct Transfer {
    const Statement& st;
    bool member = false;
    bool stream = false;
    OptionBlock* block = nullptr;
    DirBlock* dir = nullptr;
    Ffcb* ffcb = nullptr;
    host::OpenParams params{};
    host::DirectVector* table = nullptr;  // a stream read's record table, the host's to release
    std::int64_t lrecl = 0;               // the record length a WRITE's lines were checked against
  };

  // Before anything runs: every fileref a statement names is assigned by
  // then, and the module parses every statement's options (and they are
  // released again), the SETs applied in order as they come, since NBYTE=
  // looks its variable up while it is parsed.
  bool check(const std::vector<Text>& texts);
  // The check's option blocks are released through a fileref of its own,
  // under a name the host makes up: releasing needs a fileref the module knows.
  std::optional<Failure> assign_scratch(NameRec* name);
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
  Status free_options(const std::string& fileref8, OptionBlock* block);
  // The block of an assign the module did not take: given back through its
  // fileref, or through a scratch one when the module does not know that
  // fileref (then false).
  bool give_back(const std::string& fileref8, OptionBlock* block);
  // The job no longer holds the fileref.
  void forget(const std::string& fileref8);
  // Whether the open of this statement reads or writes a stream (RECFM=S).
  bool stream_format(const Script& script, const Statement& st) const;

  // The steps of a transfer (transfer.cpp). begin parses the open's options
  // and opens a member's directory; end gives back what begin took, keeps
  // the first failure and reports it.
  bool begin(const Script& script, Transfer& t);
  Status open(Transfer& t, std::uint32_t mode);
  Status close(Transfer& t);
  bool end(Transfer& t, std::optional<Failure> failure);
  std::optional<Failure> read_records(Transfer& t, std::ostream& sink);
  // The WRITE's first pass: the record length, every line checked against it.
  std::optional<Failure> check_lines(Transfer& t, LocalSource& src);
  // The WRITE's second pass, into the output open; a refused record's
  // failure goes to *failure.
  Sending send_file(Transfer& t, LocalSource& src, std::optional<Failure>* failure);
  void cannot_read(const Statement& st, const LocalSource& src);
  void changed_while(const Statement& st, const char* when);

  template <typename Fn>
  Fn routine(int slot) const {
    return reinterpret_cast<Fn>(runtime_.routine(slot));
  }

  static constexpr std::uint32_t kAssignOptionFlags = 0;
  static constexpr std::uint32_t kOpenOptionFlags = PARSE_ADMIT_NBYTE | PARSE_HOST_KEEPS;

  Failure capture(Status status);
  // Reports the failure, unless already reported; true when there is none.
  bool outcome(const std::optional<Failure>& failure);
  // An ERROR line; `where` ("line N: ", after a label) says which statement.
  void report(const Failure& failure, const std::string& where = "");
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
  bool verbose_ = false;
  std::vector<minihost::Token> debug_;  // the DEBUG option, for verbose_
};

}  // namespace qavx::cli
