// Reply completion and the streaming search of a whole reply.
#include "session/reply.h"

#include "session/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "module/exports.h"

namespace qavx {

namespace {

struct KnownText {
  const char* client;  // whose words these are
  const char* text;    // upper-cased
  std::uint32_t meaning;
};

// The texts by which the clients report a failed command (upper-cased, as
// the reply is searched). Other client versions go beside these.
constexpr KnownText kKnownTexts[] = {
    {"any", "SUCH FILE OR DIRECTORY", TEXT_MISSING},
    {"any", "CANONICALISE", TEXT_MISSING},
    {"any", "PERMISSION DENIED", TEXT_DENIED},
    {"any", "FAILURE", TEXT_FAILURE},
    {"any", "CANNOT DOWNLOAD", TEXT_FETCH_FAILED},
    {"any", "UNABLE TO OPEN", TEXT_FETCH_FAILED},
    {"any", "ERROR WHILE READING", TEXT_FETCH_FAILED},
    {"any", "HOST KEY IS NOT CACHED", TEXT_HOST_KEY},
    // OpenSSH sftp 9.2: `File "/r/x" not found.`, `Can't ls: "/r/*.z" not found`,
    // `Can't change directory: "/r/a.csv" is not a directory`,
    // `Couldn't write to "/tmp/L": ...`.
    {"OpenSSH 9.2", "NOT FOUND", TEXT_MISSING},
    // `realpath /r/a/b: No such file` when more than one level is missing.
    {"OpenSSH 9.2", "NO SUCH FILE", TEXT_MISSING},
    {"OpenSSH 9.2", "IS NOT A DIRECTORY", TEXT_NOT_DIR},
    {"OpenSSH 9.2", "COULDN'T ", TEXT_FETCH_FAILED},
    {"OpenSSH 9.2", "NO SPACE LEFT", TEXT_FETCH_FAILED},
    // PuTTY psftp 0.78: `/r/x: open for read: no such file or directory`,
    // `/r/x: open for read: permission denied`, `mkdir /r/sub: failure`.
    {"psftp 0.78", "OPEN FOR READ", TEXT_FETCH_FAILED},
    {"psftp 0.78", "OPEN FOR WRITE", TEXT_FETCH_FAILED},
    // `error while writing local file` when the staging directory is full.
    {"psftp 0.78", "ERROR WHILE WRITING", TEXT_FETCH_FAILED},
};

constexpr std::string_view kHostMissing = "HOST DOES NOT EXIST";
constexpr std::string_view kLoginAs = "LOGIN AS";
constexpr std::string_view kBatchFatal = "FATAL:";
constexpr std::string_view kBatchMissing = "NO SUCH FILE OR DIRECTORY";
constexpr std::string_view kPrompt = "SFTP>";
constexpr std::string_view kPromptSpaced = "SFTP >";

constexpr char kMasked = '\x01';

std::size_t longest_text() {
  std::size_t n = std::max({kHostMissing.size(), kLoginAs.size(), kBatchFatal.size(), kBatchMissing.size()});
  for (const auto& t : kKnownTexts) n = std::max(n, std::strlen(t.text));
  return n;
}

bool contains(const char* s, std::size_t n, std::string_view pat) {
  return wzstndx(s, static_cast<std::int32_t>(n), pat.data(), static_cast<std::int32_t>(pat.size())) >= 0;
}

// Occurrences of `pat` in s[0..n) that end after `from`.
int count_ending_after(const char* s, std::size_t n, std::string_view pat, std::size_t from) {
  int count = 0;
  for (std::size_t i = 0; i + pat.size() <= n; ++i) {
    if (std::memcmp(s + i, pat.data(), pat.size()) == 0 && i + pat.size() > from) {
      ++count;
      i += pat.size() - 1;
    }
  }
  return count;
}

std::uint32_t g_marker_counter = 0;

}  // namespace

Reply::Reply(Ffcb& f, std::initializer_list<std::string_view> names) : f_(f), rec_(*f.fileref_rec) {
  std::size_t used = 0;
  for (std::string_view n : names) {
    if (n.empty() || name_count_ == std::size(name_list_) || used + n.size() > kNameRoom) continue;
    char* dst = names_ + used;
    std::memcpy(dst, n.data(), n.size());
    wztxxlt(2, dst, dst, static_cast<std::int32_t>(n.size()));
    name_list_[name_count_++] = std::string_view(dst, n.size());
    used += n.size();
    longest_name_ = std::max(longest_name_, n.size());
  }
  // Longer names first, so an absolute form is taken out before its last part.
  std::sort(name_list_, name_list_ + name_count_, [](auto a, auto b) { return a.size() > b.size(); });
  token_len_ = static_cast<std::size_t>(
      std::snprintf(token_, sizeof token_, "#QAVX%08u", static_cast<unsigned>(++g_marker_counter % 100000000u)));
}

Status Reply::write_command() {
  host::TkProcess* p = rec_.client;
  const Status s = p->ops->write(p, f_.command, f_.command_len, rec_.journal);
  f_.client_status = s;
  if (s != kOk) {
    rec_.state |= FR_CLIENT_GONE;
    return s;
  }
  if (!rec_.batch && rec_.client_kind != CLIENT_PLAIN) write_marker();
  return f_.client_status;
}

void Reply::write_marker(bool at_start) {
  char line[sizeof token_ + 8];
  std::size_t n = 0;
  // psftp takes any other text as "connect this once" to an unknown or changed key.
  if (at_start) line[n++] = '\r';
  std::memcpy(line + n, token_, token_len_);
  n += token_len_;
  std::memcpy(line + n, rec_.line_end, static_cast<std::size_t>(rec_.line_end_len));
  host::TkProcess* p = rec_.client;
  const Status s = p->ops->write(p, line, static_cast<std::int64_t>(n) + rec_.line_end_len, rec_.journal);
  if (s != kOk) {
    f_.client_status = s;
    rec_.state |= FR_CLIENT_GONE;
  }
}

void Reply::search_final(const char* text, std::size_t n, bool) {
  static const std::size_t keep = longest_text() - 1;
  char window[sizeof carry_ + sizeof pending_];
  std::memcpy(window, carry_, carry_len_);
  std::memcpy(window + carry_len_, text, n);
  const std::size_t len = carry_len_ + n;
  for (const auto& t : kKnownTexts) {
    if (contains(window, len, t.text)) found_ |= t.meaning;
  }
  if (contains(window, len, kHostMissing)) host_missing_ = true;
  if (contains(window, len, kLoginAs)) login_ = true;
  if (rec_.batch && (contains(window, len, kBatchFatal) || contains(window, len, kBatchMissing))) batch_fatal_ = true;
  carry_len_ = std::min(keep, len);
  std::memcpy(carry_, window + len - carry_len_, carry_len_);
}

void Reply::feed(const char* upper, std::int32_t n) {
  // Names are taken out whole; bytes a name could still reach stay pending.
  std::size_t room = sizeof pending_ - pending_len_;
  std::size_t take = std::min(room, static_cast<std::size_t>(n));
  std::memcpy(pending_ + pending_len_, upper, take);
  pending_len_ += take;
  settle(false);
  // A login prompt is the last thing a client prints before it waits: it
  // cannot wait in the held-back bytes for a name to complete, unless those
  // bytes may still turn out to be a name that says so.
  std::string_view held(pending_, pending_len_);
  while (!held.empty() && held.back() == ' ') held.remove_suffix(1);
  if (held.size() >= kLoginAs.size() + 1 && held.substr(held.size() - kLoginAs.size() - 1) == "LOGIN AS:" &&
      !may_be_name(held.size() - kLoginAs.size() - 1)) {
    login_ = true;
  }
  if (take < static_cast<std::size_t>(n)) feed(upper + take, n - static_cast<std::int32_t>(take));
}

// Whether a name starting in the held-back bytes could still cover the
// byte at `at`: the bytes so far are its beginning.
bool Reply::may_be_name(std::size_t at) const {
  for (std::size_t p = 0; p <= at && p < pending_len_; ++p) {
    for (std::size_t k = 0; k < name_count_; ++k) {
      const std::string_view name = name_list_[k];
      const std::size_t m = std::min(name.size(), pending_len_ - p);
      if (p + name.size() > at && std::memcmp(pending_ + p, name.data(), m) == 0) return true;
    }
  }
  return false;
}

// The leftmost name is taken out first, the longest where several start at
// one byte. A byte is decided once the longest name would fit from it, so
// where the chunks were cut never changes what is taken out.
void Reply::mask_names(bool at_end) {
  while (decided_ < pending_len_) {
    const std::size_t room = pending_len_ - decided_;
    if (!at_end && room < longest_name_) return;
    std::size_t hit = 0;
    for (std::size_t k = 0; k < name_count_ && hit == 0; ++k) {
      const std::string_view name = name_list_[k];
      if (name.size() <= room && std::memcmp(pending_ + decided_, name.data(), name.size()) == 0) hit = name.size();
    }
    if (hit > 0) std::memset(pending_ + decided_, kMasked, hit);
    decided_ += hit > 0 ? hit : 1;
  }
}

void Reply::settle(bool at_end) {
  mask_names(at_end);
  if (decided_ == 0) return;
  search_final(pending_, decided_, at_end);
  std::memmove(pending_, pending_ + decided_, pending_len_ - decided_);
  pending_len_ -= decided_;
  decided_ = 0;
}

bool Reply::complete(const char* upper, std::int32_t n) {
  const std::size_t un = static_cast<std::size_t>(n);
  if (std::memchr(upper, '\n', un) != nullptr) saw_line_ = true;
  char window[sizeof tail_ + 8192];
  std::memcpy(window, tail_, tail_len_);
  std::memcpy(window + tail_len_, upper, un);
  const std::size_t len = tail_len_ + un;
  const std::string_view token(token_, token_len_);
  if (count_ending_after(window, len, token, tail_len_) > 0) saw_token_ = true;
  prompts_ += count_ending_after(window, len, kPrompt, tail_len_) +
              count_ending_after(window, len, kPromptSpaced, tail_len_);
  tail_len_ = std::min(len, token_len_ - 1);
  std::memcpy(tail_, window + len - tail_len_, tail_len_);

  const bool old_rule = contains(upper, un, "\n") || contains(upper, un, kPrompt) || contains(upper, un, kPromptSpaced);
  if (rec_.batch) return old_rule;
  switch (rec_.client_kind) {
    case CLIENT_ECHOES:
      return saw_token_;
    case CLIENT_PROMPTS:
      return prompts_ >= 2;
    case CLIENT_PLAIN:
      return old_rule;
    default:
      break;
  }
  // A client just started: it shows what kind it is.
  if (saw_token_) {
    rec_.client_kind = CLIENT_ECHOES;
    return true;
  }
  if (prompts_ >= 2) {
    rec_.client_kind = CLIENT_PROMPTS;
    return true;
  }
  if (saw_line_) {
    host::TkProcess* p = rec_.client;
    if (p->ops->wait(p, kPlainClientGraceMs, rec_.journal) == kPipeTimeout) {
      rec_.client_kind = CLIENT_PLAIN;
      return true;
    }
  }
  return false;
}

Status Reply::read() { return read(nullptr, nullptr); }

Status Reply::read(ChunkSink sink, void* self) {
  f_.prompt_seen = 0;
  const bool debug = (f_.flags & OPT_DEBUG) != 0;
  char chunk[host::kMaxRead + 1];
  for (;;) {
    if (!rec_.batch) host::wttimer(f_.wait_ms);
    std::int64_t n = 0;
    host::TkProcess* p = rec_.client;
    Status s = p->ops->read(p, host::kReadWait, chunk, host::kMaxRead, &n, rec_.journal);
    if (n < 0 || n > host::kMaxRead) n = 0;
    if (s == kPipeEnded || (s != kOk && !debug)) {
      if (s == kPipeEnded) {
        settle(true);
        if (rec_.batch) return kOk;
        rec_.state |= FR_CLIENT_GONE;
      }
      return s;
    }
    if (debug) {
      chunk[n] = '\0';
      host::ypmlog(msg::kSet, msg::kEcho, std::string_view(chunk, static_cast<std::size_t>(n)));
      if (s != kOk) return s;
    }
    if (sink != nullptr) sink(self, chunk, static_cast<std::int32_t>(n));
    f_.output_len = static_cast<std::int32_t>(n);
    std::memcpy(rec_.out_raw, chunk, static_cast<std::size_t>(n));
    wztxxlt(2, chunk, chunk, static_cast<std::int32_t>(n));
    std::memcpy(rec_.out_upper, chunk, static_cast<std::size_t>(n));
    rec_.out_upper[n] = '\0';
    rec_.out_raw[n] = '\0';

    feed(chunk, static_cast<std::int32_t>(n));
    if (Status failed = reported_failure(); failed != kOk) return failed;
    if (complete(chunk, static_cast<std::int32_t>(n))) {
      settle(true);
      if (Status failed = reported_failure(); failed != kOk) return failed;
      f_.prompt_seen = 1;
      if (!rec_.batch) return kOk;
    }
  }
}

// The failures the client reports by its own words: 1 once reported.
Status Reply::reported_failure() {
  if (batch_fatal_) {
    const OptionBlock* a = f_.assign_options;
    if (a == nullptr || a->batchfile == nullptr) return 1;
    if (wzstndx(rec_.out_raw, f_.output_len, a->batchfile, a->batchfile_len) >= 0) {
      host::ypmlog(msg::kSet, msg::kBatchFile, a->batchfile);
    } else {
      host::ypmlog(msg::kSet, msg::kBatchFailed);
    }
    return 1;
  }
  if (host_missing_) {
    host::ypmlog(msg::kSet, msg::kNoSuchHost, f_.host);
    return 1;
  }
  if (login_) {
    host::ypmlog(msg::kSet, msg::kLoginAsked);
    return 1;
  }
  return kOk;
}

Status build_transfer(Ffcb& f, std::string_view verb, std::string_view first, std::string_view second,
                      std::string_view shown) {
  const FilerefRecord& rec = *f.fileref_rec;
  if (unsafe_name(first)) return refuse_name(first);
  if (unsafe_name(second)) return refuse_name(second);
  const std::int64_t len =
      static_cast<std::int64_t>(verb.size() + first.size() + second.size()) + rec.line_end_len + 5;
  if (len > kCommandSize) return refuse_name(shown);
  f.command_len = wzstcat(f.command, static_cast<std::int32_t>(len), -1, 9, verb.data(),
                          static_cast<std::int32_t>(verb.size()), "\"", 1, first.data(),
                          static_cast<std::int32_t>(first.size()), "\"", 1, " ", 1, "\"", 1, second.data(),
                          static_cast<std::int32_t>(second.size()), "\"", 1, rec.line_end, rec.line_end_len);
  return kOk;
}

Status exchange(Ffcb& f, Reply& reply, std::string_view shown) {
  if (reply.write_command() != kOk) {
    const Status s = host::fail_with(msg::kStepFailed, shown);
    f.command[f.command_len] = '\0';
    host::ypmlog(msg::kSet, msg::kEcho, std::string_view(f.command, static_cast<std::size_t>(f.command_len)));
    return s;
  }
  const Status r = reply.read();
  f.client_status = r;
  if (r == kPipeTimeout) return host::fail_with(msg::kNoOutput);
  if (r != kOk) return host::fail_with(msg::kStepFailed, shown);
  return kOk;
}

std::string_view joined_name(const FilerefRecord& rec, std::string_view name, char* buf, std::size_t cap) {
  const std::string_view dir = session_directory(rec);
  if (dir.empty() || name.empty() || name[0] == '/' || dir.size() + name.size() + 1 > cap) return {};
  std::size_t n = dir.size();
  std::memcpy(buf, dir.data(), n);
  if (dir.back() != '/') buf[n++] = '/';
  std::memcpy(buf + n, name.data(), name.size());
  return {buf, n + name.size()};
}

bool unsafe_name(std::string_view name) {
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) return true;
  }
  return !name.empty() && name.back() == '\\';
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
  return host::fail_with(msg::kStepFailed, std::string_view(shown, out));
}

}  // namespace qavx
