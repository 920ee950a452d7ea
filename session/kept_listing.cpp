// A directory's listing kept for the checks of the gets that follow it.
//
// psftp checks one entry through a pattern of its directory and reads the
// whole directory for it, so a job that reads many files of a large
// directory would read it once a file. After a few such checks the directory
// is listed once, with a second listing of the names the client may print
// altered, and later gets in it take their check from that listing: a get
// is then compared with the listed size afterwards, and any disagreement
// sends it back to the server's own check. Only a regular file listed once,
// under a name the client prints whole, is taken from the listing; a name it
// does not show is asked of the server, which may have it by now.
//
// OpenSSH checks one entry alone, so its listing pays only where many
// members are read: it is taken once the checks already made would have
// paid for it, by the directory's own listed size, and a name printed with
// escapes, which may be another's, is always asked of the server.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "session/session.h"

namespace qavx {

namespace {

// Checks of a directory that go to the server before its listing is taken:
// the listing costs psftp about three checks of a large directory (it prints
// every line, and the names it may alter are listed once more).
constexpr int kExactChecks = 2;
// Where a check reads one entry only, the directory's size is asked after
// this many checks (a job that reads fewer pays nothing more), and it is
// listed once the checks made would have paid for the listing: one check
// for every kDirBytesPerCheck bytes of its listed size. Measured with
// OpenSSH on ext4, a listing costs one check per 440 bytes of the
// directory's size (200 short names, 4 KiB) to 1,570 (20,000 longer ones,
// 1 MiB), so the listing costs at most a third of the checks before it.
constexpr int kChecksBeforeSize = 8;
constexpr std::int64_t kDirBytesPerCheck = 128;
constexpr std::int64_t kMostChecks = 1 << 30;
// The most the kept listings of all filerefs hold together; a directory
// past what is left is checked entry by entry.
constexpr std::size_t kKeptBytes = 8 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

struct KeptEntry {
  KeptEntry* next;  // in its bucket; while the listing is read, the next listed
  std::int64_t size;
  std::uint32_t mode;
  ListedTime modified;
  std::uint32_t hash;
  std::uint32_t len;
  char type;
  bool doubt;  // listed twice, or its name may be another's as printed
  char name[1];
};

struct KeptListing {
  char dir[kCommandSize];
  std::size_t dir_len;
  int exact;     // checks of `dir` the server answered itself
  int due;       // the checks after which `dir` is listed
  bool sized;    // `due` is from the directory's size
  bool whole;    // the entries are dir's listing
  bool refused;  // dir's listing could not be kept: its checks go to the server
  KeptEntry* first;
  KeptEntry* last;
  std::size_t count;
  KeptEntry** buckets;
  std::size_t mask;
  char* chunk;
  std::size_t chunk_left;
  std::size_t bytes;
  std::size_t limit;  // of bytes, what the others leave
};

namespace {

std::uint32_t name_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

std::string_view name_of(const KeptEntry& e) { return {e.name, e.len}; }

// An empty listing of `dir` in a pool of its own, the last one's given up.
KeptListing* begin_listing(FilerefRecord& rec, std::string_view dir_in) {
  // `dir_in` may be the name in the listing given up here.
  char name[kCommandSize];
  const std::size_t len = std::min(dir_in.size(), sizeof name);
  std::memcpy(name, dir_in.data(), len);
  const std::string_view dir(name, len);
  drop_kept_listing(rec);
  rec.kept_pool = host::ympoolc();
  if (rec.kept_pool == nullptr) return nullptr;
  auto* k = static_cast<KeptListing*>(host::pool_alloc(rec.kept_pool, sizeof(KeptListing), host::kAllocRecord));
  if (k == nullptr) {
    drop_kept_listing(rec);
    return nullptr;
  }
  k->dir_len = dir.size();
  std::memcpy(k->dir, dir.data(), dir.size());
  k->exact = 0;
  k->due = 0;
  k->whole = k->refused = k->sized = false;
  k->first = k->last = nullptr;
  k->count = 0;
  k->buckets = nullptr;
  k->mask = 0;
  k->chunk = nullptr;
  k->chunk_left = k->bytes = k->limit = 0;
  rec.kept = k;
  return k;
}

void* take_bytes(FilerefRecord& rec, KeptListing& k, std::size_t n) {
  n = (n + 7) & ~std::size_t{7};
  if (n > k.chunk_left) {
    const std::size_t block = n > kChunkBytes ? n : kChunkBytes;
    if (k.bytes + block > k.limit) return nullptr;
    k.chunk = static_cast<char*>(host::pool_alloc(rec.kept_pool, block, host::kAllocListEntry));
    if (k.chunk == nullptr) return nullptr;
    k.chunk_left = block;
    k.bytes += block;
  }
  void* p = k.chunk;
  k.chunk += n;
  k.chunk_left -= n;
  return p;
}

KeptEntry* find(const KeptListing& k, std::string_view name) {
  if (k.buckets == nullptr) return nullptr;
  const std::uint32_t h = name_hash(name);
  for (KeptEntry* e = k.buckets[h & k.mask]; e != nullptr; e = e->next) {
    if (e->hash == h && name_of(*e) == name) return e;
  }
  return nullptr;
}

// Both listings' lines. The first gives the entries; the second, of the
// names the client may print altered, casts doubt on every entry printed
// like one of them. A line that names no entry proves nothing; an entry of
// a directory other than the one asked for spoils the listing.
struct Lines {
  Lines(FilerefRecord& r, KeptListing& kept, const Dialect& dialect) : rec(&r), k(&kept), d(&dialect) {}
  FilerefRecord* rec;
  KeptListing* k;
  const Dialect* d;
  std::string_view prefix;  // where entries are listed by path: the directory's, as printed
  bool suspects = false;
  bool heading = false;  // the listing named its directory: a heading, or its own "."
  bool spoilt = false;
  KeptEntry* previous = nullptr;

  static void sink(void* self, std::string_view line, bool cut) { static_cast<Lines*>(self)->take(line, cut); }

  void take(std::string_view line, bool cut) {
    if (spoilt) return;
    if (cut) {
      spoilt = true;
      return;
    }
    const ListingLine l = read_listing_line(*d, line);
    if (l.kind != ListingLine::kEntry) {
      other(l);
      return;
    }
    std::string_view name = l.entry.name;
    if (!own_name(l.entry.type, &name)) return;
    if (suspects) {
      suspect(name);
    } else if (name == "." || name == "..") {
      previous = nullptr;
    } else {
      add(l.entry, name);
    }
  }

  void other(const ListingLine& l) {
    if (!heading && l.kind == ListingLine::kHeading) {
      heading = true;
      spoilt = l.dir != std::string_view(k->dir, k->dir_len);
    } else if (previous != nullptr) {
      // The rest of a name with a line feed in it (or a line of the
      // client's own): the entry before is no longer sure.
      previous->doubt = true;
    }
  }

  // The entry's own name in the directory listed; false (the listing
  // spoilt) for an entry of another, or one before the heading.
  bool own_name(char type, std::string_view* name) {
    if (d->lists_paths) {
      if (name->substr(0, prefix.size()) != prefix) {
        spoilt = true;
        return false;
      }
      name->remove_prefix(prefix.size());
      if (type == 'd' && *name == ".") heading = true;
      return true;
    }
    if (!heading) spoilt = true;
    return heading;
  }

  void suspect(std::string_view name) {
    KeptEntry* e = find(*k, name);
    if (e == nullptr) {
      // The directory changed between the two listings.
      spoilt = true;
      return;
    }
    for (; e != nullptr; e = e->next) {
      if (name_of(*e) == name) e->doubt = true;
    }
  }

  void add(const LongEntry& l, std::string_view name) {
    auto* e = static_cast<KeptEntry*>(take_bytes(*rec, *k, offsetof(KeptEntry, name) + name.size() + 1));
    if (e == nullptr) {
      spoilt = true;
      return;
    }
    e->next = nullptr;
    e->size = l.size;
    e->mode = l.mode;
    e->modified = l.modified;
    e->hash = name_hash(name);
    e->len = static_cast<std::uint32_t>(name.size());
    e->type = l.type;
    e->doubt = d->ambiguous(name);
    std::memcpy(e->name, name.data(), name.size());
    e->name[name.size()] = '\0';
    if (k->last == nullptr) {
      k->first = e;
    } else {
      k->last->next = e;
    }
    k->last = e;
    ++k->count;
    previous = e;
  }
};

// The entries into buckets by name; a name listed twice is no one entry's.
bool index(FilerefRecord& rec, KeptListing& k) {
  std::size_t n = 16;
  while (n < 2 * k.count) n *= 2;
  k.buckets = static_cast<KeptEntry**>(take_bytes(rec, k, n * sizeof(KeptEntry*)));
  if (k.buckets == nullptr) return false;
  std::memset(k.buckets, 0, n * sizeof(KeptEntry*));
  k.mask = n - 1;
  for (KeptEntry* e = k.first; e != nullptr;) {
    KeptEntry* next = e->next;
    KeptEntry*& head = k.buckets[e->hash & k.mask];
    for (KeptEntry* o = head; o != nullptr; o = o->next) {
      if (o->hash == e->hash && name_of(*o) == name_of(*e)) o->doubt = e->doubt = true;
    }
    e->next = head;
    head = e;
    e = next;
  }
  k.first = k.last = nullptr;
  return true;
}

// One of the two listings. False when it cannot stand as the directory's
// (then nothing is reported: the checks go to the server as before); a
// failure only when the client failed.
Status list_once(Ffcb& f, Lines& lines, std::string_view arg, Arg kind, bool* kept) {
  const Dialect& d = *lines.d;
  Client& c = *own_client(f);
  CommandLine cmd;
  *kept = false;
  lines.heading = false;
  lines.previous = nullptr;
  if (Status s = build_command(c, cmd, Verb::Ls, d.list_entry, {arg, kind}); s != kOk) return s;
  Reply reply(f, c, Verb::Ls);
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, arg);
  if (Status s = receive(reply, arg, &Lines::sink, &lines); s != kOk) return s;
  *kept = lines.heading && !lines.spoilt && !reply.has(TEXT_TRANSFER_FAILED);
  return kOk;
}

// What the other filerefs' kept listings leave of the budget.
std::size_t room_left(const FilerefRecord& rec) {
  std::size_t used = 0;
  if (rec.am_node != nullptr && rec.am_node->chain_head != nullptr) {
    for (auto* r = static_cast<const FilerefRecord*>(*rec.am_node->chain_head); r != nullptr; r = r->next) {
      if (r != &rec && r->kept != nullptr) used += r->kept->bytes;
    }
  }
  return used < kKeptBytes ? kKeptBytes - used : 0;
}

// Lists the directory, then the names in it the client may print altered.
Status take_listing(Ffcb& f, KeptListing& k) {
  FilerefRecord& rec = *f.fileref_rec;
  const Dialect& d = rec.client->dialect();
  const std::string_view dir(k.dir, k.dir_len);
  k.limit = room_left(rec);
  Lines lines(rec, k, d);
  char prefix[kCommandSize + 1];
  if (d.lists_paths) {
    Quoted shown{prefix, kCommandSize};
    if (!d.printed(dir, shown) || !shown.fits()) {
      k.refused = true;
      return kOk;
    }
    if (dir != "/") prefix[shown.len++] = '/';
    lines.prefix = {prefix, shown.len};
  }
  bool kept = false;
  // A client that failed takes its listing with it.
  if (Status s = list_once(f, lines, dir, Arg::Literal, &kept); s != kOk) {
    drop_kept_listing(rec);
    return s;
  }
  if (kept) kept = index(rec, k);
  if (kept && !d.altered_pattern.empty()) {
    char pattern[kCommandSize];
    std::size_t n = dir.size();
    std::memcpy(pattern, dir.data(), n);
    if (pattern[n - 1] != '/') pattern[n++] = '/';
    std::memcpy(pattern + n, d.altered_pattern.data(), d.altered_pattern.size());
    n += d.altered_pattern.size();
    lines.suspects = true;
    if (Status s = list_once(f, lines, {pattern, n}, Arg::Pattern, &kept); s != kOk) {
      drop_kept_listing(rec);
      return s;
    }
  }
  if (!kept) {
    KeptListing* fresh = begin_listing(rec, dir);
    if (fresh != nullptr) fresh->refused = true;
    return kOk;
  }
  k.whole = true;
  return kOk;
}

// Only a directory the client takes as it is, in a line that fits, is listed.
bool listable(const Dialect& d, std::string_view dir) {
  if (dir.empty() || dir[0] != '/' || unsafe_name(dir)) return false;
  if (2 * dir.size() + d.list_entry.size() + d.altered_pattern.size() + 8 > kCommandSize) return false;
  for (char c : dir) {
    if (c == '\r' || std::strchr("\\*?[]", c) != nullptr) return false;
  }
  return true;
}

}  // namespace

Status kept_entry(Ffcb& f, std::string_view abs, RemoteEntry* out, bool* hit) {
  *hit = false;
  FilerefRecord& rec = *f.fileref_rec;
  Client& c = *rec.client;
  const Dialect& d = c.dialect();
  if (d.listing_heading == nullptr && !d.lists_paths) return kOk;
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= abs.size()) return kOk;
  const std::string_view dir = abs.substr(0, slash == 0 ? 1 : slash), base = abs.substr(slash + 1);
  char shown[kCommandSize];
  Quoted q{shown, sizeof shown};
  if (!d.printed(base, q) || !q.fits() || !listable(d, dir)) return kOk;
  KeptListing* k = rec.kept;
  if (k == nullptr || std::string_view(k->dir, k->dir_len) != dir) {
    k = begin_listing(rec, dir);
    if (k != nullptr) k->due = d.check_reads_directory ? kExactChecks : kChecksBeforeSize;
  }
  if (k == nullptr || k->refused) return kOk;
  if (!k->whole) {
    if (k->exact < k->due) {
      ++k->exact;
      return kOk;
    }
    if (!d.check_reads_directory && !k->sized) {
      // A directory larger than the checks made so far would pay for waits for more.
      std::int64_t size = -1;
      if (Status s = directory_size(f, c, dir, &size); s != kOk) return s;
      k = rec.kept;
      if (k == nullptr) return kOk;
      k->sized = true;
      k->refused = size < 0;
      k->due = static_cast<int>(std::clamp<std::int64_t>(size / kDirBytesPerCheck, kChecksBeforeSize, kMostChecks));
      if (k->refused || k->exact < k->due) {
        ++k->exact;
        return kOk;
      }
    }
    if (Status s = take_listing(f, *k); s != kOk) return s;
    k = rec.kept;
    if (k == nullptr || !k->whole) return kOk;
  }
  const KeptEntry* e = find(*k, {shown, q.len});
  if (e == nullptr || e->doubt || e->type != '-') return kOk;
  *out = RemoteEntry{RemoteEntry::kFile, e->size, e->mode, e->size, e->modified};
  *hit = true;
  return kOk;
}

}  // namespace qavx
