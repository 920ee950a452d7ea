// mget_next_file: the files of an MGET stream fetched in the order of its
// name list. The gets of the next few files are written before the first
// one's reply is read, each into a staging file of its own, so that the
// client fetches the next files while the host reads this one. Replies are
// read in the order their commands were written, each up to its own marker.
// With PARALLEL= the gets are spread over helper clients of the fileref as
// well; delivery keeps the order of the name list.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "control/staging.h"
#include "host/host.h"
#include "host/exports.h"
#include "session/session.h"
#include "session/transfer.h"

namespace qavx {

struct MgetSlot {
  enum Kind : std::uint8_t {
    kAhead,    // a regular file by the listing: its get is written ahead
    kPassive,  // no regular file by the listing: passed over, nothing is sent
    kInTurn,   // checked first, at its turn (a link, a name of a list): nothing is written after it
  };
  NameEntry* entry;
  Kind kind;
  bool has_reply;  // reply_space holds a Reply
  bool owed;       // its get is written and its reply not yet read
  bool lost;       // its helper took no get: the read fails at its turn
  bool read_early; // its reply was read before its turn, ending as `early` says
  Status early;
  StagingFile staging;
  Ffcb* f;
  int client;  // its get's client: 0 the fileref's own, else a helper
  char abs[kCommandSize];
  std::size_t abs_len;
  alignas(Reply) unsigned char reply_space[sizeof(Reply)];

  Reply& reply() { return *std::launder(reinterpret_cast<Reply*>(reply_space)); }
  std::string_view abs_name() const { return {abs, abs_len}; }
};

struct MgetWindow {
  explicit MgetWindow(FilerefRecord& own) : pool(own) {}

  MgetSlot slots[kMgetSlots];
  int head = 0;
  int count = 0;
  int limit = kMgetWindow;  // of files in the window
  ClientPool pool;          // the fileref's own client and this open's helpers
  StagingFile spare{};      // the FFCB's spent staging file, for the next get written

  MgetSlot& at(int i) { return slots[(head + i) % kMgetSlots]; }
  const MgetSlot& at(int i) const { return slots[(head + i) % kMgetSlots]; }
};

namespace {

// A staging file for the slot: the spare one, else a new one from the host.
Status stage(Ffcb& f, MgetWindow& w, MgetSlot& s) {
  if (!staging_held(w.spare)) return assign_staging(f, s.staging);
  move_staging(f, s.staging, w.spare);
  return kOk;
}

// The client with the fewest gets owed, the fileref's own first on a tie.
int least_busy(const MgetWindow& w) {
  int owed[kMaxParallel] = {};
  for (int i = 0; i < w.count; ++i) {
    if (w.at(i).owed) ++owed[w.at(i).client];
  }
  int best = 0;
  for (int c = 1; c < w.pool.size(); ++c) {
    if (owed[c] < owed[best] && w.pool.alive(c)) best = c;
  }
  return best;
}

// A get read later still makes progress while its file grows (at its turn,
// in the FFCB's hands).
std::int64_t arrived(void* self) {
  const auto* s = static_cast<const MgetSlot*>(self);
  return staged_bytes(*s->f, staging_held(s->staging) ? s->staging : s->f->staging);
}

void drop_reply(MgetSlot& s) {
  if (s.has_reply) std::destroy_at(&s.reply());
  s.has_reply = false;
  s.owed = false;
}

// The get of a file the listing showed as regular, without a check of its own.
bool write_get(Ffcb& f, MgetWindow& w, MgetSlot& s) {
  s.client = least_busy(w);
  Client& c = w.pool.at(s.client);
  const Dialect& d = c.dialect();
  const std::string_view name(s.entry->text, static_cast<std::size_t>(s.entry->length));
  const std::string_view abs = absolute_name(c, name, s.abs, sizeof s.abs);
  s.abs_len = abs.size();
  if (abs.empty() || abs.data() != s.abs) return false;
  const std::string_view local = staging_path(s.staging);
  const std::string_view from = reachable(c, abs, room_for(c, d.get, local));
  CommandLine cmd;
  if (build_command(c, cmd, Verb::Get, d.get, {from}, {local}) != kOk) return false;
  new (s.reply_space) Reply(f, c, Verb::Get, abs, local);
  s.has_reply = true;
  s.reply().watch(&arrived, &s);
  if (s.entry->size >= 0) s.reply().limit(s.entry->size);
  if (s.reply().write_command(cmd) != kOk) {
    // The fileref's own client says why at the file's turn; a helper's
    // loss fails the read there, never passed to another client unseen.
    if (s.client == 0) {
      drop_reply(s);
      return false;
    }
    s.lost = true;
    return true;
  }
  s.owed = true;
  return true;
}

// Takes names into the window, writing each regular file's get, up to
// the window's limit; a name checked at its turn is the last one taken. A
// staging file the host refuses ends the taking, and fails only when the
// window is empty.
Status fill(Ffcb& f, MgetWindow& w) {
  const bool ahead = own_client(f)->interactive();
  while (w.count < w.limit && f.name_next != nullptr) {
    if (w.count > 0 && w.at(w.count - 1).kind == MgetSlot::kInTurn) return kOk;
    NameEntry* e = f.name_next;
    MgetSlot& s = w.at(w.count);
    s.staging = StagingFile{};
    s.entry = e;
    s.f = &f;
    s.client = 0;
    s.has_reply = s.owed = s.lost = s.read_early = false;
    s.abs_len = 0;
    s.kind = !ahead || e->type == 0 || e->type == 'l' ? MgetSlot::kInTurn
             : e->type == '-'                         ? MgetSlot::kAhead
                                                      : MgetSlot::kPassive;
    if (s.kind != MgetSlot::kPassive) {
      if (Status st = stage(f, w, s); st != kOk) return w.count == 0 ? st : kOk;
    }
    f.name_next = e->next;
    ++w.count;
    if (s.kind == MgetSlot::kAhead && !write_get(f, w, s)) {
      s.kind = MgetSlot::kInTurn;  // its turn says why, on the fileref's own client
      s.client = 0;
    }
  }
  return kOk;
}

// Reads every reply still owed, while the client can give it.
void read_owed(MgetWindow& w) {
  for (int i = 0; i < w.count; ++i) {
    MgetSlot& s = w.at(i);
    if (s.owed && w.pool.alive(s.client)) {
      s.early = s.reply().read();
      s.read_early = true;
    }
    s.owed = false;
  }
}

void read_owed_of(Ffcb& f) {
  if (f.mget_window != nullptr) read_owed(*f.mget_window);
}

// After a failure: the files fetched ahead are not delivered. Their staging
// files go only once the client has written them, or has ended.
void abandon_window(Ffcb& f, MgetWindow& w) {
  read_owed(w);
  for (int i = 0; i < w.count; ++i) {
    MgetSlot& s = w.at(i);
    drop_reply(s);
    release_staging(f, s.staging);
  }
  w.head = w.count = 0;
}

Status fetch_ahead(Ffcb& f, MgetWindow& w, MgetSlot& s, std::string_view remote) {
  if (s.lost) {
    drop_reply(s);
    abandon_client(w.pool.at(s.client));
    host::ypmlog(msg::kSet, msg::kConnectionLost);
    return host::fail_with(msg::kStepFailed, remote);
  }
  const RemoteEntry before{RemoteEntry::kFile, s.entry->size, 0, s.entry->size, s.entry->modified};
  f.client_status = 0;
  expect_staging(f, f.staging, before.size);
  Status st = s.read_early ? answered(s.reply(), s.early, remote) : receive(s.reply(), remote);
  s.owed = false;
  if (st == kOk) {
    st = get_answered(f, s.reply(), remote, s.abs_name(), staging_path(f.staging), before, true, &read_owed_of);
  }
  drop_reply(s);
  return st;
}

// A file passed over may be one of a directory that has gone: the rest of
// the stream would then be lost unseen, so the MGET fails. The directory is
// asked once every reply still owed is read (each is kept for its turn).
Status directory_still_there(Ffcb& f, MgetWindow& w, std::string_view name) {
  Client* c = own_client(f);
  if (c == nullptr || !c->alive()) return kMgetSkipped;
  char buf[kCommandSize];
  const std::string_view abs = absolute_name(*c, name, buf, sizeof buf);
  const std::size_t slash = abs.rfind('/');
  if (abs.empty() || slash == std::string_view::npos || slash == 0) return kMgetSkipped;
  const std::string_view dir = abs.substr(0, slash);
  read_owed(w);
  RemoteEntry e{};
  if (Status s = remote_stat(f, *c, dir, &e); s != kOk) return s;
  if (e.kind == RemoteEntry::kMissing) return host::fail_with(msg::kMgetDirectoryGone, dir, name);
  return kMgetSkipped;
}

// The control socket the helpers share, beside the open's staging file (a
// directory of the host's own), or empty where the path would not do.
std::string_view shared_socket(const Ffcb& f, char* buf, std::size_t cap) {
  const std::string_view staging = staging_path(f.staging);
  const std::size_t slash = staging.rfind('/');
  if (staging.empty() || staging[0] != '/' || slash == std::string_view::npos) return {};
  constexpr std::string_view kName = "/.qavx-m";
  constexpr std::size_t kDigits = 12;
  // A Unix socket's path holds 107 bytes, and the client binds the path with
  // a suffix of 17 first.
  constexpr std::size_t kMostPath = 90;
  const std::size_t n = slash + kName.size() + kDigits;
  if (n > kMostPath || n > cap) return {};
  for (char c : staging.substr(0, slash)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return {};  // the client would read a blank, a quote or a % in it as its own
  }
  std::memcpy(buf, staging.data(), slash);
  std::memcpy(buf + slash, kName.data(), kName.size());
  if (!random_hex(buf + slash + kName.size(), kDigits)) return {};
  return {buf, n};
}

// PARALLEL=N: up to N-1 helper clients, as many as there are files fetched
// ahead to share; each is the fileref's client started again, in the same
// remote directory. One that cannot start fails the open.
Status add_helpers(Ffcb& f, MgetWindow& w) {
  if (f.parallel <= 1 || !own_client(f)->interactive()) return kOk;
  int files = 0;
  for (const NameEntry* e = f.name_next; e != nullptr && files < f.parallel; e = e->next) {
    if (e->type == '-') ++files;
  }
  const int wanted = std::min(f.parallel, files);
  if (wanted <= 1) return kOk;
  char socket[kCommandSize];
  const std::string_view shared = shared_socket(f, socket, sizeof socket);
  const Status st = w.pool.grow(f, shared, wanted - 1);
  if (st != kOk) {
    // The client that did not start is the one after those that did.
    host::ypmlog(msg::kSet, msg::kHelperStart, static_cast<std::int64_t>(f.parallel),
                 static_cast<std::int64_t>(w.pool.size() + 1));
    return st;
  }
  // Fewer than asked: the server's limits decide; the stream goes on with those there are.
  if (w.pool.size() < wanted) {
    host::ypmlog(msg::kSet, msg::kHelpersFewer, static_cast<std::int64_t>(f.parallel),
                 static_cast<std::int64_t>(w.pool.size()));
  }
  w.limit = std::min(kMgetSlots, std::max(kMgetWindow, kGetsPerClient * w.pool.size()));
  return kOk;
}

}  // namespace

Status mget_next_file(Ffcb& f) {
  MgetWindow* w = f.mget_window;
  if (w == nullptr) {
    if (f.name_next == nullptr) return kEndOfData;
    void* room = host::heap_alloc(sizeof(MgetWindow));
    if (room == nullptr) return kNoStorage;
    w = new (room) MgetWindow(*f.fileref_rec);
    f.mget_window = w;
    if (Status st = add_helpers(f, *w); st != kOk) return st;
  }
  if (staging_held(f.staging)) move_staging(f, w->spare, f.staging);
  const Status filled = fill(f, *w);
  release_staging(f, w->spare);
  if (filled != kOk) {
    abandon_window(f, *w);
    return filled;
  }
  if (w->count == 0) return kEndOfData;
  MgetSlot& s = w->at(0);
  w->head = (w->head + 1) % kMgetSlots;
  --w->count;
  NameEntry* e = s.entry;
  const std::string_view name(e->text, static_cast<std::size_t>(e->length));
  // The current name is the open's remote name, so the two never disagree.
  host::pool_free(f.owner->pool, f.remote_name);
  move_staging(f, f.staging, s.staging);
  f.remote_name = static_cast<char*>(host::pool_alloc(f.owner->pool, name.size() + 1));
  Status st = kOk;
  if (f.remote_name == nullptr) {
    f.remote_name_len = 0;
    st = kNoStorage;
  } else {
    std::memcpy(f.remote_name, name.data(), name.size());
    f.remote_name[name.size()] = '\0';
    f.remote_name_len = e->length;
    if (s.kind == MgetSlot::kAhead) {
      st = fetch_ahead(f, *w, s, name);
    } else if (e->type == 0 || e->type == 'l') {
      // A list of names, or a link: checked now, with nothing written after it.
      st = transfer(f, Verb::Get, name, true);
    } else {
      // What the listing said stands, as for a file fetched ahead.
      const RemoteEntry known{listed_kind(e->type), e->type == '-' ? e->size : -1};
      st = transfer(f, Verb::Get, name, true, &known);
    }
  }
  drop_reply(s);
  // A get was tried and the file passed over: its directory may be gone.
  if (is_outcome(st, kMgetSkipped) && s.kind != MgetSlot::kPassive) st = directory_still_there(f, *w, name);
  if (st != kOk && !is_outcome(st, kMgetSkipped)) abandon_window(f, *w);
  return st;
}

void mget_release(Ffcb& f) {
  MgetWindow* w = f.mget_window;
  if (w == nullptr) return;
  abandon_window(f, *w);
  release_staging(f, w->spare);
  std::destroy_at(w);  // its helpers end with it
  host::heap_free(w);
  f.mget_window = nullptr;
}

}  // namespace qavx
