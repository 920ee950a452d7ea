// yxsinfo, yxsins and yxsinf: what the host may learn about a fileref or an
// open file.
#include <cstring>

#include "file/file.h"
#include "host/host.h"
#include "options/fileref.h"

namespace qavx {

namespace {

constexpr char kItemName[] = "Filename";
constexpr char kListingValue[] = "LS generated list of files";
constexpr std::uint64_t kFileItems = 2;
constexpr std::uint32_t kInfoRecfmF = 8;
constexpr std::uint32_t kInfoRecfmOther = 32;

std::uint64_t kind_of(const FilerefRecord& rec) {
  return (rec.state & FR_DIRECTORY) ? host::kKindDirectory : host::kKindFile;
}

}  // namespace

}  // namespace qavx

using namespace qavx;

extern "C" std::int32_t yxsinfo(Ffcb* f, const char* name, host::Context* ctx, void*, void*, host::FileInfo* info) {
  if (info == nullptr) return kNoBlock;
  std::memcpy(info->engine, host::kEngineName, sizeof info->engine);
  if (f != nullptr) {
    info->kind |= kind_of(*f->fileref_rec);
    info->path = f->path;
    info->path_len = f->path_len;
    info->lrecl = f->lrecl_file;
    info->zero32 = 0;
    info->recfm = (f->recfm & host::kRecfmF) ? kInfoRecfmF : kInfoRecfmOther;
    return kOk;
  }
  if (name == nullptr) return kNoBlock;
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(name, ctx, &node, &rec); s != kOk) return s;
  info->kind |= kind_of(*rec);
  info->path = rec->path;
  info->path_len = rec->path_len;
  return kOk;
}

extern "C" std::int32_t yxsins(Ffcb* f, host::InfoItems** items) {
  if (f == nullptr || items == nullptr) return kNoBlock;
  auto* r = host::heap_new<host::InfoItems>();
  if (r == nullptr) return kNoStorage;
  r->head.kind = kFileItems;
  r->head.name = kItemName;
  r->head.name_len = static_cast<std::int32_t>(sizeof kItemName - 1);
  if (f->flags & OPT_DIR) {
    r->head.value = f->remote_name;
    r->head.value_len = f->remote_name_len;
  } else if ((f->flags & OPT_LS) && (f->open_mode & OPEN_STAGED) == 0) {
    // A listing; an open with a file of its own is a file whatever its options say.
    r->head.value = kListingValue;
    r->head.value_len = static_cast<std::int32_t>(sizeof kListingValue - 1);
  } else {
    r->head.value = f->path;
    r->head.value_len = f->path_len;
  }
  *items = r;
  f->info_items = r;
  return kOk;
}

extern "C" std::int32_t yxsinf(Ffcb* f, host::InfoItems* items) {
  if (f == nullptr) return kNoBlock;
  if (items == nullptr) return kOk;
  host::heap_free(items);
  // An older record the host gives back leaves the current one in place.
  if (f->info_items == items) f->info_items = nullptr;
  return kOk;
}
