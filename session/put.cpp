// A put: the target is checked before anything is sent and after the
// upload; under ATOMIC the upload goes to a temporary name beside it first
// and takes the target's place only once it holds what was staged.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "control/staging.h"
#include "host/host.h"
#include "session/stat.h"
#include "session/transfer.h"

namespace qavx {

namespace {

// How far the put has got, as the host sees it: the client's place in the
// staging file it reads.
std::int64_t sent(void* self) {
  const auto& f = *static_cast<const Ffcb*>(self);
  const Client* c = own_client(f);
  host::TkProcess* p = c == nullptr ? nullptr : c->process();
  if (p == nullptr || p->ops->size < offsetof(host::TkProcessOps, position) + sizeof(void*) ||
      p->ops->position == nullptr || f.staging.path == nullptr) {
    return 0;
  }
  std::int64_t pos = 0;
  return p->ops->position(p, f.staging.path, &pos) == kOk ? pos : 0;
}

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

// One command on one or two remote names. It is done only when the client
// says so in its own success form; any other answer is a failure that quotes
// the client. `shown` names the step in a message (the first name when none
// is given).
// What a step's failure said, kept for the ERROR a later cleanup would
// otherwise replace.
struct Said {
  char text[256];
  std::size_t len = 0;
  void keep(std::string_view line) {
    if (len != 0 || line.empty()) return;
    len = std::min(line.size(), sizeof text);
    std::memcpy(text, line.data(), len);
  }
  std::string_view view() const { return {text, len}; }
};

Status remote_step(Ffcb& f, Verb verb, std::string_view word, CommandArg a, CommandArg b = {},
                   std::string_view shown = {}, bool silence_is_done = false, Said* said = nullptr) {
  if (shown.empty()) shown = a.name;
  const Client& c = *own_client(f);
  CommandLine cmd;
  // The clients name the paths absolute in what they print, whatever they were sent.
  const std::string_view a0 = a.name, b0 = b.name;
  a.name = reachable(c, a.name, room_for(c, word, b.name), verb);
  if (!b.name.empty()) b.name = reachable(c, b.name, room_for(c, word, a0), verb);
  if (Status s = build_command(c, cmd, verb, word, a, b); s != kOk) return s;
  Reply reply(f, verb, a0, b0);
  const Status s = exchange(reply, cmd, shown);
  const bool done = s == kOk && !reply.has(TEXT_TRANSFER_FAILED) && (reply.has(TEXT_DONE) || silence_is_done);
  if (!done && said != nullptr) said->keep(reply.failure_line().empty() ? reply.last_words() : reply.failure_line());
  if (s != kOk) return s;
  if (!done) return step_failed(reply, shown);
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

// What the server shows at one of a replace's names, asked of it: a
// client that has gone is started again first.
enum class Seen { kUnknown, kMissing, kPresent };

Seen look(Ffcb& f, std::string_view name) {
  if (!revive(f)) return Seen::kUnknown;
  RemoteEntry e{};
  if (remote_stat(f, *own_client(f), name, &e) != kOk) return Seen::kUnknown;
  if (e.kind == RemoteEntry::kMissing) return Seen::kMissing;
  return e.kind == RemoteEntry::kUnknown ? Seen::kUnknown : Seen::kPresent;
}

// A temporary upload that will not be used is removed; the failure that made
// it useless is what is returned. One that stays is named, so that the user
// can remove it; one the server does not have (it was never made) is not.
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
    if (look(f, name) == Seen::kMissing) return failure;
  }
  host::ypmlog(msg::kSet, msg::kTemporaryLeft, name);
  return failure;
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

// The temporary takes the old file's mode; silence is no evidence, so the
// listing must show the mode it now has.
Status take_mode(Ffcb& f, std::string_view tmp, std::string_view abs, const RemoteEntry& old) {
  const Dialect& d = own_client(f)->dialect();
  char chmod[32];
  const int n = std::snprintf(chmod, sizeof chmod, "%.*s%o ", static_cast<int>(d.chmod.size()), d.chmod.data(),
                              old.mode & 07777u);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof chmod) return refuse_name(abs);
  if (Status s = remote_step(f, Verb::Chmod, {chmod, static_cast<std::size_t>(n)}, {tmp}, {}, abs,
                             d.chmod_silent_when_same);
      s != kOk) {
    return s;
  }
  RemoteEntry now{};
  if (Status s = stat_link_itself(f, tmp, &now); s != kOk) return s;
  if (now.kind != RemoteEntry::kFile || (now.mode & 0777u) != (old.mode & 0777u)) {
    return host::fail_with(msg::kStepFailed, abs);
  }
  return kOk;
}

// An ATOMIC replace's names: the target, the temporary that holds the new
// data, and (where the rename does not replace) the name the old data is
// moved aside to. Each step is done only on the client's own word; any
// other end of a step (refused, unrecognised, lost, interrupted) is settled
// by asking the server which names there are.
struct Replace {
  std::string_view abs, tmp, aside;
  bool aside_used = false;
  Said said;  // the first step that failed, as the client said it
};

// The replace undone after a step that failed: that step's failure, named
// by the target and the client's own words, whatever the cleanup said since.
Status undone(const Replace& r, Status failure) {
  if (r.said.len == 0) return failure;
  host::ypmlog(msg::kSet, msg::kClientSaid, r.said.view());
  return host::fail_with(msg::kStepFailed, r.abs);
}

// The names as the server shows them now, for the message that says where
// each copy is when the replace can go neither way.
Status name_the_copies(Ffcb& f, const Replace& r) {
  const Seen target = look(f, r.abs), tmp = look(f, r.tmp);
  const Seen aside = r.aside_used ? look(f, r.aside) : Seen::kMissing;
  const std::string_view old_at = r.aside_used ? r.aside : std::string_view("-");
  if (target == Seen::kUnknown || tmp == Seen::kUnknown || aside == Seen::kUnknown) {
    return host::fail_with(msg::kAtomicUnchecked, r.abs, r.tmp, old_at);
  }
  const auto at = [](Seen seen, std::string_view name) { return seen == Seen::kPresent ? name : std::string_view("nowhere"); };
  return host::fail_with(msg::kAtomicSplit, r.abs, target == Seen::kPresent ? "there" : "missing", at(tmp, r.tmp),
                         at(aside, old_at));
}

// The rest of a replace after a step whose end was unclear, settled with
// the server a step at a time: the new data put in the target's place where
// the server shows it moved aside, else the old put back; the temporary and
// the aside copy then removed. 0 once the target holds the new data;
// `failure` once it holds the old; a message naming every copy where the
// server allows neither, or cannot be asked.
Status settle(Ffcb& f, Replace& r, Status failure) {
  bool restored = false, forward_refused = false;
  for (int round = 0; round < 4; ++round) {
    const Seen target = look(f, r.abs), tmp = look(f, r.tmp);
    const Seen aside = r.aside_used ? look(f, r.aside) : Seen::kMissing;
    if (target == Seen::kUnknown || tmp == Seen::kUnknown || aside == Seen::kUnknown) return name_the_copies(f, r);
    const Dialect& d = own_client(f)->dialect();
    if (target == Seen::kPresent && (tmp == Seen::kPresent || restored)) {
      // The old data at the target: the replace is undone.
      if (aside == Seen::kPresent) return name_the_copies(f, r);
      return undone(r, discard(f, r.tmp, failure));
    }
    if (target == Seen::kPresent) {
      // The new data at the target; only the old copy aside may be left.
      if (aside == Seen::kPresent && remote_step(f, Verb::Remove, d.remove, {r.aside}, {}, r.abs) != kOk &&
          look(f, r.aside) != Seen::kMissing) {
        host::ypmlog(msg::kSet, msg::kOldCopyLeft, r.abs, r.aside);
      }
      return kOk;
    }
    // No target: the new data to its place, else the old back.
    if (tmp == Seen::kPresent && !forward_refused) {
      forward_refused =
          remote_step(f, Verb::Rename, d.rename, {r.tmp}, {r.abs}, r.abs, d.rename_replaces, &r.said) != kOk;
    } else if (aside == Seen::kPresent) {
      remote_step(f, Verb::Rename, d.rename, {r.aside}, {r.abs}, r.abs);
      restored = true;
    } else {
      return name_the_copies(f, r);
    }
  }
  return name_the_copies(f, r);
}

// The temporary takes the old file's mode, then its place. A rename that
// replaces at once does it in one step; otherwise the old file is moved
// aside first and removed last, so the old or the new data is always at a
// name the user knows, and a step whose end is unclear is settled with the
// server.
Status replace(Ffcb& f, std::string_view tmp, std::string_view abs, const RemoteEntry& old) {
  const Dialect& d = own_client(f)->dialect();
  char t[kCommandSize], a[kCommandSize], aside_buf[kCommandSize];
  std::memcpy(t, tmp.data(), tmp.size());
  std::memcpy(a, abs.data(), abs.size());
  Replace r{{a, abs.size()}, {t, tmp.size()}, {}};
  if (old.kind == RemoteEntry::kFile) {
    // The data has not moved: a step that failed here leaves the old in place.
    if (Status s = take_mode(f, r.tmp, r.abs, old); s != kOk) return discard(f, r.tmp, s);
  }
  if (!d.rename_replaces && old.kind != RemoteEntry::kMissing) {
    if (Status s = free_name_beside(f, r.abs, aside_buf, sizeof aside_buf, &r.aside); s != kOk) {
      return discard(f, r.tmp, s);
    }
    r.aside_used = true;
    if (Status s = remote_step(f, Verb::Rename, d.rename, {r.abs}, {r.aside}, r.abs, false, &r.said); s != kOk) {
      return settle(f, r, s);
    }
  }
  if (Status s = remote_step(f, Verb::Rename, d.rename, {r.tmp}, {r.abs}, r.abs, d.rename_replaces, &r.said);
      s != kOk) {
    return settle(f, r, s);
  }
  if (r.aside_used && remote_step(f, Verb::Remove, d.remove, {r.aside}, {}, r.abs) != kOk) {
    return settle(f, r, kOk);
  }
  return kOk;
}

// What may be put onto `abs`: nothing that is a directory or special, and
// under ATOMIC no link (it would be replaced by a file, or its target
// moved). `before` keeps the file's own mode.
Status check_target(Ffcb& f, std::string_view abs, bool atomic, RemoteEntry* before) {
  if (Status s = remote_stat(f, *own_client(f), abs, before); s != kOk) return s;
  if (before->kind == RemoteEntry::kDirectory || before->kind == RemoteEntry::kOther) {
    return host::fail_with(msg::kPutOntoDir, abs);
  }
  if (!atomic || before->kind == RemoteEntry::kMissing) return kOk;
  RemoteEntry itself{};
  if (Status s = stat_link_itself(f, abs, &itself); s != kOk) return s;
  if (itself.kind == RemoteEntry::kLink) return host::fail_with(msg::kAtomicLink, abs);
  if (itself.kind == RemoteEntry::kFile) before->mode = itself.mode;
  return kOk;
}

// The bytes staged for the put, or -1 where the host does not say.
Status staged_size(const Ffcb& f, std::int64_t* staged) {
  std::uint32_t state = host::kStagingUnknown;
  if (Status s = staging_state(f, f.staging, &state, staged); s != kOk) return s;
  if (state == host::kStagingMissing) return host::fail_with(msg::kNoStagingFile, std::string_view(f.fileref, 8));
  if (state != host::kStagingPresent) *staged = -1;
  return kOk;
}

// ATOMIC's temporary name beside `abs`, into `buf`: every step's command
// must fit before the first one is sent.
Status temporary_target(Ffcb& f, std::string_view remote, std::string_view abs, char* buf, std::size_t cap,
                        std::string_view* dest) {
  const Client& c = *own_client(f);
  const Dialect& d = c.dialect();
  *dest = temporary_name(abs, buf, cap);
  if (dest->empty()) return refuse_name(remote);
  const std::string_view t = reachable(c, *dest, room_for(c, d.rename, abs), Verb::Rename);
  const std::string_view a = reachable(c, abs, room_for(c, d.rename, *dest), Verb::Rename);
  CommandLine rename;
  return build_command(c, rename, Verb::Rename, d.rename, {t}, {a});
}

// The upload of the staging file to `dest`; a temporary one that failed is
// removed.
Status upload(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view dest, std::string_view local,
              bool temporary) {
  Client& c = *own_client(f);
  const Dialect& d = c.dialect();
  const std::string_view to = reachable(c, dest, room_for(c, d.put, local), Verb::Put);
  CommandLine cmd;
  if (Status s = build_command(c, cmd, Verb::Put, d.put, {local}, {to}); s != kOk) return s;
  Reply reply(f, c, Verb::Put, dest, local);
  reply.watch(&sent, &f);
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, remote);
  if (Status s = receive(reply, remote); s != kOk) return temporary ? discard(f, dest, s) : s;
  if (!reply.has(TEXT_TRANSFER_FAILED)) return kOk;
  if (temporary) discard(f, dest, kOk);
  host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
  if (reply.has(TEXT_LOCAL)) return host::fail_with(msg::kLocalWriteFailed, local);
  return host::fail_with(msg::kStepFailed, abs);
}

// The server's view after an upload: `at` holds what was staged. Where a
// link may stand (`link_ok`), the client wrote through one whose target it
// cannot see.
Status holds_staged(Ffcb& f, std::string_view at, std::string_view abs, std::int64_t staged, bool link_ok) {
  RemoteEntry e{};
  if (Status s = remote_stat(f, *own_client(f), at, &e); s != kOk) return s;
  if (e.kind == RemoteEntry::kLink && link_ok) return kOk;
  if (e.kind != RemoteEntry::kFile || (staged >= 0 && e.size != staged)) {
    return host::fail_with(msg::kSizeMismatch, abs, e.size < 0 ? std::int64_t{0} : e.size, staged);
  }
  return kOk;
}

}  // namespace

Status put_file(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view local) {
  const bool atomic = (f.flags & OPT_ATOMIC) != 0;
  RemoteEntry before{RemoteEntry::kUnknown, -1};
  if (Status s = check_target(f, abs, atomic, &before); s != kOk) return s;
  std::int64_t staged = -1;
  if (Status s = staged_size(f, &staged); s != kOk) return s;
  char tmp_buf[kCommandSize];
  std::string_view dest = abs;
  if (atomic) {
    if (Status s = temporary_target(f, remote, abs, tmp_buf, sizeof tmp_buf, &dest); s != kOk) return s;
  }
  if (Status s = upload(f, remote, abs, dest, local, atomic); s != kOk) return s;
  if (Status s = holds_staged(f, dest, abs, staged, !atomic); s != kOk) return atomic ? discard(f, dest, s) : s;
  if (!atomic) return kOk;
  if (Status s = replace(f, dest, abs, before); s != kOk) return s;
  return holds_staged(f, abs, abs, staged, false);
}

}  // namespace qavx
