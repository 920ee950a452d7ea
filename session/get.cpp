// A get: the server's check of the file comes first (written together with
// the get where the client allows), and the staged size is held against it
// after.
#include <string_view>

#include "control/staging.h"
#include "host/host.h"
#include "session/stat.h"
#include "session/transfer.h"

namespace qavx {

namespace {

// A failure of the get that an MGET passes over: the server's word about
// that one file, not the client's about itself.
bool passable(const Reply& reply) {
  constexpr std::uint32_t kPassable = TEXT_MISSING | TEXT_DENIED | TEXT_NOT_REGULAR | TEXT_FETCH_FAILED;
  return reply.has(kPassable) && !reply.has(TEXT_LOCAL | TEXT_UNRECOGNISED);
}

// How far the get has got, as the host sees it: the staging file's size.
std::int64_t staged_so_far(void* self) {
  const auto& f = *static_cast<const Ffcb*>(self);
  return staged_bytes(f, f.staging);
}

// A mismatch is told apart from a file that changed while it moved.
Status size_failure(Ffcb& f, Client& c, std::string_view abs, std::int64_t before, std::int64_t arrived) {
  RemoteEntry again{};
  if (Status s = remote_stat(f, c, abs, &again); s != kOk) return s;
  if (again.kind == RemoteEntry::kFile && again.size != before) return host::fail_with(msg::kSizeChanged, abs);
  return host::fail_with(msg::kSizeMismatch, abs, before, arrived);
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

// The check that must be answered before the get is written: what a
// listing said already, one answered without asking, or one of a client
// that fetches whatever it is sent. Otherwise `query` stays pending.
Status check_before(Ffcb& f, Client& c, StatQuery& query, std::string_view abs, bool mget,
                    const RemoteEntry* known, RemoteEntry* before) {
  if (known != nullptr) {
    *before = *known;
    if (Status s = through_link(f, abs, before); s != kOk) return s;
    return refuse_get(abs, *before, mget);
  }
  if (Status s = query.send(f, c, abs, false, staging_assigned(f)); s != kOk) return s;
  if (query.pending() && !c.dialect().entry_by_pattern) return kOk;
  if (Status s = query.receive(before); s != kOk) return s;
  if (before->kind == RemoteEntry::kMissing) {
    if (Status s = confirm_missing(f, c, abs); s != kOk) return s;
  }
  if (Status s = through_link(f, abs, before); s != kOk) return s;
  return refuse_get(abs, *before, mget);
}

// The check written ahead of the get, read now: a get it refuses is still
// read to its end.
Status check_behind(Ffcb& f, StatQuery& query, Reply& reply, std::string_view abs, bool mget, RemoteEntry* before) {
  if (Status s = query.receive(before); s != kOk) {
    drain(reply);
    return s;
  }
  if (before->kind == RemoteEntry::kMissing) {
    // The get's answer first, then the directory is asked.
    drain(reply);
    if (Status s = confirm_missing(f, reply.client(), abs); s != kOk) return s;
    return refuse_get(abs, *before, mget);
  }
  const Status s = refuse_get(abs, *before, mget);
  if (s != kOk) drain(reply);
  return s;
}

// A get whose check came from a listing taken earlier: what was listed may
// have changed since, and any disagreement sends it back to the server.
Status listing_disagrees(const Ffcb& f, const Reply& reply, const RemoteEntry& before, bool* disagrees) {
  std::uint32_t state = host::kStagingUnknown;
  std::int64_t arrived = 0;
  if (Status s = staging_state(f, f.staging, &state, &arrived); s != kOk) return s;
  const bool failed = reply.has(TEXT_TRANSFER_FAILED);
  *disagrees = failed ? passable(reply) : state != host::kStagingPresent || arrived != before.size;
  return kOk;
}

}  // namespace

Status get_file(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view local, bool mget,
                const RemoteEntry* known) {
  Client& c = *own_client(f);
  const Dialect& d = c.dialect();
  RemoteEntry before{RemoteEntry::kUnknown, -1};
  StatQuery query;
  if (Status s = check_before(f, c, query, abs, mget, known, &before); s != kOk) return s;
  const std::string_view from = reachable(c, abs, room_for(c, d.get, local));
  CommandLine cmd;
  if (Status built = build_command(c, cmd, Verb::Get, d.get, {from}, {local}); built != kOk) {
    if (query.pending()) query.receive(&before);
    return built;
  }
  Reply reply(f, c, Verb::Get, abs, local);
  reply.watch(&staged_so_far, &f);
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, remote);
  if (query.pending()) {
    if (Status s = check_behind(f, query, reply, abs, mget, &before); s != kOk) return s;
  }
  expect_staging(f, f.staging, before.size);
  if (before.kind == RemoteEntry::kFile) reply.limit(before.size);
  if (Status s = receive(reply, remote); s != kOk) return s;
  if (query.listed()) {
    bool again = false;
    if (Status s = listing_disagrees(f, reply, before, &again); s != kOk) return s;
    if (again) {
      drop_kept_listing(*f.fileref_rec);
      return get_file(f, remote, abs, local, mget, known);
    }
  }
  return get_answered(f, reply, remote, abs, local, before, mget);
}

Status get_answered(Ffcb& f, const Reply& reply, std::string_view remote, std::string_view abs,
                    std::string_view local, const RemoteEntry& before, bool mget, void (*before_asking)(Ffcb&)) {
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    if (mget && passable(reply)) {
      host::ypmlog(msg::kSet, msg::kMgetPassed, abs, reply.failure_line());
      return kMgetSkipped;
    }
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    if (reply.has(TEXT_LOCAL)) return host::fail_with(msg::kLocalWriteFailed, local);
    return host::fail_with(msg::kStepFailed, remote);
  }
  std::uint32_t state = host::kStagingUnknown;
  std::int64_t arrived = 0;
  if (Status s = staging_state(f, f.staging, &state, &arrived); s != kOk) return s;
  if (state == host::kStagingMissing) return host::fail_with(msg::kSizeMismatch, abs, before.size, std::int64_t{0});
  if (state == host::kStagingPresent && before.size >= 0 && arrived != before.size) {
    if (before_asking != nullptr) before_asking(f);
    return size_failure(f, reply.client(), abs, before.size, arrived);
  }
  return kOk;
}

}  // namespace qavx
