// yxsopn: opens an assigned fileref for input or output through a local
// staging file; listing and MGET opens fill the name list instead of (or
// before) fetching one file.
#include <cstring>
#include <string_view>

#include "file/file.h"
#include "host/host.h"
#include "options/fileref.h"
#include "options/settings.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"

namespace qavx {

namespace {

constexpr std::int32_t kNbyteRefused1 = 1;  // the host's variable look-up refuses the name
constexpr std::int32_t kNbyteRefused2 = 2;
constexpr std::size_t kShownNameMax = 64;   // how much of a long name a message shows

// The batch file is named at assign: known before a client is started.
bool batch_assigned(const FilerefRecord& rec) { return rec.options != nullptr && rec.options->batchfile_len > 0; }

}  // namespace

Status prepare_staging(Ffcb& f) {
  auto* block = host::heap_new<host::StagingOpenBlock>();
  if (block == nullptr) return kNoStorage;
  f.staging_open = block;
  block->mode = f.open_mode & ~kOpenMarks;
  block->recfm = f.recfm;
  block->lrecl = f.lrecl_file;
  block->encoding = f.encoding;
  return assign_staging(f, f.staging);
}

namespace {

// A stream input needs the variable that says how many bytes each read takes.
Status check_nbyte(Ffcb& f) {
  const host::LookupVariableFn lookup = host::variable_lookup();
  if ((f.recfm & host::kRecfmS) == 0 || lookup == nullptr || f.byte_mode != 1) return kOk;
  void* value = nullptr;
  bool refused = f.nbyte.name[0] == '\0';
  if (!refused) {
    const std::int32_t answer = lookup(f.nbyte.name, f.nbyte.len, 1, f.nbyte.marker, 1, &value);
    refused = answer == kNbyteRefused1 || answer == kNbyteRefused2;
  }
  if (refused) {
    host::ypmlog(msg::kSet, msg::kNoNbyte);
    close_staging(f);
    return kNotDirOrNbyte;
  }
  f.nbyte.value = static_cast<const double*>(value);
  return kOk;
}

Status add_name(Ffcb& f, NameEntry*& last, std::string_view name) {
  if (name.empty()) return kOk;
  if (name.size() >= static_cast<std::size_t>(kNameTextSize)) {
    // As a listing does: the name cannot be held whole, so it is left out.
    host::ypmlog(msg::kSet, msg::kNameTooLong, name.substr(0, kShownNameMax), static_cast<std::int64_t>(name.size()));
    return kOk;
  }
  const Status s = append_name(f, last, name);
  return s == kNoListEntry ? kNoStorage : s;
}

// The path "(a 'b c' d)": names bare or in single or double quotes. The byte
// after a closing quote is passed over unread, and a ")" ending a bare name
// is not part of it.
Status parse_mget_list(Ffcb& f) {
  const std::string_view text(f.path, static_cast<std::size_t>(f.path_len));
  NameEntry* last = nullptr;
  std::size_t i = 1;
  for (;;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] == ')') return kOk;
    std::string_view name;
    if (text[i] == '\'' || text[i] == '"') {
      const std::size_t close = text.find(text[i], i + 1);
      if (close == std::string_view::npos) return kMgetQuote;
      name = text.substr(i + 1, close - i - 1);
      i = close + 2;
    } else {
      std::size_t end = text.find(' ', i);
      if (end == std::string_view::npos) end = text.size();
      name = text.substr(i, end - i);
      if (!name.empty() && name.back() == ')') name.remove_suffix(1);
      i = end + 1;
    }
    if (Status s = add_name(f, last, name); s != kOk) return s;
  }
}

// The first name of the list that can be fetched, into the staging file.
Status fetch_first(Ffcb& f) {
  for (;;) {
    const Status s = mget_next_file(f);
    if (is_outcome(s, kMgetSkipped)) continue;
    if (is_outcome(s, kEndOfData)) {
      const FilerefRecord& rec = *f.fileref_rec;
      const char* where = rec.remote_dir != nullptr ? rec.remote_dir : f.path;
      const std::int32_t len = rec.remote_dir != nullptr ? rec.remote_dir_len : f.path_len;
      return host::fail_with(msg::kStepFailed, std::string_view(where == nullptr ? "" : where, static_cast<std::size_t>(len)));
    }
    return s;
  }
}

Status open_input(Ffcb& f) {
  const bool single = (f.flags & (OPT_LS | OPT_LSA | OPT_MGET)) == 0;
  if (single && f.remote_name_len == 0) return host::fail_with(msg::kNoRemoteFile, shown_fileref(f));
  if (Status s = prepare_staging(f); s != kOk) return s;
  if (f.flags & (OPT_LS | OPT_LSA)) {
    if (Status s = dols(f); s != kOk) return s;
    f.open_mode |= OPEN_LISTING;
    return kOk;
  }
  if (f.flags & OPT_MGET) {
    const bool list = f.path_len > 0 && f.path[0] == '(';
    if (Status s = list ? parse_mget_list(f) : dols(f); s != kOk) return s;
    if (Status s = fetch_first(f); s != kOk) return s;
    f.open_mode |= OPEN_MGET;
  } else {
    if (Status s = getfile(f); s != kOk) return s;
    f.open_mode |= OPEN_STAGED;
  }
  if (Status s = open_staging(f); s != kOk) return s;
  return check_nbyte(f);
}

Status open_output(Ffcb& f) {
  const std::string_view remote = remote_of(f);
  if (remote.empty()) return host::fail_with(msg::kNoRemoteFile, shown_fileref(f));
  // A name that could never be put is refused before anything is written.
  if (unsafe_name(remote)) return refuse_name(remote);
  if (Status s = prepare_staging(f); s != kOk) return s;
  const std::string_view local = staging_path(f.staging);
  if (unsafe_name(local)) return refuse_name(local);
  if (static_cast<std::int64_t>(local.size() + remote.size()) + f.fileref_rec->line_end_len + 9 > kCommandSize) {
    return refuse_name(remote);
  }
  if (Status s = open_staging(f); s != kOk) return s;
  f.open_mode |= OPEN_STAGED;
  return kOk;
}

// A failed open releases everything it made; the host gets no handle.
Status give_up(Ffcb* f, Ffcb** result, Status s) {
  close_staging(*f);
  term(f);
  *result = nullptr;
  return s;
}

}  // namespace

}  // namespace qavx

using namespace qavx;

extern "C" std::int32_t yxsopn(Ffcb** result, const char* name, host::Context* ctx, host::OpenParams* params) {
  if (result == nullptr || name == nullptr || params == nullptr) return kNoBlock;
  *result = nullptr;
  char upper[8];
  std::memcpy(upper, name, sizeof upper);
  wztxxlt(kUpperCase, upper, upper, 8);

  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  if (Status s = fileref_lookup(upper, ctx, &node, &rec); s != kOk) return s;

  Ffcb* f = new_ffcb(*rec, node, owning_context(ctx));
  if (f == nullptr) return kNoStorage;

  f->open_mode = params->mode & ~kOpenMarks;
  f->open_extra = params->extra;
  f->recfm = params->recfm;
  params->word28 = 0;
  auto* open_options = static_cast<OptionBlock*>(params->options);
  if (Status s = yxshbag(*f, open_options); s != kOk) {
    // The release gives the open-time block back once, unless the host keeps it.
    f->open_options = open_options;
    f->options_kept = open_options != nullptr ? open_options->parse_flags : 0;
    return give_up(f, result, s);
  }
  *result = f;
  params->lrecl = f->lrecl_result;
  params->word32 = 0;

  const bool output = (f->open_mode & host::kOpenOutput) != 0;
  if (output && batch_assigned(*rec)) return give_up(f, result, host::fail_with(msg::kBatchNoOutput, shown_fileref(*f)));
  if (Status s = ensure_client(*f, ctx); s != kOk) return give_up(f, result, s);

  Status s = kOk;
  if (rec->client->batch()) {
    // The batch file did the client's work: no staging file.
    if (output) s = host::fail_with(msg::kBatchNoOutput, shown_fileref(*f));
  } else if (f->open_mode & host::kOpenInput) {
    s = open_input(*f);
  } else if (output) {
    s = open_output(*f);
  }
  if (s != kOk) return give_up(f, result, s);
  // Every open that stands borrows the fileref's record and options until its close.
  ++rec->open_count;
  f->open_mode |= OPEN_COUNTED;
  return kOk;
}
