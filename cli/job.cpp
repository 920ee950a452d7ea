// The qavx job: checks every statement of its scripts first, then runs each
// against the module, and ends every assignment it made. The statements
// themselves are in assign.cpp, queries.cpp, transfer.cpp and copies.cpp;
// the lines the job writes in job_output.cpp.
#include "cli/script.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "cli/interrupt.h"
#include "host/names.h"
#include "minihost/kernel.h"

namespace qavx::cli {

// Puts the job between the runtime and whatever sink was installed before: a message reaches
// note() first and then the earlier sink, if there is one. The lambda holds this, so the Job must
// stay where it is until the destructor puts the old sink back.
Job::Job(minihost::Runtime& runtime, host::Context* ctx, std::ostream& out, std::ostream& err)
    : runtime_(runtime), ctx_(ctx), out_(out), err_(err), previous_sink_(runtime.log_sink) {
  runtime_.log_sink = [this](const minihost::LoggedMessage& m) {
    note(m);
    if (previous_sink_) previous_sink_(m);
  };
}

// The order matters: finish() can still log messages, which reach note() only while this job's
// sink is installed, and flush_notes() then prints what is still held. The callbacks that point to
// this object go last.
Job::~Job() {
  finish();
  flush_notes();
  if (verbose_) minihost::on_client_start(nullptr);
  runtime_.log_sink = previous_sink_;
}

// The callback's lines pass through note_text(), so they do not appear while notes_ is off, even
// with verbose_ on.
void Job::set_verbose(bool on) {
  verbose_ = on;
  minihost::on_client_start(on ? std::function<void(std::string_view)>([this](std::string_view command) {
    note_text("The SFTP client starts: " + std::string(command));
  })
                               : nullptr);
}

// A longer name is cut at kFilerefLength; after a shorter one the remaining bytes stay zero.
Job::NameRec Job::name_rec(const std::string& fileref8) {
  NameRec name{};
  std::memcpy(name.data(), fileref8.data(), std::min(fileref8.size(), kFilerefLength));
  return name;
}

int Job::run(std::string_view text) {
  std::vector<Text> texts(1);
  std::string error;
  if (!parse_script(text, &texts[0].script, &error)) {
    report_text(error, Cause::kUsage);
    return kJobFailed;
  }
  return run(texts);
}

// Nothing is executed until the statements of all texts have passed check(). After that the first
// statement that fails ends the run; assignments made so far stay until finish().
int Job::run(const std::vector<Text>& texts) {
  try {
    bool checked = false;
    {
      // A guard object, so that checking_ is cleared when check() throws too. Left on, it would
      // make note() drop the module's messages for good.
      struct Checking {
        bool& on;
        explicit Checking(bool& b) : on(b) { on = true; }
        ~Checking() { on = false; }
      } checking(checking_);
      checked = check(texts);
    }
    // Called for the check as well, because it empties errors_ and client_words_: print_error()
    // skips a text it finds in errors_, and words gathered in the check would colour a later
    // ERROR.
    if (!statement_done(checked)) return kJobFailed;
    for (const Text& text : texts)
      for (const Statement& st : text.script.statements)
        if (!statement_done(execute(text.script, st))) return kJobFailed;
    return flush_output() ? kJobOk : kJobFailed;
  } catch (const std::bad_alloc&) {
    report_text("out of memory; raise ulimit -v", Cause::kLocal);
    return kJobFailed;
  } catch (const std::system_error& e) {
    // A thread that could not be made: a memory or process limit.
    report_text(std::string("out of memory: a thread could not be started (") + e.what() +
                    "); raise ulimit -v or ulimit -u",
                Cause::kLocal);
    return kJobFailed;
  } catch (const std::exception& e) {
    report_text(e.what(), Cause::kOther);
    return kJobFailed;
  }
}

// Plays the scripts through on a copy of filerefs_, so the job's own table is untouched. The walk
// stops at the first failure, and where then names the statement that caused it.
bool Job::check(const std::vector<Text>& texts) {
  Checked checked{filerefs_, {}, {}};
  std::optional<Failure> failure;
  std::string where;
  for (const Text& text : texts) {
    for (const Statement& st : text.script.statements) {
      where = text.label + "line " + std::to_string(st.line) + ": ";
      if ((failure = check_statement(text.script, st, where, &checked))) break;
    }
    if (failure) break;
  }
  // The scratch fileref is released after a failed check too, but an error in releasing it counts
  // only if no statement failed before.
  if (checked.scratch) {
    auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
    const Status s = deassign != nullptr ? deassign(checked.scratch->data(), ctx_) : kNotSupported;
    if (s != kOk && !failure) failure = capture(s);
  }
  for (const auto& [name, value] : checked.before) runtime_.set_variable(name, value);
  runtime_.take_substitutions();
  if (failure && !failure->already_reported) report(*failure, where);
  return !failure;
}

// Gives nullopt for a good statement, reported() when the ERROR line is already out, and otherwise
// a Failure that check() reports with its line.
std::optional<Job::Failure> Job::check_statement(const Script& script, const Statement& st, const std::string& where,
                                                 Checked* checked) {
  // SET takes effect during the check, so later statements are checked with the new value. Only
  // the first old value is kept: with X at 1, SET to 2 and then to 3, before holds 1 and check()
  // puts 1 back.
  if (st.kind == StatementKind::Set) {
    if (const double* v = runtime_.variable(st.variable); v != nullptr && checked->before.count(st.variable) == 0)
      checked->before[st.variable] = *v;
    runtime_.set_variable(st.variable, st.value);
    return std::nullopt;
  }
  std::map<std::string, Assigned>& assigned = checked->assigned;
  if (st.kind == StatementKind::Assign) {
    // Nothing on the way expands it: NEW would make a directory named ~.
    if (!st.path.empty() && st.path.front() == '~') {
      report_text(where + "the path '" + st.path +
                      "' begins with ~, which is not expanded: a path without a leading / is relative to the "
                      "login directory (the home directory), so drop the ~/ or give the whole path",
                  Cause::kUsage);
      return reported();
    }
    assigned[st.fileref] = assigned_by(script, st);
  } else if (assigned.count(st.fileref) == 0) {
    report_text(where + "fileref " + trim_blanks(st.fileref) + " is not assigned", Cause::kUsage);
    return reported();
  } else if ((st.kind == StatementKind::Get || st.kind == StatementKind::Put) && assigned[st.fileref].many) {
    report_text(where + statement_word(st.kind) + " copies one file as it is; fileref " + trim_blanks(st.fileref) +
                    " is assigned with LS, LSA or MGET (" + (st.kind == StatementKind::Get ? "READ ... INTO" : "WRITE ... FROM") +
                    " reads its records)",
                Cause::kUsage);
    return reported();
  }
  // From here the name counts as unassigned: ASSIGN, DEASSIGN, READ of one fileref fails at the
  // READ, before any of the three has run.
  if (st.kind == StatementKind::Deassign) assigned.erase(st.fileref);
  if (st.options_begin == st.options_end) return std::nullopt;
  // One scratch fileref serves all statements with options and is made at the first of them. It is
  // emplaced before assign_scratch() is called, so check() deassigns it even if that call fails.
  if (!checked->scratch) {
    checked->scratch.emplace();
    if (auto failure = assign_scratch(&*checked->scratch)) return failure;
  }
  OptionBlock* block = nullptr;
  std::optional<Failure> failure =
      parse_options(script, st, st.kind == StatementKind::Assign ? kAssignOptionFlags : kOpenOptionFlags, &block);
  // The block is given back whether or not the options parsed; a parse failure takes precedence
  // over a failure to free.
  const Status s = free_options(std::string(checked->scratch->data(), kFilerefLength), block);
  if (!failure && s != kOk) failure = capture(s);
  if (failure) return failure;
  // A word the client would take otherwise, or refuse only once its start timed out.
  if (const std::optional<std::string> problem = client_words_problem(script, st, assigned[st.fileref].program)) {
    report_text(where + *problem, Cause::kUsage);
    return reported();
  }
  return std::nullopt;
}

// Deassigns in the reverse order of assignment and goes on past a failure, so that each fileref
// gets its try. Both tables are empty afterwards, so a second call, such as the destructor's, does
// nothing and returns kJobOk.
int Job::finish() {
  int rc = kJobOk;
  auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    NameRec name = name_rec(*it);
    runtime_.take_substitutions();
    const Status s = deassign != nullptr ? deassign(name.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      rc = kJobFailed;
      // With no cause recorded, no ERROR has been printed yet, so this failure becomes the job's
      // own; otherwise it is only a NOTE.
      if (cause_ == Cause::kNone) {
        report(s);
      } else {
        // What the job's ERROR left unfinished: not a failure of its own.
        const Failure f = capture(s);
        note_text(trim_blanks(*it) + " was not deassigned: " + words(f) + "; its client ends with qavx");
      }
      continue;
    }
    runtime_.forget_fileref(it->data());
  }
  order_.clear();
  filerefs_.clear();
  return rc;
}

bool Job::execute(const Script& script, const Statement& st) {
  // Stops without a message here, since the report functions are silent once a signal has come.
  if (interrupt::signal() != 0) return false;
  runtime_.take_substitutions();  // nothing stale is reported with this statement
  if (st.kind != StatementKind::Set && st.kind != StatementKind::Assign && filerefs_.count(st.fileref) == 0) {
    report_text("fileref " + trim_blanks(st.fileref) + " is not assigned", Cause::kUsage);
    return false;
  }
  switch (st.kind) {
    case StatementKind::Set:
      runtime_.set_variable(st.variable, st.value);
      return true;
    case StatementKind::Assign: return do_assign(script, st);
    case StatementKind::Deassign: return do_deassign(st);
    case StatementKind::Read:
    case StatementKind::Mread: return do_read(script, st);
    case StatementKind::Write:
    case StatementKind::Mwrite: return do_write(script, st);
    case StatementKind::Get: return copy_down(script, st);
    case StatementKind::Put: return copy_up(script, st);
    case StatementKind::List: return do_list(st);
    case StatementKind::Exists: return do_exists(st);
    case StatementKind::Info: return do_info(st);
  }
  // A kind without a case above fails the job with no ERROR line.
  return false;
}

}  // namespace qavx::cli
