// GET and PUT, and a READ INTO or WRITE FROM whose records are the file's
// bytes: the host moves the file itself. A download is staged beside its
// target and renamed into place, an upload's source is its own staging
// file; where that cannot be, the bytes are copied once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/interrupt.h"
#include "cli/exact_files.h"
#include "cli/local_files.h"
#include "cli/progress.h"
#include "cli/script.h"
#include "host/names.h"
#include "minihost/files.h"
#include "minihost/staging.h"
#include "util/unique_fd.h"

namespace qavx::cli {

namespace {

// The next staging file placed for one open, no other once the open is done.
class Placing {
 public:
  Placing(minihost::FileServices& files, minihost::Placement placement, const std::string& where) : files_(files) {
    files_.place_next(placement, where);
  }
  ~Placing() { files_.stop_placing(); }
  Placing(const Placing&) = delete;
  Placing& operator=(const Placing&) = delete;

 private:
  minihost::FileServices& files_;
};

}  // namespace

bool Job::copy_down(const Script& script, const Statement& st) {
  Transfer t{st, st.kind == StatementKind::Mread || (st.kind == StatementKind::Get && st.has_path), true};
  // The local file first: one that cannot be written fails before any remote work.
  ExactTarget target(st.local);
  if (target.error() != 0) {
    cannot_write(st, target.error());
    return false;
  }
  if (!begin(script, t)) return false;
  minihost::FileServices& files = runtime_.files();
  const bool beside = !target.beside().empty();
  Status s = kOk;
  {
    // The download happens inside the open.
    Placing placing(files, beside ? minihost::Placement::kBeside : minihost::Placement::kWatch, target.beside());
    const std::string watched = !Progress::enabled() ? std::string() : beside ? target.beside() : files.directory();
    Progress progress(label(st), watched, Progress::Direction::kDownload);
    s = open(t, host::kOpenInput);
  }
  if (s != kOk) return end(t, capture(s));
  // One file staged, and (for a READ) records that are its bytes: it is the copy.
  const minihost::Placed staged = files.placed();
  const bool one_file = staged.assigned == 1 && !staged.path.empty();
  const bool in_place = one_file && beside && (st.kind == StatementKind::Get || staged.input_as_bytes);
  std::optional<Failure> failure;
  if (!in_place) failure = copy_through(t, st.kind == StatementKind::Get && one_file ? staged.path : "", target.local());
  s = close(t);
  if (s != kOk && !failure) failure = capture(s);
  if (!failure && interrupt::signal() != 0) failure = reported();
  if (!failure) {
    const bool put = in_place ? files.placed().released && target.adopt(staged.path) : target.local().commit();
    if (!put) {
      cannot_write(st, target.error());
      failure = reported();
    }
  }
  return end(t, failure);
}

std::optional<Job::Failure> Job::copy_through(Transfer& t, const std::string& staged, LocalTarget& local) {
  if (local.error() != 0) {
    cannot_write(t.st, local.error());
    return reported();
  }
  // The staging file's bytes, whatever the records would make of them.
  if (!staged.empty()) return copy_staged(t.st, staged, local);
  return read_records(t, local.stream());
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
  Transfer t{st, st.kind == StatementKind::Mwrite || (st.kind == StatementKind::Put && st.has_path), true};
  // The local file first: one that cannot be read fails before any remote work.
  ExactSource src(st.local);
  if (src.error() != 0) {
    report_text("cannot read FROM '" + st.local + "': " + std::strerror(src.error()), Cause::kLocal);
    return false;
  }
  if (!begin(script, t)) return false;
  const bool itself = !src.itself().empty();
  Status s = kOk;
  {
    Placing placing(runtime_.files(), itself ? minihost::Placement::kSource : minihost::Placement::kWatch,
                    src.itself());
    s = open(t, host::kOpenOutput);
  }
  if (s != kOk) return end(t, capture(s));
  const minihost::Placed staged = runtime_.files().placed();
  if (staged.assigned != 1 || staged.path.empty()) {
    // Nothing this host placed: the close would upload what no one wrote.
    report_text("the staging file of " + label(st) + " was not made", Cause::kOther);
    return end(t, reported());
  }
  std::optional<Failure> failure;
  if (!itself) {
    failure = fill_staged(st, src, staged.path);
    // Interrupted: the open is left unclosed, as its close would upload.
    if (interrupt::signal() != 0) return end(t, reported());
  }
  const std::string watched =
      failure || !Progress::enabled() ? std::string() : std::filesystem::path(staged.path).parent_path().string();
  // The copy's ERROR is the failure; the close tells only that nothing went up.
  if (!close_upload(t, watched, failure.has_value(), label(st) + " uploaded nothing: ") && !failure)
    failure = reported();
  return end(t, failure);
}

std::optional<Job::Failure> Job::fill_staged(const Statement& st, ExactSource& src, const std::string& staged) {
  UniqueFd to(::open(staged.c_str(), O_WRONLY | O_CLOEXEC));
  int e = to ? 0 : errno;
  const bool copied = to && src.copy_into(to.get(), [] { return interrupt::signal() == 0; }) && to.close();
  if (copied) return std::nullopt;
  if (e == 0) e = src.error() != 0 ? src.error() : errno != 0 ? errno : EIO;
  if (interrupt::signal() != 0) return reported();
  report_text("cannot copy FROM '" + st.local + "' into the staging file " + staged + ": " + std::strerror(e) +
                  (e == ENOSPC || e == EDQUOT ? "; the staging directory is in " + minihost::staging::base_description() : ""),
              Cause::kLocal);
  // Without its staging file the client uploads nothing; the close says so.
  ::unlink(staged.c_str());
  return reported();
}

}  // namespace qavx::cli
