// The qavx job: runs each statement of a script against the module, one
// function per statement, and ends every assignment it made. The transfer
// statements (READ, WRITE, MREAD, MWRITE) are in transfer.cpp.
#include "cli/script.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <set>
#include <ostream>

#include "cli/interrupt.h"
#include "host/names.h"
#include "minihost/kernel.h"
#include "minihost/staging.h"

namespace qavx::cli {

namespace {

using minihost::Token;

constexpr std::size_t kDirNameBuffer = 516;
constexpr std::size_t kExtLength = 8;
constexpr char kAccessMethod[] = "QAVXBAMS";
constexpr char kScratchPath[] = "/";
constexpr char kDebugOption[] = "debug";
// A GET or PUT moves bytes: its open reads and writes a stream whatever the ASSIGN said.
constexpr char kBytesOptions[] = "recfm=s nonbyte";
constexpr char kErrorPrefix[] = "qavx: ERROR: ";
constexpr char kNotePrefix[] = "qavx: NOTE: ";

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

const char* kind_word(std::uint64_t kind) {
  if ((kind & host::kKindDirectory) != 0) return "dir";
  return (kind & host::kKindFile) != 0 ? "file" : "?";
}

// The module's additions beside the information records, found by name: a
// module without them gives no size or time.
using DirAttributesFn = std::int32_t (*)(qavx_dir_block*, host::EntryAttributes*);
using FileAttributesFn = std::int32_t (*)(const char*, host::Context*, host::EntryAttributes*);
constexpr char kDirAttributes[] = "qavx_dir_entry_attributes";
constexpr char kFileAttributes[] = "qavx_file_attributes";
constexpr char kUnknownValue[] = "-";

std::string size_word(const host::EntryAttributes& a) {
  return (a.known & host::kAttrSize) != 0 ? std::to_string(a.size) : kUnknownValue;
}
std::string modified_word(const host::EntryAttributes& a) {
  if ((a.known & host::kAttrModified) == 0) return kUnknownValue;
  return std::string(a.modified, strnlen(a.modified, sizeof a.modified));
}

}  // namespace

Job::Job(minihost::Runtime& runtime, host::Context* ctx, std::ostream& out, std::ostream& err)
    : runtime_(runtime), ctx_(ctx), out_(out), err_(err), previous_sink_(runtime.log_sink) {
  runtime_.log_sink = [this](const minihost::LoggedMessage& m) {
    note(m);
    if (previous_sink_) previous_sink_(m);
  };
}

Job::~Job() {
  finish();
  flush_notes();
  if (verbose_) minihost::on_client_start(nullptr);
  runtime_.log_sink = previous_sink_;
}

void Job::set_verbose(bool on) {
  verbose_ = on;
  minihost::on_client_start(on ? std::function<void(std::string_view)>([this](std::string_view command) {
    note_text("The SFTP client starts: " + std::string(command));
  })
                               : nullptr);
}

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

int Job::run(const std::vector<Text>& texts) {
  try {
    bool checked = false;
    {
      struct Checking {
        bool& on;
        explicit Checking(bool& b) : on(b) { on = true; }
        ~Checking() { on = false; }
      } checking(checking_);
      checked = check(texts);
    }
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

bool Job::check(const std::vector<Text>& texts) {
  std::map<std::string, Assigned> assigned(filerefs_);
  // Values the SETs change that were there before: the statements run with
  // them until their SETs run. A variable that was not there stays: the
  // check has shown that no statement looks it up before its SET.
  std::map<std::string, double> before;
  std::optional<NameRec> scratch;
  std::optional<Failure> failure;
  std::string where;
  for (const Text& text : texts) {
    for (const Statement& st : text.script.statements) {
      where = text.label + "line " + std::to_string(st.line) + ": ";
      if (st.kind == StatementKind::Set) {
        if (const double* v = runtime_.variable(st.variable); v != nullptr && before.count(st.variable) == 0)
          before[st.variable] = *v;
        runtime_.set_variable(st.variable, st.value);
        continue;
      }
      if (st.kind == StatementKind::Assign) {
        assigned[st.fileref] = assigned_by(text.script, st);
      } else if (assigned.count(st.fileref) == 0) {
        report_text(where + "fileref " + trim_blanks(st.fileref) + " is not assigned", Cause::kUsage);
        failure = reported();
        break;
      } else if ((st.kind == StatementKind::Get || st.kind == StatementKind::Put) && assigned[st.fileref].many) {
        report_text(where + statement_word(st.kind) + " copies one file as it is; fileref " + trim_blanks(st.fileref) +
                        " is assigned with LS, LSA or MGET (" + (st.kind == StatementKind::Get ? "READ ... INTO" : "WRITE ... FROM") +
                        " reads its records)",
                    Cause::kUsage);
        failure = reported();
        break;
      }
      if (st.kind == StatementKind::Deassign) assigned.erase(st.fileref);
      if (st.options_begin == st.options_end) continue;
      if (!scratch) {
        scratch.emplace();
        if ((failure = assign_scratch(&*scratch))) break;
      }
      OptionBlock* block = nullptr;
      failure = parse_options(text.script, st, st.kind == StatementKind::Assign ? kAssignOptionFlags : kOpenOptionFlags, &block);
      const Status s = free_options(std::string(scratch->data(), kFilerefLength), block);
      if (!failure && s != kOk) failure = capture(s);
      if (failure) break;
    }
    if (failure) break;
  }
  if (scratch) {
    auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
    const Status s = deassign != nullptr ? deassign(scratch->data(), ctx_) : kNotSupported;
    if (s != kOk && !failure) failure = capture(s);
  }
  for (const auto& [name, value] : before) runtime_.set_variable(name, value);
  runtime_.take_substitutions();
  if (failure && !failure->already_reported) report(*failure, where);
  return !failure;
}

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

int Job::finish() {
  int rc = kJobOk;
  auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    NameRec name = name_rec(*it);
    runtime_.take_substitutions();
    const Status s = deassign != nullptr ? deassign(name.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      rc = kJobFailed;
      if (cause_ == Cause::kNone) {
        report(s);
      } else {
        // What the job's ERROR left unfinished: not a failure of its own.
        const Failure f = capture(s);
        note_text(trim_blanks(*it) + " was not deassigned: " + describe(f.status, f.attached, f.message ? &*f.message : nullptr) +
                  "; its client ends with qavx");
      }
      continue;
    }
    runtime_.forget_fileref(it->data());
  }
  order_.clear();
  filerefs_.clear();
  return rc;
}

Job::Failure Job::capture(Status status) {
  Failure f{status, {}, false, {}, {}};
  if (const minihost::LoggedMessage* m = runtime_.attached_message()) f.message = *m;
  f.attached = runtime_.take_substitutions();
  return f;
}

bool Job::outcome(const std::optional<Failure>& failure) {
  if (!failure) return true;
  if (!failure->already_reported) report(*failure);
  return false;
}

namespace {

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

// Once interrupted, failures are the interruption's doing: main says so, once.
void Job::report(const Failure& failure, const std::string& where) {
  if (interrupt::signal() != 0) return;
  std::string text = describe(failure.status, failure.attached, failure.message ? &*failure.message : nullptr);
  Cause cause = failure.message ? cause_of_message(failure.message->set, failure.message->number)
                                : cause_of_status(failure.status);
  const bool module_message = failure.message && failure.message->set == msg::kSet;
  const std::int32_t number = module_message ? failure.message->number : 0;
  std::string action;
  if (number == msg::kNoProgram) {
    // The module cannot tell a missing program from a limit; the kernel can.
    if (const int e = minihost::last_exec_error(); e != 0) {
      const std::string limit = system_limit(e);
      if (!limit.empty()) {
        text = "The SFTP client could not be started: " + std::string(std::strerror(e)) + " (" + limit + ")";
        action = limit_action(e);
        cause = Cause::kLocal;
      } else {
        // The system's words right after what failed, before the action.
        constexpr std::string_view kRun = "could not be run";
        const std::string why = std::string(" (") + std::strerror(e) + ")";
        const std::size_t at = text.find(kRun);
        text.insert(at == std::string::npos ? text.size() : at + kRun.size(), why);
      }
    }
  } else if (number == msg::kStalled) {
    action = " --client-timeout sets how long a command may make no progress.";
  } else if (number == msg::kStartTimedOut) {
    action = " --start-timeout sets how long a client may take to start.";
  } else if (number == msg::kLocalWriteFailed && !failure.message->args.empty()) {
    action = staged_where(failure.message->args[0]);
  }
  // The reasons the module logged before it failed go into the ERROR, in order.
  std::string said;
  Cause said_cause = Cause::kNone;
  for (auto it = held_.begin(); it != held_.end();) {
    if (!it->reason) {
      ++it;
      continue;
    }
    const minihost::LoggedMessage& m = it->message;
    const std::string words = message_text(m);
    // A start that failed is what the ERROR says already.
    if (m.number != msg::kStartFailed && text.find(words) == std::string::npos &&
        said.find(words) == std::string::npos) {
      said += " " + words;
      if (said.back() != '.' && said.back() != ':') said += '.';
    }
    if (said_cause == Cause::kNone) {
      const Cause c = m.number == msg::kClientSaid && !m.args.empty() ? cause_of_client_words(m.args[0])
                                                                       : cause_of_message(m.set, m.number);
      if (c != Cause::kNone && c != Cause::kOther) said_cause = c;
    }
    it = held_.erase(it);
  }
  if (cause == Cause::kOther) {
    // A step the module could not name a reason for: the client's words may.
    if (said_cause != Cause::kNone) cause = said_cause;
    if (cause == Cause::kOther && failure.message)
      for (std::size_t i = 1; i < failure.message->args.size(); ++i)
        if (const Cause c = cause_of_client_words(failure.message->args[i]); c != Cause::kNone) {
          cause = c;
          break;
        }
    if (action.empty() && cause != Cause::kOther) action = action_for(cause);
  }
  std::string status = " (status " + hex8(failure.status);
  if (verbose_ && failure.message) status += ", message " + std::to_string(failure.message->number);
  print_error(where + text + failure.hint + said + action + status + ")", cause);
}

void Job::report_text(const std::string& text, Cause cause) {
  if (interrupt::signal() != 0) return;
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
  err_ << kErrorPrefix << text << '\n';
}

void Job::note(const minihost::LoggedMessage& m) {
  if (m.set == msg::kSet && m.number == msg::kClientSaid && !m.args.empty()) client_words_.push_back(m.args[0]);
  // What is left on the server is said even after an interruption, and under -q.
  const bool left = m.set == msg::kSet && (m.number == msg::kTemporaryLeft || m.number == msg::kAsideLeft);
  if (left && !checking_) {
    flush_notes();
    err_ << kNotePrefix << shown_text(m) << '\n';
    return;
  }
  // The check's notes come again when each statement runs.
  if (checking_ || interrupt::signal() != 0) return;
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
  err_ << kNotePrefix << shown_text(m) << '\n';
}

void Job::note_text(const std::string& text) {
  if (!notes_ || interrupt::signal() != 0) return;
  for (const std::string& e : errors_)
    if (e.find(text) != std::string::npos) return;
  flush_notes();
  err_ << kNotePrefix << text << '\n';
}

void Job::flush_notes() {
  if (notes_ && interrupt::signal() == 0)
    for (const Held& h : held_) err_ << kNotePrefix << shown_text(h.message) << '\n';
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
  if (error == 0) error = EIO;
  report_text(std::string("cannot write standard output: ") + std::strerror(error) +
                  (error == EPIPE ? " (what read it has ended)" : ""),
              Cause::kLocal);
}

bool Job::put_line(const std::string& line) {
  if (output_failed_) return false;
  errno = 0;
  out_ << line << '\n';
  if (out_) return true;
  output_failed(errno);
  return false;
}

std::string Job::option_hint(Status status, const Script& script, std::size_t at, std::size_t begin) const {
  const std::vector<Token>& tokens = script.tokens;
  const Token& t = tokens[at];
  if (status == kBadKeyword) {
    if (is_symbol(t, '=') && at > begin) {
      if (const OptionRow* o = find_option(tokens[at - 1].upper); o != nullptr && *o->value == '\0')
        return std::string("; ") + o->keyword + " takes no value";
    }
    if (t.kind != minihost::kTokenName) return {};
    if (const std::string semicolon = missing_semicolon_hint(t, script.line_at(t.offset)); !semicolon.empty()) return semicolon;
    if (find_option(t.upper) != nullptr) return std::string("; ") + t.upper + "= is taken only by READ, WRITE, MREAD and MWRITE";
    if (const std::string near = closest_option(t.typed); !near.empty()) return "; did you mean " + near + "?";
    return {};
  }
  if (status == kSyntax) {
    if (const OptionRow* o = find_option(t.upper); o != nullptr && *o->allowed != '\0')
      return std::string("; ") + o->keyword + "= takes " + o->allowed;
  }
  return {};
}

bool Job::execute(const Script& script, const Statement& st) {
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
  return false;
}

std::optional<Job::Failure> Job::parse_options(const Script& script, const Statement& st,
                                               std::uint32_t flags, OptionBlock** block) {
  *block = nullptr;
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  if (parse == nullptr) return Failure{kNotSupported, {}, false, {}, {}};
  std::int32_t count = 0;
  const bool add_debug = verbose_ && (st.kind == StatementKind::Assign || sets_flags(script, st));
  const bool add_bytes = st.kind == StatementKind::Get || st.kind == StatementKind::Put;
  if (st.options_begin == st.options_end && !add_debug && !add_bytes) {
    // No options: the call only makes the block.
    const Status s = parse(nullptr, ctx_, nullptr, flags, nullptr, &count, block);
    if (s != kOk) return capture(s);
    return std::nullopt;
  }
  const Token* base = script.tokens.data();
  std::size_t pos = st.options_begin;
  while (pos < st.options_end) {
    host::TokenSource source{base + pos, base + st.options_end};
    count = 0;
    const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block);
    if (s != kOk) {
      Failure f = capture(s);
      f.hint = option_hint(s, script, pos, st.options_begin);
      return f;
    }
    if (count <= 0) {
      runtime_.take_substitutions();
      return Failure{kBadKeyword, {std::string(), base[pos].typed}, false, {},
                     option_hint(kBadKeyword, script, pos, st.options_begin)};
    }
    pos += std::min(static_cast<std::size_t>(count), st.options_end - pos);
  }
  // Options of qavx's own after the statement's, one at a time as the module takes them.
  auto add = [&](std::vector<Token>& tokens, const char* text) -> std::optional<Failure> {
    std::string unused;
    if (tokens.empty()) tokens = minihost::tokenize(text, &unused);
    for (std::size_t at = 0; at < tokens.size();) {
      host::TokenSource source{tokens.data() + at, tokens.data() + tokens.size()};
      count = 0;
      if (const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block); s != kOk) return capture(s);
      if (count <= 0) return Failure{kBadKeyword, {}, false, {}, {}};
      at += static_cast<std::size_t>(count);
    }
    return std::nullopt;
  };
  if (add_debug)
    if (auto f = add(debug_, kDebugOption)) return f;
  if (add_bytes)
    if (auto f = add(bytes_, kBytesOptions)) return f;
  return std::nullopt;
}

Status Job::free_options(const std::string& fileref8, OptionBlock* block) {
  if (block == nullptr) return kOk;
  auto free_fn = routine<host::FreeOptionsFn>(host::slot::kFreeOptions);
  if (free_fn == nullptr) return kNotSupported;
  const NameRec name = name_rec(fileref8);
  return free_fn(name.data(), ctx_, block);
}

bool Job::give_back(const std::string& fileref8, OptionBlock* block) {
  bool known = true;
  if (block != nullptr && free_options(fileref8, block) == kNoFileref) {
    known = false;
    runtime_.take_substitutions();
    NameRec scratch{};
    if (!assign_scratch(&scratch)) {
      free_options(std::string(scratch.data(), kFilerefLength), block);
      auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
      if (deassign != nullptr) deassign(scratch.data(), ctx_);
    }
  }
  runtime_.take_substitutions();
  return known;
}

Job::Assigned Job::assigned_by(const Script& script, const Statement& st) {
  Assigned a;
  a.stream = recfm_stream(script, st).value_or(false);
  a.encoding = names_option(script, st, "ENCODING");
  a.many = names_option(script, st, "LS") || names_option(script, st, "LSA") || names_option(script, st, "MGET");
  return a;
}

bool Job::stream_format(const Script& script, const Statement& st) const {
  if (auto own = recfm_stream(script, st)) return *own;
  auto it = filerefs_.find(st.fileref);
  return it != filerefs_.end() && it->second.stream;
}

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
    give_back(st.fileref, block);
    return outcome(failure);
  }
  auto assign = routine<host::AssignFn>(host::slot::kAssign);
  const Status s = assign != nullptr ? assign(name.data(), ctx_, kAccessMethod, st.path.data(),
                                              static_cast<std::int32_t>(st.path.size()), block)
                                     : kNotSupported;
  if (s != kOk) {
    const Failure failure = capture(s);
    // A reassign refused part-way has taken the fileref away.
    if (!give_back(st.fileref, block)) forget(st.fileref);
    return outcome(failure);
  }
  const std::string name8(name.data(), kFilerefLength);
  runtime_.note_fileref(name8.data(), runtime_.module_node());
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
  forget(st.fileref);
  return true;
}

void Job::forget(const std::string& fileref8) {
  runtime_.forget_fileref(fileref8.data());
  filerefs_.erase(fileref8);
  order_.erase(std::remove(order_.begin(), order_.end(), fileref8), order_.end());
}

bool Job::do_list(const Statement& st) {
  auto dir_open = routine<host::DirOpenFn>(host::slot::kDirOpen);
  auto dir_next = routine<host::DirNextFn>(host::slot::kDirNext);
  auto dir_close = routine<host::DirCloseFn>(host::slot::kDirClose);
  DirBlock* dir = nullptr;
  Status s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  std::uint32_t request = 0;
  if (st.info) request |= host::kNextInfo;
  if (st.split_ext) request |= host::kNextSplitExt;
  if (st.copy_ext) request |= host::kNextCopyExt;

  const auto attributes = reinterpret_cast<DirAttributesFn>(runtime_.module_symbol(kDirAttributes));
  std::optional<Failure> failure;
  if (dir_next == nullptr) failure = Failure{kNotSupported, {}, false, {}, {}};
  void* cursor = nullptr;
  while (!failure) {
    char name[kDirNameBuffer];
    char ext[kExtLength];
    std::memset(ext, ' ', sizeof ext);
    std::int32_t name_len = 0;
    host::FileInfo info{};
    s = dir_next(&cursor, dir, name, &name_len, ext, request, st.info ? &info : nullptr);
    if (is_outcome(s, kEndOfPass)) break;
    if (s != kOk) {
      failure = capture(s);
      break;
    }
    name_len = std::clamp<std::int32_t>(name_len, 0, static_cast<std::int32_t>(kDirNameBuffer));
    std::string line(name, static_cast<std::size_t>(name_len));
    if (st.split_ext || st.copy_ext) line += '\t' + trim_blanks(std::string_view(ext, sizeof ext));
    if (st.info) {
      // The size and time after the kind, so that the first columns read as before.
      host::EntryAttributes a{};
      a.length = sizeof a;
      if (attributes == nullptr || attributes(dir, &a) != kOk) a.known = 0;
      line += std::string("\t") + kind_word(info.kind) + '\t' + size_word(a) + '\t' + modified_word(a);
    }
    if (!put_line(line)) {
      failure = reported();
      break;
    }
  }
  s = dir_close != nullptr ? dir_close(dir) : kNotSupported;
  if (s != kOk && !failure) failure = capture(s);
  return outcome(failure);
}

bool Job::do_exists(const Statement& st) {
  Status s = kNotSupported;
  std::optional<Failure> failure;
  if (!st.has_path) {
    auto exists = routine<host::ExistsFn>(host::slot::kExistsFile);
    if (exists != nullptr) s = exists(st.fileref.data(), ctx_);
  } else {
    auto dir_open = routine<host::DirOpenFn>(host::slot::kDirOpen);
    auto dir_close = routine<host::DirCloseFn>(host::slot::kDirClose);
    auto exists = routine<host::MemberExistsFn>(host::slot::kMemberExists);
    DirBlock* dir = nullptr;
    s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      report(s);
      return false;
    }
    s = exists != nullptr ? exists(dir, st.path.data(), static_cast<std::int32_t>(st.path.size()), nullptr)
                          : kNotSupported;
    if (s != kOk && !is_outcome(s, kNotFound)) failure = capture(s);
    const Status closed = dir_close != nullptr ? dir_close(dir) : kNotSupported;
    if (closed != kOk && !failure) failure = capture(closed);
  }
  if (!outcome(failure)) return false;
  if (s == kOk) return put_line("yes");
  if (is_outcome(s, kNotFound)) {
    runtime_.take_substitutions();  // the member's name: no error here
    return put_line("no");
  }
  report(s);
  return false;
}

bool Job::do_info(const Statement& st) {
  auto info_fn = routine<host::InfoFn>(host::slot::kInfo);
  host::FileInfo info{};
  const Status s =
      info_fn != nullptr ? info_fn(nullptr, st.fileref.data(), ctx_, nullptr, nullptr, &info) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  std::string path;
  if (info.path != nullptr && info.path_len > 0) path.assign(info.path, static_cast<std::size_t>(info.path_len));
  if (!put_line("path: " + path) || !put_line(std::string("kind: ") + kind_word(info.kind))) return false;
  // The size and time the server lists; "-" where it has no such entry.
  const auto attributes = reinterpret_cast<FileAttributesFn>(runtime_.module_symbol(kFileAttributes));
  host::EntryAttributes a{};
  a.length = sizeof a;
  if (attributes != nullptr) {
    const Status got = attributes(st.fileref.data(), ctx_, &a);
    if (is_outcome(got, kNotFound)) {
      runtime_.take_substitutions();
      a.known = 0;
    } else if (got != kOk) {
      report(got);
      return false;
    }
  }
  return put_line("size: " + size_word(a)) && put_line("modified: " + modified_word(a));
}

}  // namespace qavx::cli
