// The server's view of one remote entry: a listing line that names it
// exactly, and "missing" only where its directory may be searched.
#include "session/stat.h"

#include <algorithm>
#include <cstring>

#include "host/host.h"

namespace qavx {

namespace {

constexpr std::size_t kListingFields = 60;  // a long listing line's bytes before the name, at most

std::string_view parent_of(std::string_view abs) {
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos) return {};
  return abs.substr(0, slash == 0 ? 1 : slash);
}

std::string_view base_of(std::string_view abs) { return abs.substr(abs.rfind('/') + 1); }

}  // namespace

RemoteEntry::Kind listed_kind(char type) {
  return type == '-'   ? RemoteEntry::kFile
         : type == 'd' ? RemoteEntry::kDirectory
         : type == 'l' ? RemoteEntry::kLink
                       : RemoteEntry::kOther;
}

void StatLines::sink(void* self, std::string_view line, bool cut) {
  auto* me = static_cast<StatLines*>(self);
  if (cut) {
    me->cut = true;
    return;
  }
  const ListingLine l = read_listing_line(*me->d, line);
  if (l.kind == ListingLine::kEntry) {
    me->take(l.entry);
  } else if (l.kind == ListingLine::kHeading) {
    me->heading = true;
  } else if (me->stray_len == 0 && !line.empty()) {
    me->stray_len = std::min(line.size(), sizeof me->stray);
    std::memcpy(me->stray, line.data(), me->stray_len);
  }
}

void StatLines::take(const LongEntry& e) {
  const std::string_view name = e.name, self(want, want_len);
  const bool itself = name == self;
  const bool dot = !d->entry_by_pattern && e.type == 'd' && name.size() == self.size() + 2 &&
                   name.substr(0, self.size()) == self && name.substr(self.size()) == "/.";
  if (!itself && !dot) return;
  ++found;
  entry = RemoteEntry{listed_kind(e.type), e.size, e.mode, e.size, e.modified};
  // A client that sees through links shows one only when it leads nowhere.
  if (entry.kind == RemoteEntry::kLink && !d->shows_links && !links_as_links) entry.kind = RemoteEntry::kMissing;
  if (entry.kind != RemoteEntry::kFile) entry.size = -1;
}

Status StatQuery::send(Ffcb& f, Client& c, std::string_view abs, bool link_itself, bool checked_after) {
  abs_ = abs;
  lines_.d = &c.dialect();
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
  CommandLine cmd;
  if (Status s = build(c, cmd, link_itself); s != kOk) return s;
  reply_.emplace(f, c, Verb::Stat, abs);
  if (reply_->write_command(cmd) != kOk) {
    const Status s = write_failed(*reply_, cmd, abs);
    reply_.reset();
    return s;
  }
  return kOk;
}

// The check's command, by the way the client shows one entry. Names the
// client would print altered could never be matched.
Status StatQuery::build(const Client& c, CommandLine& cmd, bool link_itself) {
  const Dialect& d = c.dialect();
  const std::string_view cwd = c.cwd();
  parent_ = parent_of(abs_);
  base_ = base_of(abs_);
  const bool here = !cwd.empty() && parent_ == cwd;
  Quoted want{lines_.want, sizeof lines_.want};
  lines_.links_as_links = link_itself;
  if (d.entry_by_pattern) return build_pattern(c, cmd, want, here);
  if (!link_itself) return build_path(c, cmd, want, here);
  // Only a listing of its directory shows a link as a link.
  if (!d.printed(here ? base_ : abs_, want) || !want.fits()) return cannot_confirm(abs_);
  lines_.want_len = want.len;
  return here ? build_command(c, cmd, Verb::Stat, d.list_all)
              : build_command(c, cmd, Verb::Stat, d.list_entry, {parent_});
}

// Listed by its own name through a pattern of its directory.
Status StatQuery::build_pattern(const Client& c, CommandLine& cmd, Quoted& want, bool here) {
  const Dialect& d = c.dialect();
  char pattern[kCommandSize];
  Quoted q{pattern, sizeof pattern};
  if (!d.printed(base_, want) || !want.fits()) return cannot_confirm(abs_);
  bool ok = d.entry_pattern(parent_, base_, q);
  if ((!ok || !q.fits()) && here) {
    q.len = 0;
    ok = d.entry_pattern({}, base_, q);
  }
  if (!ok || !q.fits()) return cannot_confirm(abs_);
  lines_.want_len = want.len;
  return build_command(c, cmd, Verb::Stat, d.list_entry, {{pattern, q.len}, Arg::Raw});
}

// The path itself, relative where the whole line would be longer than the
// client prints, or than it reads, and the client takes a relative name as
// that path alone.
Status StatQuery::build_path(const Client& c, CommandLine& cmd, Quoted& want, bool here) {
  const Dialect& d = c.dialect();
  if (!d.printed(abs_, want) || !want.fits()) return cannot_confirm(abs_);
  const bool relative = here && relative_exact(c, Verb::Stat);
  const auto by_base = [&] {
    want.len = 0;
    d.printed(base_, want);
    lines_.want_len = want.len;
    return build_command(c, cmd, Verb::Stat, d.list_entry, {base_});
  };
  if (want.len + kListingFields > d.max_listed) {
    if (!relative) return refuse_long(abs_, want.len + kListingFields, d.max_listed);
    return by_base();
  }
  lines_.want_len = want.len;
  const Status s = build_command(c, cmd, Verb::Stat, d.list_entry, {abs_});
  return s != kOk && relative ? by_base() : s;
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
    LongEntry e;
    if (cut || !parse_long_line(line, &e)) return;
    if (e.type == 'd' && me->d->dot_listed({me->dir, me->len}, e.name)) {
      me->seen = true;
      me->size = e.size;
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

Status stat_link_itself(Ffcb& f, std::string_view abs, RemoteEntry* out) {
  StatQuery q;
  *out = RemoteEntry{RemoteEntry::kUnknown, -1};
  if (Status s = q.send(f, *own_client(f), abs, true); s != kOk) return s;
  return q.receive(out);
}

}  // namespace qavx
