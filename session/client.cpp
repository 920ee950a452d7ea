// Starting the client through the kernel and waiting for its replies.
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

// After the start's answer, a marker alone: what the client said on its
// other channel about the start (the bare token's refusal, a banner) ends
// there, so it cannot be read as part of the first command's reply.
Status settle(Ffcb& f) {
  if (dialect_of(*f.fileref_rec).ends_error == nullptr) return kOk;
  Reply reply(f, Verb::Start);
  if (reply.write_marker() != kOk) return write_failed(f, reply, "the start");
  const Status r = reply.read();
  if (r == kOk) return kOk;
  if (r == kPipeTimeout && reply.timed_out()) return reply.timeout_failure();
  return host::fail_with(msg::kClientStart);
}

// Ends the client a start could not bring to its prompt, so that no process
// or pipe outlives the failure.
Status start_failed(FilerefRecord& rec, Status status) {
  end_client_session(rec);
  return status;
}

Status start_client(Ffcb& f, FilerefRecord& rec);

}  // namespace

Status ensure_client(Ffcb& f, host::Context* ctx) {
  FilerefRecord& rec = *f.fileref_rec;
  // The open's command line, for a client started again later by this FFCB.
  if (f.command_len > 0 && f.command_len <= kCommandSize) {
    std::memcpy(f.start_command, f.command, static_cast<std::size_t>(f.command_len));
    f.start_command_len = f.command_len;
  }
  if (!needs_client(rec)) return kOk;
  if (Status s = connect_to_server(f, ctx); s != kOk) return s;
  // A batch client has run its file and ended: every open starts it anew.
  if (!batch_client(rec)) rec.state &= ~FR_FIRST_OPEN;
  return kOk;
}

bool needs_client(const FilerefRecord& rec) {
  return (rec.state & (FR_FIRST_OPEN | FR_CLIENT_GONE)) != 0 || rec.client == nullptr;
}

Status connect_to_server(Ffcb& f, host::Context* ctx) {
  host::AmecBlock* node = nullptr;
  FilerefRecord* found = nullptr;
  if (Status s = fileref_lookup(f.fileref, ctx, &node, &found); s != kOk) return s;
  return start_client(f, *found);
}

namespace {

// The process of `rec`'s client, started with the FFCB's command line.
Status exec_client(Ffcb& f, FilerefRecord& rec) {
  host::TkHandle* tk = host::tk();
  if (tk == nullptr) return host::fail_with(msg::kNoKernel);
  if (f.host[0] == '\0') {
    std::string_view name(rec.fileref, 8);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return host::fail_with(msg::kNoHostGiven, name);
  }

  // One client per fileref: whatever ran before is ended first.
  end_client_session(rec);
  rec.state &= ~FR_CLIENT_GONE;
  rec.session = ClientSession{};

  const host::TkPoolParams pool_params{};
  host::TkPool* pool = tk->ops->create_pool(tk, &pool_params, 0, "poolName");
  if (pool == nullptr) return host::fail_with(msg::kNoPool);
  host::TkJournalParams journal_params{};
  journal_params.buffer_size = host::kJournalBufferSize;
  journal_params.flags = host::kJournalFlags;
  rec.journal = tk->ops->create_journal(tk, &journal_params, 0, "journal");
  if (rec.journal == nullptr) {
    tk->ops->release(tk, pool);
    return host::fail_with(msg::kNoJournal);
  }
  rec.tk_ext = tk->ops->load_extension(tk, kExtensionName, 5, rec.journal);
  if (rec.tk_ext == nullptr) {
    tk->ops->release(tk, pool);
    return host::fail_with(msg::kNoExtension);
  }
  host::TkConverter* conv = tk->ops->get_converter(tk, host::kConverterUtf8, 0, rec.journal);
  if (conv == nullptr) {
    tk->ops->release(tk, pool);
    return host::fail_with(msg::kNoConverter);
  }
  const std::int64_t size = 4 * static_cast<std::int64_t>(f.command_len);
  auto* line = static_cast<char*>(tk->ops->pool_allocate(tk, pool, static_cast<std::uint64_t>(size), host::kTkPoolAllocFlags));
  if (line == nullptr) {
    tk->ops->release(tk, conv);
    tk->ops->release(tk, pool);
    return kNoStorage;
  }
  std::int64_t line_len = 0;
  Status s = tk->ops->convert(tk, conv, f.command, f.command_len, line, size, &line_len, 0);
  host::TkProcess* process = nullptr;
  if (s == kOk) {
    host::TkExecRecord exec{};
    exec.command = line;
    exec.environment = kExecEnvironment;
    exec.mode = host::kExecMode;
    exec.options = host::kExecOptions;
    // OpenSSH's own words come on standard error: apart, they cannot be
    // mistaken for data.
    exec.channels = host::kExecChannelsSeparate;
    s = rec.tk_ext->ops->call(rec.tk_ext, &exec, "exec", rec.journal, &process, 0);
  }
  tk->ops->release(tk, conv);
  tk->ops->release(tk, pool);
  if (s != kOk || process == nullptr) {
    return host::fail_with(msg::kNoProgram, std::string_view(rec.client_program, static_cast<std::size_t>(rec.client_program_len)));
  }

  rec.client = process;
  if (f.fileref_rec != &rec) f.fileref_rec->client = process;
  rec.session.channels = process->ops->size >= offsetof(host::TkProcessOps, wait_either) + sizeof(void*)
                             ? host::kExecChannelsSeparate
                             : host::kExecChannelsMerged;
  // Batch mode is what the client was started with, for the whole session.
  const OptionBlock* a = rec.options;
  set_batch(rec, (a != nullptr && a->batchfile_len > 0) || names_batch_option({f.command, static_cast<std::size_t>(f.command_len)}));
  return kOk;
}

// The start's words to a client just executed.
Status hail_client(FilerefRecord& rec, Reply& reply) {
  if (batch_client(rec)) return kOk;
  if (!reply.ok()) return start_failed(rec, host::fail_with(msg::kNoRandom));
  reply.write_start();
  return kOk;
}

// The client's answer to the start: it is ready, then in the remote directory.
Status greet_client(Ffcb& f, FilerefRecord& rec, Reply& reply) {
  const Status r = reply.read();
  if (r == kOk && f.prompt_seen) {
    // A batch client has run its file and ended: nothing more is written to it.
    if (batch_client(rec)) return kOk;
    if (Status s = settle(f); s != kOk) return start_failed(rec, s);
    return docd(f);
  }
  host::ypmlog(msg::kSet, msg::kStartFailed, "SFTP");
  if (r != kToldByMessage && !reply.last_words().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.last_words());
  if (reply.timed_out() && reply.advice() == 0 && !reply.last_words().empty()) {
    // It spoke, but never in a form of a client the module knows.
    host::ypmlog(msg::kSet, msg::kNoMarker);
  }
  if (reply.timed_out()) return start_failed(rec, reply.timeout_failure());
  const std::string_view host_name(f.host, strnlen(f.host, kUserHostSize));
  const std::string_view user(f.user, strnlen(f.user, kUserHostSize));
  switch (const std::int32_t advice = reply.advice()) {
    case 0:
      break;
    case msg::kAuthRefused:
      return start_failed(rec, host::fail_with(advice, user.empty() ? std::string_view("the user") : user));
    case msg::kBadClientOption:
    case msg::kLoginAsked:
    case msg::kPasswordAsked:
    case msg::kConnectionLost:
      return start_failed(rec, host::fail_with(advice));
    default:
      return start_failed(rec, host::fail_with(advice, host_name));
  }
  return start_failed(rec, host::fail_with(r == kPipeTimeout ? msg::kNoOutput : msg::kClientStart));
}

// The client of `rec`, started with the FFCB's command line, brought to its
// prompt and into the remote directory.
Status start_client(Ffcb& f, FilerefRecord& rec) {
  if (Status s = exec_client(f, rec); s != kOk) return s;
  Reply reply(f, Verb::Start);
  if (Status s = hail_client(rec, reply); s != kOk) return s;
  return greet_client(f, rec, reply);
}

// A helper's start in flight: its record, and the start's reply still to be read.
struct HelperStart {
  FilerefRecord* rec;
  Reply* reply;
};

// Begins a helper's start: its process runs and has been hailed; nothing is read yet.
Status launch_helper(Ffcb& f, std::string_view shared, HelperStart* out) {
  *out = HelperStart{};
  FilerefRecord& main = *f.fileref_rec;
  auto* h = static_cast<FilerefRecord*>(host::heap_alloc(sizeof(FilerefRecord)));
  if (h == nullptr) return kNoStorage;
  // The same fileref, with a client of its own: its texts stay the main record's.
  std::memcpy(static_cast<void*>(h), &main, sizeof(FilerefRecord));
  h->next = nullptr;
  h->client = nullptr;
  h->journal = nullptr;
  h->tk_ext = nullptr;
  h->kept_pool = nullptr;
  h->kept = nullptr;
  h->session = ClientSession{};
  h->state = (main.state & ~FR_CLIENT_GONE) | FR_HELPER;

  // The open's command line, with the words that share one connection put
  // before the destination, its last word: the user's own options come
  // first, and the client keeps the first value it is given.
  const std::string_view line(f.start_command, strnlen(f.start_command, static_cast<std::size_t>(f.start_command_len)));
  const auto len = static_cast<std::size_t>(f.start_command_len);
  const std::size_t last = line.rfind(' ');
  const std::string_view words = dialect_of(main).share_connection;
  const bool share = !shared.empty() && last != std::string_view::npos &&
                     len + words.size() + shared.size() + 1 <= kCommandSize;
  std::size_t n = 0;
  if (share) {
    std::memcpy(f.command, f.start_command, last + 1);
    n = last + 1;
    std::memcpy(f.command + n, words.data(), words.size());
    n += words.size();
    std::memcpy(f.command + n, shared.data(), shared.size());
    n += shared.size();
    f.command[n++] = ' ';
    std::memcpy(f.command + n, f.start_command + last + 1, len - last - 1);
    n += len - last - 1;
  } else {
    std::memcpy(f.command, f.start_command, len);
    n = len;
  }
  f.command_len = static_cast<std::int32_t>(n);

  OnClient on(f, *h);
  Status s = exec_client(f, *h);
  void* room = s == kOk ? host::heap_alloc(sizeof(Reply)) : nullptr;
  if (s == kOk && room == nullptr) s = kNoStorage;
  Reply* reply = room == nullptr ? nullptr : new (room) Reply(f, Verb::Start);
  if (s == kOk) s = hail_client(*h, *reply);
  *out = HelperStart{h, reply};
  return s;
}

// Gives up a start that did not complete.
void drop_start(HelperStart& st) {
  if (st.reply != nullptr) {
    std::destroy_at(st.reply);
    host::heap_free(st.reply);
  }
  end_helper(st.rec);
  st = HelperStart{};
}

// Reads a launched helper's start: 0 and `*out` once it stands in the remote directory.
Status greet_helper(Ffcb& f, HelperStart& st, FilerefRecord** out) {
  Status s = kOk;
  {
    OnClient on(f, *st.rec);
    s = greet_client(f, *st.rec, *st.reply);
  }
  std::destroy_at(st.reply);
  host::heap_free(st.reply);
  st.reply = nullptr;
  if (s != kOk) {
    drop_start(st);
    return s;
  }
  *out = st.rec;
  st = HelperStart{};
  return kOk;
}

}  // namespace

Status start_helpers(Ffcb& f, std::string_view shared, int count, FilerefRecord** out, int* started) {
  *started = 0;
  HelperStart pending[kMaxParallel] = {};
  int launched = 0;
  Status s = kOk;
  if (dialect_of(*f.fileref_rec).share_connection.empty()) shared = {};
  // A helper that shares a connection needs the one that holds it up first;
  // the rest start side by side, each logging in or joining meanwhile.
  int first = 0;
  if (!shared.empty() && count > 0) {
    s = launch_helper(f, shared, &pending[0]);
    launched = 1;
    if (s == kOk) s = greet_helper(f, pending[0], &out[0]);
    if (s == kOk) *started = first = 1;
  }
  for (int i = first; s == kOk && i < count; ++i) {
    s = launch_helper(f, shared, &pending[i]);
    launched = i + 1;
  }
  for (int i = first; s == kOk && i < count; ++i) {
    s = greet_helper(f, pending[i], &out[i]);
    if (s == kOk) *started = i + 1;
  }
  for (int i = 0; i < launched; ++i) {
    if (pending[i].rec != nullptr) drop_start(pending[i]);
  }
  return s;
}

void end_helper(FilerefRecord* h) {
  if (h == nullptr) return;
  end_client_session(*h);
  host::heap_free(h);
}

}  // namespace qavx
