// The server's view of one remote entry, and the one transfer routine that
// every get and put goes through: the entry is checked before anything is
// sent, and the result against the server (or the host) after.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "host/host.h"
#include "host/exports.h"
#include "session/session.h"

namespace qavx {

namespace {

constexpr int kLongFields = 8;  // fields before the name in a long listing line

std::string_view parent_of(std::string_view abs) {
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos) return {};
  return abs.substr(0, slash == 0 ? 1 : slash);
}

constexpr std::size_t kListingFields = 60;  // a long listing line's bytes before the name, at most

std::string_view base_of(std::string_view abs) { return abs.substr(abs.rfind('/') + 1); }

// The lines of a check of one entry: only a line that names the entry
// exactly says what it is. OpenSSH lists a directory's own "." as "DIR/.".
struct StatLines {
  const Dialect* d;
  char want[kCommandSize];       // the name as the client prints it
  std::size_t want_len = 0;
  RemoteEntry entry{RemoteEntry::kMissing, -1};
  int found = 0;
  bool cut = false;
  bool links_as_links = false;
  bool heading = false;        // the client named the directory it listed
  char stray[256];             // the first line that is neither
  std::size_t stray_len = 0;

  static void sink(void* self, std::string_view line, bool cut) {
    auto* me = static_cast<StatLines*>(self);
    if (cut) {
      me->cut = true;
      return;
    }
    char type = 0;
    std::int64_t size = -1;
    std::string_view name;
    std::uint32_t mode = 0;
    ListedTime modified = 0;
    if (!parse_long_line(line, &type, &size, &name, &mode, &modified)) {
      std::string_view dir;
      if (me->d->listing_heading != nullptr && me->d->listing_heading(line, &dir)) {
        me->heading = true;
      } else if (me->stray_len == 0 && !line.empty()) {
        me->stray_len = std::min(line.size(), sizeof me->stray);
        std::memcpy(me->stray, line.data(), me->stray_len);
      }
      return;
    }
    const std::string_view want(me->want, me->want_len);
    const bool itself = name == want;
    const bool dot = !me->d->entry_by_pattern && type == 'd' && name.size() == want.size() + 2 &&
                     name.substr(0, want.size()) == want && name.substr(want.size()) == "/.";
    if (!itself && !dot) return;
    ++me->found;
    me->entry.size = size;
    me->entry.listed_size = size;
    me->entry.modified = modified;
    me->entry.mode = mode;
    me->entry.kind = type == '-'   ? RemoteEntry::kFile
                     : type == 'd' ? RemoteEntry::kDirectory
                     : type == 'l' ? RemoteEntry::kLink
                                   : RemoteEntry::kOther;
    // A client that sees through links shows one only when it leads nowhere.
    if (me->entry.kind == RemoteEntry::kLink && !me->d->shows_links && !me->links_as_links) {
      me->entry.kind = RemoteEntry::kMissing;
    }
    if (me->entry.kind != RemoteEntry::kFile) me->entry.size = -1;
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
Status size_failure(Ffcb& f, Client& c, std::string_view abs, std::int64_t before, std::int64_t arrived) {
  RemoteEntry again{};
  if (Status s = remote_stat(f, c, abs, &again); s != kOk) return s;
  if (again.kind == RemoteEntry::kFile && again.size != before) return host::fail_with(msg::kSizeChanged, abs);
  return host::fail_with(msg::kSizeMismatch, abs, before, arrived);
}

// How far a transfer has got, as the host sees it: the staging file's size
// while a get fills it, the client's place in it while a put reads it.
struct Progress {
  Ffcb* f;
  Client* c;
  const char* local;  // NUL-terminated staging path
  static std::int64_t arrived(void* self) {
    auto* me = static_cast<Progress*>(self);
    std::uint32_t state = 0;
    std::int64_t size = 0;
    return host_size(*me->f, &state, &size) == kOk ? size : 0;
  }
  static std::int64_t sent(void* self) {
    auto* me = static_cast<Progress*>(self);
    host::TkProcess* p = me->c->process();
    if (p == nullptr || p->ops->size < offsetof(host::TkProcessOps, position) + sizeof(void*) ||
        p->ops->position == nullptr || me->local == nullptr) {
      return 0;
    }
    std::int64_t pos = 0;
    return p->ops->position(p, me->local, &pos) == kOk ? pos : 0;
  }
};

// A name beside `abs` that no one else picks: ".NAME.qavx-" and random hex,
// the name shortened (at a character's start) so that the whole fits the
// server's 255 bytes.
std::string_view temporary_name(std::string_view abs, char* buf, std::size_t cap) {
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos) return {};
  constexpr std::string_view kMark = ".qavx-";
  constexpr std::size_t kDigits = 16;
  constexpr std::size_t kNameMax = 255;
  const std::string_view dir = abs.substr(0, slash + 1);
  std::string_view base = abs.substr(slash + 1);
  const std::size_t room = kNameMax - 1 - kMark.size() - kDigits;
  if (base.size() > room) {
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xc0) == 0x80) --n;
    base = base.substr(0, n);
  }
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

// Room on one line for a name beside the command word and another name.
std::size_t room_for(const Client& c, std::string_view word, std::string_view other) {
  const std::size_t used = word.size() + 2 * other.size() + 8;
  const std::size_t max = std::min<std::size_t>(c.dialect().max_line, kCommandSize);
  return used < max ? max - used : 0;
}

// One command on one or two remote names. It is done only when the client
// says so in its own success form; any other answer is a failure that quotes
// the client. `shown` names the step in a message (the first name when none
// is given).
Status remote_step(Ffcb& f, Verb verb, std::string_view word, CommandArg a, CommandArg b = {},
                   std::string_view shown = {}, bool silence_is_done = false) {
  if (shown.empty()) shown = a.name;
  Client& c = *own_client(f);
  CommandLine cmd;
  // The clients name the paths absolute in what they print, whatever they were sent.
  const std::string_view a0 = a.name, b0 = b.name;
  a.name = reachable(c, a.name, room_for(c, word, b.name), verb);
  if (!b.name.empty()) b.name = reachable(c, b.name, room_for(c, word, a0), verb);
  if (Status s = build_command(c, cmd, verb, word, a, b); s != kOk) return s;
  Reply reply(f, verb, a0, b0);
  if (Status s = exchange(reply, cmd, shown); s != kOk) return s;
  if (reply.has(TEXT_TRANSFER_FAILED)) return step_failed(reply, shown);
  if (!reply.has(TEXT_DONE) && !silence_is_done) return step_failed(reply, shown);
  return kOk;
}

// A cleanup after the transfer's client has gone (ended by an interruption,
// or its connection lost) needs a client of its own: one start, within the
// start's time limit.
bool revive(Ffcb& f) {
  if (!needs_client(*f.fileref_rec)) return true;
  if (f.start_command_len <= 0) return false;
  return ensure_client(f, f.owner) == kOk;
}

// A temporary upload that will not be used is removed; the failure that made
// it useless is what is returned. One that stays is named, so that the user
// can remove it.
Status discard(Ffcb& f, std::string_view tmp, Status failure) {
  char keep[kCommandSize];
  const std::size_t n = std::min(tmp.size(), sizeof keep);
  std::memcpy(keep, tmp.data(), n);
  const std::string_view name(keep, n);
  // A client whose connection is going may still take the command and then
  // end: a second try starts another.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!revive(f)) break;
    if (remote_step(f, Verb::Remove, own_client(f)->dialect().remove, {name}) == kOk) return failure;
  }
  host::ypmlog(msg::kSet, msg::kTemporaryLeft, name);
  return failure;
}

// The date columns of a long listing ("Dec 18 21:39", "Mar  4  2019"): a
// time of day is shown only for the last six months, so its year is the
// latest that does not put it in the future (a day's grace for a server
// clock ahead of ours). 0 for anything else.
ListedTime listed_time(std::string_view mon, std::string_view day, std::string_view last) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t at = mon.size() == 3 ? kMonths.find(mon) : std::string_view::npos;
  if (at == std::string_view::npos || at % 3 != 0) return 0;
  const int month = static_cast<int>(at / 3) + 1;
  const auto number = [](std::string_view t, std::size_t digits_min, std::size_t digits_max, int* v) {
    if (t.size() < digits_min || t.size() > digits_max) return false;
    *v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + (c - '0');
    }
    return true;
  };
  int d = 0, year = 0, hour = -1, minute = -1;
  if (!number(day, 1, 2, &d) || d < 1 || d > 31) return 0;
  if (last.size() == 5 && last[2] == ':') {
    if (!number(last.substr(0, 2), 2, 2, &hour) || !number(last.substr(3), 2, 2, &minute) || hour > 23 ||
        minute > 59) {
      return 0;
    }
    // The clock's side once a second, not for every line of a long listing.
    static std::time_t known_now = -1;
    static std::tm local{};
    static std::time_t latest = 0;
    const std::time_t now = std::time(nullptr);
    if (now != known_now) {
      if (localtime_r(&now, &local) == nullptr) return 0;
      // Both read as if in UTC: only their order matters.
      constexpr std::time_t kGrace = 24 * 60 * 60;
      latest = timegm(&local) + kGrace;
      known_now = now;
    }
    for (int back = -1; back <= 1; ++back) {
      std::tm then{};
      then.tm_year = local.tm_year - back;
      then.tm_mon = month - 1;
      then.tm_mday = d;
      then.tm_hour = hour;
      then.tm_min = minute;
      year = then.tm_year + 1900;
      if (timegm(&then) <= latest) break;
    }
  } else if (!number(last, 4, 4, &year)) {
    return 0;
  }
  if (year < 1 || year > 4095) return 0;
  if (hour < 0) {
    hour = static_cast<int>(kDateOnly);
    minute = 0;
  }
  return static_cast<ListedTime>(year) << 20 | static_cast<ListedTime>(month) << 16 | static_cast<ListedTime>(d) << 11 |
         static_cast<ListedTime>(hour) << 6 | static_cast<ListedTime>(minute);
}

}  // namespace

bool parse_long_line(std::string_view line, char* type, std::int64_t* size, std::string_view* name,
                     std::uint32_t* mode, ListedTime* modified) {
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
  if (modified != nullptr) *modified = listed_time(fields[5], fields[6], fields[7]);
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

// A check written now and read later, so that a get can follow it at once
// where the client allows.
class StatQuery {
 public:
  // 0 with the command written (or answered without asking: then receive
  // gives the answer at once). `link_itself`: a link shows as a link.
  // `checked_after`: what arrives is compared with the answer afterwards, so
  // a listing the client took earlier may give it.
  Status send(Ffcb& f, Client& c, std::string_view abs, bool link_itself = false, bool checked_after = false);
  Status receive(RemoteEntry* out);
  bool pending() const { return reply_.has_value(); }
  // The answer came from a listing taken earlier.
  bool listed() const { return listed_; }

 private:
  Ffcb* f_ = nullptr;
  std::string_view abs_;
  StatLines lines_{};
  RemoteEntry answer_{RemoteEntry::kUnknown, -1};
  bool listed_ = false;
  std::optional<Reply> reply_;
};

Status StatQuery::send(Ffcb& f, Client& c, std::string_view abs, bool link_itself, bool checked_after) {
  f_ = &f;
  abs_ = abs;
  const Dialect& d = c.dialect();
  CommandLine cmd;
  lines_.d = &d;
  if (abs.empty() || abs[0] != '/' || unsafe_name(abs)) return refuse_name(abs);
  if (abs == "/") {
    answer_ = RemoteEntry{RemoteEntry::kDirectory, -1};
    return kOk;
  }
  // The kept listing is the fileref's own client's evidence.
  if (checked_after && !link_itself && &c == own_client(f)) {
    if (Status s = kept_entry(f, abs, &answer_, &listed_); s != kOk) return s;
    if (listed_) return kOk;
  }
  // Names the client would print altered could never be matched.
  const std::string_view cwd = c.cwd();
  const std::string_view parent = parent_of(abs), base = base_of(abs);
  const bool here = !cwd.empty() && parent == cwd;
  char pattern[kCommandSize];
  Quoted want{lines_.want, sizeof lines_.want};
  lines_.links_as_links = link_itself;
  if (d.entry_by_pattern) {
    // Listed by its own name through a pattern of its directory.
    Quoted q{pattern, sizeof pattern};
    if (!d.printed(base, want) || !want.fits()) return cannot_confirm(abs);
    bool ok = d.entry_pattern(parent == "/" ? std::string_view("/") : parent, base, q);
    if ((!ok || !q.fits()) && here) {
      q.len = 0;
      ok = d.entry_pattern({}, base, q);
    }
    if (!ok || !q.fits()) return cannot_confirm(abs);
    lines_.want_len = want.len;
    if (Status s = build_command(c, cmd, Verb::Stat, d.list_entry, {{pattern, q.len}, Arg::Raw}); s != kOk) return s;
  } else if (link_itself) {
    // Only a listing of its directory shows a link as a link.
    const bool relative = here;
    if (!d.printed(relative ? base : abs, want) || !want.fits()) return cannot_confirm(abs);
    lines_.want_len = want.len;
    const Status s = relative ? build_command(c, cmd, Verb::Stat, d.list_all)
                              : build_command(c, cmd, Verb::Stat, d.list_entry, {parent});
    if (s != kOk) return s;
  } else {
    // The path itself, relative where the whole line would be longer than
    // the client prints.
    std::string_view name = abs;
    if (!d.printed(abs, want) || !want.fits()) return cannot_confirm(abs);
    const bool relative = here && relative_exact(c, Verb::Stat);
    if (want.len + kListingFields > d.max_listed) {
      if (!relative) return refuse_long(abs, want.len + kListingFields, d.max_listed);
      name = base;
      want.len = 0;
      d.printed(base, want);
    }
    lines_.want_len = want.len;
    if (Status s = build_command(c, cmd, Verb::Stat, d.list_entry, {name}); s != kOk) {
      if (name == abs && relative) {
        name = base;
        want.len = 0;
        d.printed(base, want);
        lines_.want_len = want.len;
        if (Status t = build_command(c, cmd, Verb::Stat, d.list_entry, {name}); t != kOk) return t;
      } else {
        return s;
      }
    }
  }
  reply_.emplace(f, c, Verb::Stat, abs);
  if (reply_->write_command(cmd) != kOk) {
    const Status s = write_failed(*reply_, cmd, abs);
    reply_.reset();
    return s;
  }
  return kOk;
}

Status StatQuery::receive(RemoteEntry* out) {
  *out = answer_;
  if (!reply_) return kOk;
  Reply& reply = *reply_;
  const Status r = qavx::receive(reply, abs_, &StatLines::sink, &lines_);
  reply_.reset();
  if (r != kOk) return r;
  // Words of a failure beside a line weigh more: the line may be another's.
  if (reply.has(TEXT_TRANSFER_FAILED & ~TEXT_MISSING)) return step_failed(reply, abs_);
  // A line the check cannot place is no evidence of anything.
  if (lines_.stray_len > 0) {
    host::ypmlog(msg::kSet, msg::kClientSaid, std::string_view(lines_.stray, lines_.stray_len));
    return host::fail_with(msg::kStepFailed, abs_);
  }
  if (lines_.found == 1) {
    *out = lines_.entry;
    return kOk;
  }
  if (lines_.found > 1) {
    host::ypmlog(msg::kSet, msg::kAmbiguousName, abs_);
    return cannot_confirm(abs_);
  }
  // No line names it: only the client's word that it is missing says so.
  if (reply.has(TEXT_MISSING) && !reply.has(TEXT_DENIED | TEXT_UNRECOGNISED | TEXT_OTHER_FAILURE)) {
    *out = RemoteEntry{RemoteEntry::kMissing, -1};
    return kOk;
  }
  if (lines_.d->entry_by_pattern && lines_.heading && !reply.has(TEXT_TRANSFER_FAILED) && !lines_.cut) {
    // psftp lists nothing but its heading for a pattern that matches nothing.
    *out = RemoteEntry{RemoteEntry::kMissing, -1};
    return kOk;
  }
  if (reply.has(TEXT_TRANSFER_FAILED)) return step_failed(reply, abs_);
  host::ypmlog(msg::kSet, msg::kNoEvidence);
  return cannot_confirm(abs_);
}

namespace {

// The lines of a listing of a directory's dot entries: its "." is the one
// that counts.
struct DotLines {
  const Dialect* d;
  char dir[kCommandSize]{};  // as the client prints it
  std::size_t len = 0;
  bool seen = false;
  std::int64_t size = -1;  // of "."
  static void sink(void* self, std::string_view line, bool cut) {
    auto* me = static_cast<DotLines*>(self);
    char type = 0;
    std::int64_t size = -1;
    std::string_view name;
    if (cut || !parse_long_line(line, &type, &size, &name)) return;
    if (type == 'd' && me->d->dot_listed({me->dir, me->len}, name)) {
      me->seen = true;
      me->size = size;
    }
  }
};

// Lists the dot entries of `parent` into `dots`; `*asked` is false where the
// client cannot express that.
Status list_dots(std::string_view parent, std::string_view abs, DotLines& dots, Reply& reply, bool* asked) {
  *asked = false;
  const Client& c = reply.client();
  CommandLine cmd;
  const Dialect& d = *dots.d;
  char arg[kCommandSize];
  Quoted q{arg, sizeof arg};
  // The working directory by no name where its own would not fit the line.
  const std::string_view cwd = c.cwd();
  std::string_view dir = parent;
  Quoted shown{dots.dir, sizeof dots.dir};
  bool ok = d.printed(dir, shown) && shown.fits() && d.dot_entries(dir, q) && q.fits() &&
            q.len + d.list_entry.size() + 1 <= d.max_line;
  if (!ok && parent == cwd && relative_exact(c, Verb::Stat)) {
    dir = {};
    shown.len = q.len = 0;
    ok = d.dot_entries(dir, q) && q.fits();
  }
  if (!ok) return kOk;
  dots.len = shown.len;
  if (Status s = build_command(c, cmd, Verb::Stat, d.list_entry, {{arg, q.len}, Arg::Raw}); s != kOk) return s;
  *asked = true;
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, abs);
  return receive(reply, abs, &DotLines::sink, &dots);
}

}  // namespace

// Both clients list nothing of a directory that may not be searched, just
// as of one where the name is missing: "missing" stands only where the
// directory shows its own "." entry, or is missing itself.
Status confirm_missing(Ffcb& f, Client& c, std::string_view abs) {
  const std::string_view parent = parent_of(abs);
  if (parent.empty() || parent == "/") {
    return kOk;
  }
  DotLines dots{&c.dialect()};
  Reply reply(f, c, Verb::Stat, parent);
  bool asked = false;
  if (Status s = list_dots(parent, abs, dots, reply, &asked); s != kOk) return s;
  if (!asked) return cannot_confirm(abs);
  if (dots.seen) {
    return kOk;
  }
  if (reply.has(TEXT_DENIED)) return step_failed(reply, abs);
  if (reply.has(TEXT_MISSING) && !reply.has(TEXT_TRANSFER_FAILED & ~TEXT_MISSING)) {
    // Not there, or not searchable: the directory's own check says which.
    RemoteEntry up{};
    const Status s = remote_stat(f, c, parent, &up);
    if (s == kOk && up.kind == RemoteEntry::kMissing) return kOk;
    // A directory that answers nothing of itself either is this case too.
    if (s != kOk && !c.alive()) return s;
  }
  return host::fail_with(msg::kUnsearchable, abs, parent);
}

Status directory_size(Ffcb& f, Client& c, std::string_view dir, std::int64_t* size) {
  *size = -1;
  DotLines dots{&c.dialect()};
  Reply reply(f, c, Verb::Stat, dir);
  bool asked = false;
  if (Status s = list_dots(dir, dir, dots, reply, &asked); s != kOk) return s;
  if (asked && dots.seen && !reply.has(TEXT_TRANSFER_FAILED)) *size = dots.size;
  return kOk;
}

Status remote_stat(Ffcb& f, Client& c, std::string_view abs, RemoteEntry* out) {
  StatQuery q;
  *out = RemoteEntry{RemoteEntry::kUnknown, -1};
  if (Status s = q.send(f, c, abs); s != kOk) return s;
  if (Status s = q.receive(out); s != kOk) return s;
  if (out->kind != RemoteEntry::kMissing) return kOk;
  return confirm_missing(f, c, abs);
}

namespace {

Status stat_link_itself(Ffcb& f, std::string_view abs, RemoteEntry* out) {
  StatQuery q;
  *out = RemoteEntry{RemoteEntry::kUnknown, -1};
  if (Status s = q.send(f, *own_client(f), abs, true); s != kOk) return s;
  return q.receive(out);
}

// What the server said of a file to fetch, before the get's own answer.
Status refuse_get(std::string_view abs, const RemoteEntry& before, bool mget) {
  if (before.kind == RemoteEntry::kMissing) {
    if (!mget) return host::fail_with(msg::kRemoteMissing, abs);
    host::ypmlog(msg::kSet, msg::kMgetPassed, abs, "no such file");
    return kMgetSkipped;
  }
  if (before.kind == RemoteEntry::kDirectory || before.kind == RemoteEntry::kOther) {
    if (!mget) return host::fail_with(msg::kNotRegular, abs);
    host::ypmlog(msg::kSet, msg::kMgetPassed, abs, before.kind == RemoteEntry::kDirectory ? "a directory" : "not a regular file");
    return kMgetSkipped;
  }
  return kOk;
}

// A reply that is no longer wanted is still read, so the next command's is in step.
void drain(Reply& reply) {
  if (reply.client().alive()) reply.read();
}

// A name on the server beside `abs` that is free now: for moving the old
// file aside while the new one takes its place.
Status free_name_beside(Ffcb& f, std::string_view abs, char* buf, std::size_t cap, std::string_view* out) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string_view name = temporary_name(abs, buf, cap);
    if (name.empty()) return refuse_name(abs);
    RemoteEntry e{};
    if (Status s = stat_link_itself(f, name, &e); s != kOk) return s;
    if (e.kind == RemoteEntry::kMissing) {
      *out = name;
      return kOk;
    }
  }
  return host::fail_with(msg::kStepFailed, abs);
}

// The temporary takes the old file's mode, then its place. A rename that
// replaces at once does it in one step; otherwise the old file is moved
// aside first and removed last, so the old or the new data is always at a
// name the user knows.
Status replace(Ffcb& f, std::string_view tmp, std::string_view abs, const RemoteEntry& old) {
  const Dialect& d = own_client(f)->dialect();
  char t[kCommandSize], a[kCommandSize], aside_buf[kCommandSize];
  std::memcpy(t, tmp.data(), tmp.size());
  std::memcpy(a, abs.data(), abs.size());
  const std::string_view tv(t, tmp.size()), av(a, abs.size());
  if (old.kind == RemoteEntry::kFile) {
    char chmod[32];
    const int n = std::snprintf(chmod, sizeof chmod, "%.*s%o ", static_cast<int>(d.chmod.size()), d.chmod.data(),
                                old.mode & 07777u);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof chmod) return discard(f, tv, refuse_name(av));
    if (Status s = remote_step(f, Verb::Chmod, {chmod, static_cast<std::size_t>(n)}, {tv}, {}, av,
                               d.chmod_silent_when_same);
        s != kOk) {
      return discard(f, tv, s);
    }
    // Silence is no evidence: the listing shows the mode it now has.
    RemoteEntry now{};
    if (Status s = stat_link_itself(f, tv, &now); s != kOk) return discard(f, tv, s);
    if (now.kind != RemoteEntry::kFile || (now.mode & 0777u) != (old.mode & 0777u)) {
      return discard(f, tv, host::fail_with(msg::kStepFailed, av));
    }
  }
  std::string_view aside;
  const bool move_aside = !d.rename_replaces && old.kind != RemoteEntry::kMissing;
  if (move_aside) {
    if (Status s = free_name_beside(f, av, aside_buf, sizeof aside_buf, &aside); s != kOk) return discard(f, tv, s);
    if (Status s = remote_step(f, Verb::Rename, d.rename, {av}, {aside}, av); s != kOk) return discard(f, tv, s);
  }
  if (Status s = remote_step(f, Verb::Rename, d.rename, {tv}, {av}, av, d.rename_replaces); s != kOk) {
    // The old file goes back to its name; the new data stays in the temporary, reported.
    if (move_aside && (!revive(f) || remote_step(f, Verb::Rename, d.rename, {aside}, {av}, av) != kOk)) {
      // Neither copy is removed: each is named.
      host::ypmlog(msg::kSet, msg::kAsideLeft, av, aside);
      host::ypmlog(msg::kSet, msg::kTemporaryLeft, tv);
      return s;
    }
    return discard(f, tv, s);
  }
  if (move_aside) {
    if (Status s = remote_step(f, Verb::Remove, d.remove, {aside}, {}, av); s != kOk) return s;
  }
  return kOk;
}

Status put_file(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view local) {
  Client& c = *own_client(f);
  const Dialect& d = c.dialect();
  CommandLine cmd;
  const bool atomic = (f.flags & OPT_ATOMIC) != 0;
  RemoteEntry before{RemoteEntry::kUnknown, -1};
  if (Status s = remote_stat(f, c, abs, &before); s != kOk) return s;
  if (before.kind == RemoteEntry::kDirectory || before.kind == RemoteEntry::kOther) {
    return host::fail_with(msg::kPutOntoDir, abs);
  }
  if (atomic && before.kind != RemoteEntry::kMissing) {
    // A link would be replaced by a file, or its target moved: refused before anything changes.
    RemoteEntry itself{};
    if (Status s = stat_link_itself(f, abs, &itself); s != kOk) return s;
    if (itself.kind == RemoteEntry::kLink) return host::fail_with(msg::kAtomicLink, abs);
    if (itself.kind == RemoteEntry::kFile) before.mode = itself.mode;
  }
  std::int64_t staged = -1;
  std::uint32_t state = host::kStagingUnknown;
  if (Status s = host_size(f, &state, &staged); s != kOk) return s;
  if (state == host::kStagingMissing) return host::fail_with(msg::kNoStagingFile, std::string_view(f.fileref, 8));
  if (state != host::kStagingPresent) staged = -1;

  // ATOMIC: the upload goes to a name of its own beside the target first.
  char tmp_buf[kCommandSize];
  std::string_view dest = abs;
  if (atomic) {
    dest = temporary_name(abs, tmp_buf, sizeof tmp_buf);
    if (dest.empty()) return refuse_name(remote);
    // Every step's command must fit before the first one is sent.
    const std::string_view t = reachable(c, dest, room_for(c, d.rename, abs), Verb::Rename);
    const std::string_view a = reachable(c, abs, room_for(c, d.rename, dest), Verb::Rename);
    CommandLine rename;
    if (Status s = build_command(c, rename, Verb::Rename, d.rename, {t}, {a}); s != kOk) return s;
  }
  const std::string_view to = reachable(c, dest, room_for(c, d.put, local), Verb::Put);
  if (Status s = build_command(c, cmd, Verb::Put, d.put, {local}, {to}); s != kOk) return s;
  Reply reply(f, c, Verb::Put, dest, local);
  Progress progress{&f, &c, f.staging_path};
  reply.watch(&Progress::sent, &progress);
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, remote);
  if (Status s = receive(reply, remote); s != kOk) return atomic ? discard(f, dest, s) : s;
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    if (atomic) discard(f, dest, kOk);
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    if (reply.has(TEXT_LOCAL)) return host::fail_with(msg::kLocalWriteFailed, local);
    return host::fail_with(msg::kStepFailed, abs);
  }
  RemoteEntry after{};
  if (Status s = remote_stat(f, c, dest, &after); s != kOk) return atomic ? discard(f, dest, s) : s;
  if (after.kind == RemoteEntry::kLink && !atomic) {
    // Written through a link whose target the client cannot see.
    return kOk;
  }
  if (after.kind != RemoteEntry::kFile || (staged >= 0 && after.size != staged)) {
    const Status s = host::fail_with(msg::kSizeMismatch, abs, after.size < 0 ? std::int64_t{0} : after.size, staged);
    return atomic ? discard(f, dest, s) : s;
  }
  if (!atomic) return kOk;
  if (Status s = replace(f, dest, abs, before); s != kOk) return s;
  // The server's view: the target now holds what was staged.
  RemoteEntry done{};
  if (Status s = remote_stat(f, *own_client(f), abs, &done); s != kOk) return s;
  if (done.kind != RemoteEntry::kFile || (staged >= 0 && done.size != staged)) {
    return host::fail_with(msg::kSizeMismatch, abs, done.size < 0 ? std::int64_t{0} : done.size, staged);
  }
  return kOk;
}

// A client that lists links as links would fetch whatever one leads to (a
// FIFO, a device): what it leads to is checked in its place, its size too.
Status through_link(Ffcb& f, std::string_view abs, RemoteEntry* e) {
  if (e->kind != RemoteEntry::kLink) return kOk;
  Client& c = *own_client(f);
  char buf[kCommandSize];
  std::string_view target;
  bool directory = false, nowhere = false;
  if (Status s = link_target(f, c, abs, buf, sizeof buf, &target, &directory, &nowhere); s != kOk) return s;
  if (directory || nowhere) {
    *e = RemoteEntry{directory ? RemoteEntry::kDirectory : RemoteEntry::kMissing, -1};
    return kOk;
  }
  // The server resolves every link on the way: what it named is no link.
  if (target == abs || target.empty() || target[0] != '/') return cannot_confirm(abs);
  RemoteEntry t{};
  if (Status s = remote_stat(f, c, target, &t); s != kOk) return s;
  if (t.kind == RemoteEntry::kLink) return cannot_confirm(abs);
  *e = t;
  return kOk;
}

Status get_file(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view local, bool mget,
                const RemoteEntry* known) {
  Client& c = *own_client(f);
  const Dialect& d = c.dialect();
  CommandLine cmd;
  RemoteEntry before{RemoteEntry::kUnknown, -1};
  StatQuery query;
  if (known != nullptr) {
    before = *known;
    if (Status s = through_link(f, abs, &before); s != kOk) return s;
    if (Status s = refuse_get(abs, before, mget); s != kOk) return s;
  } else {
    if (Status s = query.send(f, c, abs, false, staging_assigned(f)); s != kOk) return s;
    // A client that fetches whatever it is sent hears the check's answer first.
    if (!query.pending() || d.entry_by_pattern) {
      if (Status s = query.receive(&before); s != kOk) return s;
      if (before.kind == RemoteEntry::kMissing) {
        if (Status s = confirm_missing(f, c, abs); s != kOk) return s;
      }
      if (Status s = through_link(f, abs, &before); s != kOk) return s;
      if (Status s = refuse_get(abs, before, mget); s != kOk) return s;
    }
  }
  const std::string_view from = reachable(c, abs, room_for(c, d.get, local));
  if (Status built = build_command(c, cmd, Verb::Get, d.get, {from}, {local}); built != kOk) {
    if (query.pending()) query.receive(&before);
    return built;
  }
  Reply reply(f, c, Verb::Get, abs, local);
  Progress progress{&f, &c, f.staging_path};
  reply.watch(&Progress::arrived, &progress);
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, remote);
  if (query.pending()) {
    if (Status s = query.receive(&before); s != kOk) {
      drain(reply);
      return s;
    }
    if (before.kind == RemoteEntry::kMissing) {
      // The get's answer first, then the directory is asked.
      drain(reply);
      if (Status s = confirm_missing(f, c, abs); s != kOk) return s;
      return refuse_get(abs, before, mget);
    }
    if (Status s = refuse_get(abs, before, mget); s != kOk) {
      drain(reply);
      return s;
    }
  }
  // The host may show how far the get has come.
  if (before.size >= 0 && staging_assigned(f)) host::yxrexpect(f.staging_fileref, f.owner, before.size);
  if (before.kind == RemoteEntry::kFile) reply.limit(before.size);
  if (Status s = receive(reply, remote); s != kOk) return s;
  if (query.listed()) {
    // What was listed earlier may have changed since: on any disagreement,
    // the server's own check, and the get again.
    const std::uint32_t passable = TEXT_MISSING | TEXT_DENIED | TEXT_NOT_REGULAR | TEXT_FETCH_FAILED;
    std::uint32_t state = host::kStagingUnknown;
    std::int64_t arrived = 0;
    if (Status s = host_size(f, &state, &arrived); s != kOk) return s;
    const bool failed = reply.has(TEXT_TRANSFER_FAILED);
    if ((failed && reply.has(passable) && !reply.has(TEXT_LOCAL | TEXT_UNRECOGNISED)) ||
        (!failed && (state != host::kStagingPresent || arrived != before.size))) {
      drop_kept_listing(*f.fileref_rec);
      return get_file(f, remote, abs, local, mget, known);
    }
  }
  return get_answered(f, reply, remote, abs, local, before, mget);
}

}  // namespace

Status get_answered(Ffcb& f, const Reply& reply, std::string_view remote, std::string_view abs,
                    std::string_view local, const RemoteEntry& before, bool mget, void (*before_asking)(Ffcb&)) {
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    const std::uint32_t passable = TEXT_MISSING | TEXT_DENIED | TEXT_NOT_REGULAR | TEXT_FETCH_FAILED;
    if (mget && reply.has(passable) && !reply.has(TEXT_LOCAL | TEXT_UNRECOGNISED)) {
      host::ypmlog(msg::kSet, msg::kMgetPassed, abs, reply.failure_line());
      return kMgetSkipped;
    }
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    if (reply.has(TEXT_LOCAL)) return host::fail_with(msg::kLocalWriteFailed, local);
    return host::fail_with(msg::kStepFailed, remote);
  }
  std::uint32_t state = host::kStagingUnknown;
  std::int64_t arrived = 0;
  if (Status s = host_size(f, &state, &arrived); s != kOk) return s;
  if (state == host::kStagingMissing) return host::fail_with(msg::kSizeMismatch, abs, before.size, std::int64_t{0});
  if (state == host::kStagingPresent && before.size >= 0 && arrived != before.size) {
    if (before_asking != nullptr) before_asking(f);
    return size_failure(f, reply.client(), abs, before.size, arrived);
  }
  return kOk;
}

Status transfer(Ffcb& f, Verb verb, std::string_view remote, bool mget, const RemoteEntry* known) {
  const Client& c = *own_client(f);
  f.client_status = 0;
  const std::string_view local(f.staging_path == nullptr ? "" : f.staging_path,
                               static_cast<std::size_t>(f.staging_path_len));
  char buf[kCommandSize];
  const std::string_view abs = absolute_name(c, remote, buf, sizeof buf);
  if (abs.empty()) return refuse_name(remote);
  if (!c.interactive()) {
    // A batch client does its own work; nothing can be checked.
    return kOk;
  }
  return verb == Verb::Get ? get_file(f, remote, abs, local, mget, known) : put_file(f, remote, abs, local);
}

Status getfile(Ffcb& f) {
  const std::string_view remote = remote_of(f);
  return transfer(f, Verb::Get, remote, false);
}

bool unsafe_name(std::string_view name) {
  // A line feed ends any client's command; what else a client cannot carry
  // its dialect refuses.
  return name.find('\n') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

}  // namespace qavx
