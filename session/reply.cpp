// The waiting of one exchange: the writes, a wait in slices, the kernel's
// reads, and what the reader says of each line turned into the reply's outcome.
#include "session/reply.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/host.h"
#include "host/exports.h"
#include "session/command.h"
#include "session/session.h"

namespace qavx {

namespace {

constexpr std::int64_t kDefaultStartTimeoutMs = 60 * 1000;
constexpr std::int64_t kDefaultStallTimeoutMs = 3600 * 1000;
constexpr std::int64_t kProgressSliceMs = 250;
// A client that writes a prompt and then nothing more is waiting at it.
constexpr std::int64_t kPromptQuietMs = 300;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t setting_ms(std::int32_t setting, std::int64_t fallback) {
  std::int64_t v = 0;
  std::uint32_t w = 0;
  if (host::yyrn6gf(setting, &v, &w) != kOk || v <= 0) return fallback;
  return v;
}

// A name as the dialect prints it, into `buf`; the raw name where it cannot.
std::string_view shown_as(const Dialect* d, std::string_view name, char* buf, std::size_t cap) {
  if (d == nullptr || name.empty()) return name;
  Quoted q{buf, cap};
  if (!d->printed(name, q) || !q.fits()) return name;
  return {buf, q.len};
}

struct Token {
  char text[kTokenChars];
  std::size_t len = 0;
  std::string_view view() const { return {text, len}; }
};

Token fresh_token() {
  Token t;
  // A letter first: to a client that answers words it does not know, a
  // bare token must read as a word.
  t.text[0] = 'Q';
  if (random_hex(t.text + 1, kTokenChars - 1)) t.len = kTokenChars;  // else ok() is false
  return t;
}

void host_upper(char* text, std::size_t n) { wztxxlt(kUpperCase, text, text, static_cast<std::int32_t>(n)); }

}  // namespace

Reply::Reply(const Ffcb& f, Client& c, Verb verb, std::string_view remote, std::string_view local)
    : f_(f), c_(c), verb_(verb), reader_(c.known_dialect(), verb, fresh_token().view(), c.separate_channels()) {
  remote_ = shown_as(reader_.dialect(), remote, remote_shown_, sizeof remote_shown_);
  local_ = shown_as(reader_.dialect(), local, local_shown_, sizeof local_shown_);
  reader_.names(remote_, local_);
}

Status Reply::write_command(const CommandLine& command) {
  host::TkProcess* p = c_.process();
  const bool batch = c_.batch();
  const Dialect* d = reader_.dialect();
  if (!batch && (!ok() || d == nullptr)) return kReported;
  const std::size_t cmd = command.len;
  // The command and its marker in one write: the client reads them together.
  char line[kCommandSize + kTokenChars + 32];
  std::memcpy(line, command.text, cmd);
  std::size_t n = cmd;
  if (!batch) n += d->marker(reader_.token(), line + n);
  reader_.written({line, n > 0 && line[n - 1] == '\n' ? n - 1 : n});
  if ((f_.flags & OPT_DEBUG) && cmd > 0) {
    // What the client is told, line by line, without the marker.
    std::string_view all = command.view();
    while (!all.empty()) {
      const std::size_t lf = all.find('\n');
      host::ypmlog(msg::kSet, msg::kEcho, all.substr(0, lf));
      all.remove_prefix(lf == std::string_view::npos ? all.size() : lf + 1);
    }
  }
  // What any client listed is no evidence once this one may have changed the server.
  constexpr std::uint32_t kChanges =
      verb_bit(Verb::Put) | verb_bit(Verb::Rename) | verb_bit(Verb::Remove) | verb_bit(Verb::Chmod) | verb_bit(Verb::Mkdir);
  if ((verb_bit(verb_) & kChanges) != 0) drop_kept_listings(*f_.fileref_rec);
  if (!c_.alive()) return kPipeEnded;
  const Status s = p->ops->write(p, line, static_cast<std::int64_t>(n), c_.journal());
  if (s != kOk) c_.refuses_writes();
  return s;
}

Status Reply::write_marker() { return write_command(CommandLine{}); }

Status Reply::write_start() {
  if (!ok()) return kReported;
  host::TkProcess* p = c_.process();
  const std::string_view token = reader_.token();
  char line[kTokenChars + 8] = {'\r', '\n'};
  std::memcpy(line + 2, token.data(), token.size());
  line[2 + token.size()] = '\n';
  const Status s = p->ops->write(p, line, static_cast<std::int64_t>(token.size() + 3), c_.journal());
  if (s != kOk) c_.refuses_writes();
  return s;
}

// What the reader made of one line, for the caller and the client.
void Reply::took(const ReplyEvent& e) {
  switch (e.kind) {
    case ReplyEvent::kData:
    case ReplyEvent::kWords:
      if (f_.flags & OPT_DEBUG) host::ypmlog(msg::kSet, msg::kEcho, e.text);
      if (e.kind == ReplyEvent::kData) sink_(sink_self_, e.text, e.cut);
      return;
    case ReplyEvent::kStarted:
      c_.learn(*e.dialect);
      return;
    case ReplyEvent::kCarry:
      carry(e.channel, e.text);
      return;
    case ReplyEvent::kNone:
    case ReplyEvent::kMarker:
      return;
  }
}

void Reply::take(ReplyChannel ch, std::string_view bytes) {
  while (!bytes.empty()) {
    ReplyEvent e;
    bytes.remove_prefix(reader_.feed(ch, bytes, &e));
    took(e);
  }
}

// What follows the marker's answer belongs to the next reply.
void Reply::carry(ReplyChannel ch, std::string_view bytes) {
  Carry& to = c_.carry(ch == kReplyErr);
  const std::size_t rest = std::min(bytes.size(), sizeof to.text - 1 - to.len);
  std::memcpy(to.text + to.len, bytes.data(), rest);
  to.len += rest;
}

// What the previous reply left after its marker's answers comes first.
void Reply::take_carry() {
  for (ReplyChannel ch : {kReplyOut, kReplyErr}) {
    Carry& from = c_.carry(ch == kReplyErr);
    if (from.len == 0) continue;
    char carried[sizeof from.text];
    const std::size_t n = from.len;
    std::memcpy(carried, from.text, n);
    from.len = 0;
    take(ch, {carried, n});
  }
}

bool Reply::check_waiting_prompt() {
  std::string_view line;
  const ClientText* t = reader_.waiting_prompt(&line);
  if (t == nullptr) return false;
  host::TkProcess* p = c_.process();
  if (p->ops->wait(p, kPromptQuietMs, c_.journal()) != kPipeTimeout) return false;  // more is coming
  reader_.prompt_stayed(*t, line);
  return true;
}

Status Reply::failed_read(Status s) {
  ReplyEvent e;
  while (reader_.flush(&e)) took(e);
  if (s == kPipeEnded && c_.batch()) {
    completed_ = true;
    if (reader_.batch_failed()) return reported();
    return kOk;
  }
  abandon_client(c_);
  if (has(TEXT_FATAL)) return reported();
  return s;
}

// Waits, a slice at a time, until output is there: the start has its
// deadline, every other command may go on as long as it makes progress.
Status Reply::await_output(std::uint32_t* ready) {
  host::TkProcess* p = c_.process();
  std::int64_t seen = probe_ != nullptr ? probe_(probe_self_) : 0;
  for (;;) {
    const std::int64_t now = now_ms();
    const std::int64_t limit = verb_ == Verb::Start ? start_deadline_ms_ - now : last_progress_ms_ + stall_ms_ - now;
    if (limit <= 0) {
      timed_out_ = true;
      return kPipeTimeout;
    }
    const std::int64_t slice = std::min(limit, kProgressSliceMs);
    Status w;
    if (reader_.separate()) {
      *ready = 0;
      w = p->ops->wait_either(p, slice, ready, c_.journal());
    } else {
      w = p->ops->wait(p, slice, c_.journal());
      *ready = kReplyOut;
    }
    if (w != kPipeTimeout) return w;
    if (probe_ != nullptr) {
      const std::int64_t at = probe_(probe_self_);
      if (most_ >= 0 && at > most_) {
        overran_ = true;
        return kPipeTimeout;
      }
      if (at != seen) {
        seen = at;
        last_progress_ms_ = now_ms();
      }
    }
  }
}

Status Reply::read_channel(ReplyChannel ch, char* chunk, std::int64_t* n) {
  host::TkProcess* p = c_.process();
  *n = 0;
  const Status s = ch == kReplyOut ? p->ops->read(p, host::kReadNow, chunk, host::kMaxRead, n, c_.journal())
                                   : p->ops->read_error(p, host::kReadNow, chunk, host::kMaxRead, n, c_.journal());
  if (*n < 0 || *n > host::kMaxRead) *n = 0;
  return s;
}

// One read of each channel the kernel says is ready, each chunk taken whole.
Status Reply::read_ready(std::uint32_t ready, char* chunk) {
  Status s = kOk;
  for (ReplyChannel ch : {kReplyOut, kReplyErr}) {
    if ((ready & ch) == 0) continue;
    std::int64_t n = 0;
    const Status r = read_channel(ch, chunk, &n);
    if (n > 0 && verb_ != Verb::Start) last_progress_ms_ = now_ms();
    if (n > 0) {
      if (ch == kReplyOut && c_.batch()) note_chunk(chunk, static_cast<std::size_t>(n));
      take(ch, {chunk, static_cast<std::size_t>(n)});
    }
    // The error channel's end is no news while the output goes on.
    if (r != kOk && !(ch == kReplyErr && r == kPipeEnded)) s = r;
  }
  return s;
}

// A text that ends the client's usefulness: it is ended, and the reply
// reported. While a client starts, a line in its words is no evidence by
// itself (a server's banner may print anything): the client then ends, or
// never answers the marker, or answers it and is logged in. A changed host
// key is the exception: that warning is never passed over.
bool Reply::fatal(bool prompt_stayed) {
  const std::uint32_t now = verb_ != Verb::Start || prompt_stayed ? TEXT_FATAL : TEXT_HOST_KEY_CHANGED;
  if (!has(now)) return false;
  abandon_client(c_);
  return true;
}

Status Reply::read(LineSink sink, void* self) {
  sink_ = sink;
  sink_self_ = self;
  completed_ = false;
  if (c_.process() == nullptr) return kPipeEnded;
  const std::int64_t start = now_ms();
  start_ms_ = start;
  start_deadline_ms_ = start + setting_ms(host::kSettingStartTimeout, kDefaultStartTimeoutMs);
  stall_ms_ = setting_ms(host::kSettingStallTimeout, kDefaultStallTimeoutMs);
  last_progress_ms_ = start;
  reader_.begin(sink != nullptr, c_.batch(), host_upper);
  take_carry();
  char chunk[host::kMaxRead + 1];
  for (;;) {
    if (reader_.complete()) {
      completed_ = true;
      return kOk;
    }
    std::uint32_t ready = 0;
    if (Status w = await_output(&ready); w != kOk) return failed_read(w);
    if (Status s = read_ready(ready, chunk); s != kOk) return failed_read(s);
    if (fatal(false)) return reported();
    if (reader_.complete()) continue;
    if (fatal(check_waiting_prompt())) return reported();
  }
}

// A batch client's failure names its batch file when the last chunk it
// wrote does.
void Reply::note_chunk(const char* chunk, std::size_t n) {
  const OptionBlock* a = f_.assign_options;
  batch_named_ = a != nullptr && a->batchfile != nullptr &&
                 wzstndx(chunk, static_cast<std::int32_t>(n), a->batchfile, a->batchfile_len) >= 0;
}

// The failures the client reports by its own words: 1 once reported.
Status Reply::reported() {
  const std::string_view said = failure_line();
  if (reader_.batch_failed()) {
    const OptionBlock* a = f_.assign_options;
    if (a == nullptr || a->batchfile == nullptr) return kToldByMessage;
    if (batch_named_) {
      host::ypmlog(msg::kSet, msg::kBatchFile, a->batchfile);
    } else {
      host::ypmlog(msg::kSet, msg::kBatchFailed);
    }
    return kToldByMessage;
  }
  if (!said.empty()) host::ypmlog(msg::kSet, msg::kClientSaid, said);
  if (verb_ != Verb::Start && has(TEXT_CONNECTION)) host::ypmlog(msg::kSet, msg::kConnectionLost);
  return kToldByMessage;
}

Status Reply::timeout_failure() const {
  if (verb_ == Verb::Start) return host::fail_with(msg::kStartTimedOut, (start_deadline_ms_ - start_ms_) / 1000);
  return host::fail_with(msg::kStalled, stall_ms_ / 1000);
}

std::int32_t Reply::advice() const {
  // The most telling cause first: a changed key matters more than the
  // connection that then ended.
  if (verb_ == Verb::Start && has(TEXT_BAD_FLAG)) return msg::kBadClientOption;
  if (has(TEXT_HOST_KEY_CHANGED)) return msg::kHostKeyChanged;
  if (has(TEXT_HOST_KEY)) return msg::kHostKeyUnknown;
  if (has(TEXT_AUTH)) return msg::kAuthRefused;
  if (has(TEXT_HOST_UNKNOWN)) return msg::kNoSuchHost;
  if (has(TEXT_REFUSED)) return msg::kConnectRefused;
  if (has(TEXT_LOGIN)) return msg::kLoginAsked;
  if (has(TEXT_PASSWORD)) return msg::kPasswordAsked;
  if (has(TEXT_NO_SFTP)) return msg::kNoSftpService;
  if (has(TEXT_CONNECTION)) return msg::kConnectionLost;
  return 0;
}

Status write_failed(const Reply& reply, const CommandLine& command, std::string_view shown) {
  abandon_client(reply.client());
  if (!reply.ok()) return host::fail_with(msg::kNoRandom);
  const Status s = host::fail_with(msg::kStepFailed, shown);
  host::ypmlog(msg::kSet, msg::kEcho, command.view());
  return s;
}

Status step_failed(const Reply& reply, std::string_view shown) {
  if (!reply.failure_line().empty()) {
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
  } else {
    host::ypmlog(msg::kSet, msg::kNoEvidence);
  }
  return host::fail_with(msg::kStepFailed, shown);
}

Status exchange(Reply& reply, const CommandLine& command, std::string_view shown) {
  if (reply.write_command(command) != kOk) return write_failed(reply, command, shown);
  return receive(reply, shown);
}

Status receive(Reply& reply, std::string_view shown, Reply::LineSink sink, void* self) {
  return answered(reply, reply.read(sink, self), shown);
}

Status answered(const Reply& reply, Status r, std::string_view shown) {
  if (r == kOk) return kOk;
  if (r == kPipeTimeout && reply.overran()) return host::fail_with(msg::kSizeChanged, reply.remote_name());
  if (r == kPipeTimeout && reply.timed_out()) return reply.timeout_failure();
  if (r == kPipeTimeout) return host::fail_with(msg::kNoOutput);
  if (r == kToldByMessage) return host::fail_with(msg::kStepFailed, shown);
  if (!reply.last_words().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.last_words());
  return host::fail_with(msg::kStepFailed, shown);
}

}  // namespace qavx
