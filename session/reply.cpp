// The read loop of one exchange: both channels up to their marker answers,
// lines assembled whole and matched against the dialect's texts.
#include "session/reply.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/host.h"
#include "host/exports.h"
#include "session/command.h"
#include "session/match.h"
#include "session/session.h"

namespace qavx {

namespace {

constexpr std::uint32_t kStart = verb_bit(Verb::Start);

// Prompts a starting client waits at, without a line feed.
constexpr ClientText kWaitingPrompts[] = {
    {kStart, "login as: ", TEXT_LOGIN},
    {kStart, "%*password: ", TEXT_PASSWORD},
    {kStart, "%*Password: ", TEXT_PASSWORD},
    {kStart, "Passphrase for key \"%*\": ", TEXT_PASSWORD},
    {kStart, "Enter passphrase for key '%*': ", TEXT_PASSWORD},
    {kStart, "Store key in cache? %*", TEXT_HOST_KEY},
    {kStart, "Update cached key? %*", TEXT_HOST_KEY_CHANGED},
};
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

std::string_view strip_prompt(std::string_view s, std::string_view prompt) {
  if (prompt.empty()) return s;
  while (s.substr(0, prompt.size()) == prompt) s.remove_prefix(prompt.size());
  return s;
}

bool contains_upper(std::string_view text, std::string_view upper) {
  char buf[kReplyLineMax];
  const std::size_t n = std::min(text.size(), sizeof buf);
  std::memcpy(buf, text.data(), n);
  wztxxlt(kUpperCase, buf, buf, static_cast<std::int32_t>(n));
  return std::string_view(buf, n).find(upper) != std::string_view::npos;
}

// A name as the dialect prints it, into `buf`; the raw name where it cannot.
std::string_view shown_as(const Dialect* d, std::string_view name, char* buf, std::size_t cap) {
  if (d == nullptr || name.empty()) return name;
  Quoted q{buf, cap};
  if (!d->printed(name, q) || !q.fits()) return name;
  return {buf, q.len};
}

}  // namespace

Reply::Reply(const Ffcb& f, Client& c, Verb verb, std::string_view remote, std::string_view local)
    : f_(f), c_(c), d_(c.known_dialect()), verb_(verb) {
  remote_ = shown_as(d_, remote, remote_shown_, sizeof remote_shown_);
  local_ = shown_as(d_, local, local_shown_, sizeof local_shown_);
  // A letter first: psftp answers a bare word that is no command of its own.
  token_[0] = 'Q';
  if (random_hex(token_ + 1, kTokenChars - 1)) token_len_ = kTokenChars;  // else ok() is false
  separate_ = c.separate_channels();
}

void Reply::prepare_echoes(const char* cmd, std::size_t n) {
  echoes_len_ = echo_at_ = 0;
  if (d_ == nullptr || d_->echo_prefix.empty()) return;
  // "PREFIX LINE\n" for each line, LINE as the client prints it.
  for (std::size_t at = 0; at < n;) {
    const char* lf = static_cast<const char*>(std::memchr(cmd + at, '\n', n - at));
    const std::size_t end = lf == nullptr ? n : static_cast<std::size_t>(lf - cmd);
    Quoted q{echoes_ + echoes_len_, sizeof echoes_ - echoes_len_};
    for (char c : d_->echo_prefix) q.put(c);
    d_->printed(std::string_view(cmd + at, end - at), q);
    q.put('\n');
    if (!q.fits()) {
      echoes_len_ = 0;
      return;
    }
    echoes_len_ += q.len;
    at = end + 1;
  }
}

Status Reply::write_command(const CommandLine& command) {
  host::TkProcess* p = c_.process();
  const bool batch = c_.batch();
  if (!batch && (!ok() || d_ == nullptr)) return kReported;
  const std::size_t cmd = command.len;
  // The command and its marker in one write: the client reads them together.
  char line[kCommandSize + kTokenChars + 32];
  std::memcpy(line, command.text, cmd);
  std::size_t n = cmd;
  if (!batch) n += d_->marker({token_, token_len_}, line + n);
  prepare_echoes(line, n > 0 && line[n - 1] == '\n' ? n - 1 : n);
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
  char line[kTokenChars + 8] = {'\r', '\n'};
  std::memcpy(line + 2, token_, token_len_);
  line[2 + token_len_] = '\n';
  const Status s = p->ops->write(p, line, static_cast<std::int64_t>(token_len_ + 3), c_.journal());
  if (s != kOk) c_.refuses_writes();
  return s;
}

bool Reply::complete() const { return out_done_ && err_done_; }

bool Reply::marker_answer(Channel ch, std::string_view text) {
  if (c_.batch() || token_len_ == 0) return false;
  const std::string_view token(token_, token_len_);
  if (verb_ == Verb::Start && d_ == nullptr) {
    // The form of the answer to the bare token tells the kind.
    for (const Dialect* d : {&kOpenSsh, &kPsftp}) {
      const std::string_view bare = strip_prompt(text, d->prompt);
      const std::string_view echo = d->echo_prefix;
      const bool answer = echo.empty() ? d->ends_output(bare, token)
                                       : bare.size() == echo.size() + token.size() &&
                                             bare.substr(0, echo.size()) == echo && bare.substr(echo.size()) == token;
      if (ch == kOut && answer) {
        d_ = d;
        c_.learn(*d);
        out_done_ = true;
        // The error channel's part is ended by the next exchange's marker.
        err_done_ = true;
        return true;
      }
    }
    return false;
  }
  if (d_ == nullptr) return false;
  const bool merged = !separate_;
  if ((ch == kOut || merged) && !out_done_ && d_->ends_output(strip_prompt(text, d_->prompt), token)) {
    out_done_ = true;
    return true;
  }
  if (d_->ends_error != nullptr && (ch == kErr || merged) && !err_done_ && d_->ends_error(text, token)) {
    err_done_ = true;
    return true;
  }
  return false;
}

// The start's own lines: the echo of the empty line, and (once the kind is
// known) the refusal of the bare token on the error channel.
bool Reply::is_start_echo(Channel ch, std::string_view text) const {
  if (ch == kOut && (text == "sftp> " || text == "sftp> \r")) return true;
  // OpenSSH's refusal of the bare token (before the kind is known too).
  return (d_ == nullptr || d_->ends_error != nullptr) && ch == kErr && text == "Invalid command.";
}

bool Reply::echo(std::string_view text) {
  if (echo_at_ >= echoes_len_) return false;
  const std::string_view all(echoes_ + echo_at_, echoes_len_ - echo_at_);
  const std::size_t lf = all.find('\n');
  if (all.substr(0, lf) != text) return false;
  echo_at_ += lf + 1;
  return true;
}

void Reply::note_failure(std::string_view text) {
  if (failure_len_ != 0) return;
  failure_len_ = std::min(text.size(), sizeof failure_ - 1);
  std::memcpy(failure_, text.data(), failure_len_);
}

void Reply::classify(Channel ch, std::string_view text) {
  const std::uint32_t verb = verb_bit(verb_);
  const bool start = verb_ == Verb::Start;
  if ((verb_ == Verb::Stat || verb_ == Verb::Cd) && d_ != nullptr && d_->missing_cut != nullptr &&
      d_->missing_cut(text, remote_)) {
    found_ |= TEXT_MISSING;
    return;
  }
  // Until the kind is known, the start's texts of every client count.
  for (const Dialect* d : {&kOpenSsh, &kPsftp}) {
    if (d_ != nullptr && d != d_) continue;
    for (const ClientText& t : d->texts) {
      if ((t.verbs & verb) == 0) continue;
      if (separate_ && d->words_on_error && (t.channels & ch) == 0) continue;
      if (!match_text(text, t.pattern, remote_, local_)) continue;
      found_ |= t.meaning;
      if ((t.meaning & ~(TEXT_DONE | TEXT_INFO)) != 0) note_failure(text);
      if ((t.meaning & (TEXT_DONE | TEXT_INFO)) != 0 && sink_ != nullptr) sink_(sink_self_, text, false);
      return;
    }
  }
  if (c_.batch()) {
    if (contains_upper(text, "FATAL:") || contains_upper(text, "NO SUCH FILE OR DIRECTORY")) {
      found_ |= TEXT_OTHER_FAILURE;
      batch_failed_ = true;
    }
    if (sink_ != nullptr) sink_(sink_self_, text, false);
    return;
  }
  if (start || d_ == nullptr) return;  // banners and greetings say nothing of the outcome
  if (sink_ != nullptr && ch == kOut) {
    sink_(sink_self_, text, false);
    return;
  }
  // The client's own words that no text explains are no evidence of success.
  found_ |= TEXT_UNRECOGNISED;
  note_failure(text);
}

void Reply::keep_words(std::string_view text) {
  if (text.empty()) return;
  // The last few lines, oldest first, separated by " / ".
  const std::size_t need = text.size() + 3;
  if (need >= kWordsMax) {
    words_at_ = 0;
    words_len_ = std::min(text.size(), kWordsMax - 1);
    std::memcpy(words_, text.data() + text.size() - words_len_, words_len_);
    return;
  }
  while (words_len_ > 0 && words_len_ + need > kWordsMax) {
    const std::string_view w(words_ + words_at_, words_len_);
    const std::size_t cut = w.find(" / ");
    const std::size_t drop = cut == std::string_view::npos ? words_len_ : cut + 3;
    words_at_ += drop;
    words_len_ -= drop;
  }
  if (words_len_ == 0) words_at_ = 0;
  if (words_at_ + words_len_ + need > sizeof words_) {
    // Once in a while, not for every line of a long listing.
    std::memmove(words_, words_ + words_at_, words_len_);
    words_at_ = 0;
  }
  char* end = words_ + words_at_ + words_len_;
  if (words_len_ > 0) {
    std::memcpy(end, " / ", 3);
    end += 3;
    words_len_ += 3;
  }
  std::memcpy(end, text.data(), text.size());
  words_len_ += text.size();
}

void Reply::line(Channel ch, std::string_view text, bool cut) {
  // Without a channel of its own, OpenSSH's words are known by their CR LF.
  if (!separate_ && !text.empty() && text.back() == '\r' && (d_ == nullptr || d_->words_on_error)) {
    text.remove_suffix(1);
    ch = kErr;
  } else if (separate_ && ch == kErr && !text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  if (marker_answer(ch, text)) return;
  if (ch == kOut && echo(text)) return;
  if (verb_ == Verb::Start && is_start_echo(ch, text)) return;
  if (d_ != nullptr && ch == kOut) text = strip_prompt(text, d_->prompt);
  if (d_ == nullptr && verb_ == Verb::Start) text = strip_prompt(text, kPsftp.prompt);
  if (f_.flags & OPT_DEBUG) host::ypmlog(msg::kSet, msg::kEcho, text);
  if (cut && sink_ != nullptr) {
    sink_(sink_self_, text, true);
    return;
  }
  classify(ch, text);
  keep_words(text);
}

void Reply::take(Channel ch, const char* chunk, std::size_t n) {
  LineBuffer& b = ch == kOut ? out_ : err_;
  // A line at a time: only a whole line can be the marker's answer.
  for (std::size_t i = 0; i < n;) {
    // Merged, both answers come on the one channel.
    const bool done = ch == kOut ? (separate_ ? out_done_ : complete()) : (err_done_ && separate_);
    if (done) {
      // What follows the marker's answer belongs to the next reply.
      Carry& carry = c_.carry(ch == kErr);
      const std::size_t rest = std::min(n - i, sizeof carry.text - 1 - carry.len);
      std::memcpy(carry.text + carry.len, chunk + i, rest);
      carry.len += rest;
      return;
    }
    const char* lf = static_cast<const char*>(std::memchr(chunk + i, '\n', n - i));
    const std::size_t end = lf == nullptr ? n : static_cast<std::size_t>(lf - chunk);
    const std::size_t room = sizeof b.text - b.len;
    const std::size_t kept = std::min(end - i, room);
    std::memcpy(b.text + b.len, chunk + i, kept);
    b.len += kept;
    if (end - i > room) b.cut = true;  // the head is kept; the line is marked cut
    if (lf == nullptr) return;
    line(ch, std::string_view(b.text, b.len), b.cut);
    b.len = 0;
    b.cut = false;
    i = end + 1;
  }
}

void Reply::check_waiting_prompt() {
  if (verb_ != Verb::Start) return;
  for (LineBuffer* b : {&out_, &err_}) {
    if (b->len == 0) continue;
    const std::string_view tail = strip_prompt(std::string_view(b->text, b->len), kPsftp.prompt);
    for (const ClientText& t : kWaitingPrompts) {
      if (!match_text(tail, t.pattern)) continue;
      host::TkProcess* p = c_.process();
      if (p->ops->wait(p, kPromptQuietMs, c_.journal()) != kPipeTimeout) return;  // more is coming
      found_ |= t.meaning;
      note_failure(tail);
      return;
    }
  }
}

void Reply::flush_lines() {
  if (out_.len > 0) line(kOut, std::string_view(out_.text, out_.len), out_.cut);
  if (err_.len > 0) line(kErr, std::string_view(err_.text, err_.len), err_.cut);
  out_.len = err_.len = 0;
}

Status Reply::failed_read(Status s) {
  flush_lines();
  if (s == kPipeEnded && c_.batch()) {
    completed_ = true;
    if (batch_failed_) return reported();
    return kOk;
  }
  abandon_client(c_);
  if (found_ & TEXT_FATAL) return reported();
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
    if (separate_) {
      *ready = 0;
      w = p->ops->wait_either(p, slice, ready, c_.journal());
    } else {
      w = p->ops->wait(p, slice, c_.journal());
      *ready = kOut;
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

Status Reply::read_channel(Channel ch, char* chunk, std::int64_t* n) {
  host::TkProcess* p = c_.process();
  *n = 0;
  const Status s = ch == kOut ? p->ops->read(p, host::kReadNow, chunk, host::kMaxRead, n, c_.journal())
                              : p->ops->read_error(p, host::kReadNow, chunk, host::kMaxRead, n, c_.journal());
  if (*n < 0 || *n > host::kMaxRead) *n = 0;
  return s;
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
  // A channel without a marker answer of its own is done with the output's.
  err_done_ = d_ != nullptr && d_->ends_error == nullptr;
  if (verb_ == Verb::Start && d_ == nullptr) err_done_ = false;
  if (c_.batch()) out_done_ = err_done_ = false;
  for (Channel ch : {kOut, kErr}) {
    Carry& from = c_.carry(ch == kErr);
    if (from.len == 0) continue;
    char carry[sizeof from.text];
    const std::size_t n = from.len;
    std::memcpy(carry, from.text, n);
    from.len = 0;
    take(ch, carry, n);
  }
  if (complete()) {
    completed_ = true;
    return kOk;
  }
  char chunk[host::kMaxRead + 1];
  for (;;) {
    std::uint32_t ready = 0;
    if (Status w = await_output(&ready); w != kOk) return failed_read(w);
    Status s = kOk;
    for (Channel ch : {kOut, kErr}) {
      if ((ready & ch) == 0) continue;
      std::int64_t n = 0;
      const Status r = read_channel(ch, chunk, &n);
      if (n > 0 && verb_ != Verb::Start) last_progress_ms_ = now_ms();
      if (n > 0) {
        if (ch == kOut && c_.batch()) note_chunk(chunk, static_cast<std::size_t>(n));
        take(ch, chunk, static_cast<std::size_t>(n));
      }
      // The error channel's end is no news while the output goes on.
      if (r != kOk && !(ch == kErr && r == kPipeEnded)) s = r;
    }
    if (s != kOk) return failed_read(s);
    if (found_ & TEXT_FATAL) {
      abandon_client(c_);
      return reported();
    }
    if (complete()) {
      completed_ = true;
      return kOk;
    }
    check_waiting_prompt();
    if (found_ & TEXT_FATAL) {
      abandon_client(c_);
      return reported();
    }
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
  if (batch_failed_) {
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
  const Status r = reply.read(sink, self);
  if (r == kOk) return kOk;
  if (r == kPipeTimeout && reply.overran()) return host::fail_with(msg::kSizeChanged, reply.remote_name());
  if (r == kPipeTimeout && reply.timed_out()) return reply.timeout_failure();
  if (r == kPipeTimeout) return host::fail_with(msg::kNoOutput);
  if (r == kToldByMessage) return host::fail_with(msg::kStepFailed, shown);
  if (!reply.last_words().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.last_words());
  return host::fail_with(msg::kStepFailed, shown);
}

}  // namespace qavx
