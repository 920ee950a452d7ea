// The command builder: words and names as the running client reads them.
#include "session/command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/exports.h"

namespace qavx {

namespace {

// One command line at `at` in `out`: false (and reported) when a name
// cannot be carried or the line would be longer than the client reads.
Status put_line(const Client& c, CommandLine& out, std::size_t at, Verb verb, std::string_view word, CommandArg first,
                CommandArg second) {
  const Dialect& d = c.dialect();
  char* const text = out.text;
  std::size_t n = at;
  // A command without a name, such as pwd, is reported by its word instead.
  const auto refuse = [&](std::string_view name) { return refuse_name(name.empty() ? word : name); };
  if (n + word.size() > kCommandSize) return refuse(first.name);
  std::memcpy(text + n, word.data(), word.size());
  n += word.size();
  int index = 0;
  for (const CommandArg& a : {first, second}) {
    if (a.name.empty()) continue;
    if (index > 0) {
      if (n + 1 > kCommandSize) return refuse(a.name);
      text[n++] = ' ';
    }
    // Quoting stores what fits but keeps counting past the end, so an overlong name shows up as a
    // failed fits() and its full length can still be reported.
    Quoted q{text + n, kCommandSize - n};
    if (!d.quote(verb, index, a.name, a.arg, q)) return refuse(a.name);
    // Lengths are measured from `at`, since the client's limit applies to each line, while the
    // buffer is shared by all lines appended to it.
    if (!q.fits()) return refuse_long(a.name, n + q.len + 1 - at, std::min<std::size_t>(d.max_line, kCommandSize - at));
    n += q.len;
    // Only names that are present count: with an empty first name, the second is quoted as
    // argument 0 and gets no blank before it.
    ++index;
  }
  const std::size_t end = sizeof kLineEnd - 1;
  // The client reads a line no longer than this; the rest would run as a
  // command of its own.
  if (n + end - at > d.max_line || n + end > kCommandSize) {
    return refuse_long(first.name.empty() ? word : first.name, n + end - at,
                       std::min<std::size_t>(d.max_line, kCommandSize - at));
  }
  std::memcpy(text + n, kLineEnd, end);
  // The length changes only on success, so a refused append leaves the earlier commands in `out`
  // intact, though bytes past their end may have been overwritten.
  out.len = n + end;
  return kOk;
}

// A name shown in a message: control bytes as \xHH, cut in the middle when long.
std::string_view safe_shown(std::string_view name, char* shown, std::size_t cap) {
  std::size_t out = 0;
  constexpr std::size_t kHead = 60, kTail = 60;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Of a 200-byte name, bytes 0 to 59 are shown, then the dots, then bytes 140 to 199. Names of
    // up to 123 bytes are not cut here, as the dots would save nothing.
    if (name.size() > kHead + kTail + 3 && i == kHead) {
      std::memcpy(shown + out, "...", 3);
      out += 3;
      i = name.size() - kTail;
    }
    // An escape takes four characters and snprintf adds a NUL, so this margin keeps either branch
    // inside the buffer.
    if (out + 8 >= cap) break;
    const auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u == 0x7f) {
      out += static_cast<std::size_t>(std::snprintf(shown + out, cap - out, "\\x%02X", u));
    } else {
      shown[out++] = name[i];
    }
  }
  return {shown, out};
}

}  // namespace

Status build_command(const Client& c, CommandLine& out, Verb verb, std::string_view word, CommandArg first,
                     CommandArg second) {
  return put_line(c, out, 0, verb, word, first, second);
}

Status append_command(const Client& c, CommandLine& out, Verb verb, std::string_view word, CommandArg first,
                      CommandArg second) {
  // Starts at out.len, so `out` must already hold a built command.
  return put_line(c, out, out.len, verb, word, first, second);
}

bool random_hex(char* out, std::size_t digits) {
  unsigned char bytes[32];
  // Rounded up: 5 digits take 3 bytes, and the low half of the last is dropped. The 32-byte buffer
  // allows 64 digits at most.
  const std::size_t need = (digits + 1) / 2;
  host::TkHandle* tk = host::tk();
  // The table's size is checked before the `random` member is read, since a shorter table would
  // not contain it.
  if (need > sizeof bytes || tk == nullptr || tk->ops->size < offsetof(host::TkOps, random) + sizeof(void*) ||
      tk->ops->random(tk, bytes, static_cast<std::int64_t>(need)) != kOk) {
    return false;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < digits; ++i) {
    const unsigned b = bytes[i / 2];
    // High half first: byte 0x3F gives "3F". No NUL is added.
    out[i] = kHex[(i % 2) == 0 ? (b >> 4) : (b & 0xF)];
  }
  return true;
}

bool relative_exact(const Client& c, Verb verb) {
  const Dialect& d = c.dialect();
  return d.relative_exact == nullptr || d.relative_exact(verb, c.cwd());
}

std::string_view reachable(const Client& c, std::string_view abs, std::size_t room, Verb verb) {
  const Dialect& d = c.dialect();
  char buf[kCommandSize];
  Quoted q{buf, sizeof buf};
  // A trial quoting, because quotes and escapes count towards `room` as well.
  if (d.quote(verb, 0, abs, Arg::Literal, q) && q.fits() && q.len <= room) return abs;
  const std::string_view cwd = c.cwd();
  const std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos || cwd.empty() || !relative_exact(c, verb)) return abs;
  // The root keeps its slash: "/a" has the parent "/", while "/home/u/a" has "/home/u".
  const std::string_view parent = abs.substr(0, slash == 0 ? 1 : slash);
  if (parent != cwd) return abs;
  const std::string_view base = abs.substr(slash + 1);
  // A relative name that begins with "-" would reach the client as a flag.
  if (base.empty() || base[0] == '-') return abs;
  // This is a view into `abs`, valid only as long as the caller's storage. Its length is not
  // checked against `room` here; put_line still applies the line's limit.
  return base;
}

std::string_view absolute_name(const Client& c, std::string_view name, char* buf, std::size_t cap) {
  if (!name.empty() && name[0] == '/') {
    if (name.size() > cap) return {};
    std::memcpy(buf, name.data(), name.size());
    return {buf, name.size()};
  }
  const std::string_view dir = c.cwd();
  // With no working directory known, the name is copied unjoined.
  if (dir.empty()) {
    if (name.size() > cap) return {};
    std::memcpy(buf, name.data(), name.size());
    return {buf, name.size()};
  }
  const bool slash = dir.back() == '/';
  // A slash is added only where the directory lacks one: "/" and "a" give "/a", "/home" and "a"
  // give "/home/a", 7 bytes.
  const std::size_t n = dir.size() + (slash ? 0 : 1) + name.size();
  if (n > cap) return {};
  std::memcpy(buf, dir.data(), dir.size());
  std::size_t at = dir.size();
  if (!slash) buf[at++] = '/';
  std::memcpy(buf + at, name.data(), name.size());
  return {buf, n};
}

Status refuse_name(std::string_view name) {
  char shown[512];
  return host::fail_with(msg::kUnsafeName, safe_shown(name, shown, sizeof shown));
}

Status cannot_confirm(std::string_view name) {
  char shown[512];
  return host::fail_with(msg::kCannotConfirm, safe_shown(name, shown, sizeof shown));
}

Status refuse_long(std::string_view name, std::size_t need, std::size_t limit) {
  char shown[512];
  return host::fail_with(msg::kCommandTooLong, safe_shown(name, shown, sizeof shown), static_cast<std::int64_t>(need),
                         static_cast<std::int64_t>(limit));
}

}  // namespace qavx
