// Existence checks: a fileref, its remote file, a member.
#include <cstring>

#include "directory/dir.h"
#include "host/host.h"
#include "module/exports.h"
#include "session/session.h"
#include "session/term.h"

using namespace qavx;

extern "C" std::int32_t yxsexl(const char* name, host::Context* ctx) {
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  return fileref_lookup(name, ctx, &node, &rec);
}

extern "C" std::int32_t yxsexp(const char* name, host::Context* ctx) {
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(name, ctx, &node, &rec); s != kOk) return s;
  Ffcb* f = nullptr;
  if (Status s = makeffcb(&f, nullptr, name, ctx); s != kOk) return s;
  if (Status s = dols(*f); s != kOk) {
    term(f);
    return s;
  }
  bool found = false;
  char want[kNameTextSize];
  const std::int32_t len = f->remote_name_len;
  if (len > 0 && len <= kNameTextSize) {
    std::memcpy(want, f->remote_name, static_cast<std::size_t>(len));
    wztxxlt(2, want, want, len);
    for (NameEntry* e = f->name_next; e != nullptr && !found; e = e->next) {
      if (e->length != len) continue;
      char got[kNameTextSize];
      std::memcpy(got, e->text, static_cast<std::size_t>(len));
      wztxxlt(2, got, got, len);
      found = std::memcmp(got, want, static_cast<std::size_t>(len)) == 0;
    }
  }
  term(f);
  return found ? kOk : kNotFound;
}
