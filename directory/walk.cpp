// The walk of a remote directory: open, next entry (with its probe and
// extension), close, and the directory's information items.
#include <cstring>
#include <string_view>

#include "directory/dir.h"
#include "host/host.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"

namespace qavx {

namespace {


void release_listing(DirBlock& dir) {
  dir.returned = nullptr;
  if (dir.listing == nullptr) return;
  term(dir.listing);
  dir.listing = nullptr;
}

// Whether a probe found a subdirectory (2) or a file (4). The probe goes by
// absolute names both ways, so no entry can lead the session elsewhere.
Status probe(Ffcb& f, std::string_view name, host::FileInfo* info) {
  Client& c = *own_client(f);
  // The session's own directory changes with the probe's cd: kept apart.
  char home_buf[Client::kCwdMax];
  const std::size_t home_len = c.cwd().size();
  std::memcpy(home_buf, c.cwd().data(), home_len);
  const std::string_view home(home_buf, home_len);
  char buf[kCommandSize];
  const std::string_view abs = absolute_name(c, name, buf, sizeof buf);
  if (abs.empty() || home.empty()) return refuse_name(name);
  bool entered = false;
  // A refusal is the evidence of a file here, not a failure to report.
  if (Status s = change_directory(f, c, abs, name, &entered, nullptr, false); s != kOk) return s;
  if (!entered) {
    info->kind |= host::kKindFile;
    return kOk;
  }
  info->kind |= host::kKindDirectory;
  bool back = false;
  const Status s = change_directory(f, c, home, name, &back, nullptr);
  if (s == kOk && back) return kOk;
  // Stuck in the subdirectory: the client's next use starts afresh at home.
  abandon_client(c);
  return s != kOk ? s : host::fail_with(msg::kStepFailed, name);
}

// The entry at the cursor; a pass begins with a listing of its own.
Status entry_at(DirBlock& dir, void** cursor, NameEntry** entry) {
  if ((dir.state & DIR_RELIST) == 0) {
    *entry = static_cast<NameEntry*>(*cursor);
    return kOk;
  }
  release_listing(dir);
  Ffcb* f = nullptr;
  if (Status s = makeffcb(&f, &dir, dir.fileref, dir.owner); s != kOk) return s;
  if (dir.listing != f) {
    term(f);
    return kNotDirOrNbyte;
  }
  if (Status s = dols(*dir.listing); s != kOk) return s;
  dir.state &= ~DIR_RELIST;
  *entry = dir.listing->name_first;
  return kOk;
}

// What the entry is: the long listing said it of most; only what it cannot
// tell (a link, a client that lists names alone) is probed.
Status describe(DirBlock& dir, const NameEntry& entry, host::FileInfo* info) {
  std::memcpy(info->engine, host::kEngineName, 8);
  info->path_len = entry.length;
  if (entry.length != 0) info->path = entry.text;
  if (entry.type == 'd') {
    info->kind |= host::kKindDirectory;
  } else if (entry.type != 0 && entry.type != 'l') {
    info->kind |= host::kKindFile;
  } else {
    return probe(*dir.listing, {entry.text, static_cast<std::size_t>(entry.length)}, info);
  }
  return kOk;
}

void split_extension(char* name, std::int32_t* len, char* ext8, bool cut) {
  const std::int32_t p = wzstpos(name, *len, '.');
  if (p < 1) return;
  const std::int32_t ext_len = *len - p - 1;
  if (ext_len > kExtSize) return;  // does not fit: the name stays whole
  std::memcpy(ext8, name + p + 1, static_cast<std::size_t>(ext_len));
  if (cut) *len = p;
}

}  // namespace

}  // namespace qavx

using namespace qavx;

extern "C" std::int32_t yxsdopn(DirBlock** out, const char* name, host::Context* ctx) {
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(name, ctx, &node, &rec); s != kOk) return s;
  if ((rec->state & FR_DIRECTORY) == 0) {
    host::ypmlog(msg::kSet, msg::kNotDir, "SFTP");
    return kNotDirOrNbyte;
  }
  auto* dir = host::heap_new<DirBlock>();
  if (dir == nullptr) return kNoStorage;
  std::memcpy(dir->fileref, name, 8);
  wztxxlt(kUpperCase, dir->fileref, dir->fileref, 8);
  dir->state |= DIR_RELIST;
  dir->am_node = node;
  dir->fileref_rec = rec;
  dir->owner = ctx;
  *out = dir;
  ++rec->open_count;
  return kOk;
}

extern "C" std::int32_t yxsdnxt(void** cursor, DirBlock* dir, char* name_buf, std::int32_t* name_len, char* ext8,
                                std::uint32_t request, host::FileInfo* info) {
  if (dir == nullptr) return kNoBlock;
  NameEntry* entry = nullptr;
  if (Status s = entry_at(*dir, cursor, &entry); s != kOk) return s;
  dir->returned = entry;
  if (entry == nullptr) {
    // End of the pass: the next call lists afresh.
    dir->state |= DIR_RELIST;
    release_listing(*dir);
    return kEndOfPass;
  }

  *cursor = entry->next;
  *name_len = entry->length;
  std::memcpy(name_buf, entry->text, static_cast<std::size_t>(entry->length));
  std::memset(ext8, ' ', kExtSize);
  if (request & host::kNextInfo) {
    if (info == nullptr) return kNoBlock;
    if (Status s = describe(*dir, *entry, info); s != kOk) return s;
  }
  if (request & host::kNextSplitExt) {
    split_extension(name_buf, name_len, ext8, true);
  } else if (request & host::kNextCopyExt) {
    split_extension(name_buf, name_len, ext8, false);
  }
  return kOk;
}

extern "C" std::int32_t qavx_dir_entry_attributes(DirBlock* dir, host::EntryAttributes* out) {
  if (dir == nullptr || out == nullptr || out->length < sizeof(host::EntryAttributes)) return kNoBlock;
  const NameEntry* e = dir->returned;
  if (e == nullptr) return kNoBlock;
  fill_attributes(out, e->size, e->modified);
  return kOk;
}

extern "C" std::int32_t yxsdcls(DirBlock* dir) {
  if (dir == nullptr) return kNoBlock;
  --dir->fileref_rec->open_count;
  release_listing(*dir);
  host::heap_free(dir);
  return kOk;
}

extern "C" std::int32_t yxsdins(DirBlock* dir, host::DirInfoItems** out) {
  if (dir == nullptr) return kNoBlock;
  auto* items = host::heap_new<host::DirInfoItems>();
  if (items == nullptr) return kNoStorage;
  items->head.kind = 1;
  items->head.name = "Directory";
  items->head.name_len = 9;
  items->head.value = dir->fileref_rec->path;
  items->head.value_len = dir->fileref_rec->path_len;
  *out = items;
  return kOk;
}

extern "C" std::int32_t yxsdinf(void*, host::DirInfoItems* items) {
  host::heap_free(items);
  return kOk;
}
