// Feeds the remote listing (dols) arbitrary client output, cut into chunks
// of arbitrary sizes, from a client of each kind in its long layout (OpenSSH
// with or without the echo of the command, its CR LF lines on standard
// error), for LS, LSA, MGET and LSFILE listings. Guards against
// reads past a line or a carry, names that were never in the output or come
// out of the client's order, names that break the listing's own rules
// (empty, too long, a line feed, "." or ".."), a status other than 0 or a
// reported failure, storage or clients left behind, and a listing that
// depends on where the chunks were cut when the reply ends by the client's
// answer to the marker, whatever prompts, markers or client words the
// entries hold.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"

namespace {

using namespace qavx;
using namespace qavx::fuzz;

struct Options {
  bool lsa, mget, lsfile, debug;
};

// The command the listing writes (as listing.cpp builds it): once, in the
// client's long layout, a pattern made absolute (the session is in /r).
std::string command_of(Kind kind, const Options& o) {
  if (kind == Kind::Echoes) {
    if (o.mget) return "ls -ln /r/*.csv";
    if (o.lsfile) return "ls -ln /r/sub";
    return o.lsa ? "ls -lan" : "ls -ln";
  }
  if (o.mget) return "ls \"/r/*.csv\"";
  if (o.lsfile) return "ls \"/r/sub\"";
  return "ls";
}

struct Reply {
  std::string text;
  std::vector<std::string> chunks;
  int end;  // 0 ready, 1 ended, 2 no output in time, 3 a read failure, 4 nothing more
};

struct Setup {
  Kind kind;
  Options o;
  bool echoed;  // OpenSSH: the reply begins with the echo of the command
  std::optional<Reply> reply;  // none: the client answers the marker at once
};

// What a listing left for its caller.
struct Outcome {
  Status status = kOk;
  std::vector<std::string> subs;
  std::vector<int> numbers;  // messages, without the debug echoes
  std::vector<std::string> names;
  std::uint32_t flags = 0;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  std::string d = "status " + std::to_string(static_cast<std::uint32_t>(o.status)) + ", " +
                  std::to_string(o.names.size()) + " names, messages";
  for (int n : o.numbers) d += " " + std::to_string(n);
  for (const std::string& s : o.subs) d += ", text " + s.substr(0, s.find('\0'));
  d += ", flags " + std::to_string(o.flags);
  for (const std::string& n : o.names) d += ", name " + n.substr(0, 40);
  return d;
}

Outcome listing(const Setup& setup) {
  const Options& o = setup.o;
  std::string opts = o.mget ? "mget" : o.lsfile ? "lsfile='sub'" : o.lsa ? "lsa" : "";
  if (o.debug) opts += " debug";

  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  Ffcb* f = started(host, setup.kind, o.mget ? "*.csv" : "x", opts);
  check(f != nullptr, "the client starts");
  ScriptedKernel& k = host.kernel;
  host.rt.messages.clear();

  std::string all;
  const std::string cmd = command_of(setup.kind, o);
  k.expect_write(command(cmd));
  if (setup.kind == Kind::Echoes && setup.echoed) k.out(echo_of(cmd));
  if (setup.reply) {
    const Reply& r = *setup.reply;
    all = r.text;
    for (const std::string& c : r.chunks) raw_chunk(k, c, setup.kind);
    switch (r.end) {
      case 0: ready_again(k, setup.kind); break;
      case 1: k.ended(); break;
      case 2: falls_silent(host); break;
      case 3: k.status(ScriptedKernel::kInjectedFailure); break;
      default: break;  // the text ends the reply itself, or nothing does
    }
  } else {
    ready_again(k, setup.kind);
  }

  Outcome out;
  out.status = dols(*f);
  out.subs = host.rt.take_substitutions();
  for (const auto& m : host.rt.messages) {
    if (m.number != msg::kEcho) out.numbers.push_back(m.number);
  }
  out.flags = f->flags;
  check(out.status == kOk || out.status == kReported, "dols answers 0 or a reported failure");
  if (out.status == kReported) {
    check(out.subs.size() == 1 && !out.subs[0].empty() && out.subs[0].back() == '\0',
          "a failure carries one terminated text");
  }
  const bool dot_names_dropped = (f->flags & OPT_LS) != 0;
  // Names come in the order the client printed them: each is found at or
  // after where the one before it was.
  std::size_t at = 0;
  for (NameEntry* e = f->name_first; e != nullptr; e = e->next) {
    const std::string_view name(e->text, static_cast<std::size_t>(e->length));
    check(e->length > 0 && e->length < kNameTextSize, "a name fits its entry", std::to_string(e->length));
    check(name != "." && name != "..", "no . or .. entry");
    check(name.find('\n') == std::string_view::npos, "no line feed in a name", name);
    check(!dot_names_dropped || name[0] != '.', "LS drops dot names", name);
    // psftp lists a pattern's matches by their own names under the
    // directory its heading names: the name is that directory's and the entry's.
    std::size_t found = all.find(name, at);
    for (std::size_t p = 0; found == std::string::npos && setup.kind == Kind::Prompts && o.mget &&
                            (p = name.find('/', p)) != std::string_view::npos;
         ++p) {
      found = all.find(name.substr(p + 1), at);
    }
    at = found;
    check(at != std::string::npos, "every name was in the client's output, in order", name);
    out.names.emplace_back(name);
  }
  check(f->name_next == f->name_first, "the cursor starts at the first name");

  term(f);
  check(host.deassign("f") == kOk, "deassign");
  check_nothing_left(host);
  return out;
}

void run(FuzzedDataProvider& in) {
  Setup setup;
  setup.kind = pick_kind(in);
  Options& o = setup.o;
  o.mget = in.ConsumeBool();
  o.lsfile = !o.mget && in.ConsumeBool();
  o.lsa = !o.mget && !o.lsfile && in.ConsumeBool();
  o.debug = in.ConsumeBool();
  setup.echoed = in.ConsumeBool();
  if (in.remaining_bytes() > 0) {
    Reply r;
    r.text = in.ConsumeRandomLengthString(1 << 16);
    r.chunks = cut(in, r.text);
    r.end = in.ConsumeIntegralInRange(0, 4);
    setup.reply = std::move(r);
  }
  const Outcome cut_up = listing(setup);

  // Cut anywhere, the same output lists the same: where the reply ends by
  // the client's answers to the marker, not by the chunks.
  if (!setup.reply || setup.reply->end != 0 || setup.reply->chunks.size() < 2) return;
  Setup whole = setup;
  Reply& r = *whole.reply;
  r.chunks = in_reads(r.text);
  Outcome one = listing(whole);
  // A failure the client reports stops the reading in the chunk it is in:
  // the names, notes and layout of the lines after it depend on the chunks,
  // and are given up with the listing.
  if (one.status != kOk) {
    one.names = cut_up.names;
    one.numbers = cut_up.numbers;
    one.flags = cut_up.flags;
  }
  check(cut_up == one, "the listing does not depend on the chunks", describe(cut_up) + " / in one chunk: " + describe(one));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  run(in);
  return 0;
}
