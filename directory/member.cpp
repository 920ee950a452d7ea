// Members of an open remote directory: open (download for input), close
// (upload for output), and whether one exists.
#include <cstring>
#include <string_view>

#include "directory/dir.h"
#include "file/file.h"
#include "host/host.h"
#include "options/settings.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"

namespace qavx {

namespace {


// The member's remote name: with FILEEXT, a name without an extension of its
// own gets the one from the extension field.
Status member_name(Ffcb& f, const char* name, std::int32_t len, const char* ext8) {
  const bool with_ext = (f.flags & OPT_FILEEXT) && ext8 != nullptr && wzstpos(name, len, '.') < 1;
  std::int32_t ext_len = 0;
  while (with_ext && ext_len < kExtSize && ext8[ext_len] != ' ') ++ext_len;
  const std::int32_t total = len + (with_ext ? ext_len + 1 : 0);
  if (total == 0) return kOk;
  auto* p = static_cast<char*>(host::pool_alloc(f.owner->pool, static_cast<std::uint64_t>(total) + 1));
  if (p == nullptr) return kNoStorage;
  std::memcpy(p, name, static_cast<std::size_t>(len));
  if (with_ext) {
    p[len] = '.';
    std::memcpy(p + len + 1, ext8, static_cast<std::size_t>(ext_len));
  }
  p[total] = '\0';
  f.remote_name = p;
  f.remote_name_len = total;
  return kOk;
}

}  // namespace

}  // namespace qavx

using namespace qavx;

extern "C" std::int32_t yxsmopn(Ffcb** out, DirBlock* dir, const char* name, std::int32_t len, const char* ext8,
                                host::OpenParams* params) {
  if (dir == nullptr || dir->fileref_rec == nullptr) return kNoBlock;
  *out = nullptr;
  FilerefRecord& rec = *dir->fileref_rec;
  Ffcb* f = new_ffcb(rec, dir->am_node, rec.owner, false);
  if (f == nullptr) return kNoStorage;
  // What differs from the file open: the member's name comes from the call,
  // not the fileref; a negative LRECL asks for that length and is given back
  // positive; the record stays the directory block's, looked up already.
  f->open_mode = params->mode & ~kOpenMarks;
  f->open_extra = params->extra;
  f->recfm = params->recfm;
  if (params->lrecl > 0) {
    f->lrecl_file = f->lrecl = params->lrecl;
  } else if (params->lrecl < 0) {
    params->lrecl = -params->lrecl;
    f->lrecl = params->lrecl;
  }

  auto* open_options = static_cast<OptionBlock*>(params->options);
  if (Status s = yxshbag(*f, open_options); s != kOk) {
    if (open_options != nullptr && (open_options->parse_flags & PARSE_HOST_KEEPS) == 0) {
      yxshbfr(f->fileref, f->owner, open_options);
    }
    f->open_options = nullptr;
    term(f);
    return s;
  }
  *out = f;
  params->word28 = 0;
  params->word32 = 0;

  auto give_up = [&](Status s) {
    release_open(f);
    *out = nullptr;
    return s;
  };
  if (Status s = ensure_client(*f, f->owner); s != kOk) return give_up(s);
  // A batch file does the client's work: records written here could never go up.
  if ((f->open_mode & host::kOpenOutput) && own_client(*f)->batch()) {
    return give_up(host::fail_with(msg::kBatchNoOutput, shown_fileref(*f)));
  }
  if (Status s = member_name(*f, name, len, ext8); s != kOk) return give_up(s);

  if (f->open_mode & (host::kOpenInput | host::kOpenOutput)) {
    if (Status s = prepare_staging(*f); s != kOk) return give_up(s);
    if (f->open_mode & host::kOpenInput) {
      if (Status s = getfile(*f); s != kOk) return give_up(s);
    }
    if (Status s = open_staging(*f); s != kOk) return give_up(s);
  }
  rec.state &= ~FR_DIR_FRESH;
  ++rec.open_count;
  f->open_mode |= OPEN_COUNTED;
  return kOk;
}

extern "C" std::int32_t yxsmcls(Ffcb* f) {
  if (f == nullptr) return kNoBlock;
  // The file close's own steps: a failed record write uploads nothing, and a
  // failed close still gives the open back.
  return finish_open(f, (f->open_mode & host::kOpenOutput) != 0);
}

extern "C" std::int32_t yxsmexp(DirBlock* dir, const char* name, std::int32_t len, const char* ext8) {
  if (dir == nullptr) return kNoBlock;
  // The server is asked; nothing is downloaded.
  host::OpenParams params{};
  Ffcb* f = nullptr;
  if (Status s = yxsmopn(&f, dir, name, len, ext8, &params); s != kOk) return s;
  RemoteEntry e{};
  char buf[kCommandSize];
  const std::string_view remote = remote_of(*f);
  Client& c = *own_client(*f);
  const std::string_view abs = absolute_name(c, remote, buf, sizeof buf);
  Status s = abs.empty() ? refuse_name(remote) : remote_stat(*f, c, abs, &e);
  yxsmcls(f);
  if (s != kOk) return s;
  if (e.kind == RemoteEntry::kMissing) {
    const std::int32_t len4 = len;
    host::wrmksub(2, &len4, 4, name, len);
    return kNotFound;
  }
  return kOk;
}
