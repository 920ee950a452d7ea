// The transfer statements of the qavx job that move records: READ and MREAD
// copy a remote file into standard output or a local file, WRITE and MWRITE
// a local file into a remote one. Each runs as begin, open, move the data,
// close, end; the exact copies (copies.cpp) take the same steps.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <thread>

#include "cli/interrupt.h"
#include "cli/local_files.h"
#include "cli/progress.h"
#include "cli/script.h"
#include "host/names.h"
#include "minihost/files.h"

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

}  // namespace

std::string Job::label(const Statement& st) { return std::string(statement_word(st.kind)) + " " + trim_blanks(st.fileref); }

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
  if (error == EISDIR) text += "; INTO names the file to write: give INTO 'DIR/NAME'";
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
  // `label` names the statement.
  std::string note(const std::string& label, const Statement& st) const {
    if (split_lines == 0 && unterminated == 0) return {};
    std::string text = label + " wrote '" + st.local + "' as records, which changed its bytes: ";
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

// While a READ INTO of records runs, the host keeps what each file's
// records made of its lines instead of giving its own NOTE on split lines.
class KeptShapes {
 public:
  explicit KeptShapes(minihost::FileServices& files) : files_(files) { files_.keep_read_shapes(true); }
  ~KeptShapes() { files_.keep_read_shapes(false); }
  KeptShapes(const KeptShapes&) = delete;
  KeptShapes& operator=(const KeptShapes&) = delete;

  // Every file closed so far, summed.
  Shapes sum() {
    Shapes shapes;
    for (const minihost::ReadShape& s : files_.take_read_shapes()) shapes.add(s);
    return shapes;
  }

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
  std::optional<KeptShapes> kept;
  if (file && !t.stream) kept.emplace(runtime_.files());
  std::optional<Failure> failure = read_records(t, file ? file->stream() : out_);
  s = close(t);
  const Shapes shapes = kept ? kept->sum() : Shapes{};
  kept.reset();
  if (s != kOk && !failure) failure = capture(s);
  if (file && !failure && !file->commit()) {
    cannot_write(st, file->error());
    failure = reported();
  }
  if (!failure)
    if (const std::string changed = shapes.note(label(st), st); !changed.empty()) note_text(changed);
  return end(t, failure);
}

std::optional<Job::Failure> Job::record_reader(Transfer& t, host::ReadFn* read) {
  *read = routine<host::ReadFn>(host::slot::kRead);
  if (t.stream) {
    // The stream read is reached only through the open's record table.
    auto direct = routine<host::DirectVectorFn>(host::slot::kDirectVector);
    const Status s = direct != nullptr ? direct(t.ffcb, &t.table) : kNotSupported;
    if (s != kOk) return capture(s);
    if (t.table == nullptr || t.table->read == nullptr) return Failure{kNoBlock, {}, false, {}, {}};
    *read = reinterpret_cast<host::ReadFn>(t.table->read);
  }
  if (*read == nullptr) return Failure{kNotSupported, {}, false, {}, {}};
  return std::nullopt;
}

std::optional<Job::Failure> Job::read_records(Transfer& t, std::ostream& sink) {
  host::ReadFn read = nullptr;
  if (auto failure = record_reader(t, &read)) return failure;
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
  LineShapes shapes;
  const Sending sent = send_file(t, src, &failure, &shapes);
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
  // The write's ERROR is the failure; what the close adds (nothing was uploaded) is a note.
  const bool closed = close_upload(t, failed ? std::string() : staging_for_progress(runtime_), failed, "");
  if (!failed && closed) note_changed_bytes(t, shapes, fixed_format(script, st));
  return end(t, failed || !closed ? std::optional<Failure>(reported()) : std::nullopt);
}

void Job::note_changed_bytes(const Transfer& t, const LineShapes& shapes, bool fixed) {
  std::string changed;
  // A fixed record has no line feed of its own: an unterminated last line loses nothing there.
  if (shapes.unterminated && !fixed) changed = "a line feed was added after the last line";
  if (shapes.cr_lines > 0 && fixed)
    changed = std::to_string(shapes.cr_lines) + (shapes.cr_lines == 1 ? " line ends" : " lines end") +
              " in a carriage return (CRLF), which " + (shapes.cr_lines == 1 ? "its record keeps" : "each record keeps") +
              " as a byte of its data (the first is line " + std::to_string(shapes.first_cr) + ")";
  if (changed.empty()) return;
  note_text(label(t.st) + " sent '" + t.st.local + "' as records, which changed its bytes: " + changed +
            ". PUT (or recfm=s nonbyte) copies a file as it is.");
}

bool Job::close_upload(Transfer& t, const std::string& watched, bool failed, const std::string& after_failure) {
  Status closed = kOk;
  {
    Progress progress(label(t.st), watched, Progress::Direction::kUpload);
    closed = close(t);
  }
  if (closed == kOk) return true;
  const Failure failure = capture(closed);
  if (failed) {
    note_text(after_failure + words(failure));
  } else {
    report(failure);
  }
  return false;
}

std::optional<Job::Failure> Job::check_lines(Transfer& t, LocalSource& src) {
  bool measured = false;
  std::uint64_t longest = 0;
  if (auto failure = learn_record_length(t, src, &measured, &longest)) return failure;
  const Statement& st = t.st;
  if (!measured) {
    cannot_read(st, src);
    return reported();
  }
  const std::int64_t lrecl = t.lrecl = t.params.lrecl;
  if (lrecl > 0 && longest > static_cast<std::uint64_t>(lrecl)) return refuse_long_line(st, src, lrecl);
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

std::optional<Job::Failure> Job::learn_record_length(Transfer& t, LocalSource& src, bool* measured,
                                                     std::uint64_t* longest) {
  // The record length is known only from an open, and an output open uploads
  // at its close, so it is learned from an open that uploads nothing. The
  // longest line needs no record length: it is measured while that open
  // starts the client, which mostly waits for the server.
  Status opened = kOk, closed = kOk;
  {
    std::jthread measure([&] {
      try {
        *measured = longest_line(src, longest);
      } catch (...) {
        *measured = false;  // no storage for the copy of a pipe
      }
    });
    opened = open(t, kOpenLengthOnly);
    if (opened == kOk) closed = close(t);
  }
  if (opened != kOk) return capture(opened);
  if (closed != kOk) return capture(closed);
  return std::nullopt;
}

Job::Failure Job::refuse_long_line(const Statement& st, LocalSource& src, std::int64_t lrecl) {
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
                  " bytes, longer than the record length " + std::to_string(lrecl) +
                  "; nothing was written. Give lrecl=" + std::to_string(found.length) +
                  " or more, or PUT to copy the file as it is",
              Cause::kUsage);
  return reported();
}

Sending Job::send_file(Transfer& t, LocalSource& src, std::optional<Failure>* failure, LineShapes* shapes) {
  auto write = routine<host::WriteFn>(host::slot::kWrite);
  const PutRecord put = [&](const char* p, std::size_t n) {
    if (interrupt::signal() != 0) return false;
    const Status s = write(t.ffcb, p, static_cast<std::int64_t>(n), 0, 0, 0);
    if (s != kOk) *failure = capture(s);
    return s == kOk;
  };
  const std::int64_t lrecl = t.stream ? t.params.lrecl : t.lrecl;
  return t.stream ? send_runs(src, lrecl, put) : send_lines(src, lrecl, put, shapes);
}

}  // namespace qavx::cli
