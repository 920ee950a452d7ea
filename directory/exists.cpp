// Existence checks: a fileref, its remote file, a member.
#include <cstring>
#include <string_view>

#include "directory/dir.h"
#include "host/host.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"

using namespace qavx;

extern "C" std::int32_t yxsexl(const char* name, host::Context* ctx) {
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  return fileref_lookup(name, ctx, &node, &rec);
}

namespace {

// Whether the server has an entry of exactly this name (any kind), asked of
// the server itself. A client of unknown kind is asked for a listing.
Status entry_exists(Ffcb& f, std::string_view name, bool* found) {
  Client& c = *own_client(f);
  char buf[kCommandSize];
  const std::string_view abs = absolute_name(c, name, buf, sizeof buf);
  if (abs.empty()) return refuse_name(name);
  RemoteEntry e{};
  if (Status s = remote_stat(f, c, abs, &e); s != kOk) return s;
  if (e.kind != RemoteEntry::kUnknown) {
    *found = e.kind != RemoteEntry::kMissing;
    return kOk;
  }
  if (Status s = dols(f); s != kOk) return s;
  *found = false;
  for (NameEntry* n = f.name_first; n != nullptr && !*found; n = n->next) {
    *found = std::string_view(n->text, static_cast<std::size_t>(n->length)) == name;
  }
  return kOk;
}

}  // namespace

// The size and time the server lists for a fileref's remote file or
// directory: its one-entry check, as every transfer begins with.
extern "C" std::int32_t qavx_file_attributes(const char* name, host::Context* ctx, host::EntryAttributes* out) {
  if (out == nullptr || out->length < sizeof(host::EntryAttributes)) return kNoBlock;
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(name, ctx, &node, &rec); s != kOk) return s;
  const bool dir = (rec->state & FR_DIRECTORY) != 0;
  const std::uint32_t flags = rec->options != nullptr ? rec->options->flags : 0;
  if ((flags & (OPT_LS | OPT_LSA | OPT_MGET)) != 0 || (!dir && rec->base_name_len == 0)) {
    // A listing or many files: no one entry has the fileref's size, and nothing is asked.
    fill_attributes(out, -1, 0);
    return kOk;
  }
  Ffcb* f = nullptr;
  if (Status s = makeffcb(&f, nullptr, name, ctx); s != kOk) return s;
  const std::string_view remote = dir ? std::string_view(rec->path, static_cast<std::size_t>(rec->path_len))
                                      : remote_of(*f);
  char buf[kCommandSize];
  Client& c = *own_client(*f);
  const std::string_view abs = absolute_name(c, remote, buf, sizeof buf);
  RemoteEntry e{};
  Status s = abs.empty() ? refuse_name(remote) : remote_stat(*f, c, abs, &e);
  term(f);
  if (s != kOk) return s;
  if (e.kind == RemoteEntry::kMissing) return kNotFound;
  if (e.kind == RemoteEntry::kUnknown) return host::fail_with(msg::kNoEvidence);
  if (e.kind == RemoteEntry::kLink) {
    fill_attributes(out, -1, 0);
  } else {
    fill_attributes(out, e.listed_size, e.modified);
  }
  return kOk;
}

extern "C" std::int32_t yxsexp(const char* name, host::Context* ctx) {
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(name, ctx, &node, &rec); s != kOk) return s;
  Ffcb* f = nullptr;
  // A file in a directory the server says is missing is not there either.
  if (Status s = makeffcb(&f, nullptr, name, ctx, OPEN_EXISTENCE); s != kOk) return s;
  const std::string_view remote = remote_of(*f);
  bool found = false;
  const Status s = (rec->state & FR_DIRECTORY) ? entry_exists(*f, {rec->path, static_cast<std::size_t>(rec->path_len)}, &found)
                                               : entry_exists(*f, remote, &found);
  term(f);
  if (s != kOk) return s;
  return found ? kOk : kNotFound;
}
