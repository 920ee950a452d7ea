/*
 * Takes a staging file through its life: assigned under a host fileref, described, opened, closed
 * and given back. A nonzero first byte of the fileref marks a file as held, and release and
 * queries test it before asking the host. The path is a copy in the owner's pool, freed on
 * release.
 */
#include "control/staging.h"

#include <cstring>

#include "host/exports.h"
#include "host/host.h"

namespace qavx {

Status assign_staging(const Ffcb& f, StagingFile& s) {
  release_staging(f, s);
  // The host writes its own name over the blanks.
  char name[sizeof s.fileref];
  std::memset(name, ' ', sizeof name);
  if (Status st = host::yxrasgn(name, f.owner, host::kTempEngine); st != kOk) return st;
  wztxxlt(kUpperCase, name, name, sizeof name);
  // Stored before the host is queried, so that a later failure finds the file held and the release
  // at the end deassigns it.
  std::memcpy(s.fileref, name, sizeof name);
  host::StagingInfo info{};
  Status st = host::yxrinfo(s.fileref, f.owner, &info);
  // Without a local path no client could fill or read the file.
  if (st == kOk && (info.path == nullptr || info.path_len <= 0)) {
    st = host::fail_with(msg::kNoStagingFile, shown_fileref(f));
  }
  if (st == kOk) {
    s.path = host::pool_copy(f.owner->pool, info.path, info.path_len);
    s.path_len = s.path == nullptr ? 0 : info.path_len;
    if (s.path == nullptr) st = kNoStorage;
  }
  if (st != kOk) release_staging(f, s);
  return st;
}

void release_staging(const Ffcb& f, StagingFile& s) {
  if (staging_held(s)) host::yxrdasg(s.fileref, f.owner);
  host::pool_free(f.owner->pool, s.path);
  s = StagingFile{};
}

void move_staging(const Ffcb& f, StagingFile& to, StagingFile& from) {
  release_staging(f, to);
  to = from;
  // Cleared, not released: `to` now owns the fileref and path. The two must be different records,
  // or the release above would lose the file.
  from = StagingFile{};
}

Status staging_state(const Ffcb& f, const StagingFile& s, std::uint32_t* state, std::int64_t* size) {
  *state = host::kStagingUnknown;
  *size = -1;
  if (!staging_held(s)) return kOk;
  host::StagingInfo info{};
  if (Status st = host::yxrinfo(s.fileref, f.owner, &info); st != kOk) return st;
  *state = info.file_state;
  *size = info.size;
  return kOk;
}

std::int64_t staged_bytes(const Ffcb& f, const StagingFile& s) {
  std::uint32_t state = 0;
  std::int64_t size = 0;
  return staging_state(f, s, &state, &size) == kOk ? size : 0;
}

void expect_staging(const Ffcb& f, const StagingFile& s, std::int64_t size) {
  if (size >= 0 && staging_held(s)) host::yxrexpect(s.fileref, f.owner, size);
}

Status open_staging(Ffcb& f) {
  host::StagingHandle* h = nullptr;
  if (Status s = host::yxropen(&h, f.staging.fileref, f.owner, f.staging_open); s != kOk) return s;
  f.staging_handle = h;
  return kOk;
}

Status close_staging(Ffcb& f) {
  if (f.staging_handle == nullptr) return kOk;
  const Status s = host::yxclose(f.staging_handle);
  // Cleared even when the close fails, so a second call returns kOk without closing the handle
  // twice.
  f.staging_handle = nullptr;
  return s;
}

}  // namespace qavx
