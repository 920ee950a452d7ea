// What the fuzz targets share: invariant checks that stop the run with a
// reason, the client's output cut into chunks the fuzzer chooses, and a
// started client of each kind played by the scripted kernel.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// How a client shows it is ready: echoing (OpenSSH), prompting (psftp), or
// neither.
enum class Kind { Echoes, Prompts, Plain };

inline Kind pick_kind(FuzzedDataProvider& in) {
  constexpr Kind kinds[] = {Kind::Echoes, Kind::Prompts, Kind::Plain};
  return in.PickValueInArray(kinds);
}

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

// Hands `bytes` to the scripted kernel as they are.
inline void raw_chunk(ScriptedKernel& k, std::string_view bytes, Status status = kOk) { k.chunk(literal(bytes), status); }

inline test::ClientScript script_of(ScriptedKernel& k, Kind kind) {
  return test::ClientScript(k, kind == Kind::Prompts ? test::ClientScript::kPsftp : test::ClientScript::kOpenSsh);
}

// The end of a reply as the client of that kind shows it: its answer to the
// marker, or for a client of neither kind the end of its line.
inline void ready_again(ScriptedKernel& k, Kind kind) {
  if (kind == Kind::Plain) {
    k.chunk("\n");  // adds no name: it only ends a line already begun
  } else {
    k.chunk(script_of(k, kind).answer());
  }
}

// A client that says nothing more: the reply ends by the stall limit, which
// the clock must reach, so the limit is made short for this run.
inline void falls_silent(ModuleHost& host) {
  host.kernel.silent();
  host.rt.settings.client_stall_timeout_ms = 1;
  host.rt.settings.client_start_timeout_ms = 1;
}

// A command as the module writes it to a client of that kind (`line` a template).
inline std::string command(Kind kind, std::string_view line) {
  std::string c(line);
  c += '\n';
  if (kind != Kind::Plain) c += "{MARK}\n";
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
  if (kind == Kind::Plain) {
    k.expect_write("\r\n{MARK}\n").chunk("Welcome\n").status(kPipeTimeout);
    if (!dir.empty()) k.expect_write("cd \"" + literal(dir) + "\"\n").chunk("ok\n");
  } else {
    test::ClientScript cl = script_of(k, kind);
    cl.start();
    if (dir.empty()) {
      cl.pwd("/r");
    } else {
      cl.cd(dir);
    }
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
