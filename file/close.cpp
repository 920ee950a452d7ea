// yxsclos: ends an open; an output open has the client put its staging file
// to the remote path first. Whatever the outcome, the open is released.
#include <string_view>

#include "file/file.h"
#include "host/host.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"

namespace qavx {

Status put_staging_file(Ffcb& f) {
  const std::string_view remote = remote_of(f);
  if (remote.empty()) return host::fail_with(msg::kNoRemoteFile, shown_fileref(f));
  // Complete only once the client is ready again: the upload has ended.
  return transfer(f, Verb::Put, remote, false);
}

void release_open(Ffcb* f) {
  close_staging(*f);
  if (f->open_mode & OPEN_COUNTED) {
    FilerefRecord& rec = *f->fileref_rec;
    if (rec.open_count > 0) --rec.open_count;
    f->open_mode &= ~OPEN_COUNTED;
  }
  if (f->info_items != nullptr) yxsinf(f, f->info_items);
  term(f);
}

Status finish_open(Ffcb* f, bool upload) {
  Status s = close_staging(*f);
  // A staging file that lacks a record or did not close cleanly is not put.
  if (upload && s == kOk && (f->open_mode & OPEN_WRITE_FAILED)) s = host::fail_with(msg::kNotUploaded, shown_fileref(*f));
  if (upload && s == kOk) s = put_staging_file(*f);
  // Released whatever happened: the fileref stays usable.
  release_open(f);
  return s;
}

}  // namespace qavx

using namespace qavx;

extern "C" std::int32_t yxsclos(Ffcb* f) {
  if (f == nullptr) return kNoBlock;
  return finish_open(f, (f->open_mode & host::kOpenOutput) && (f->open_mode & OPEN_STAGED));
}
