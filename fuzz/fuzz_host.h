// What the fuzz targets share: invariant checks that stop the run with a
// reason, the client's output cut into chunks the fuzzer chooses, and a
// started client of each kind played by the scripted kernel.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/dialect.h"
#include "session/match.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace qavx::fuzz {

using qavx::test::ModuleHost;
using qavx::test::ScriptedKernel;

// A broken invariant is a finding: libFuzzer keeps the input that caused it.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s", what);
  if (!detail.empty()) {
    std::fputs(" [", stderr);
    for (char c : detail) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f) {
        std::fprintf(stderr, "\\x%02x", u);
      } else {
        std::fputc(c, stderr);
      }
    }
    std::fputc(']', stderr);
  }
  std::fputc('\n', stderr);
  std::abort();
}

// How a client shows it is ready: echoing the marker (OpenSSH), refusing it
// as a command (psftp), or neither (a client the module refuses to use).
enum class Kind { Echoes, Prompts, Plain };

// A client that can be started: one of the two the module speaks to.
inline Kind pick_kind(FuzzedDataProvider& in) { return in.ConsumeBool() ? Kind::Echoes : Kind::Prompts; }

// `text` in pieces whose sizes the fuzzer picks (1..8192, a read's most);
// once the input is used up, in pieces as large as a read takes.
inline std::vector<std::string> cut(FuzzedDataProvider& in, std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t most = std::min<std::size_t>(text.size(), host::kMaxRead);
    const std::size_t n = in.remaining_bytes() == 0 ? most : in.ConsumeIntegralInRange<std::size_t>(1, most);
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// `text` in pieces as large as a read takes.
inline std::vector<std::string> in_reads(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += host::kMaxRead) out.emplace_back(text.substr(at, host::kMaxRead));
  return out;
}

// `text` as OpenSSH's two channels (as the scripted kernel's chunk splits
// it): the lines that end in CR LF on standard error, the rest on standard
// output, each in its order.
inline void split_channels(std::string_view text, std::string* out, std::string* err) {
  out->clear();
  err->clear();
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
    (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" ? err : out)->append(line);
    text.remove_prefix(line.size());
  }
}

// `text` as a template of the scripted kernel, which reads "{MARK}",
// "{TOKEN}" and "{{": every brace is doubled.
inline std::string literal(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (char c : text) {
    t += c;
    if (c == '{') t += '{';
  }
  return t;
}

// Hands `bytes` to the scripted kernel as a client of that kind writes them
// once it runs: OpenSSH's lines ending in CR LF on standard error, the rest
// on standard output; psftp everything on standard output.
inline void raw_chunk(ScriptedKernel& k, std::string_view bytes, Kind kind = Kind::Echoes, Status status = kOk) {
  if (kind == Kind::Prompts) {
    k.out(literal(bytes), status);
  } else {
    k.chunk(literal(bytes), status);
  }
}

inline test::ClientScript script_of(ScriptedKernel& k, Kind kind) {
  return test::ClientScript(k, kind == Kind::Prompts ? test::ClientScript::kPsftp : test::ClientScript::kOpenSsh);
}

// The end of a reply as the client of that kind shows it: its answer to the
// marker (OpenSSH's answer on standard error the scripted kernel adds).
inline void ready_again(ScriptedKernel& k, Kind kind) { k.chunk(script_of(k, kind).answer()); }

// A client that says nothing more: the reply ends by the stall limit, which
// the clock must reach, so the limit is made short for this run.
inline void falls_silent(ModuleHost& host) {
  host.kernel.silent();
  host.rt.settings.client_stall_timeout_ms = 1;
  host.rt.settings.client_start_timeout_ms = 1;
}

// A command as the module writes it to a client (`line` a template): the
// marker line follows it in the same write.
inline std::string command(std::string_view line) { return std::string(line) + "\n{MARK}\n"; }

// The echo of a command line as OpenSSH prints it (`line` raw, not a
// template): bytes it cannot print as octal escapes.
inline std::string echo_of(std::string_view line) {
  char buf[4 * kCommandSize + 8];
  Quoted q{buf, sizeof buf};
  for (char c : kOpenSsh.echo_prefix) q.put(c);
  kOpenSsh.printed(line, q);
  q.put('\n');
  return q.fits() ? std::string(buf, q.len) : std::string();
}

// A name as the client prints it in a listing or an echo; false when psftp
// would drop bytes of it.
inline bool printed_as(Kind kind, std::string_view name, std::string* out) {
  std::string buf(4 * name.size() + 8, '\0');
  Quoted q{buf.data(), buf.size()};
  const bool whole = (kind == Kind::Prompts ? kPsftp : kOpenSsh).printed(name, q);
  buf.resize(std::min(q.len, buf.size()));
  *out = std::move(buf);
  return whole;
}

// The check of one entry as the module writes it (a template) and the
// listing line that says the entry is a regular file of `size` bytes; none
// when the module must refuse the name and write nothing. `cwd`: the
// session's directory, which a name too long to be listed whole is
// reached from.
struct EntryCheck {
  std::string command;
  std::string reply;
  // The listing line reads as one of psftp's own failure texts for the
  // check: the module takes it for those words, not for the entry (a known
  // fault, Session.DISABLED_AListingLineIsDataWhateverItsNameSays). The
  // caller passes over such a name.
  bool read_as_words = false;
};

inline std::optional<EntryCheck> entry_check(ScriptedKernel& k, Kind kind, std::string_view abs, std::string_view cwd,
                                             std::int64_t size) {
  const test::ClientScript cl = script_of(k, kind);
  const std::size_t slash = abs.rfind('/');
  const std::string_view parent = abs.substr(0, slash == 0 ? 1 : slash), base = abs.substr(slash + 1);
  EntryCheck c;
  if (kind == Kind::Prompts) {
    // psftp drops bytes from what it prints, and cannot escape wildcards of a directory.
    std::string shown;
    if (!printed_as(kind, base, &shown)) return std::nullopt;
    if (parent.find_first_of(std::string_view("\\*?[]\r\n", 7)) != std::string_view::npos) return std::nullopt;
    const std::string stat = cl.stat_command(abs);
    if (stat.empty()) return std::nullopt;
    c.command = literal(stat);
    const std::string line = cl.long_line(base, size);
    c.reply = literal(cl.stat_file_reply(abs, size));
    for (const ClientText& t : kPsftp.texts) {
      if ((t.verbs & verb_bit(Verb::Stat)) != 0 && (t.meaning & ~(TEXT_DONE | TEXT_INFO)) != 0 &&
          match_text(std::string_view(line).substr(0, line.size() - 1), t.pattern, abs)) {
        c.read_as_words = true;
      }
    }
    return c;
  }
  // OpenSSH lists a line of at most 1023 bytes: a longer one is asked by
  // the last part, from the directory it is in.
  std::string name(abs), shown;
  printed_as(kind, abs, &shown);
  if (shown.size() + 60 > kOpenSsh.max_listed) {
    if (parent != cwd) return std::nullopt;
    name = base;
    printed_as(kind, base, &shown);
  }
  std::string cmd = "ls -lna \"";
  for (char ch : name) {
    if (ch == '\\' || ch == '"' || ch == '{' || ch == '}') cmd += '\\';
    cmd += ch;
  }
  cmd += '"';
  c.command = literal(cmd);
  c.reply = literal(echo_of(cmd) + cl.long_line(shown, size));
  return c;
}

// Assigns F with `opts` and starts its client; the path's directory, if any,
// is entered, else the client says where it is (/r). Null when the start
// failed (a broken setup, not a finding).
inline Ffcb* started(ModuleHost& host, Kind kind, const std::string& path, const std::string& opts) {
  if (host.assign("f", path, "host=h wait_milliseconds=1 " + opts) != kOk) return nullptr;
  Ffcb* f = host.make_ffcb("f");
  if (f == nullptr) return nullptr;
  ScriptedKernel& k = host.kernel;
  const std::size_t slash = path.rfind('/');
  const std::string dir = path[0] != '(' && slash != std::string::npos && slash > 0 ? path.substr(0, slash) : "";
  test::ClientScript cl = script_of(k, kind);
  cl.start();
  if (dir.empty()) {
    cl.pwd("/r");
  } else {
    cl.cd(dir);
  }
  if (connect_to_server(*f, host.ctx) != kOk || !k.ok()) {
    term(f);
    return nullptr;
  }
  return f;
}

// What every run must leave: no storage in any pool, no release of a
// pointer a pool did not give, no client process.
inline void check_nothing_left(ModuleHost& host) {
  check(host.live_blocks() == 0, "storage left in the host pools", std::to_string(host.live_blocks()));
  check(host.rt.bad_releases() == 0, "a release of storage no pool gave out");
  check(host.kernel.live_processes() == 0, "a client outlived its fileref");
  check(host.kernel.unended_releases() == 0, "a client released without being ended");
}

}  // namespace qavx::fuzz
