// Reply completion by marker, and the whole-line match of each client's texts.
#include "session/reply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "session/session.h"

namespace qavx {

namespace {

constexpr std::uint32_t kEchoes = 1u << CLIENT_ECHOES;
constexpr std::uint32_t kPrompts = 1u << CLIENT_PROMPTS;

constexpr std::uint32_t verb_bit(Verb v) { return 1u << static_cast<std::uint32_t>(v); }
constexpr std::uint32_t kAnyVerb = ~0u;
constexpr std::uint32_t kStart = verb_bit(Verb::Start);
constexpr std::uint32_t kCd = verb_bit(Verb::Cd);
constexpr std::uint32_t kMkdir = verb_bit(Verb::Mkdir);
constexpr std::uint32_t kGet = verb_bit(Verb::Get);
constexpr std::uint32_t kPut = verb_bit(Verb::Put);
constexpr std::uint32_t kLs = verb_bit(Verb::Ls) | verb_bit(Verb::Stat);
constexpr std::uint32_t kRename = verb_bit(Verb::Rename);
constexpr std::uint32_t kRemove = verb_bit(Verb::Remove);
constexpr std::uint32_t kChmod = verb_bit(Verb::Chmod);

// A line the client writes, whole: %N is the remote name of the command as
// the server spells it, %L the local name (or a second remote name), %* any
// text. OpenSSH writes its own lines to standard error, ended by CR LF, and a
// line of data never ends so: its texts count only with that ending.
struct ClientText {
  std::uint32_t clients;
  std::uint32_t verbs;
  const char* pattern;
  std::uint32_t meaning;
};

// Measured from OpenSSH sftp 9.2 and PuTTY psftp 0.78. More specific texts
// come before the general ones they would also match.
constexpr ClientText kTexts[] = {
    // The connection itself, at any time.
    {kEchoes, kAnyVerb, "Connection closed%*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Connection to %* closed%*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "client_loop: %*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "packet_write_wait: %*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Write failed: %*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Couldn't send packet: %*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Couldn't read packet: %*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Read packet: %*", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Timeout, server %* not responding.", TEXT_CONNECTION},
    {kEchoes, kAnyVerb, "Invalid command.", TEXT_BAD_COMMAND},
    {kEchoes, kAnyVerb, "%*: Invalid flag -%*", TEXT_BAD_FLAG},
    {kEchoes, kAnyVerb, "You must specify %*", TEXT_BAD_COMMAND},
    {kEchoes, kAnyVerb, "Unterminated quoted argument", TEXT_BAD_COMMAND},
    {kEchoes, kAnyVerb, "Too many arguments.", TEXT_BAD_COMMAND},
    // Start.
    {kEchoes, kStart, "ssh: connect to host %* port %*: Connection refused", TEXT_REFUSED},
    {kEchoes, kStart, "ssh: connect to host %*", TEXT_REFUSED},
    {kEchoes, kStart, "ssh: Could not resolve hostname %*", TEXT_HOST_UNKNOWN},
    {kEchoes, kStart, "%*@%*: Permission denied (%*).", TEXT_AUTH},
    {kEchoes, kStart, "%*: Permission denied (%*).", TEXT_AUTH},
    {kEchoes, kStart, "%*REMOTE HOST IDENTIFICATION HAS CHANGED!%*", TEXT_HOST_KEY_CHANGED},
    {kEchoes, kStart, "Host key verification failed.", TEXT_HOST_KEY},
    {kEchoes, kStart, "No %* host key is known for %*", TEXT_HOST_KEY},
    {kEchoes, kStart, "Missing hostname", TEXT_HOST_UNKNOWN},
    // cd
    {kEchoes, kCd, "stat remote: No such file or directory", TEXT_MISSING},
    {kEchoes, kCd, "stat remote: Permission denied", TEXT_DENIED},
    {kEchoes, kCd, "stat remote: %*", TEXT_OTHER_FAILURE},
    {kEchoes, kCd, "realpath %N: No such file", TEXT_MISSING},
    {kEchoes, kCd, "realpath %N: Permission denied", TEXT_DENIED},
    {kEchoes, kCd, "realpath %N: %*", TEXT_OTHER_FAILURE},
    {kEchoes, kCd, "Can't change directory: \"%N\" is not a directory", TEXT_NOT_DIR},
    {kEchoes, kCd, "Can't change directory: %*", TEXT_OTHER_FAILURE},
    // mkdir
    {kEchoes, kMkdir, "remote mkdir \"%N\": Failure", TEXT_FAILURE},
    {kEchoes, kMkdir, "remote mkdir \"%N\": No such file or directory", TEXT_MISSING},
    {kEchoes, kMkdir, "remote mkdir \"%N\": Permission denied", TEXT_DENIED},
    {kEchoes, kMkdir, "remote mkdir \"%N\": %*", TEXT_OTHER_FAILURE},
    // get
    {kEchoes, kGet, "File \"%N\" not found.", TEXT_MISSING},
    {kEchoes, kGet, "stat remote: No such file or directory", TEXT_MISSING},
    {kEchoes, kGet, "stat remote: Permission denied", TEXT_DENIED},
    {kEchoes, kGet, "stat remote: %*", TEXT_FETCH_FAILED},
    {kEchoes, kGet, "remote open \"%N\": No such file or directory", TEXT_MISSING},
    {kEchoes, kGet, "remote open \"%N\": Permission denied", TEXT_DENIED},
    {kEchoes, kGet, "remote open \"%N\": %*", TEXT_FETCH_FAILED},
    {kEchoes, kGet, "download %N: not a regular file", TEXT_NOT_REGULAR},
    {kEchoes, kGet, "download \"%N\": not a regular file", TEXT_NOT_REGULAR},
    {kEchoes, kGet, "read remote \"%N\" : %*", TEXT_FETCH_FAILED},
    {kEchoes, kGet, "close remote: %*", TEXT_FETCH_FAILED},
    {kEchoes, kGet, "Too many matches for %*", TEXT_OTHER_FAILURE},
    {kEchoes, kGet, "open local \"%L\": %*", TEXT_LOCAL},
    {kEchoes, kGet, "write local \"%L\": %*", TEXT_LOCAL},
    {kEchoes, kGet, "local ftruncate \"%L\": %*", TEXT_LOCAL},
    {kEchoes, kGet, "stat local \"%L\": %*", TEXT_LOCAL},
    // put
    {kEchoes, kPut, "File \"%L\" not found.", TEXT_LOCAL},
    {kEchoes, kPut, "stat %L: %*", TEXT_LOCAL},
    {kEchoes, kPut, "open local \"%L\": %*", TEXT_LOCAL},
    {kEchoes, kPut, "read local \"%L\": %*", TEXT_LOCAL},
    {kEchoes, kPut, "close local \"%L\": %*", TEXT_LOCAL},
    {kEchoes, kPut, "dest open \"%N\": No such file or directory", TEXT_MISSING},
    {kEchoes, kPut, "dest open \"%N\": Permission denied", TEXT_DENIED},
    {kEchoes, kPut, "dest open \"%N\": %*", TEXT_FETCH_FAILED},
    {kEchoes, kPut, "write remote \"%N\": %*", TEXT_FETCH_FAILED},
    {kEchoes, kPut, "close remote: %*", TEXT_FETCH_FAILED},
    {kEchoes, kPut, "Multiple paths match, %*", TEXT_OTHER_FAILURE},
    // ls and the size check
    {kEchoes, kLs, "Can't ls: \"%*\" not found", TEXT_MISSING},
    {kEchoes, kLs, "Can't ls: %*", TEXT_OTHER_FAILURE},
    {kEchoes, kLs, "Couldn't read directory: %*", TEXT_OTHER_FAILURE},
    {kEchoes, kLs, "remote readdir%*", TEXT_OTHER_FAILURE},
    {kEchoes, kLs, "remote open%*", TEXT_OTHER_FAILURE},
    // rename, rm
    {kEchoes, kRename, "remote rename \"%N\" to \"%L\": %*", TEXT_OTHER_FAILURE},
    {kEchoes, kRemove, "remote delete %N: %*", TEXT_OTHER_FAILURE},
    {kEchoes, kChmod, "remote setstat \"%N\": %*", TEXT_OTHER_FAILURE},
    {kEchoes, kChmod | kRemove | kRename, "Couldn't %*", TEXT_OTHER_FAILURE},

    // psftp writes every line to standard output with a plain line feed.
    {kPrompts, kStart, "FATAL ERROR: Network error: Connection refused", TEXT_REFUSED},
    {kPrompts, kStart, "FATAL ERROR: Connection refused", TEXT_REFUSED},
    {kPrompts, kStart, "FATAL ERROR: Network is unreachable", TEXT_REFUSED},
    {kPrompts, kStart, "ssh_init: %*", TEXT_HOST_UNKNOWN},
    {kPrompts, kStart, "FATAL ERROR: Network error: %*", TEXT_REFUSED},
    {kPrompts, kStart, "FATAL ERROR: Host does not exist", TEXT_HOST_UNKNOWN},
    {kPrompts, kStart, "FATAL ERROR: No supported authentication methods available%*", TEXT_AUTH},
    {kPrompts, kStart, "FATAL ERROR: Cannot answer interactive prompts in batch mode", TEXT_LOGIN},
    {kPrompts, kStart, "%*WARNING - POTENTIAL SECURITY BREACH!%*", TEXT_HOST_KEY_CHANGED},
    {kPrompts, kStart, "The host key does not match the one PuTTY has cached%*", TEXT_HOST_KEY_CHANGED},
    {kPrompts, kStart, "FATAL ERROR: Host key not in manually configured list", TEXT_HOST_KEY_CHANGED},
    {kPrompts, kStart, "The host key is not cached for this server:", TEXT_HOST_KEY},
    {kPrompts, kStart, "%*host key is not cached%*", TEXT_HOST_KEY},
    {kPrompts, kStart, "Connection abandoned.", TEXT_HOST_KEY},
    {kPrompts, kStart, "psftp: no hostname specified%*", TEXT_HOST_UNKNOWN},
    {kPrompts, kStart, "Unable to use key file %*", TEXT_AUTH},
    {kPrompts, kStart, "Server refused our key", TEXT_AUTH},
    {kPrompts, kAnyVerb, "FATAL ERROR: %*", TEXT_CONNECTION},
    {kPrompts, kAnyVerb, "%*: unrecognised option '%*'", TEXT_BAD_FLAG},
    {kPrompts, kAnyVerb, "psftp: unknown command \"%*\"", TEXT_BAD_COMMAND},
    {kPrompts, kCd, "Directory %N: no such file or directory", TEXT_MISSING},
    {kPrompts, kCd, "Directory %N: permission denied", TEXT_DENIED},
    {kPrompts, kCd, "Directory %N: %*", TEXT_OTHER_FAILURE},
    {kPrompts, kMkdir, "mkdir %N: failure", TEXT_FAILURE},
    {kPrompts, kMkdir, "mkdir %N: no such file or directory", TEXT_MISSING},
    {kPrompts, kMkdir, "mkdir %N: permission denied", TEXT_DENIED},
    {kPrompts, kMkdir, "mkdir %N: %*", TEXT_OTHER_FAILURE},
    {kPrompts, kGet, "%N: open for read: no such file or directory", TEXT_MISSING},
    {kPrompts, kGet, "%N: open for read: permission denied", TEXT_DENIED},
    {kPrompts, kGet, "%N: open for read: %*", TEXT_FETCH_FAILED},
    {kPrompts, kGet, "error while reading: %*", TEXT_FETCH_FAILED},
    {kPrompts, kGet, "error while writing local file", TEXT_LOCAL},
    {kPrompts, kGet | kPut, "local: unable to open %L", TEXT_LOCAL},
    {kPrompts, kPut, "%N: open for write: no such file or directory", TEXT_MISSING},
    {kPrompts, kPut, "%N: open for write: permission denied", TEXT_DENIED},
    {kPrompts, kPut, "%N: open for write: %*", TEXT_FETCH_FAILED},
    {kPrompts, kPut, "read size of %N: %*", TEXT_FETCH_FAILED},
    {kPrompts, kPut, "error while reading local file", TEXT_LOCAL},
    {kPrompts, kPut, "error while writing: %*", TEXT_FETCH_FAILED},
    {kPrompts, kPut, "error while closing: %*", TEXT_FETCH_FAILED},
    {kPrompts, kLs, "Unable to open %*: no such file or directory", TEXT_MISSING},
    {kPrompts, kLs, "Unable to open %*: %*", TEXT_OTHER_FAILURE},
    {kPrompts, kLs, "Reading directory %*: %*", TEXT_OTHER_FAILURE},
    // psftp tells success in the same form, as "OK".
    {kPrompts, kRename, "mv %N %L: OK", 0},
    {kPrompts, kRename, "mv %N %L: %*", TEXT_OTHER_FAILURE},
    {kPrompts, kRemove, "rm %N: OK", 0},
    {kPrompts, kRemove, "rm %N: %*", TEXT_OTHER_FAILURE},
    {kPrompts, kChmod, "get attrs for %N: %*", TEXT_OTHER_FAILURE},
    {kPrompts, kChmod, "set attrs for %N: %*", TEXT_OTHER_FAILURE},
};

// Prompts a starting client waits at, without a line feed.
constexpr ClientText kWaitingPrompts[] = {
    {kEchoes | kPrompts, kStart, "login as: ", TEXT_LOGIN},
    {kEchoes | kPrompts, kStart, "%*password: ", TEXT_PASSWORD},
    {kEchoes | kPrompts, kStart, "%*Password: ", TEXT_PASSWORD},
    {kEchoes | kPrompts, kStart, "Passphrase for key \"%*\": ", TEXT_PASSWORD},
    {kEchoes | kPrompts, kStart, "Enter passphrase for key '%*': ", TEXT_PASSWORD},
    {kEchoes | kPrompts, kStart, "Store key in cache? %*", TEXT_HOST_KEY},
    {kEchoes | kPrompts, kStart, "Update cached key? %*", TEXT_HOST_KEY_CHANGED},
};
constexpr std::int64_t kDefaultStartTimeoutMs = 60 * 1000;
constexpr std::int64_t kDefaultStallTimeoutMs = 3600 * 1000;
constexpr std::int64_t kProgressSliceMs = 1000;
constexpr std::int64_t kListingNoteBytes = 58000;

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

// A client that writes a prompt and then nothing more is waiting at it.
constexpr std::int64_t kPromptQuietMs = 300;

constexpr std::string_view kEchoPrompt = "sftp> ";
constexpr std::string_view kPsftpPrompt = "psftp> ";
constexpr std::string_view kUnknownCommand = "psftp: unknown command \"";

bool match(std::string_view line, std::string_view pat, std::string_view remote, std::string_view local) {
  while (!pat.empty()) {
    if (pat.size() >= 2 && pat[0] == '%') {
      const char k = pat[1];
      pat.remove_prefix(2);
      if (k == '*' || ((k == 'N' && remote.empty()) || (k == 'L' && local.empty()))) {
        for (std::size_t i = 0; i <= line.size(); ++i) {
          if (match(line.substr(i), pat, remote, local)) return true;
        }
        return false;
      }
      const std::string_view name = k == 'N' ? remote : local;
      if (line.substr(0, name.size()) != name) return false;
      line.remove_prefix(name.size());
      continue;
    }
    if (line.empty() || line[0] != pat[0]) return false;
    line.remove_prefix(1);
    pat.remove_prefix(1);
  }
  return line.empty();
}

std::string_view strip_prompts(std::string_view s) {
  while (s.substr(0, kPsftpPrompt.size()) == kPsftpPrompt) s.remove_prefix(kPsftpPrompt.size());
  return s;
}

bool contains_upper(std::string_view text, std::string_view upper) {
  char buf[kReplyLineMax];
  const std::size_t n = std::min(text.size(), sizeof buf);
  std::memcpy(buf, text.data(), n);
  wztxxlt(kUpperCase, buf, buf, static_cast<std::int32_t>(n));
  return std::string_view(buf, n).find(upper) != std::string_view::npos;
}

}  // namespace

bool random_hex(char* out, std::size_t digits) {
  unsigned char bytes[32];
  const std::size_t need = (digits + 1) / 2;
  host::TkHandle* tk = host::tk();
  if (need > sizeof bytes || tk == nullptr || tk->ops->size < offsetof(host::TkOps, random) + sizeof(void*) ||
      tk->ops->random(tk, bytes, static_cast<std::int64_t>(need)) != kOk) {
    return false;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < digits; ++i) {
    const unsigned b = bytes[i / 2];
    out[i] = kHex[(i % 2) == 0 ? (b >> 4) : (b & 0xF)];
  }
  return true;
}

Reply::Reply(Ffcb& f, Verb verb, std::string_view remote, std::string_view local)
    : f_(f), rec_(*f.fileref_rec), verb_(verb), remote_(remote), local_(local) {
  // A letter first: psftp answers a bare word that is no command of its own.
  token_[0] = 'Q';
  if (random_hex(token_ + 1, kTokenChars - 1)) token_len_ = kTokenChars;  // else ok() is false
}

std::size_t Reply::marker_line(char* out, bool bare) const {
  std::size_t n = 0;
  if (!bare) out[n++] = '#';
  std::memcpy(out + n, token_, token_len_);
  n += token_len_;
  out[n++] = '\n';
  return n;
}

Status Reply::write_command() {
  host::TkProcess* p = rec_.client;
  if (!ok() && !rec_.session.batch && rec_.session.kind != CLIENT_PLAIN) {
    f_.client_status = kReported;
    return kReported;
  }
  const std::size_t cmd = static_cast<std::size_t>(f_.command_len);
  std::size_t text = cmd;
  while (text > 0 && (f_.command[text - 1] == '\n' || f_.command[text - 1] == '\r')) --text;
  std::memcpy(echo_, kEchoPrompt.data(), kEchoPrompt.size());
  std::memcpy(echo_ + kEchoPrompt.size(), f_.command, text);
  echo_len_ = kEchoPrompt.size() + text;

  // The command and its marker in one write: the client reads them together.
  char line[kCommandSize + kTokenChars + 8];
  std::size_t n = cmd;
  std::memcpy(line, f_.command, cmd);
  if (!rec_.session.batch && rec_.session.kind != CLIENT_PLAIN) {
    n += marker_line(line + n, rec_.session.kind == CLIENT_PROMPTS);
  }
  const Status s = p->ops->write(p, line, static_cast<std::int64_t>(n), rec_.journal);
  f_.client_status = s;
  if (s != kOk) rec_.state |= FR_CLIENT_GONE;
  return s;
}

Status Reply::write_start() {
  if (!ok()) return kReported;
  host::TkProcess* p = rec_.client;
  char line[kTokenChars + 8] = {'\r', '\n'};
  const std::size_t n = 2 + marker_line(line + 2, true);
  const Status s = p->ops->write(p, line, static_cast<std::int64_t>(n), rec_.journal);
  f_.client_status = s;
  if (s != kOk) rec_.state |= FR_CLIENT_GONE;
  return s;
}

bool Reply::is_marker(std::string_view text) {
  if (rec_.session.batch || token_len_ == 0) return false;
  const std::string_view token(token_, token_len_);
  const std::string_view bare = strip_prompts(text);
  const bool psftp_form = bare.size() == kUnknownCommand.size() + token.size() + 1 &&
                          bare.substr(0, kUnknownCommand.size()) == kUnknownCommand &&
                          bare.substr(kUnknownCommand.size(), token.size()) == token && bare.back() == '"';
  const bool echo_form = text.size() > kEchoPrompt.size() && text.substr(0, kEchoPrompt.size()) == kEchoPrompt;
  switch (rec_.session.kind) {
    case CLIENT_ECHOES:
      return echo_form && text.size() == kEchoPrompt.size() + 1 + token.size() &&
             text[kEchoPrompt.size()] == '#' && text.substr(kEchoPrompt.size() + 1) == token;
    case CLIENT_PROMPTS:
      return psftp_form;
    case CLIENT_UNKNOWN:
      if (echo_form && text.substr(kEchoPrompt.size()) == token) {
        rec_.session.kind = CLIENT_ECHOES;
        return true;
      }
      if (psftp_form) {
        rec_.session.kind = CLIENT_PROMPTS;
        return true;
      }
      return false;
    default:
      return false;
  }
}

void Reply::classify(std::string_view text, bool crlf) {
  const std::uint32_t kind = rec_.session.kind;
  const std::uint32_t verb = verb_bit(verb_);
  for (const ClientText& t : kTexts) {
    if ((t.verbs & verb) == 0) continue;
    if (kind == CLIENT_ECHOES || kind == CLIENT_PROMPTS) {
      if ((t.clients & (1u << kind)) == 0) continue;
      if (kind == CLIENT_ECHOES && !crlf) continue;
    }
    if (!match(text, t.pattern, remote_, local_)) continue;
    found_ |= t.meaning;
    if (t.meaning != 0 && failure_len_ == 0) {
      failure_len_ = std::min(text.size(), sizeof failure_ - 1);
      std::memcpy(failure_, text.data(), failure_len_);
    }
    return;
  }
  if (rec_.session.batch && (contains_upper(text, "FATAL:") || contains_upper(text, "NO SUCH FILE OR DIRECTORY"))) {
    found_ |= TEXT_OTHER_FAILURE;
    batch_failed_ = true;
  }
}

void Reply::keep_words(std::string_view text) {
  if (text.empty()) return;
  // The last few lines, oldest first, separated by " / ".
  const std::size_t need = text.size() + 3;
  if (need >= sizeof words_) {
    words_len_ = std::min(text.size(), sizeof words_ - 1);
    std::memcpy(words_, text.data() + text.size() - words_len_, words_len_);
    return;
  }
  while (words_len_ > 0 && words_len_ + need > sizeof words_) {
    const std::string_view w(words_, words_len_);
    const std::size_t cut = w.find(" / ");
    const std::size_t drop = cut == std::string_view::npos ? words_len_ : cut + 3;
    std::memmove(words_, words_ + drop, words_len_ - drop);
    words_len_ -= drop;
  }
  if (words_len_ > 0) {
    std::memcpy(words_ + words_len_, " / ", 3);
    words_len_ += 3;
  }
  std::memcpy(words_ + words_len_, text.data(), text.size());
  words_len_ += text.size();
}

void Reply::line(std::string_view text, bool cut) {
  const bool crlf = !text.empty() && text.back() == '\r';
  if (crlf) text.remove_suffix(1);
  if (is_marker(text)) {
    complete_ = true;
    return;
  }
  if (rec_.session.kind == CLIENT_ECHOES && !echo_seen_ && echo_len_ > 0 && text == std::string_view(echo_, echo_len_)) {
    echo_seen_ = true;
    return;
  }
  if (first_line_ && rec_.session.kind != CLIENT_ECHOES) text = strip_prompts(text);
  first_line_ = false;
  saw_line_ = true;
  if (f_.flags & OPT_DEBUG) host::ypmlog(msg::kSet, msg::kEcho, text);
  const std::uint32_t before = found_;
  classify(text, crlf);
  keep_words(text);
  if (found_ == before && sink_ != nullptr) sink_(sink_self_, text, crlf, cut);
}

void Reply::take(const char* chunk, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (complete_) {
      // Output after the marker belongs to the next reply.
      const std::size_t rest = std::min(n - i, sizeof rec_.session.carry - static_cast<std::size_t>(rec_.session.carry_len));
      std::memcpy(rec_.session.carry + rec_.session.carry_len, chunk + i, rest);
      rec_.session.carry_len += static_cast<std::int32_t>(rest);
      return;
    }
    const char c = chunk[i];
    if (c == '\n') {
      line(std::string_view(line_, line_len_), line_cut_);
      line_len_ = 0;
      line_cut_ = false;
    } else if (line_len_ < sizeof line_) {
      line_[line_len_++] = c;
    } else {
      line_cut_ = true;  // the head is kept; the line is marked cut
    }
  }
}

void Reply::check_waiting_prompt() {
  if (verb_ != Verb::Start || line_len_ == 0) return;
  const std::string_view tail = strip_prompts(std::string_view(line_, line_len_));
  for (const ClientText& t : kWaitingPrompts) {
    if (!match(tail, t.pattern, {}, {})) continue;
    host::TkProcess* p = rec_.client;
    if (p->ops->wait(p, kPromptQuietMs, rec_.journal) != kPipeTimeout) return;  // more is coming
    found_ |= t.meaning;
    failure_len_ = std::min(tail.size(), sizeof failure_ - 1);
    std::memcpy(failure_, tail.data(), failure_len_);
    return;
  }
}

Status Reply::failed_read(Status s) {
  if (line_len_ > 0) {
    line(std::string_view(line_, line_len_), line_cut_);
    line_len_ = 0;
  }
  if (s == kPipeEnded && rec_.session.batch) {
    f_.prompt_seen = 1;
    return kOk;
  }
  abandon_client(rec_);
  if (found_ & TEXT_FATAL) return reported();
  return s;
}

// Waits, a slice at a time, until output is there: the start has its
// deadline, every other command may go on as long as it makes progress.
Status Reply::await_output() {
  host::TkProcess* p = rec_.client;
  std::int64_t seen = probe_ != nullptr ? probe_(probe_self_) : 0;
  for (;;) {
    const std::int64_t now = now_ms();
    std::int64_t limit = verb_ == Verb::Start ? start_deadline_ms_ - now : last_progress_ms_ + stall_ms_ - now;
    if (limit <= 0) {
      timed_out_ = true;
      return kPipeTimeout;
    }
    const Status w = p->ops->wait(p, std::min(limit, kProgressSliceMs), rec_.journal);
    if (w != kPipeTimeout) return w;
    if (probe_ != nullptr) {
      const std::int64_t at = probe_(probe_self_);
      if (at != seen) {
        seen = at;
        last_progress_ms_ = now_ms();
      }
    }
  }
}

Status Reply::read(LineSink sink, void* self) {
  sink_ = sink;
  sink_self_ = self;
  f_.prompt_seen = 0;
  if (rec_.client == nullptr) return kPipeEnded;
  const std::int64_t start = now_ms();
  start_ms_ = start;
  start_deadline_ms_ = start + setting_ms(host::kSettingStartTimeout, kDefaultStartTimeoutMs);
  stall_ms_ = setting_ms(host::kSettingStallTimeout, kDefaultStallTimeoutMs);
  last_progress_ms_ = start;
  if (rec_.session.carry_len > 0) {
    char carry[sizeof rec_.session.carry];
    const std::size_t n = static_cast<std::size_t>(rec_.session.carry_len);
    std::memcpy(carry, rec_.session.carry, n);
    rec_.session.carry_len = 0;
    take(carry, n);
    if (complete_) {
      f_.prompt_seen = 1;
      return kOk;
    }
  }
  char chunk[host::kMaxRead + 1];
  for (;;) {
    host::TkProcess* p = rec_.client;
    const bool plain = rec_.session.kind == CLIENT_PLAIN;
    // Only a client that answers no marker is paced; the others are read as
    // soon as they write.
    if (plain && !rec_.session.batch) host::wttimer(f_.wait_ms);
    if (rec_.session.kind == CLIENT_UNKNOWN && saw_line_ && !rec_.session.batch) {
      const std::int64_t left = std::max<std::int64_t>(1, start_deadline_ms_ - now_ms());
      const Status w = p->ops->wait(p, std::min(kPlainClientGraceMs, left), rec_.journal);
      if (w == kPipeTimeout) {
        rec_.session.kind = CLIENT_PLAIN;
        f_.prompt_seen = 1;
        return kOk;
      }
    }
    if (Status w = await_output(); w != kOk) return failed_read(w);
    std::int64_t n = 0;
    const Status s = p->ops->read(p, host::kReadNow, chunk, host::kMaxRead, &n, rec_.journal);
    if (n > 0 && verb_ != Verb::Start) last_progress_ms_ = now_ms();
    if (n < 0 || n > host::kMaxRead) n = 0;
    if (n > 0) {
      f_.output_len = static_cast<std::int32_t>(n);
      std::memcpy(rec_.out_raw, chunk, static_cast<std::size_t>(n));
      rec_.out_raw[n] = '\0';
      take(chunk, static_cast<std::size_t>(n));
    }
    if (s != kOk) return failed_read(s);
    if (found_ & TEXT_FATAL) {
      abandon_client(rec_);
      return reported();
    }
    if (batch_failed_) return reported();
    total_ += n;
    if (plain && !rec_.session.batch && until_silent_ && total_ > 0) {
      if (p->ops->wait(p, f_.wait_ms, rec_.journal) == kPipeTimeout) {
        if (line_len_ > 0) {
          line(std::string_view(line_, line_len_), line_cut_);
          line_len_ = 0;
        }
        if (total_ > kListingNoteBytes) host::ypmlog(msg::kSet, msg::kListingCut);
        complete_ = true;
      }
    } else if (plain && !rec_.session.batch && n > 0 &&
               (std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr ||
                contains_upper({chunk, static_cast<std::size_t>(n)}, "SFTP>"))) {
      complete_ = true;
    }
    if (complete_) {
      f_.prompt_seen = 1;
      return kOk;
    }
    check_waiting_prompt();
    if (found_ & TEXT_FATAL) {
      abandon_client(rec_);
      return reported();
    }
  }
}

// The failures the client reports by its own words: 1 once reported.
Status Reply::reported() {
  const std::string_view said = failure_line();
  if (batch_failed_) {
    const OptionBlock* a = f_.assign_options;
    if (a == nullptr || a->batchfile == nullptr) return kToldByMessage;
    if (wzstndx(rec_.out_raw, f_.output_len, a->batchfile, a->batchfile_len) >= 0) {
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

Status write_failed(Ffcb& f, const Reply& reply, std::string_view shown) {
  abandon_client(*f.fileref_rec);
  if (!reply.ok()) return host::fail_with(msg::kNoRandom);
  const Status s = host::fail_with(msg::kStepFailed, shown);
  f.command[f.command_len] = '\0';
  host::ypmlog(msg::kSet, msg::kEcho, std::string_view(f.command, static_cast<std::size_t>(f.command_len)));
  return s;
}

Status exchange(Ffcb& f, Reply& reply, std::string_view shown) {
  if (reply.write_command() != kOk) return write_failed(f, reply, shown);
  return receive(f, reply, shown);
}

Status receive(Ffcb& f, Reply& reply, std::string_view shown, Reply::LineSink sink, void* self) {
  const Status r = reply.read(sink, self);
  f.client_status = r;
  if (r == kOk) return kOk;
  if (r == kPipeTimeout && reply.timed_out()) return reply.timeout_failure();
  if (r == kPipeTimeout) return host::fail_with(msg::kNoOutput);
  if (r == kToldByMessage) return host::fail_with(msg::kStepFailed, shown);
  if (!reply.last_words().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.last_words());
  return host::fail_with(msg::kStepFailed, shown);
}

void abandon_client(FilerefRecord& rec) {
  end_client_session(rec);
  rec.state |= FR_CLIENT_GONE;
  rec.session.carry_len = 0;
}

std::string_view absolute_name(const FilerefRecord& rec, std::string_view name, char* buf, std::size_t cap) {
  if (!name.empty() && name[0] == '/') {
    if (name.size() > cap) return {};
    std::memcpy(buf, name.data(), name.size());
    return {buf, name.size()};
  }
  const std::string_view dir(rec.session.cwd, static_cast<std::size_t>(rec.session.cwd_len));
  if (dir.empty()) {
    if (name.size() > cap) return {};
    std::memcpy(buf, name.data(), name.size());
    return {buf, name.size()};
  }
  const bool slash = dir.back() == '/';
  const std::size_t n = dir.size() + (slash ? 0 : 1) + name.size();
  if (n > cap) return {};
  std::memcpy(buf, dir.data(), dir.size());
  std::size_t at = dir.size();
  if (!slash) buf[at++] = '/';
  std::memcpy(buf + at, name.data(), name.size());
  return {buf, n};
}

bool unsafe_name(std::string_view name) {
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool quote_name(const FilerefRecord& rec, Verb verb, std::string_view name, bool pattern, char* out, std::size_t cap,
                std::size_t* out_len) {
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n < cap) out[n] = c;
    ++n;
  };
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  const std::uint32_t kind = rec.session.kind;
  if (kind == CLIENT_ECHOES) {
    if (pattern) {
      // Unquoted, so that its wildcards glob; what would split or quote it is escaped.
      for (char c : name) {
        if (c == ' ' || c == '\\' || c == '"' || c == '\'' || c == '\t') put('\\');
        put(c);
      }
    } else {
      put('"');
      for (char c : name) {
        if (c == '\\' || c == '"') put('\\');
        put(c);
      }
      put('"');
    }
  } else {
    // psftp doubles a double quote; another client cannot be sent one.
    if (kind != CLIENT_PROMPTS && name.find('"') != std::string_view::npos) return false;
    // psftp takes a backslash literally except in ls, where it escapes a wildcard.
    const bool escapes = kind == CLIENT_PROMPTS && (verb == Verb::Ls || verb == Verb::Stat) && !pattern;
    put('"');
    for (char c : name) {
      if (escapes && (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']')) put('\\');
      if (c == '"') put('"');
      put(c);
    }
    put('"');
    if (kind != CLIENT_PROMPTS && !name.empty() && name.back() == '\\') return false;
  }
  *out_len = n;
  return n <= cap;
}

Status build_command(Ffcb& f, Verb verb, std::string_view word, std::string_view first, std::string_view second,
                     bool pattern) {
  const FilerefRecord& rec = *f.fileref_rec;
  std::size_t n = word.size();
  if (n > kCommandSize) return refuse_name(first);
  std::memcpy(f.command, word.data(), n);
  std::size_t q = 0;
  if (!first.empty()) {
    if (!quote_name(rec, verb, first, pattern, f.command + n, kCommandSize - n, &q)) return refuse_name(first);
    n += q;
  }
  if (!second.empty()) {
    if (n + 1 > kCommandSize) return refuse_name(second);
    f.command[n++] = ' ';
    if (!quote_name(rec, verb, second, false, f.command + n, kCommandSize - n, &q)) return refuse_name(second);
    n += q;
  }
  const std::size_t end = static_cast<std::size_t>(rec.line_end_len);
  if (n + end > kCommandSize) return refuse_name(first);
  std::memcpy(f.command + n, rec.line_end, end);
  f.command_len = static_cast<std::int32_t>(n + end);
  return kOk;
}

Status refuse_name(std::string_view name) {
  char shown[512];
  std::size_t out = 0;
  for (char c : name) {
    if (out + 8 >= sizeof shown) {
      std::memcpy(shown + out, "...", 3);
      out += 3;
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += static_cast<std::size_t>(std::snprintf(shown + out, sizeof shown - out, "\\x%02X", u));
    } else {
      shown[out++] = c;
    }
  }
  return host::fail_with(msg::kUnsafeName, std::string_view(shown, out));
}

}  // namespace qavx
