// The server's view of one remote entry, and the one transfer routine that
// every get and put goes through: the entry is checked before anything is
// sent, and the result against the server (or the host) after.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "host/host.h"
#include "session/reply.h"
#include "session/session.h"

namespace qavx {

namespace {

constexpr int kLongFields = 8;  // fields before the name in a long listing line

std::string_view parent_of(std::string_view abs) {
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos) return {};
  return abs.substr(0, slash == 0 ? 1 : slash);
}

// psftp's ls takes a backslash as the escape of a wildcard.
void escape_psftp_ls(std::string_view s, char* out, std::size_t& n, std::size_t cap) {
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') {
      if (n < cap) out[n] = '\\';
      ++n;
    }
    if (n < cap) out[n] = c;
    ++n;
  }
}

struct StatLines {
  std::string_view abs;
  std::string_view base;
  bool by_base = false;
  RemoteEntry entry{RemoteEntry::kMissing, -1};
  bool found = false;
  bool dir_entries = false;
  std::uint32_t kind = CLIENT_UNKNOWN;

  static void sink(void* self, std::string_view line, bool crlf, bool) {
    auto* me = static_cast<StatLines*>(self);
    if (me->kind == CLIENT_ECHOES && crlf) return;  // the client's own words, not data
    char type = 0;
    std::int64_t size = -1;
    std::string_view name;
    std::uint32_t mode = 0;
    if (!parse_long_line(line, &type, &size, &name, &mode)) return;
    const std::string_view want = me->by_base ? me->base : me->abs;
    if (name == want) {
      me->found = true;
      me->entry.size = size;
      me->entry.mode = mode;
      me->entry.kind = type == '-'   ? RemoteEntry::kFile
                       : type == 'd' ? RemoteEntry::kDirectory
                       : type == 'l' ? RemoteEntry::kLink
                                     : RemoteEntry::kOther;
      // OpenSSH sees through a link that leads somewhere: one it shows is dangling.
      if (me->entry.kind == RemoteEntry::kLink && me->kind == CLIENT_ECHOES) me->entry.kind = RemoteEntry::kMissing;
      if (me->entry.kind != RemoteEntry::kFile) me->entry.size = -1;
    } else if (!me->by_base && name.size() > me->abs.size() && name.substr(0, me->abs.size()) == me->abs &&
               (name[me->abs.size()] == '/' || me->abs == "/")) {
      me->dir_entries = true;
    }
  }
};

Status host_size(Ffcb& f, std::uint32_t* state, std::int64_t* size) {
  *state = host::kStagingUnknown;
  *size = -1;
  if (!staging_assigned(f)) return kOk;  // a path given without a staging fileref: nothing to ask
  host::StagingInfo info{};
  if (Status s = host::yxrinfo(f.staging_fileref, f.owner, &info); s != kOk) return s;
  *state = info.file_state;
  *size = info.size;
  return kOk;
}

// A mismatch is told apart from a file that changed while it moved.
Status size_failure(Ffcb& f, std::string_view abs, std::int64_t before, std::int64_t arrived) {
  RemoteEntry again{};
  if (Status s = remote_stat(f, abs, &again); s != kOk) return s;
  if (again.kind == RemoteEntry::kFile && again.size != before) return host::fail_with(msg::kSizeChanged, abs);
  return host::fail_with(msg::kSizeMismatch, abs, before, arrived);
}

// How far a transfer has got, as the host sees it: the staging file's size
// while a get fills it, the client's place in it while a put reads it.
struct Progress {
  Ffcb* f;
  const char* local;  // NUL-terminated staging path
  static std::int64_t arrived(void* self) {
    auto* me = static_cast<Progress*>(self);
    std::uint32_t state = 0;
    std::int64_t size = 0;
    return host_size(*me->f, &state, &size) == kOk ? size : 0;
  }
  static std::int64_t sent(void* self) {
    auto* me = static_cast<Progress*>(self);
    host::TkProcess* p = me->f->fileref_rec->client;
    if (p == nullptr || p->ops->size < offsetof(host::TkProcessOps, position) + sizeof(void*) ||
        p->ops->position == nullptr || me->local == nullptr) {
      return 0;
    }
    std::int64_t pos = 0;
    return p->ops->position(p, me->local, &pos) == kOk ? pos : 0;
  }
};

// A name beside `abs` that no one else picks: ".NAME.qavx-" and random hex.
std::string_view temporary_name(std::string_view abs, char* buf, std::size_t cap) {
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos) return {};
  constexpr std::string_view kMark = ".qavx-";
  const std::string_view dir = abs.substr(0, slash + 1), base = abs.substr(slash + 1);
  constexpr std::size_t kDigits = 16;
  const std::size_t n = dir.size() + 1 + base.size() + kMark.size() + kDigits;
  if (n > cap) return {};
  std::size_t at = 0;
  std::memcpy(buf, dir.data(), dir.size());
  at += dir.size();
  buf[at++] = '.';
  std::memcpy(buf + at, base.data(), base.size());
  at += base.size();
  std::memcpy(buf + at, kMark.data(), kMark.size());
  at += kMark.size();
  if (!random_hex(buf + at, kDigits)) return {};
  return {buf, at + kDigits};
}

// One command on one or two remote names: 0 when the client did it; a
// failure names `shown` (the first name when none is given).
Status remote_step(Ffcb& f, Verb verb, std::string_view word, std::string_view a, std::string_view b = {},
                   std::string_view shown = {}) {
  if (shown.empty()) shown = a;
  if (Status s = build_command(f, verb, word, a, b); s != kOk) return s;
  Reply reply(f, verb, a, b);
  if (Status s = exchange(f, reply, shown); s != kOk) return s;
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    return host::fail_with(msg::kStepFailed, shown);
  }
  return kOk;
}

// A temporary upload that will not be used is removed, quietly, while a
// client runs to do it; the failure that made it useless is what is returned.
Status discard(Ffcb& f, std::string_view tmp, Status failure) {
  FilerefRecord& rec = *f.fileref_rec;
  if (rec.client == nullptr || (rec.state & FR_CLIENT_GONE) != 0) return failure;
  char keep[kCommandSize];
  const std::size_t n = std::min(tmp.size(), sizeof keep);
  std::memcpy(keep, tmp.data(), n);
  if (build_command(f, Verb::Remove, "rm ", {keep, n}) != kOk) return failure;
  Reply reply(f, Verb::Remove, {keep, n});
  if (reply.write_command() == kOk) reply.read();
  return failure;
}

// The temporary takes the old file's mode, then its place. OpenSSH's rename
// replaces a file at once; psftp's mv does not, so the old one goes first.
Status replace(Ffcb& f, std::string_view tmp, std::string_view abs, const RemoteEntry& old) {
  char t[kCommandSize], a[kCommandSize];
  std::memcpy(t, tmp.data(), tmp.size());
  std::memcpy(a, abs.data(), abs.size());
  const std::string_view tv(t, tmp.size()), av(a, abs.size());
  if (old.kind == RemoteEntry::kFile) {
    char chmod[16];
    std::snprintf(chmod, sizeof chmod, "chmod %o ", old.mode & 07777u);
    if (Status s = remote_step(f, Verb::Chmod, chmod, tv, {}, av); s != kOk) return discard(f, tv, s);
  }
  const bool psftp = f.fileref_rec->session.kind == CLIENT_PROMPTS;
  if (psftp && old.kind != RemoteEntry::kMissing) {
    if (Status s = remote_step(f, Verb::Remove, "rm ", av); s != kOk) return discard(f, tv, s);
  }
  if (Status s = remote_step(f, Verb::Rename, psftp ? "mv " : "rename ", tv, av); s != kOk) return discard(f, tv, s);
  return kOk;
}

}  // namespace

bool parse_long_line(std::string_view line, char* type, std::int64_t* size, std::string_view* name,
                     std::uint32_t* mode) {
  // "-rw-r--r--    1 user  group   1234 Dec 18 21:39 name": a mode of ten
  // letters, seven fields, then one blank and the name, blanks and all.
  if (line.size() < 11) return false;
  const char t = line[0];
  if (std::strchr("-dlcbps", t) == nullptr) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::strchr("rwxsStTl-", line[i]) == nullptr) return false;
  }
  std::size_t pos = 0;
  std::string_view fields[kLongFields];
  for (int k = 0; k < kLongFields; ++k) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    if (pos == start) return false;
    fields[k] = line.substr(start, pos - start);
  }
  if (pos >= line.size() || line[pos] != ' ' || pos + 1 >= line.size()) return false;
  std::int64_t n = 0;
  if (fields[4].size() > 18) return false;  // no size a file can have
  for (char c : fields[4]) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *type = t;
  *size = n;
  *name = line.substr(pos + 1);
  if (mode != nullptr) {
    // rwx three times; s, S, t and T stand for x with the special bit, or without.
    std::uint32_t m = 0;
    for (int i = 0; i < 9; ++i) {
      const char c = line[1 + i];
      const std::uint32_t bit = 1u << (8 - i);
      if (c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 't') m |= bit;
      if (c == 's' || c == 'S') m |= i < 3 ? 04000u : 02000u;
      if (c == 't' || c == 'T') m |= 01000u;
    }
    *mode = m;
  }
  return true;
}

// A stat written now and read later, so that a get can follow it at once.
class StatQuery {
 public:
  // 0 with the command written (or nothing to ask: done() then holds the answer).
  Status send(Ffcb& f, std::string_view abs);
  Status receive(RemoteEntry* out);
  bool pending() const { return reply_.has_value(); }

 private:
  Ffcb* f_ = nullptr;
  std::string_view abs_;
  StatLines lines_;
  RemoteEntry answer_{RemoteEntry::kUnknown, -1};
  std::optional<Reply> reply_;
};

Status StatQuery::send(Ffcb& f, std::string_view abs) {
  f_ = &f;
  abs_ = abs;
  FilerefRecord& rec = *f.fileref_rec;
  const std::uint32_t kind = rec.session.kind;
  if (kind != CLIENT_ECHOES && kind != CLIENT_PROMPTS) return kOk;  // nothing to ask it with
  lines_.abs = abs;
  lines_.kind = kind;
  if (abs.empty() || abs[0] != '/') return refuse_name(abs);
  if (abs == "/") {
    answer_ = RemoteEntry{RemoteEntry::kDirectory, -1};
    return kOk;
  }
  if (kind == CLIENT_ECHOES) {
    // OpenSSH: one long line for a file, the entries of a directory as
    // "DIR/name", nothing for an empty one.
    if (Status s = build_command(f, Verb::Stat, "ls -ln ", abs); s != kOk) return s;
  } else {
    // psftp lists a file only through a pattern: one real wildcard around
    // a plain character of the last part keeps it to that one entry.
    const std::string_view parent = parent_of(abs);
    const std::string_view base = abs.substr(abs.rfind('/') + 1);
    lines_.base = base;
    lines_.by_base = true;
    std::size_t at = std::string_view::npos;
    for (std::size_t i = base.size(); i-- > 0;) {
      if (std::strchr("\\*?[]!^", base[i]) == nullptr) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) return refuse_name(abs);
    char pattern[kCommandSize];
    std::size_t n = 0;
    escape_psftp_ls(parent == "/" ? std::string_view() : parent, pattern, n, sizeof pattern);
    if (n < sizeof pattern) pattern[n] = '/';
    ++n;
    escape_psftp_ls(base.substr(0, at), pattern, n, sizeof pattern);
    const char bracket[3] = {'[', base[at], ']'};
    for (char c : bracket) {
      if (n < sizeof pattern) pattern[n] = c;
      ++n;
    }
    escape_psftp_ls(base.substr(at + 1), pattern, n, sizeof pattern);
    if (n >= sizeof pattern) return refuse_name(abs);
    if (Status s = build_command(f, Verb::Stat, "ls ", {pattern, n}, {}, true); s != kOk) return s;
  }
  reply_.emplace(f, Verb::Stat, abs);
  if (reply_->write_command() != kOk) {
    const Status s = write_failed(f, *reply_, abs);
    reply_.reset();
    return s;
  }
  return kOk;
}

Status StatQuery::receive(RemoteEntry* out) {
  *out = answer_;
  if (!reply_) return kOk;
  Reply& reply = *reply_;
  const Status r = qavx::receive(*f_, reply, abs_, &StatLines::sink, &lines_);
  const std::uint32_t kind = f_->fileref_rec->session.kind;
  reply_.reset();
  if (r != kOk) return r;
  if (lines_.found) {
    *out = lines_.entry;
  } else if (reply.has(TEXT_MISSING)) {
    *out = RemoteEntry{RemoteEntry::kMissing, -1};
  } else if (reply.has(TEXT_TRANSFER_FAILED)) {
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    return host::fail_with(msg::kStepFailed, abs_);
  } else if (kind == CLIENT_ECHOES) {
    *out = RemoteEntry{RemoteEntry::kDirectory, -1};  // its entries, or none
  } else {
    *out = RemoteEntry{RemoteEntry::kMissing, -1};
  }
  return kOk;
}

Status remote_stat(Ffcb& f, std::string_view abs, RemoteEntry* out) {
  StatQuery q;
  *out = RemoteEntry{RemoteEntry::kUnknown, -1};
  if (Status s = q.send(f, abs); s != kOk) return s;
  return q.receive(out);
}

namespace {

// What the server said of a file to fetch, before the get's own answer.
Status refuse_get(std::string_view abs, const RemoteEntry& before, bool mget) {
  if (before.kind == RemoteEntry::kMissing) {
    if (!mget) return host::fail_with(msg::kRemoteMissing, abs);
    host::ypmlog(msg::kSet, msg::kMgetPassed, abs, "no such file");
    return kMgetSkipped;
  }
  if (before.kind == RemoteEntry::kDirectory || before.kind == RemoteEntry::kOther) {
    if (!mget) return host::fail_with(msg::kNotRegular, abs);
    host::ypmlog(msg::kSet, msg::kMgetPassed, abs, "not a regular file");
    return kMgetSkipped;
  }
  return kOk;
}

// A reply that is no longer wanted is still read, so the next command's is in step.
void drain(Reply& reply, FilerefRecord& rec) {
  if (rec.client != nullptr && (rec.state & FR_CLIENT_GONE) == 0) reply.read();
}

}  // namespace

Status transfer(Ffcb& f, Verb verb, std::string_view remote, bool mget, const RemoteEntry* known) {
  FilerefRecord& rec = *f.fileref_rec;
  f.client_status = 0;
  const std::string_view local(f.staging_path == nullptr ? "" : f.staging_path,
                               static_cast<std::size_t>(f.staging_path_len));
  char buf[kCommandSize];
  const std::string_view abs = absolute_name(rec, remote, buf, sizeof buf);
  if (abs.empty()) return refuse_name(remote);
  const bool get = verb == Verb::Get;
  const bool checked = rec.session.kind == CLIENT_ECHOES || rec.session.kind == CLIENT_PROMPTS;

  RemoteEntry before{RemoteEntry::kUnknown, -1};
  std::int64_t staged = -1;
  // A get's check goes out with the get itself: one wait for both answers.
  StatQuery query;
  if (checked && get) {
    if (known != nullptr) {
      before = *known;
      if (Status s = refuse_get(abs, before, mget); s != kOk) return s;
    } else if (Status s = query.send(f, abs); s != kOk) {
      return s;
    } else if (!query.pending()) {
      // Answered without asking (the root): nothing to read, the verdict now.
      query.receive(&before);
      if (Status r = refuse_get(abs, before, mget); r != kOk) return r;
    }
  } else if (checked) {
    if (Status s = remote_stat(f, abs, &before); s != kOk) return s;
    if (before.kind == RemoteEntry::kDirectory || before.kind == RemoteEntry::kOther) {
      return host::fail_with(msg::kPutOntoDir, abs);
    }
    std::uint32_t state = host::kStagingUnknown;
    if (Status s = host_size(f, &state, &staged); s != kOk) return s;
    if (state == host::kStagingMissing) return host::fail_with(msg::kNoStagingFile, std::string_view(f.fileref, 8));
    if (state != host::kStagingPresent) staged = -1;
  }

  // ATOMIC: the upload goes to a name of its own beside the target first.
  const bool atomic = !get && checked && (f.flags & OPT_ATOMIC) != 0;
  char tmp_buf[kCommandSize];
  std::string_view dest = abs;
  if (atomic) {
    dest = temporary_name(abs, tmp_buf, sizeof tmp_buf);
    if (dest.empty()) return refuse_name(remote);
  }
  Status built = get ? build_command(f, verb, "get ", abs, local) : build_command(f, verb, "put ", local, dest);
  if (built != kOk) {
    if (query.pending()) query.receive(&before);
    return built;
  }
  Reply reply(f, verb, dest, local);
  Progress progress{&f, f.staging_path};
  reply.watch(get ? &Progress::arrived : &Progress::sent, &progress);
  if (reply.write_command() != kOk) return write_failed(f, reply, remote);
  if (query.pending()) {
    if (Status s = query.receive(&before); s != kOk) {
      drain(reply, rec);
      return s;
    }
    if (Status s = refuse_get(abs, before, mget); s != kOk) {
      drain(reply, rec);
      return s;
    }
  }
  // The host may show how far the get has come.
  if (get && before.size >= 0 && staging_assigned(f)) host::yxrexpect(f.staging_fileref, f.owner, before.size);
  if (Status s = receive(f, reply, remote); s != kOk) return atomic ? discard(f, dest, s) : s;
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    if (atomic) discard(f, dest, kOk);
    const std::uint32_t passable = TEXT_MISSING | TEXT_DENIED | TEXT_NOT_REGULAR | TEXT_FETCH_FAILED;
    if (mget && reply.has(passable) && !reply.has(TEXT_LOCAL)) {
      host::ypmlog(msg::kSet, msg::kMgetPassed, abs, reply.failure_line());
      return kMgetSkipped;
    }
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    if (reply.has(TEXT_LOCAL)) return host::fail_with(msg::kLocalWriteFailed, local);
    return host::fail_with(msg::kStepFailed, remote);
  }
  if (!checked) return kOk;

  if (get) {
    std::uint32_t state = host::kStagingUnknown;
    std::int64_t arrived = 0;
    if (Status s = host_size(f, &state, &arrived); s != kOk) return s;
    if (state == host::kStagingMissing) return host::fail_with(msg::kSizeMismatch, abs, before.size, std::int64_t{0});
    if (state == host::kStagingPresent && before.size >= 0 && arrived != before.size) {
      return size_failure(f, abs, before.size, arrived);
    }
    return kOk;
  }
  RemoteEntry after{};
  if (Status s = remote_stat(f, dest, &after); s != kOk) return atomic ? discard(f, dest, s) : s;
  if (after.kind == RemoteEntry::kLink) return kOk;  // psftp cannot see through it
  if (after.kind != RemoteEntry::kFile || (staged >= 0 && after.size != staged)) {
    const Status s = host::fail_with(msg::kSizeMismatch, abs, staged, after.size < 0 ? std::int64_t{0} : after.size);
    return atomic ? discard(f, dest, s) : s;
  }
  if (!atomic) return kOk;
  return replace(f, dest, abs, before);
}

Status learn_cwd(Ffcb& f, std::string_view dir) {
  FilerefRecord& rec = *f.fileref_rec;
  rec.session.cwd_len = 0;
  if (!dir.empty() && dir[0] == '/' && dir.size() < sizeof rec.session.cwd) {
    std::memcpy(rec.session.cwd, dir.data(), dir.size());
    rec.session.cwd_len = static_cast<std::int32_t>(dir.size());
    return kOk;
  }
  if (rec.session.kind != CLIENT_ECHOES && rec.session.kind != CLIENT_PROMPTS) return kOk;
  struct Pwd {
    FilerefRecord* rec;
    static void sink(void* self, std::string_view line, bool, bool) {
      auto* me = static_cast<Pwd*>(self);
      for (std::string_view head : {std::string_view("Remote working directory: "), std::string_view("Remote directory is ")}) {
        if (line.substr(0, head.size()) != head) continue;
        const std::string_view d = line.substr(head.size());
        if (d.empty() || d[0] != '/' || d.size() >= sizeof me->rec->session.cwd) return;
        std::memcpy(me->rec->session.cwd, d.data(), d.size());
        me->rec->session.cwd_len = static_cast<std::int32_t>(d.size());
      }
    }
  } pwd{&rec};
  const std::string_view word = "pwd";
  std::memcpy(f.command, word.data(), word.size());
  std::memcpy(f.command + word.size(), rec.line_end, static_cast<std::size_t>(rec.line_end_len));
  f.command_len = static_cast<std::int32_t>(word.size()) + rec.line_end_len;
  Reply reply(f, Verb::Pwd);
  if (reply.write_command() != kOk) return write_failed(f, reply, "pwd");
  const Status r = reply.read(&Pwd::sink, &pwd);
  if (r == kPipeTimeout) return reply.timed_out() ? reply.timeout_failure() : host::fail_with(msg::kNoOutput);
  if (r != kOk) return host::fail_with(msg::kStepFailed, "pwd");
  return kOk;
}

}  // namespace qavx
