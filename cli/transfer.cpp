// The transfer statements of the qavx job: READ and MREAD copy a remote file
// into standard output or a local file, WRITE and MWRITE a local file into a
// remote one. Each runs as begin, open, move the data, close, end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "cli/interrupt.h"
#include "cli/local_files.h"
#include "cli/progress.h"
#include "cli/script.h"
#include "host/names.h"
#include "minihost/files.h"
#include "minihost/staging.h"
#include "util/unique_fd.h"

namespace qavx::cli {

namespace {

constexpr int kMaxEmptyReads = 10000;
// An open with neither mode bit stages nothing and uploads nothing: it only
// tells the record length.
constexpr std::uint32_t kOpenLengthOnly = 0;

// The directory a transfer's progress is followed in: none when no line is shown.
std::string staging_for_progress(minihost::Runtime& runtime) {
  return Progress::enabled() ? runtime.files().directory() : std::string();
}

std::string label(const Statement& st) { return std::string(statement_word(st.kind)) + " " + trim_blanks(st.fileref); }

}  // namespace

bool Job::begin(const Script& script, Transfer& t) {
  if (auto failure = parse_options(script, t.st, kOpenOptionFlags, &t.block)) {
    free_options(t.st.fileref, t.block);
    return outcome(failure);
  }
  if (t.member) {
    auto dir_open = routine<host::DirOpenFn>(host::slot::kDirOpen);
    const Status s = dir_open != nullptr ? dir_open(&t.dir, t.st.fileref.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      const Failure failure = capture(s);
      free_options(t.st.fileref, t.block);
      return outcome(failure);
    }
  }
  return true;
}

Status Job::open(Transfer& t, std::uint32_t mode) {
  t.params = host::OpenParams{};
  t.params.mode = mode;
  t.params.options = t.block;
  t.ffcb = nullptr;
  const Statement& st = t.st;
  if (t.member) {
    auto open = routine<host::MemberOpenFn>(host::slot::kMemberOpen);
    return open != nullptr
               ? open(&t.ffcb, t.dir, st.path.data(), static_cast<std::int32_t>(st.path.size()), nullptr, &t.params)
               : kNotSupported;
  }
  auto open = routine<host::OpenFn>(host::slot::kOpen);
  return open != nullptr ? open(&t.ffcb, st.fileref.data(), ctx_, &t.params) : kNotSupported;
}

Status Job::close(Transfer& t) {
  auto fn = routine<host::CloseFn>(t.member ? host::slot::kMemberClose : host::slot::kClose);
  const Status s = fn != nullptr ? fn(t.ffcb) : kNotSupported;
  if (t.table != nullptr) {
    host::Pool* heap = runtime_.heap();
    heap->ops->release(heap, t.table, host::kReleaseWord3, host::kReleaseWord4);
    t.table = nullptr;
  }
  return s;
}

bool Job::end(Transfer& t, std::optional<Failure> failure) {
  if (t.dir != nullptr) {
    auto dir_close = routine<host::DirCloseFn>(host::slot::kDirClose);
    const Status s = dir_close != nullptr ? dir_close(t.dir) : kNotSupported;
    if (s != kOk && !failure) failure = capture(s);
  }
  const Status s = free_options(t.st.fileref, t.block);
  if (s != kOk && !failure) failure = capture(s);
  return outcome(failure);
}

void Job::cannot_read(const Statement& st, const LocalSource& src) {
  report_text("cannot read FROM '" + st.local + "': " + std::strerror(src.error() != 0 ? src.error() : ENOMEM),
              Cause::kLocal);
}

void Job::cannot_write(const Statement& st, int error) {
  std::string text = "cannot write INTO '" + st.local + "': " + std::strerror(error != 0 ? error : EIO);
  // Only a regular file (or none) is written beside and renamed: a device or a pipe took what came.
  struct stat target{};
  const bool replaced = ::stat(st.local.c_str(), &target) != 0 ? errno == ENOENT : S_ISREG(target.st_mode);
  if ((error == ENOSPC || error == EDQUOT) && replaced) text += "; the file was left as it was";
  if (error == EPIPE) text += " (what read it has ended)";
  report_text(text, Cause::kLocal);
}

void Job::changed_while(const Statement& st, const char* when) {
  report_text("FROM '" + st.local + "' changed while it was " + when, Cause::kLocal);
}

namespace {

// What the records of a READ INTO made of the file's lines, summed over
// every file the open read: told once, in one NOTE, when the bytes changed.
struct Shapes {
  std::uint64_t split_lines = 0;
  std::uint64_t first_split = 0;
  std::size_t lrecl = 0;
  std::uint64_t unterminated = 0;
  std::uint64_t files = 0;

  void add(const minihost::ReadShape& s) {
    ++files;
    if (s.split_lines > 0 && split_lines == 0) first_split = s.first_split;
    split_lines += s.split_lines;
    lrecl = s.lrecl;
    if (s.unterminated) ++unterminated;
  }
  std::string note(const Statement& st) const {
    if (split_lines == 0 && unterminated == 0) return {};
    std::string text = label(st) + " wrote '" + st.local + "' as records, which changed its bytes: ";
    if (unterminated > 0) {
      text += "a line feed was added after the last line";
      if (files > 1) text += " of " + std::to_string(unterminated) + (unterminated == 1 ? " file" : " files");
      if (split_lines > 0) text += ", and ";
    }
    if (split_lines > 0) {
      text += std::to_string(split_lines) + (split_lines == 1 ? " line" : " lines") +
              " longer than the record length " + std::to_string(lrecl) + " became records of at most " +
              std::to_string(lrecl) + " bytes (the first is line " + std::to_string(first_split) + ")";
    }
    return text + ". GET copies a file as it is.";
  }
};

// The host's reporting of split lines is replaced while a READ INTO runs.
class ShapeWatch {
 public:
  ShapeWatch(minihost::FileServices& files, Shapes* shapes) : files_(files) {
    files_.on_read_shape([shapes](const minihost::ReadShape& s) { shapes->add(s); });
  }
  ~ShapeWatch() { files_.on_read_shape(nullptr); }
  ShapeWatch(const ShapeWatch&) = delete;
  ShapeWatch& operator=(const ShapeWatch&) = delete;

 private:
  minihost::FileServices& files_;
};

// The staging plan of one open, disarmed once the open has placed it.
class Armed {
 public:
  Armed(minihost::FileServices& files, std::shared_ptr<minihost::StagingPlan> plan) : files_(files) {
    files_.arm(std::move(plan));
  }
  ~Armed() { files_.arm(nullptr); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  minihost::FileServices& files_;
};

}  // namespace

bool Job::do_read(const Script& script, const Statement& st) {
  if (st.has_local && bytes_as_they_are(script, st)) return copy_down(script, st);
  Transfer t{st, st.kind == StatementKind::Mread, stream_format(script, st)};
  // The local file first: one that cannot be written fails before any remote work.
  std::optional<LocalTarget> file;
  if (st.has_local) {
    file.emplace(st.local);
    if (file->error() != 0) {
      cannot_write(st, file->error());
      return false;
    }
  }
  if (!begin(script, t)) return false;
  Status s = kOk;
  {
    // The download happens inside the open.
    Progress progress(label(st), staging_for_progress(runtime_), Progress::Direction::kDownload);
    s = open(t, host::kOpenInput);
  }
  if (s != kOk) return end(t, capture(s));
  Shapes shapes;
  std::optional<ShapeWatch> watch;
  if (file && !t.stream) watch.emplace(runtime_.files(), &shapes);
  std::optional<Failure> failure = read_records(t, file ? file->stream() : out_);
  s = close(t);
  watch.reset();
  if (s != kOk && !failure) failure = capture(s);
  if (file && !failure && !file->commit()) {
    cannot_write(st, file->error());
    failure = reported();
  }
  if (!failure)
    if (const std::string changed = shapes.note(st); !changed.empty()) note_text(changed);
  return end(t, failure);
}

bool Job::copy_down(const Script& script, const Statement& st) {
  namespace files = minihost;
  Transfer t{st, st.kind == StatementKind::Mread || (st.kind == StatementKind::Get && st.has_path), true};
  // The local file first: one that cannot be written fails before any remote work.
  ExactTarget target(st.local);
  if (target.error() != 0) {
    cannot_write(st, target.error());
    return false;
  }
  if (!begin(script, t)) return false;
  auto plan = std::make_shared<files::StagingPlan>();
  if (!target.beside().empty()) {
    plan->kind = files::StagingPlan::Kind::kBeside;
    plan->where = target.beside();
  }
  Status s = kOk;
  {
    // The download happens inside the open.
    Armed armed(runtime_.files(), plan);
    const std::string watched = !Progress::enabled() ? std::string()
                                : target.beside().empty() ? runtime_.files().directory()
                                                          : target.beside();
    Progress progress(label(st), watched, Progress::Direction::kDownload);
    s = open(t, host::kOpenInput);
  }
  if (s != kOk) return end(t, capture(s));
  // One file staged, and (for a READ) records that are its bytes: it is the copy.
  const bool one_file = plan->assigned == 1 && !plan->path.empty();
  const bool in_place = one_file && !target.beside().empty() && (st.kind == StatementKind::Get || plan->input_as_bytes);
  std::optional<Failure> failure;
  if (!in_place) {
    LocalTarget& local = target.local();
    if (local.error() != 0) {
      cannot_write(st, local.error());
      failure = reported();
    } else if (st.kind == StatementKind::Get && one_file) {
      // The staging file's bytes, whatever the records would make of them.
      failure = copy_staged(st, plan->path, local);
    } else {
      failure = read_records(t, local.stream());
    }
  }
  s = close(t);
  if (s != kOk && !failure) failure = capture(s);
  if (!failure && interrupt::signal() != 0) failure = reported();
  if (!failure) {
    const bool put = in_place ? plan->released && target.adopt(plan->path) : target.local().commit();
    if (!put) {
      cannot_write(st, target.error());
      failure = reported();
    }
  }
  return end(t, failure);
}

std::optional<Job::Failure> Job::copy_staged(const Statement& st, const std::string& staged, LocalTarget& local) {
  UniqueFd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    report_text("cannot read the staging file " + staged + ": " + std::strerror(errno), Cause::kLocal);
    return reported();
  }
  std::vector<char> block(LocalSource::kBlock);
  std::ostream& out = local.stream();
  for (;;) {
    if (interrupt::signal() != 0) return reported();
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report_text("cannot read the staging file " + staged + ": " + std::strerror(errno), Cause::kLocal);
      return reported();
    }
    if (n == 0) return std::nullopt;
    errno = 0;
    out.write(block.data(), n);
    if (!out) {
      cannot_write(st, errno);
      return reported();
    }
  }
}

bool Job::copy_up(const Script& script, const Statement& st) {
  namespace files = minihost;
  Transfer t{st, st.kind == StatementKind::Mwrite || (st.kind == StatementKind::Put && st.has_path), true};
  // The local file first: one that cannot be read fails before any remote work.
  ExactSource src(st.local);
  if (src.error() != 0) {
    report_text("cannot read FROM '" + st.local + "': " + std::strerror(src.error()), Cause::kLocal);
    return false;
  }
  if (!begin(script, t)) return false;
  auto plan = std::make_shared<files::StagingPlan>();
  if (!src.itself().empty()) {
    plan->kind = files::StagingPlan::Kind::kSource;
    plan->where = src.itself();
  }
  Status s = kOk;
  {
    Armed armed(runtime_.files(), plan);
    s = open(t, host::kOpenOutput);
  }
  if (s != kOk) return end(t, capture(s));
  if (plan->assigned != 1 || plan->path.empty()) {
    // Nothing this host placed: the close would upload what no one wrote.
    report_text("the staging file of " + label(st) + " was not made", Cause::kOther);
    return end(t, reported());
  }
  std::optional<Failure> failure;
  if (src.itself().empty()) {
    // The kernel fills the staging file; the module's records are not needed.
    UniqueFd to(::open(plan->path.c_str(), O_WRONLY | O_CLOEXEC));
    int e = to ? 0 : errno;
    const bool copied = to && src.copy_into(to.get(), [] { return interrupt::signal() == 0; }) && to.close();
    if (e == 0 && !copied) e = src.error() != 0 ? src.error() : errno != 0 ? errno : EIO;
    // Interrupted: the open is left unclosed, as its close would upload.
    if (interrupt::signal() != 0) return end(t, reported());
    if (!copied) {
      report_text("cannot copy FROM '" + st.local + "' into the staging file " + plan->path + ": " + std::strerror(e) +
                      (e == ENOSPC || e == EDQUOT ? "; the staging directory is in " + minihost::staging::base_description() : ""),
                  Cause::kLocal);
      // Without its staging file the client uploads nothing; the close says so.
      ::unlink(plan->path.c_str());
      failure = reported();
    }
  }
  Status closed = kOk;
  {
    const std::string watched =
        failure || !Progress::enabled() ? std::string() : std::filesystem::path(plan->path).parent_path().string();
    Progress progress(label(st), watched, Progress::Direction::kUpload);
    closed = close(t);
  }
  if (closed != kOk) {
    const Failure close_failure = capture(closed);
    if (failure) {
      // The copy's ERROR is the failure; the close tells only that nothing went up.
      note_text(label(st) + " uploaded nothing: " +
                describe(close_failure.status, close_failure.attached,
                         close_failure.message ? &*close_failure.message : nullptr));
    } else {
      report(close_failure);
      failure = reported();
    }
  }
  return end(t, failure);
}

std::optional<Job::Failure> Job::read_records(Transfer& t, std::ostream& sink) {
  host::ReadFn read = routine<host::ReadFn>(host::slot::kRead);
  if (t.stream) {
    // The stream read is reached only through the open's record table.
    auto direct = routine<host::DirectVectorFn>(host::slot::kDirectVector);
    const Status s = direct != nullptr ? direct(t.ffcb, &t.table) : kNotSupported;
    if (s != kOk) return capture(s);
    if (t.table == nullptr || t.table->read == nullptr) return Failure{kNoBlock, {}, false, {}, {}};
    read = reinterpret_cast<host::ReadFn>(t.table->read);
  }
  if (read == nullptr) return Failure{kNotSupported, {}, false, {}, {}};

  // A record read that stores no record delivered nothing: an MGET open does
  // that once per switch to its next file, an open without a remote name on
  // every call, so only a long run of them ends the READ.
  static const char kUntouched = 0;
  void* const untouched = const_cast<char*>(&kUntouched);
  int empty_reads = 0;
  const bool to_file = t.st.has_local;
  BlockWriter output(sink, to_file);
  auto cannot_write = [&] {
    if (to_file) {
      this->cannot_write(t.st, output.error());
    } else {
      output_failed(output.error());
    }
    return reported();
  };
  for (;;) {
    if (interrupt::signal() != 0) {
      output.finish();
      return reported();
    }
    void* record = t.stream ? nullptr : untouched;
    std::int64_t length = 0;
    const Status s = read(t.ffcb, &record, &length, 0);
    if (is_outcome(s, kEndOfData)) break;
    if (s != kOk) {
      output.finish();
      return capture(s);
    }
    if (t.stream && (record == nullptr || length <= 0)) break;
    if (record == untouched) {
      if (++empty_reads == kMaxEmptyReads) break;
      continue;
    }
    empty_reads = 0;
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    if (!output.add(static_cast<const char*>(record), n, !t.stream)) {
      output.finish();
      return cannot_write();
    }
  }
  if (!output.finish()) return cannot_write();
  return std::nullopt;
}

bool Job::do_write(const Script& script, const Statement& st) {
  if (bytes_as_they_are(script, st)) return copy_up(script, st);
  Transfer t{st, st.kind == StatementKind::Mwrite, stream_format(script, st)};
  // The local file first: one that cannot be read fails before any remote work.
  LocalSource src(st.local);
  if (src.error() != 0) {
    cannot_read(st, src);
    return false;
  }
  if (!begin(script, t)) return false;
  if (!t.stream)
    if (auto failure = check_lines(t, src)) return end(t, failure);
  if (routine<host::WriteFn>(host::slot::kWrite) == nullptr) return end(t, Failure{kNotSupported, {}, false, {}, {}});
  if (Status s = open(t, host::kOpenOutput); s != kOk) return end(t, capture(s));

  std::optional<Failure> failure;
  const Sending sent = send_file(t, src, &failure);
  // Interrupted: the open is left unclosed, as its close would upload.
  if (interrupt::signal() != 0) return end(t, reported());
  if (sent == Sending::kAbandoned) {
    // The open is left unclosed, as its close would upload a part.
    if (src.error() != 0) {
      cannot_read(st, src);
    } else {
      changed_while(st, "written; nothing was uploaded");
    }
    return end(t, reported());
  }
  // A write that failed leaves the staging file short: the module's close
  // then uploads nothing and says so.
  const bool failed = failure.has_value();
  if (failed) report(*failure);
  Status closed = kOk;
  {
    Progress progress(label(st), failed ? std::string() : staging_for_progress(runtime_), Progress::Direction::kUpload);
    closed = close(t);
  }
  if (closed != kOk) {
    const Failure close_failure = capture(closed);
    // The write's ERROR is the failure; what the close adds (nothing was uploaded) is a note.
    if (failed) {
      note_text(describe(close_failure.status, close_failure.attached,
                         close_failure.message ? &*close_failure.message : nullptr));
    } else {
      report(close_failure);
    }
  }
  return end(t, failed || closed != kOk ? std::optional<Failure>(reported()) : std::nullopt);
}

std::optional<Job::Failure> Job::check_lines(Transfer& t, LocalSource& src) {
  // The record length is known only from an open, and an output open uploads
  // at its close, so it is learned from an open that uploads nothing. The
  // longest line needs no record length: it is measured while that open
  // starts the client, which mostly waits for the server.
  bool measured = false;
  std::uint64_t longest = 0;
  Status opened = kOk, closed = kOk;
  {
    std::jthread measure([&] {
      try {
        measured = longest_line(src, &longest);
      } catch (...) {
        measured = false;  // no storage for the copy of a pipe
      }
    });
    opened = open(t, kOpenLengthOnly);
    if (opened == kOk) closed = close(t);
  }
  if (opened != kOk) return capture(opened);
  if (closed != kOk) return capture(closed);
  const Statement& st = t.st;
  if (!measured) {
    cannot_read(st, src);
    return reported();
  }
  const std::int64_t lrecl = t.lrecl = t.params.lrecl;
  if (lrecl > 0 && longest > static_cast<std::uint64_t>(lrecl)) {
    LongLine found;
    if (!src.rewind() || !find_long_line(src, lrecl, &found) || found.number == 0) {
      if (src.error() != 0) {
        cannot_read(st, src);
      } else {
        changed_while(st, "checked; nothing was written");
      }
      return reported();
    }
    report_text("line " + std::to_string(found.number) + " of '" + st.local + "' is " + std::to_string(found.length) +
                    " bytes, longer than the record length " + std::to_string(lrecl) + "; nothing was written",
                Cause::kUsage);
    return reported();
  }
  if (!src.rewind()) {
    if (src.changed()) {
      changed_while(st, "checked; nothing was written");
    } else {
      cannot_read(st, src);
    }
    return reported();
  }
  return std::nullopt;
}

Sending Job::send_file(Transfer& t, LocalSource& src, std::optional<Failure>* failure) {
  auto write = routine<host::WriteFn>(host::slot::kWrite);
  const PutRecord put = [&](const char* p, std::size_t n) {
    if (interrupt::signal() != 0) return false;
    const Status s = write(t.ffcb, p, static_cast<std::int64_t>(n), 0, 0, 0);
    if (s != kOk) *failure = capture(s);
    return s == kOk;
  };
  const std::int64_t lrecl = t.stream ? t.params.lrecl : t.lrecl;
  return t.stream ? send_runs(src, lrecl, put) : send_lines(src, lrecl, put);
}

}  // namespace qavx::cli
