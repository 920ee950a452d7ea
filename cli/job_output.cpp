// The job's lines on standard error and its statements' output: a failure
// in one ERROR line with its reasons, cause and what to do, the NOTE lines
// of the module's messages (held while they may explain a failure that
// follows), and the output lines of a statement.
#include "cli/script.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string_view>

#include "cli/interrupt.h"
#include "host/names.h"
#include "minihost/kernel.h"
#include "minihost/staging.h"

namespace qavx::cli {

namespace {

// The limit a failed start ran into, in words; "" for an errno that is none.
std::string system_limit(int error) {
  switch (error) {
    case EMFILE: {
      rlimit lim{};
      std::string words = "the limit of open descriptors";
      if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        words += ", ulimit -n " + std::to_string(lim.rlim_cur);
      return words;
    }
    case ENFILE: return "the system's limit of open files";
    case ENOMEM: return "out of memory";
    case EAGAIN: return "the limit of processes or threads, ulimit -u";
    default: return {};
  }
}

// What to do about a limit a start ran into.
std::string limit_action(int error) {
  switch (error) {
    case EMFILE: return " Raise ulimit -n, or DEASSIGN filerefs no longer needed: each holds a client.";
    case ENFILE: return " Close files elsewhere on the system, or raise its limit (fs.file-max).";
    case ENOMEM: return " Raise ulimit -v, or DEASSIGN filerefs no longer needed.";
    case EAGAIN: return " Raise ulimit -u, or DEASSIGN filerefs no longer needed.";
    default: return {};
  }
}

// Where a local file the client could not write was: the staging directory
// in TMPDIR, or a GET's beside its INTO file.
std::string staged_where(const std::string& path) {
  // A client that gives no reason (psftp) leaves it to the file system to say it is full.
  auto full = [](const std::string& dir) {
    struct statvfs fs{};
    return ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0 ? std::string(" Its file system is full.") : std::string();
  };
  if (const std::size_t at = path.find("/.qavx-get-"); at != std::string::npos)
    return " A GET stages its download beside its INTO file, on the same file system; the INTO file was left as it was." +
           full(at == 0 ? "/" : path.substr(0, at));
  const std::string base = minihost::staging::base_directory();
  if (!base.empty() && path.compare(0, base.size() + 1, base + "/") == 0)
    return " The staging directory is in " + minihost::staging::base_description() + "." + full(base);
  return {};
}

// What the module logs to explain a failure that follows: held until the
// statement's ERROR, which then carries it, or until the statement ends.
bool is_reason(const minihost::LoggedMessage& m) {
  if (m.set != msg::kSet) return false;
  switch (m.number) {
    case msg::kClientSaid:
    case msg::kMgetNoMatch:
    case msg::kNoEvidence:
    case msg::kStartFailed:
    case msg::kConnectionLost: return true;
    default: return false;
  }
}

// A message that says what the user loses: a file an MGET passed over, a
// listed name left out, anything left on the server.
bool is_loss(const minihost::LoggedMessage& m) {
  if (m.set != msg::kSet) return false;
  switch (m.number) {
    case msg::kMgetPassed:
    case msg::kAmbiguousName:
    case msg::kTemporaryLeft:
    case msg::kAsideLeft:
    case msg::kOldCopyLeft: return true;
    default: return false;
  }
}

// What is left on the server is said even after an interruption.
bool left_on_server(const minihost::LoggedMessage& m) {
  return m.set == msg::kSet && (m.number == msg::kTemporaryLeft || m.number == msg::kAsideLeft || m.number == msg::kOldCopyLeft);
}

// A line as a terminal shows it: the remote side's words (the client's
// lines, names, banners) may hold a carriage return or an escape that
// would hide or forge "qavx:", so control bytes are shown as \xHH, as the
// module shows names.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// A module message as a NOTE shows it: whole, a fileref without its padding.
std::string shown_text(const minihost::LoggedMessage& m) {
  return m.set == minihost::kHostMessageSet ? m.text : message_text(m, std::string::npos);
}

// The action after a reason the module's message does not give itself.
const char* action_for(Cause cause) {
  switch (cause) {
    case Cause::kRemoteMissing: return " Check the remote path.";
    case Cause::kRemoteRefused: return " Check the remote path and what the server lets this user do there.";
    default: return "";
  }
}

}  // namespace

Job::Failure Job::capture(Status status) {
  Failure f{status, {}, false, {}, {}};
  if (const minihost::LoggedMessage* m = runtime_.attached_message()) f.message = *m;
  f.attached = runtime_.take_substitutions();
  return f;
}

std::string Job::words(const Failure& failure) {
  return describe(failure.status, failure.attached, failure.message ? &*failure.message : nullptr);
}

bool Job::outcome(const std::optional<Failure>& failure) {
  if (!failure) return true;
  if (!failure->already_reported) report(*failure);
  return false;
}

namespace {

// A failure in words, what to do about it and its cause, as its ERROR line tells them.
struct Explanation {
  std::string text;
  std::string action;
  Cause cause = Cause::kNone;
};

// The module cannot tell a missing program from a limit; the kernel can.
void explain_start_failure(Explanation* e) {
  const int error = minihost::last_exec_error();
  if (error == 0) return;
  if (const std::string limit = system_limit(error); !limit.empty()) {
    e->text = "The SFTP client could not be started: " + std::string(std::strerror(error)) + " (" + limit + ")";
    e->action = limit_action(error);
    e->cause = Cause::kLocal;
    return;
  }
  // The system's words right after what failed, before the action.
  constexpr std::string_view kRun = "could not be run";
  const std::string why = std::string(" (") + std::strerror(error) + ")";
  const std::size_t at = e->text.find(kRun);
  e->text.insert(at == std::string::npos ? e->text.size() : at + kRun.size(), why);
}

// What a message of the module's own calls for beyond its words.
void add_action(const minihost::LoggedMessage& m, Explanation* e) {
  switch (m.number) {
    case msg::kNoProgram: explain_start_failure(e); break;
    case msg::kStalled: e->action = " --client-timeout sets how long a command may make no progress."; break;
    case msg::kStartTimedOut: e->action = " --start-timeout sets how long a client may take to start."; break;
    case msg::kLocalWriteFailed:
      if (!m.args.empty()) e->action = staged_where(m.args[0]);
      break;
    case msg::kRemoteMissing:
      // A name with a wildcard is looked up as it is unless MGET asks for its matches.
      if (!m.args.empty() && m.args[0].find_first_of("*?[") != std::string::npos)
        e->action = " A pattern is read as one name unless the ASSIGN gives MGET: give MGET to read every file it matches.";
      break;
    case msg::kNoRemoteDirectory:
      if (!m.args.empty() && !m.args[0].empty() && m.args[0].front() != '/')
        e->action = " A path without a leading / is relative to the login directory, the one the client starts in.";
      break;
    default: break;
  }
}

// A step the module could not name a reason for: the client's words may,
// those it said before (`said`) or those the message carries.
void settle_other_cause(const std::optional<minihost::LoggedMessage>& message, Cause said, Explanation* e) {
  if (said != Cause::kNone) e->cause = said;
  if (e->cause == Cause::kOther && message)
    for (std::size_t i = 1; i < message->args.size(); ++i)
      if (const Cause c = cause_of_client_words(message->args[i]); c != Cause::kNone) {
        e->cause = c;
        break;
      }
  if (e->action.empty() && e->cause != Cause::kOther) e->action = action_for(e->cause);
}

}  // namespace

// Once interrupted, failures are the interruption's doing: main says so, once.
void Job::report(const Failure& failure, const std::string& where) {
  if (interrupt::signal() != 0 || reader_gone_) return;
  Explanation e{words(failure), {},
                failure.message ? cause_of_message(failure.message->set, failure.message->number)
                                : cause_of_status(failure.status)};
  if (failure.message && failure.message->set == msg::kSet) add_action(*failure.message, &e);
  const Reasons reasons = take_reasons(e.text);
  if (e.cause == Cause::kOther) settle_other_cause(failure.message, reasons.cause, &e);
  if (std::any_of(client_words_.begin(), client_words_.end(), bare_write_failure))
    e.action = " A bare Failure while writing is most often a full disk or a quota on the server: check its free "
               "space and the user's quota. Part of the file may be left there.";
  // The status and message number are for whoever reads the module's code: under -v only.
  std::string status;
  if (verbose_) {
    status = " (status " + hex8(failure.status);
    if (failure.message) status += ", message " + std::to_string(failure.message->number);
    status += ")";
  }
  print_error(where + e.text + failure.hint + reasons.said + e.action + status, e.cause);
}

Job::Reasons Job::take_reasons(const std::string& text) {
  Reasons reasons;
  for (auto it = held_.begin(); it != held_.end();) {
    if (!it->reason) {
      ++it;
      continue;
    }
    const minihost::LoggedMessage& m = it->message;
    const std::string reason = message_text(m);
    std::string& said = reasons.said;
    // A start that failed is what the ERROR says already.
    if (m.number != msg::kStartFailed && text.find(reason) == std::string::npos &&
        said.find(reason) == std::string::npos) {
      said += " " + reason;
      if (said.back() != '.' && said.back() != ':') said += '.';
    }
    if (reasons.cause == Cause::kNone) {
      const Cause c = m.number == msg::kClientSaid && !m.args.empty() ? cause_of_client_words(m.args[0])
                                                                       : cause_of_message(m.set, m.number);
      if (c != Cause::kNone && c != Cause::kOther) reasons.cause = c;
    }
    it = held_.erase(it);
  }
  return reasons;
}

void Job::report_text(const std::string& text, Cause cause) {
  if (interrupt::signal() != 0 || reader_gone_) return;
  print_error(text, cause);
}

void Job::print_error(const std::string& text, Cause cause) {
  // One failure, one line: a close that fails for the reason its write did says nothing new.
  if (std::find(errors_.begin(), errors_.end(), text) != errors_.end()) return;
  errors_.push_back(text);
  // The host's note of the same failure, held back for this, goes.
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&](const Held& h) {
                               return text.find(shown_text(h.message)) != std::string::npos ||
                                      (h.reason && h.message.number == msg::kStartFailed);
                             }),
              held_.end());
  flush_notes();
  if (cause_ == Cause::kNone) cause_ = cause;
  err_ << kErrorPrefix << printable(text) << '\n';
}

void Job::note(const minihost::LoggedMessage& m) {
  if (m.set == msg::kSet && m.number == msg::kClientSaid && !m.args.empty()) client_words_.push_back(m.args[0]);
  // The check's notes come again when each statement runs.
  if (checking_ || ((interrupt::signal() != 0 || reader_gone_) && !left_on_server(m))) return;
  if (is_loss(m)) {
    flush_notes();
    err_ << kWarningPrefix << printable(shown_text(m)) << '\n';
    return;
  }
  // Held even under -q: an ERROR that follows carries them.
  if (is_reason(m)) {
    held_.push_back({m, true});
    return;
  }
  if (!notes_) return;
  if (m.set == minihost::kHostMessageSet) {
    held_.push_back({m, false});
    return;
  }
  flush_notes();
  err_ << kNotePrefix << printable(shown_text(m)) << '\n';
}

void Job::note_text(const std::string& text) {
  if (!notes_ || interrupt::signal() != 0 || reader_gone_) return;
  for (const std::string& e : errors_)
    if (e.find(text) != std::string::npos) return;
  flush_notes();
  err_ << kNotePrefix << printable(text) << '\n';
}

void Job::flush_notes() {
  if (notes_ && interrupt::signal() == 0 && !reader_gone_)
    for (const Held& h : held_) err_ << kNotePrefix << printable(shown_text(h.message)) << '\n';
  held_.clear();
}

bool Job::statement_done(bool ok) {
  flush_notes();
  client_words_.clear();
  errors_.clear();
  return ok && flush_output();
}

bool Job::flush_output() {
  if (output_failed_) return false;
  errno = 0;
  out_.flush();
  if (out_) return true;
  output_failed(errno);
  return false;
}

void Job::output_failed(int error) {
  if (output_failed_) return;
  output_failed_ = true;
  // A reader that has gone (qavx ... | head) ends the job as SIGPIPE would: quietly.
  if (error == EPIPE) {
    reader_gone_ = true;
    return;
  }
  if (error == 0) error = EIO;
  report_text(std::string("cannot write standard output: ") + std::strerror(error), Cause::kLocal);
}

bool Job::put_line(const std::string& line) {
  if (output_failed_) return false;
  errno = 0;
  out_ << line << '\n';
  if (out_) return true;
  output_failed(errno);
  return false;
}

}  // namespace qavx::cli
