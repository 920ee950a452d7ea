// Feeds the reply reader (session/reply.cpp: completion by the client's own
// answers to a random marker on each channel, and the whole-line match of
// each client's texts) arbitrary client output in arbitrary chunks, two
// ways: as the first output of a client being started (OpenSSH, psftp, one
// that answers in neither form, or batch; its kind not yet known), and as
// the reply to the get of a single download whose remote name the fuzzer
// picks (after the check of the name: written with the get to OpenSSH,
// answered before the get to psftp). Guards against overruns of the line and
// carry buffers, statuses outside the contract, a name that would change
// the commands being written, a client left running after a failed start, a
// client that answers no marker being used, and a verdict that depends on
// where the chunks were cut: for output that ends in the client's answer to
// the marker, the status (and, unless the client reported a failure, the
// attached text, the messages and the kind learned) must be those of the
// same bytes read in one chunk. Prompts, old markers and the clients' own
// words in the text are no exception.
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "file/file.h"
#include "fuzz/fuzz_host.h"

namespace {

using namespace qavx;
using namespace qavx::fuzz;

enum class End { Ready, Ended, Timeout, Failure, None };

void end_reply(ModuleHost& host, Kind kind, End end) {
  ScriptedKernel& k = host.kernel;
  switch (end) {
    case End::Ready: ready_again(k, kind); break;
    case End::Ended: k.ended(); break;
    case End::Timeout: falls_silent(host); break;
    case End::Failure: k.status(ScriptedKernel::kInjectedFailure); break;
    case End::None: break;  // the text ends the reply itself, or nothing does
  }
}

End pick_end(FuzzedDataProvider& in) {
  constexpr End ends[] = {End::Ready, End::Ended, End::Timeout, End::Failure, End::None};
  return in.PickValueInArray(ends);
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

// Two runs say the same: a reported failure may be found in a different
// chunk, and the reading stops there, so only its status must agree.
bool same(Outcome a, Outcome b) {
  if (a.status == kReported && b.status == kReported) return true;
  return a == b;
}

// The client's first output: its kind is learned from it.
struct Start {
  Kind shown;  // how the output ends when it ends ready
  int batch;   // 0 none, 1 BATCHFILE=, 2 "-b" in OPTIONS=
  bool debug;
  End end;
  std::vector<std::string> chunks;
  // A client that answers: its output channel in `chunks`, and OpenSSH's
  // lines that end in CR LF in `err_chunks`, read by the settling marker's
  // reply (where they stay unread until the module writes it).
  bool apart;
  std::vector<std::string> err_chunks;
};

Outcome start(const Start& st) {
  std::string opts = "host=h wait_milliseconds=1";
  if (st.batch == 1) opts += " batchfile='cmds'";
  if (st.batch == 2) opts += " options='-b cmds'";
  if (st.debug) opts += " debug";

  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  check(host.assign("f", "/d/x", opts) == kOk, "assign F");
  Ffcb* f = host.make_ffcb("f");
  ScriptedKernel& k = host.kernel;
  if (st.batch == 0) k.expect_write("\r\n{MARK}\n");
  const bool ready = st.end == End::Ready;
  for (const std::string& c : st.chunks) {
    if (st.apart) {
      k.out(literal(c));
    } else {
      raw_chunk(k, c);
    }
  }
  // The answer to the start's bare token.
  if (ready && st.shown == Kind::Echoes) k.out("sftp> \r\nsftp> {TOKEN}\n");
  if (ready && st.shown == Kind::Prompts) k.out("psftp: unknown command \"{TOKEN}\"\npsftp> ");
  // A client that answers in neither form is never used: the start ends by its deadline.
  if (ready && st.shown == Kind::Plain) falls_silent(host);
  if (!ready) end_reply(host, st.shown, st.end);
  if (ready && st.batch == 0 && st.shown != Kind::Plain) {
    test::ClientScript cl = script_of(k, st.shown);
    // OpenSSH's settling marker takes the bare token's refusal; then the client enters /d.
    if (st.shown == Kind::Echoes) {
      k.expect_write(cl.marker_line());
      for (const std::string& c : st.err_chunks) k.err(literal(c));
      k.err("Invalid command.\r\n").chunk(cl.answer());
    }
    cl.cd("/d");
  }

  Outcome o = outcome_of(host, connect_to_server(*f, host.ctx));
  const Client* c = f->fileref_rec->client;
  check(k.live_processes() == (o.status == kOk ? 1 : 0), "a failed start leaves no client");
  if (o.status == kOk && !c->batch()) {
    check(c->known_dialect() != nullptr, "a started client has a known kind");
  }
  if (st.batch == 0 && st.end == End::Ready && st.shown == Kind::Plain) {
    check(o.status != kOk, "a client that answers no marker is refused");
  }
  o.kind = c != nullptr && c->known_dialect() != nullptr ? c->known_dialect()->kind : CLIENT_UNKNOWN;
  term(f);
  check(host.deassign("f") == kOk, "deassign F");
  check_nothing_left(host);
  return o;
}

void start(FuzzedDataProvider& in) {
  Start st;
  constexpr Kind kinds[] = {Kind::Echoes, Kind::Prompts, Kind::Plain};
  st.shown = in.PickValueInArray(kinds);
  st.batch = in.ConsumeIntegralInRange(0, 2);
  st.debug = in.ConsumeBool();
  st.end = pick_end(in);
  const std::string text = in.ConsumeRandomLengthString(1 << 16);
  st.apart = st.end == End::Ready && st.shown != Kind::Plain && st.batch == 0;
  std::string out = text, err;
  if (st.apart && st.shown == Kind::Echoes) split_channels(text, &out, &err);
  st.chunks = cut(in, out);
  st.err_chunks = cut(in, err);
  const Outcome cut_up = start(st);

  // The same bytes in one chunk start the same client, where the output's
  // end (the client's answer to the bare token) does not depend on the chunks.
  if (!st.apart || st.chunks.size() + st.err_chunks.size() < 2) return;
  Start whole = st;
  whole.chunks = in_reads(out);
  whole.err_chunks = in_reads(err);
  const Outcome one = start(whole);
  check(same(cut_up, one), "the start does not depend on the chunks", describe(cut_up) + " / in one chunk: " + describe(one));
}

struct Get {
  Kind kind;
  std::string name;
  bool debug;
  bool fetching;      // the client's line that it fetches the file comes first
  std::int64_t size;  // the server's size, which arrives
  std::vector<std::string> chunks;
  End end;
};

Outcome get(const Get& g) {
  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  Ffcb* f = started(host, g.kind, "/d/" + g.name, g.debug ? "debug" : "");
  check(f != nullptr, "the client starts");
  check(prepare_staging(*f) == kOk, "a staging file");
  const std::string staging(staging_path(f->staging));
  host.rt.messages.clear();
  ScriptedKernel& k = host.kernel;
  const std::string abs = "/d/" + g.name;
  const test::ClientScript cl = script_of(k, g.kind);
  const std::optional<EntryCheck> stat = unsafe_name(g.name) ? std::nullopt : entry_check(k, g.kind, abs, "/d", g.size);
  const std::string get = cl.get_command(abs, staging);
  if (stat && stat->read_as_words) {
    term(f);
    host.deassign("f");
    return Outcome{};
  }
  if (stat) {
    // OpenSSH is sent the check and the get at once and answers both in
    // turn; psftp is sent the get only once the check said "regular file".
    k.expect_write(stat->command + "\n{MARK}\n");
    if (g.kind == Kind::Prompts) k.out(stat->reply + cl.answer());
    k.expect_write(literal(get) + "\n");
    k.then([staging, size = g.size] { std::ofstream(staging, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'z'); });
    k.expect_write("{MARK}\n");
    if (g.kind == Kind::Echoes) {
      // The client's output channel, whatever line ends the names give it.
      k.out(stat->reply).chunk(cl.earlier_answer()).out(literal(echo_of(get)));
    }
    if (g.fetching) {
      std::string line;
      printed_as(g.kind, cl.fetching(abs, staging), &line);
      k.out(literal(line));
    }
    for (const std::string& c : g.chunks) raw_chunk(k, c, g.kind);
    end_reply(host, g.kind, g.end);
  }

  const std::size_t reads = k.reads().size();
  const Outcome o = outcome_of(host, getfile(*f));
  if (!stat) {
    check(o.status == kReported, "a name the client cannot be sent or shown is refused", g.name);
    check(k.reads().size() == reads, "nothing is written for a refused name", g.name);
  }
  // Whatever the name, the module wrote only the commands it is quoted into.
  for (const std::string& why : k.failures()) {
    check(why.find("of the write stream") == std::string::npos, "a write the name did not change", why);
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
  g.fetching = in.ConsumeBool();
  g.end = pick_end(in);
  g.size = in.ConsumeIntegralInRange<std::int64_t>(0, 64);
  g.name = in.ConsumeRandomLengthString(200);  // OpenSSH lists it whole
  for (char& c : g.name) {
    if (c == '/') c = '_';  // one directory level, the one started in
  }
  if (g.name.empty()) g.name = "x";
  const std::string text = in.ConsumeRandomLengthString(1 << 16);
  g.chunks = cut(in, text);
  const Outcome cut_up = get(g);

  // Cut anywhere, the same bytes say the same where the reply ends by the
  // client's answer to the marker.
  if (g.end != End::Ready || g.chunks.size() < 2) return;
  Get whole = g;
  whole.chunks = in_reads(text);
  const Outcome one = get(whole);
  check(same(cut_up, one), "the verdict does not depend on the chunks", describe(cut_up) + " / in one chunk: " + describe(one));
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
