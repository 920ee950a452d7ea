// The qavx job: the statements of a script (see cli/statements.h) run
// against the module through the runtime's routine vector, one host context
// for the whole job. job.cpp holds the job and the statements that move no
// file data; transfer.cpp the transfers of records, copies.cpp the exact
// copies.
#pragma once

#include <array>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/causes.h"
#include "cli/exact_files.h"
#include "cli/local_files.h"
#include "cli/report.h"
#include "cli/statements.h"
#include "host/names.h"
#include "minihost/runtime.h"

namespace qavx::cli {

// What Job::run and Job::finish return.
constexpr int kJobOk = 0;
constexpr int kJobFailed = 1;  // its ERROR line is written

// Where a port goes, for a port given where none is taken.
std::string port_hint(const std::string& port);

// What the statement's own HOST= and OPTIONS= hold that its client (path=
// `program`, "" for sftp) would take for something else: a port in the
// host name, a word of the other client's (util/client_flags.h). The
// sentence that says so, or nullopt.
std::optional<std::string> client_words_problem(const Script& script, const Statement& st, const std::string& program);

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
  // Under -v the command line of every client started is a NOTE too.
  void set_verbose(bool on);
  // Deassigns every fileref still assigned. Returns kJobOk, or kJobFailed
  // if one could not be deassigned.
  int finish();

  bool assigned(const std::string& fileref8) const { return filerefs_.count(fileref8) != 0; }

  // Why the job failed: the cause of its first ERROR; kNone while none.
  Cause cause() const { return cause_; }
  // Standard output's reader went away (EPIPE): the job stopped there and
  // said nothing of it, as a process SIGPIPE ends would.
  bool reader_gone() const { return reader_gone_; }
  // NOTE lines: the module's messages as they are logged, to err (off: they
  // are only recorded in the runtime).
  void set_notes(bool on) { notes_ = on; }
  // Flushes standard output; false with its ERROR written when it cannot be written.
  bool flush_output();

 private:
  struct Failure {
    Status status = kOk;
    std::vector<std::string> attached;
    bool already_reported = false;  // its ERROR line is written: nothing more to say
    std::optional<minihost::LoggedMessage> message;  // the message behind a kReported text
    std::string hint;  // guidance after the reason (a suggestion, the values allowed)
  };
  // A failure whose ERROR line was written where it was found.
  static Failure reported() { return Failure{kOk, {}, true, {}, {}}; }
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
  // GET, and a READ INTO or WRITE FROM whose records are the file's bytes:
  // the host moves the file itself, without a second copy (copies.cpp).
  bool copy_down(const Script& script, const Statement& st);
  bool copy_up(const Script& script, const Statement& st);
  bool do_list(const Statement& st);
  // One line of output an entry of the open directory.
  std::optional<Failure> list_entries(const Statement& st, DirBlock* dir);
  bool do_exists(const Statement& st);
  bool do_info(const Statement& st);

  // Parses the statement's options into *block, one routine call per option.
  std::optional<Failure> parse_options(const Script& script, const Statement& st,
                                       std::uint32_t flags, OptionBlock** block);
  // Those the statement names; then those qavx adds (`text`, tokenized once into `tokens`).
  std::optional<Failure> parse_statement_options(const Script& script, const Statement& st,
                                                 std::uint32_t flags, OptionBlock** block);
  std::optional<Failure> parse_own_options(std::vector<minihost::Token>& tokens, const char* text,
                                           std::uint32_t flags, OptionBlock** block);
  Status free_options(const std::string& fileref8, OptionBlock* block);
  // The block of an assign the module did not take: given back through its
  // fileref, or through a scratch one when the module does not know that
  // fileref (then false).
  bool give_back(const std::string& fileref8, OptionBlock* block);
  // The job no longer holds the fileref.
  void forget(const std::string& fileref8);
  // What an ASSIGN's own options say of the opens of its fileref.
  struct Assigned {
    bool stream = false;    // RECFM=S: an open without RECFM takes it
    bool encoding = false;  // ENCODING=
    bool many = false;      // LS, LSA or MGET: an open reads a listing or many files
    std::string program;    // PATH=, "" for the default client
    bool fixed = false;     // RECFM=F
  };
  static Assigned assigned_by(const Script& script, const Statement& st);

  // What the check has seen so far.
  struct Checked {
    std::map<std::string, Assigned> assigned;
    // Values the SETs change that were there before: the statements run with
    // them until their SETs run. A variable that was not there stays: the
    // check has shown that no statement looks it up before its SET.
    std::map<std::string, double> before;
    std::optional<NameRec> scratch;
  };
  // One statement of the check; `where` begins its ERROR line.
  std::optional<Failure> check_statement(const Script& script, const Statement& st, const std::string& where,
                                         Checked* checked);

  // Whether the open of this statement reads or writes a stream (RECFM=S).
  bool stream_format(const Script& script, const Statement& st) const;
  // Whether the records of this READ or WRITE are the file's bytes as they
  // are: a stream of one file without an encoding.
  bool bytes_as_they_are(const Script& script, const Statement& st) const;

  // The steps of a transfer (transfer.cpp). begin parses the open's options
  // and opens a member's directory; end gives back what begin took, keeps
  // the first failure and reports it.
  bool begin(const Script& script, Transfer& t);
  Status open(Transfer& t, std::uint32_t mode);
  Status close(Transfer& t);
  bool end(Transfer& t, std::optional<Failure> failure);
  std::optional<Failure> read_records(Transfer& t, std::ostream& sink);
  // The routine that reads the open's records: the vector's, or for a
  // stream the open's own record table's.
  std::optional<Failure> record_reader(Transfer& t, host::ReadFn* read);
  // What names a transfer in its lines: its verb and fileref.
  static std::string label(const Statement& st);
  // A download into a target its staging file cannot be renamed to: the
  // bytes of `staged` (a GET of one file), else the records.
  std::optional<Failure> copy_through(Transfer& t, const std::string& staged, LocalTarget& local);
  // A GET's staging file, byte for byte, into a target it cannot be renamed to.
  std::optional<Failure> copy_staged(const Statement& st, const std::string& staged, LocalTarget& local);
  // An upload's staging file filled from a source that cannot be its own.
  std::optional<Failure> fill_staged(const Statement& st, ExactSource& src, const std::string& staged);
  // The close of an output open, which uploads, its progress followed in
  // `watched`; false when it failed. After a failure already reported
  // (`failed`), the close's own is a NOTE that begins with `after_failure`.
  bool close_upload(Transfer& t, const std::string& watched, bool failed, const std::string& after_failure);
  // The WRITE's first pass: the record length, every line checked against it.
  std::optional<Failure> check_lines(Transfer& t, LocalSource& src);
  // The record length into t.params, from an open that uploads nothing, while
  // the longest line is measured.
  std::optional<Failure> learn_record_length(Transfer& t, LocalSource& src, bool* measured, std::uint64_t* longest);
  // A line longer than `lrecl`: which one, in the ERROR.
  Failure refuse_long_line(const Statement& st, LocalSource& src, std::int64_t lrecl);
  // The WRITE's second pass, into the output open; a refused record's
  // failure goes to *failure.
  // The NOTE of a WRITE whose records do not give its file's bytes back.
  void note_changed_bytes(const Transfer& t, const LineShapes& shapes, bool fixed);
  // Whether the statement's records are of RECFM=F: its own RECFM=, else its ASSIGN's.
  bool fixed_format(const Script& script, const Statement& st) const;
  Sending send_file(Transfer& t, LocalSource& src, std::optional<Failure>* failure, LineShapes* shapes);
  void cannot_read(const Statement& st, const LocalSource& src);
  void cannot_write(const Statement& st, int error);
  void changed_while(const Statement& st, const char* when);

  template <typename Fn>
  Fn routine(int slot) const {
    return reinterpret_cast<Fn>(runtime_.routine(slot));
  }

  static constexpr std::uint32_t kAssignOptionFlags = 0;
  static constexpr std::uint32_t kOpenOptionFlags = PARSE_ADMIT_NBYTE | PARSE_HOST_KEEPS;

  Failure capture(Status status);
  // What the failure says, as its ERROR line begins.
  static std::string words(const Failure& failure);
  // Reports the failure, unless already reported; true when there is none.
  bool outcome(const std::optional<Failure>& failure);
  // An ERROR line; `where` ("line N: ", after a label) says which statement.
  void report(const Failure& failure, const std::string& where = "");
  void report(Status status) { report(capture(status)); }
  // The reasons the module logged before it failed, held for the ERROR, in
  // order: those `text` does not say already, and the cause the first of
  // them that names one tells.
  struct Reasons {
    std::string said;
    Cause cause = Cause::kNone;
  };
  Reasons take_reasons(const std::string& text);
  void report_text(const std::string& text, Cause cause);
  void print_error(const std::string& text, Cause cause);
  // A message the module logged: a NOTE line, and the client's words kept
  // for the cause of a failure that follows.
  void note(const minihost::LoggedMessage& m);
  void flush_notes();
  // A NOTE line of qavx's own, unless it only repeats this statement's ERROR.
  void note_text(const std::string& text);
  // What a statement's output failure says; the errno it failed with.
  void output_failed(int error);
  // The hint for a keyword the module did not recognise or a bad value.
  std::string option_hint(Status status, const Script& script, std::size_t at, std::size_t begin) const;
  // One line of a statement's output; false with its ERROR written when it cannot be written.
  bool put_line(const std::string& line);
  // Ends a statement: its NOTE lines out, standard output flushed.
  bool statement_done(bool ok);

  minihost::Runtime& runtime_;
  host::Context* ctx_;
  std::ostream& out_;
  std::ostream& err_;
  // Assigned filerefs (8 bytes) and what their ASSIGN said.
  std::map<std::string, Assigned> filerefs_;
  std::vector<std::string> order_;  // assignment order, for finish()
  bool verbose_ = false;
  std::vector<minihost::Token> debug_;  // the DEBUG option, for verbose_
  std::vector<minihost::Token> bytes_;  // what every GET and PUT open adds: RECFM=S NONBYTE
  bool notes_ = false;
  bool checking_ = false;
  Cause cause_ = Cause::kNone;
  std::function<void(const minihost::LoggedMessage&)> previous_sink_;
  // Held until the statement's ERROR: the host's own notes of a failure (one
  // that says the same is not printed twice), and the module's reasons for
  // a failure that may follow, which the ERROR then carries (kept under -q).
  struct Held {
    minihost::LoggedMessage message;
    bool reason = false;
  };
  std::vector<Held> held_;
  std::vector<std::string> client_words_;  // what the client said during this statement
  std::vector<std::string> errors_;         // the ERROR texts of this statement
  bool output_failed_ = false;
  bool reader_gone_ = false;
};

}  // namespace qavx::cli
