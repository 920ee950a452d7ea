// makeffcb: the FFCB behind a listing that no open request asked for.
#include <cstdio>
#include <cstring>

#include "directory/dir.h"
#include "host/host.h"
#include "options/settings.h"
#include "session/session.h"
#include "session/term.h"

namespace qavx {

Status makeffcb(Ffcb** out, DirBlock* dir, const char* name8, host::Context* ctx, std::uint32_t open_mode) {
  *out = nullptr;
  ctx = owning_context(ctx);  // as the other routines take it: none means the current one
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(name8, ctx, &node, &rec); s != kOk) return s;

  Ffcb* f = new_ffcb(*rec, node, ctx);
  if (f == nullptr) return kNoStorage;
  auto give_up = [f](Status s) {
    term(f);
    return s;
  };
  f->encoding = 0;
  f->open_mode |= open_mode;
  // A failed merge gives back the copies made so far too.
  if (Status s = yxshbag(*f, nullptr); s != kOk) return give_up(s);

  if (Status s = ensure_client(*f, ctx); s != kOk) return give_up(s);
  if ((f->flags & OPT_DIR) && dir != nullptr) dir->listing = f;
  *out = f;
  return kOk;
}

void fill_attributes(host::EntryAttributes* out, std::int64_t size, ListedTime modified) {
  out->known = 0;
  out->size = size;
  std::memset(out->modified, 0, sizeof out->modified);
  if (size >= 0) out->known |= host::kAttrSize;
  if (modified == 0) return;
  const unsigned year = modified >> 20, month = (modified >> 16) & 0xf, day = (modified >> 11) & 0x1f;
  const unsigned hour = (modified >> 6) & 0x1f, minute = modified & 0x3f;
  out->known |= host::kAttrModified;
  // ISO 8601 to the listing's precision: the minute, or the day.
  if (hour == kDateOnly) {
    std::snprintf(out->modified, sizeof out->modified, "%04u-%02u-%02u", year, month, day);
  } else {
    std::snprintf(out->modified, sizeof out->modified, "%04u-%02u-%02uT%02u:%02u", year, month, day, hour, minute);
    out->known |= host::kAttrTimeOfDay;
  }
}

}  // namespace qavx
