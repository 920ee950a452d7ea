// Starting clients through the kernel: the fileref's own, and an open's pool.
#include "session/client.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "host/host.h"
#include "host/exports.h"
#include "session/session.h"
#include "util/client_text.h"

namespace qavx {

namespace {

constexpr std::uint32_t kExtensionName[5] = {'t', 'k', 'e', 'l', 's'};
// Zero at load, never written: the kernel adds the host's environment.
const std::uint8_t kExecEnvironment[host::kExecEnvironmentSize] = {};

bool has_channels(const host::TkProcess* p) {
  return p->ops->size >= offsetof(host::TkProcessOps, wait_either) + sizeof(void*) && p->ops->read_error != nullptr &&
         p->ops->wait_either != nullptr;
}

// The kernel's services a start needs for the length of the exec call.
struct ExecServices {
  host::TkHandle* tk;
  host::TkPool* pool = nullptr;
  host::TkConverter* conv = nullptr;
  ~ExecServices() {
    if (conv != nullptr) tk->ops->release(tk, conv);
    if (pool != nullptr) tk->ops->release(tk, pool);
  }
};

// The command line in the kernel's form (UTF-8), in `svc`'s pool; `*out`
// stays null where the converter refuses it.
Status converted_line(ExecServices& svc, host::TkJournal* journal, std::string_view line, char** out) {
  host::TkHandle* tk = svc.tk;
  svc.conv = tk->ops->get_converter(tk, host::kConverterUtf8, 0, journal);
  if (svc.conv == nullptr) return host::fail_with(msg::kNoConverter);
  const auto size = static_cast<std::int64_t>(4 * line.size());
  auto* text = static_cast<char*>(tk->ops->pool_allocate(tk, svc.pool, static_cast<std::uint64_t>(size), host::kTkPoolAllocFlags));
  if (text == nullptr) return kNoStorage;
  std::int64_t len = 0;
  const auto n = static_cast<std::int64_t>(line.size());
  if (tk->ops->convert(tk, svc.conv, line.data(), n, text, size, &len, 0) == kOk) *out = text;
  return kOk;
}

Status no_program(const FilerefRecord& rec) {
  return host::fail_with(msg::kNoProgram,
                         std::string_view(rec.client_program, static_cast<std::size_t>(rec.client_program_len)));
}

}  // namespace

Status Client::exec(const Ffcb& f, std::string_view line, FilerefRecord* owner, Client** out) {
  *out = nullptr;
  host::TkHandle* tk = host::tk();
  if (tk == nullptr) return host::fail_with(msg::kNoKernel);
  const FilerefRecord& rec = *f.fileref_rec;
  void* room = host::heap_alloc(sizeof(Client));
  if (room == nullptr) return kNoStorage;
  std::unique_ptr<Client, void (*)(Client*)> c(new (room) Client(), &Client::end);
  c->owner_ = owner;

  ExecServices svc{tk};
  const host::TkPoolParams pool_params{};
  svc.pool = tk->ops->create_pool(tk, &pool_params, 0, "poolName");
  if (svc.pool == nullptr) return host::fail_with(msg::kNoPool);
  host::TkJournalParams journal_params{};
  journal_params.buffer_size = host::kJournalBufferSize;
  journal_params.flags = host::kJournalFlags;
  c->journal_ = tk->ops->create_journal(tk, &journal_params, 0, "journal");
  if (c->journal_ == nullptr) return host::fail_with(msg::kNoJournal);
  c->ext_ = tk->ops->load_extension(tk, kExtensionName, 5, c->journal_);
  if (c->ext_ == nullptr) return host::fail_with(msg::kNoExtension);
  char* text = nullptr;
  if (Status s = converted_line(svc, c->journal_, line, &text); s != kOk) return s;
  host::TkProcess* process = nullptr;
  if (text != nullptr) {
    host::TkExecRecord exec{};
    exec.command = text;
    exec.environment = kExecEnvironment;
    exec.mode = host::kExecMode;
    exec.options = host::kExecOptions;
    // OpenSSH's own words come on standard error: apart, they cannot be
    // mistaken for data.
    exec.channels = host::kExecChannelsSeparate;
    if (c->ext_->ops->call(c->ext_, &exec, "exec", c->journal_, &process, 0) != kOk) process = nullptr;
  }
  if (process == nullptr) return no_program(rec);
  c->process_ = process;
  c->separate_ = has_channels(process);
  // Batch mode is what the client was started with, for the whole session.
  const OptionBlock* a = rec.options;
  c->batch_ = (a != nullptr && a->batchfile_len > 0) || names_batch_option(line);
  *out = c.release();
  return kOk;
}

void Client::release_process() {
  host::TkHandle* tk = host::tk();
  if (journal_ != nullptr) {
    tk->ops->release(tk, journal_);
    journal_ = nullptr;
  }
  if (process_ != nullptr) {
    process_->ops->end(process_);
    process_->ops->release(process_);
    process_ = nullptr;
  }
  if (ext_ != nullptr) {
    tk->ops->release(tk, ext_);
    ext_ = nullptr;
  }
}

void Client::end(Client* c) {
  if (c == nullptr) return;
  c->release_process();
  std::destroy_at(c);
  host::heap_free(c);
}

void Client::lost() {
  if (owner_ != nullptr) drop_kept_listing(*owner_);
  release_process();
  gone_ = true;
  drop_carries();
}

const Dialect& Client::dialect() const { return dialect_ != nullptr ? *dialect_ : *dialects()[0]; }

void Client::set_cwd(std::string_view dir) {
  if (dir.size() >= sizeof cwd_) {
    cwd_len_ = 0;
    return;
  }
  if (!dir.empty()) std::memcpy(cwd_, dir.data(), dir.size());
  cwd_len_ = dir.size();
}

namespace {

// After the start's answer, a marker alone: what the client said on its
// other channel about the start (the bare token's refusal, a banner) ends
// there, so it cannot be read as part of the first command's reply.
Status settle(Ffcb& f, Client& c) {
  if (c.dialect().ends_error == nullptr) return kOk;
  Reply reply(f, c, Verb::Start);
  if (reply.write_marker() != kOk) return write_failed(reply, CommandLine{}, "the start");
  const Status r = reply.read();
  if (r == kOk) return kOk;
  if (r == kPipeTimeout && reply.timed_out()) return reply.timeout_failure();
  return host::fail_with(msg::kClientStart);
}

// The start's words to a client just executed.
Status hail_client(Client& c, Reply& reply) {
  if (c.batch()) return kOk;
  if (!reply.ok()) return host::fail_with(msg::kNoRandom);
  reply.write_start();
  return kOk;
}

// Why a start did not bring the client to its prompt, by message.
Status start_refused(const Ffcb& f, const Reply& reply, Status r) {
  host::ypmlog(msg::kSet, msg::kStartFailed, "SFTP");
  if (r != kToldByMessage && !reply.last_words().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.last_words());
  if (reply.timed_out() && reply.advice() == 0 && !reply.last_words().empty()) {
    // It spoke, but never in a form of a client the module knows.
    host::ypmlog(msg::kSet, msg::kNoMarker);
  }
  if (reply.timed_out()) return reply.timeout_failure();
  const std::string_view host_name(f.host, strnlen(f.host, kUserHostSize));
  const std::string_view user(f.user, strnlen(f.user, kUserHostSize));
  switch (const std::int32_t advice = reply.advice()) {
    case 0:
      break;
    case msg::kAuthRefused:
      return host::fail_with(advice, user.empty() ? std::string_view("the user") : user);
    case msg::kBadClientOption:
    case msg::kLoginAsked:
    case msg::kPasswordAsked:
    case msg::kConnectionLost:
      return host::fail_with(advice);
    default:
      return host::fail_with(advice, host_name);
  }
  return host::fail_with(r == kPipeTimeout ? msg::kNoOutput : msg::kClientStart);
}

// The client's answer to the start: it is ready.
Status await_ready(Ffcb& f, Client& c, Reply& reply) {
  const Status r = reply.read();
  if (r != kOk || !reply.completed()) return start_refused(f, reply, r);
  // A batch client has run its file and ended: nothing more is written to it.
  if (c.batch()) return kOk;
  return settle(f, c);
}

// The fileref's client, started with the open's command line, brought to
// its prompt and into the remote directory.
Status start_own(Ffcb& f, FilerefRecord& rec) {
  if (f.host[0] == '\0') {
    std::string_view name(rec.fileref, 8);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return host::fail_with(msg::kNoHostGiven, name);
  }
  // One client per fileref: whatever ran before is ended first.
  end_client_session(rec);
  Client* c = nullptr;
  if (Status s = Client::exec(f, start_line(f), &rec, &c); s != kOk) return s;
  rec.client = c;
  rec.end_client = &Client::end;
  Reply reply(f, *c, Verb::Start);
  Status s = hail_client(*c, reply);
  if (s == kOk) s = await_ready(f, *c, reply);
  // No process or pipe outlives a start that failed.
  if (s != kOk) {
    end_client_session(rec);
    return s;
  }
  return c->batch() ? kOk : docd(f, *c);
}

}  // namespace

std::string_view start_line(const Ffcb& f) {
  const auto cap = static_cast<std::size_t>(std::max(f.start_command_len, 0));
  return {f.start_command, strnlen(f.start_command, std::min<std::size_t>(cap, kCommandSize))};
}

bool needs_client(const FilerefRecord& rec) {
  return (rec.state & FR_FIRST_OPEN) != 0 || rec.client == nullptr || !rec.client->alive();
}

Status ensure_client(Ffcb& f, host::Context* ctx) {
  FilerefRecord& rec = *f.fileref_rec;
  if (!needs_client(rec)) return kOk;
  if (Status s = connect_to_server(f, ctx); s != kOk) return s;
  // A batch client has run its file and ended: every open starts it anew.
  if (!rec.client->batch()) rec.state &= ~FR_FIRST_OPEN;
  return kOk;
}

Status connect_to_server(Ffcb& f, host::Context*) { return start_own(f, *f.fileref_rec); }

namespace {

// The open's command line for a helper, with the words that share one
// connection put before the destination, its last word: the user's own
// options come first, and the client keeps the first value it is given.
std::string_view helper_line(const Ffcb& f, const Dialect& d, std::string_view shared, CommandLine& out) {
  const std::string_view line = start_line(f);
  const std::size_t last = line.rfind(' ');
  const std::string_view words = d.share_connection;
  if (shared.empty() || words.empty() || last == std::string_view::npos ||
      line.size() + words.size() + shared.size() + 1 > sizeof out.text) {
    return line;
  }
  std::size_t n = 0;
  for (std::string_view part : {line.substr(0, last + 1), words, shared, std::string_view(" "), line.substr(last + 1)}) {
    std::memcpy(out.text + n, part.data(), part.size());
    n += part.size();
  }
  out.len = n;
  return out.view();
}

// A helper's start in flight: its client, and the start's reply still to be read.
struct HelperStart {
  Client* client = nullptr;
  Reply* reply = nullptr;

  void drop() {
    if (reply != nullptr) {
      std::destroy_at(reply);
      host::heap_free(reply);
    }
    Client::end(client);
    *this = HelperStart{};
  }
};

// Begins a helper's start: its process runs and has been hailed; nothing is read yet.
Status launch_helper(Ffcb& f, const Dialect& d, std::string_view shared, HelperStart* out) {
  CommandLine line;
  if (Status s = Client::exec(f, helper_line(f, d, shared, line), nullptr, &out->client); s != kOk) return s;
  void* room = host::heap_alloc(sizeof(Reply));
  if (room == nullptr) return kNoStorage;
  out->reply = new (room) Reply(f, *out->client, Verb::Start);
  return hail_client(*out->client, *out->reply);
}

// Reads a launched helper's start: 0 and `*out` once it stands in the remote directory.
Status greet_helper(Ffcb& f, HelperStart& st, Client** out) {
  Status s = await_ready(f, *st.client, *st.reply);
  if (s == kOk) s = docd(f, *st.client);
  std::destroy_at(st.reply);
  host::heap_free(st.reply);
  st.reply = nullptr;
  if (s != kOk) {
    st.drop();
    return s;
  }
  *out = st.client;
  st = HelperStart{};
  return kOk;
}

}  // namespace

// One helper started and greeted in turn, into the pool.
Status ClientPool::start_one(Ffcb& f, const Dialect& d, std::string_view shared) {
  HelperStart st;
  Status s = launch_helper(f, d, shared, &st);
  if (s == kOk) s = greet_helper(f, st, &clients_[count_]);
  if (s == kOk) ++count_;
  if (st.client != nullptr) st.drop();
  return s;
}

Status ClientPool::grow(Ffcb& f, std::string_view shared, int count) {
  count = std::min(count, kMost - count_);
  const Dialect& d = at(0).dialect();
  if (d.share_connection.empty()) shared = {};
  HelperStart pending[kMost] = {};
  int refused = 0;
  Status s = kOk;
  // A helper that shares a connection needs the one that holds it up first;
  // the rest start side by side, each logging in or joining meanwhile.
  int first = 0;
  if (!shared.empty() && count > 0) {
    s = start_one(f, d, shared);
    if (s != kOk) ++refused;
    first = 1;
  }
  int launched = first;
  for (; s != kNoStorage && launched < count; ++launched) {
    s = launch_helper(f, d, shared, &pending[launched]);
    if (s != kOk) {
      ++refused;
      pending[launched].drop();
    }
  }
  for (int i = first; i < launched; ++i) {
    if (pending[i].reply == nullptr) continue;
    if (greet_helper(f, pending[i], &clients_[count_]) == kOk) {
      ++count_;
    } else {
      ++refused;
    }
  }
  for (HelperStart& p : pending) {
    if (p.client != nullptr) p.drop();
  }
  if (s == kNoStorage) return s;
  // A server that limits sessions, or logins at once, may still take one
  // more in turn: each refused helper is tried once again, until one fails.
  for (int i = 0; i < refused && count_ < kMost; ++i) {
    if (Status again = start_one(f, d, shared); again != kOk) return again == kNoStorage ? again : kOk;
  }
  return kOk;
}

void ClientPool::release() {
  // The last started first: one sharing another's connection goes before it.
  while (count_ > 1) {
    --count_;
    Client::end(clients_[count_]);
    clients_[count_] = nullptr;
  }
}

}  // namespace qavx
