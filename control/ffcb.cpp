/*
 * Builds the control block an open starts from, out of its fileref record, and trims the fileref
 * for messages.
 */
#include "control/ffcb.h"

#include <cstring>

#include "control/fileref.h"
#include "host/exports.h"
#include "host/host.h"

namespace qavx {

Ffcb* new_ffcb(FilerefRecord& rec, host::AmecBlock* node, host::Context* owner, bool names) {
  auto* f = host::heap_new<Ffcb>();
  if (f == nullptr) return nullptr;
  f->owner = owner;
  f->owner_word = owner->owner_word;
  std::memcpy(f->fileref, rec.fileref, sizeof f->fileref);
  wztxxlt(kUpperCase, f->fileref, f->fileref, sizeof f->fileref);
  f->am_node = node;
  f->fileref_rec = &rec;
  f->assign_options = rec.options;
  f->wait_ms = kDefaultWaitMs;
  f->parallel = 1;
  if (!names) return f;
  if (rec.path_len != 0) f->path = host::pool_copy(owner->pool, rec.path, rec.path_len);
  if (rec.base_name_len != 0) f->remote_name = host::pool_copy(owner->pool, rec.base_name, rec.base_name_len);
  // A null pointer means failure only where the record had a length; an absent path or name stays
  // null. One failed copy gives up the whole block.
  if ((rec.path_len != 0 && f->path == nullptr) || (rec.base_name_len != 0 && f->remote_name == nullptr)) {
    host::pool_free(owner->pool, f->path);
    host::pool_free(owner->pool, f->remote_name);
    host::heap_free(f);
    return nullptr;
  }
  f->path_len = rec.path_len;
  f->remote_name_len = rec.base_name_len;
  return f;
}

std::string_view shown_fileref(const Ffcb& f) {
  // Eight blanks give an empty view; the view points into `f` and must not outlive it.
  std::size_t n = sizeof f.fileref;
  while (n > 0 && (f.fileref[n - 1] == ' ' || f.fileref[n - 1] == '\0')) --n;
  return {f.fileref, n};
}

}  // namespace qavx
