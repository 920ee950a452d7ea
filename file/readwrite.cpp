// yxsread, yxsrds and yxswrit: records and runs of bytes through the staging
// file; a listing open hands out names, an MGET open moves on file by file.
#include <cmath>
#include <limits>

#include "file/file.h"
#include "host/host.h"
#include "session/session.h"

namespace qavx {

namespace {

// A read of an open without a staging file open: a batch-mode open, one
// with neither mode bit, or an MGET stream that has ended.
Status read_without_staging(const Ffcb& f) {
  if ((f.open_mode & OPEN_ENDED) == 0 || is_outcome(f.client_status, kEndOfData)) return kEndOfData;
  // The text of the original failure was handed over with it.
  if (f.client_status == kReported) return host::fail_with(msg::kStreamEnded, shown_fileref(f));
  return f.client_status;
}

Status end_stream(Ffcb& f, Status s) {
  f.open_mode |= OPEN_ENDED;
  f.client_status = s;
  return s;
}

// The next record (or run of `*length` bytes) of the staging file. An MGET
// open that has used a file up fetches the next one that can be had and
// delivers its first record; an empty file passes on the same way.
Status read_staged(Ffcb& f, void** record, std::int64_t* length, std::uint32_t flags) {
  const std::int64_t wanted = *length;
  Status s = host::staging_read(f.staging_handle, record, length, flags);
  while ((f.open_mode & OPEN_MGET) && is_outcome(s, kEndOfData)) {
    // Each file lands in a new staging file, which costs the disk less
    // than overwriting the last.
    close_staging(f);
    release_staging(f, f.staging);
    do {
      s = mget_next_file(f);
    } while (is_outcome(s, kMgetSkipped));
    if (s != kOk) return end_stream(f, s);
    s = open_staging(f);
    if (s != kOk) return end_stream(f, s);
    *length = wanted;
    s = host::staging_read(f.staging_handle, record, length, flags);
  }
  return s;
}

}  // namespace

}  // namespace qavx

using namespace qavx;

extern "C" std::int32_t yxsread(Ffcb* f, void** record, std::int64_t* length, std::uint32_t flags) {
  if (f == nullptr || record == nullptr || length == nullptr) return kNoBlock;
  if (f->open_mode & OPEN_LISTING) {
    NameEntry* e = f->name_next;
    if (e == nullptr) return kEndOfData;
    *record = e->text;
    *length = e->length;
    f->name_next = e->next;
    return kOk;
  }
  if (f->staging_handle == nullptr) return read_without_staging(*f);
  return read_staged(*f, record, length, flags);
}

extern "C" std::int32_t yxsrds(Ffcb* f, void** record, std::int64_t* count, std::uint32_t flags) {
  if (f == nullptr || record == nullptr || count == nullptr) return kNoBlock;
  *record = nullptr;
  std::int64_t n = 0;
  if (f->nbyte.value != nullptr) {
    const double v = *f->nbyte.value;
    // NaN and values below 1 ask for the record length, as 0 does.
    if (v >= static_cast<double>(f->lrecl) + 1) {
      constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
      n = static_cast<std::int64_t>(std::min(v, kMax));
    } else if (v >= 1) {
      n = static_cast<std::int64_t>(v);
    }
  } else {
    n = *count;
  }
  if (n <= 0) n = f->lrecl;
  if (n > f->lrecl) {
    host::ypmlog(msg::kSet, msg::kStreamTooLong, n, f->lrecl);
    return kStreamTooLong;
  }
  if (f->staging_handle == nullptr) return read_without_staging(*f);
  std::int64_t got = n;
  const Status s = read_staged(*f, record, &got, flags);
  *count = got;
  return s;
}

extern "C" std::int32_t yxswrit(Ffcb* f, const void* record, std::int64_t length, std::uint32_t flags,
                                std::uint64_t w5, std::uint64_t w6) {
  if (f == nullptr) return kNoBlock;
  if (f->staging_handle == nullptr) return host::fail_with(msg::kNoStagingFile, shown_fileref(*f));
  const Status s = host::staging_write(f->staging_handle, record, length, flags, w5, w6);
  // The staging file now lacks a record: the close must not publish it.
  if (s != kOk) f->open_mode |= OPEN_WRITE_FAILED;
  return s;
}
