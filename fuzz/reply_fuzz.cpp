// Feeds the output scanner (session/reply.cpp: reply completion and the
// streaming search for the client's own words) arbitrary client output in
// arbitrary chunks, two ways: as the first output of a client being started
// (echoing, prompting, plain or batch, its kind not yet known), and as the
// reply to a single download whose remote name the fuzzer picks, so that
// names are taken out of the reply before it is searched. Guards against
// overruns of the pending, carry and tail windows, statuses outside the
// contract, a name that would change the command being written, a client
// left running after a failed start, and a verdict that depends on where
// the chunks were cut: for output that ends in the marker's echo (or two
// prompts) the status, the attached text, the messages and the kind of
// client learned must be those of the same bytes read in one chunk.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"

namespace {

using namespace qavx;
using namespace qavx::fuzz;

constexpr const char* kStaging = "/tmp/s1";

enum class End { Ready, Ended, Timeout, Failure, None };

void end_reply(ScriptedKernel& k, Kind kind, End end) {
  switch (end) {
    case End::Ready: ready_again(k, kind); break;
    case End::Ended: k.ended(); break;
    case End::Timeout: k.status(kPipeTimeout); break;
    case End::Failure: k.status(ScriptedKernel::kInjectedFailure); break;
    case End::None: break;  // the text ends the reply itself, or nothing does
  }
}

End pick_end(FuzzedDataProvider& in) {
  constexpr End ends[] = {End::Ready, End::Ended, End::Timeout, End::Failure, End::None};
  return in.PickValueInArray(ends);
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// What a call left for its caller to see.
struct Outcome {
  Status status = kOk;
  std::vector<std::string> subs;
  std::vector<int> numbers;  // messages, without the debug echoes
  std::uint32_t kind = CLIENT_UNKNOWN;  // what the start learned
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  std::string d = "status " + std::to_string(static_cast<std::uint32_t>(o.status)) + ", messages";
  for (int n : o.numbers) d += " " + std::to_string(n);
  for (const std::string& s : o.subs) d += ", text " + s.substr(0, s.find('\0'));
  return d + ", client kind " + std::to_string(o.kind);
}

Outcome outcome_of(ModuleHost& host, Status s) {
  Outcome o;
  o.status = s;
  o.subs = host.rt.take_substitutions();
  for (const auto& m : host.rt.messages) {
    if (m.number != msg::kEcho) o.numbers.push_back(m.number);
  }
  check(s == kOk || s == kReported, "0 or a reported failure", std::to_string(s));
  if (s == kReported) {
    check(o.subs.size() == 1 && !o.subs[0].empty() && o.subs[0].back() == '\0', "a failure carries one terminated text");
  }
  return o;
}

bool has_prompt(std::string_view upper_text) {
  return upper_text.find("SFTP>") != std::string_view::npos || upper_text.find("SFTP >") != std::string_view::npos;
}

// The client's first output: its kind is learned from it.
struct Start {
  Kind shown;  // how the output ends when it ends ready
  int batch;   // 0 none, 1 BATCHFILE=, 2 "-b" in OPTIONS=
  bool debug;
  End end;
  std::vector<std::string> chunks;
};

Outcome start(const Start& st) {
  std::string opts = "host=h wait_milliseconds=1";
  if (st.batch == 1) opts += " batchfile='cmds'";
  if (st.batch == 2) opts += " options='-b cmds'";
  if (st.debug) opts += " debug";

  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  check(host.assign("f", "x", opts) == kOk, "assign F");
  Ffcb* f = host.make_ffcb("f");
  ScriptedKernel& k = host.kernel;
  if (st.batch == 0) k.expect_write("{MARK}\n");
  for (const std::string& c : st.chunks) raw_chunk(k, c);
  end_reply(k, st.shown, st.end);

  Outcome o = outcome_of(host, connect_to_server(*f, host.ctx));
  const FilerefRecord& rec = *f->fileref_rec;
  check(k.live_processes() == (o.status == kOk ? 1 : 0), "a failed start leaves no client");
  if (o.status == kOk && !rec.batch) {
    check(rec.client_kind != CLIENT_UNKNOWN, "a started client has a known kind");
    check(f->prompt_seen == 1, "a started client was seen ready");
  }
  o.kind = rec.client_kind;
  term(f);
  check(host.deassign("f") == kOk, "deassign F");
  check_nothing_left(host);
  return o;
}

void start(FuzzedDataProvider& in) {
  Start st;
  st.shown = pick_kind(in);
  st.batch = in.ConsumeIntegralInRange(0, 2);
  st.debug = in.ConsumeBool();
  st.end = pick_end(in);
  const std::string text = in.ConsumeRandomLengthString(1 << 16);
  st.chunks = cut(in, text);
  const Outcome cut_up = start(st);

  // The same bytes in one chunk start the same client, where the output's
  // end (the marker's echo, or two prompts after the text) does not depend
  // on the chunks.
  const std::string u = upper(text);
  if (st.end != End::Ready || st.shown == Kind::Plain || st.batch != 0 || st.chunks.size() < 2 || has_prompt(u) ||
      u.find("#QAVX") != std::string::npos) {
    return;
  }
  Start whole = st;
  whole.chunks.clear();
  for (std::size_t at = 0; at < text.size(); at += host::kMaxRead) whole.chunks.push_back(text.substr(at, host::kMaxRead));
  Outcome one = start(whole);
  if (u.find("HOST DOES NOT EXIST") != std::string::npos && u.find("LOGIN AS") != std::string::npos) {
    one.numbers = cut_up.numbers;
  }
  check(cut_up == one, "the start does not depend on the chunks", describe(cut_up) + " / in one chunk: " + describe(one));
}

struct Get {
  Kind kind;
  std::string name;
  bool debug;
  std::vector<std::string> chunks;
  End end;
};

Outcome get(const Get& g) {
  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  Ffcb* f = started(host, g.kind, "/d/" + g.name, g.debug ? "debug" : "");
  check(f != nullptr, "the client starts");
  host.set_staging_path(f, kStaging);
  host.rt.messages.clear();
  ScriptedKernel& k = host.kernel;
  std::string escaped;
  for (char c : g.name) {
    escaped += c;
    if (c == '{') escaped += '{';
  }
  k.expect_write(command(g.kind, "get \"" + escaped + "\" \"" + kStaging + "\""));
  for (const std::string& c : g.chunks) raw_chunk(k, c);
  end_reply(k, g.kind, g.end);

  const std::size_t reads = k.reads().size();
  const Outcome o = outcome_of(host, getfile(*f));
  if (unsafe_name(g.name)) {
    check(o.status == kReported, "a name that would change the command is refused", g.name);
    check(k.reads().size() == reads, "nothing is written for a refused name", g.name);
  }
  term(f);
  check(host.deassign("f") == kOk, "deassign F");
  check_nothing_left(host);
  return o;
}

void download(FuzzedDataProvider& in) {
  Get g;
  g.kind = pick_kind(in);
  g.debug = in.ConsumeBool();
  g.end = pick_end(in);
  g.name = in.ConsumeRandomLengthString(300);
  for (char& c : g.name) {
    if (c == '/') c = '_';  // one directory level, the one started in
  }
  if (g.name.empty()) g.name = "x";
  const std::string text = in.ConsumeRandomLengthString(1 << 16);
  g.chunks = cut(in, text);
  const Outcome cut_up = get(g);

  // Cut anywhere, the same bytes say the same: where the reply's end does
  // not depend on the chunks (the marker's echo, or prompts after the text).
  const std::string u = upper(text);
  const bool by_end = g.end == End::Ready && (g.kind == Kind::Echoes || (g.kind == Kind::Prompts && !has_prompt(u)));
  if (!by_end || g.chunks.size() < 2 || u.find("#QAVX") != std::string::npos) return;
  Get whole = g;
  whole.chunks.clear();
  for (std::size_t at = 0; at < text.size(); at += host::kMaxRead) whole.chunks.push_back(text.substr(at, host::kMaxRead));
  Outcome one = get(whole);
  // Both a missing host and a login prompt: each stops the reply, and which
  // one is seen first may depend on the chunks. Either is a right message.
  if (u.find("HOST DOES NOT EXIST") != std::string::npos && u.find("LOGIN AS") != std::string::npos) {
    one.numbers = cut_up.numbers;
  }
  check(cut_up == one, "the verdict does not depend on the chunks", describe(cut_up) + " / in one chunk: " + describe(one));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    start(in);
  } else {
    download(in);
  }
  return 0;
}
