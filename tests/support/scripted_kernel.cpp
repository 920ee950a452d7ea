/*
 * Plays the host kernel for a module from a script. The module calls through tables of function
 * pointers, and its calls lead to one Impl, which checks arguments, logs them and answers from an
 * ordered list of steps. Written bytes are matched against Write steps, while reads and waits meet
 * Chunk, Status, Ended and Silent steps; one cursor over that list serves all scripted processes.
 * A process with a PlayedProcess leaves the list alone and answers for itself. Wrong use is kept
 * as failure text, and ok() and report() give the verdict from those failures, the unconsumed
 * steps and the unused injections.
 */
#include "tests/support/scripted_kernel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

namespace qavx::test {

namespace {

// Sizes the arrays that are indexed by the value of an Op, so it has to grow with that
// enumeration, and the names in op_name have to stay in the enumeration's order.
constexpr std::size_t kOpCount = 8;
constexpr std::size_t kMaxFailures = 100;          // bounded memory under fuzzers
constexpr std::size_t kTailKept = 64;              // write stream context kept for reports
constexpr std::size_t kShown = 48;                 // bytes shown of a text in a report
// A larger request gets null with no failure recorded, so a module asking for a huge size meets an
// ordinary allocation failure and the test process does not really reserve the memory.
constexpr std::uint64_t kMaxPoolAllocation = 1ull << 30;
constexpr unsigned char kFreshStorage = 0xCD;      // pool storage is not zeroed
constexpr char kMarkerStart = '#';
constexpr std::string_view kLcdMarker = "lcd /dev/null/";  // the marker form OpenSSH answers on both channels
constexpr std::string_view kLcdEcho = "sftp> lcd /dev/null/";
constexpr std::size_t kLineKept = 256;  // longer output lines are never a marker's echo

const char* op_name(ScriptedKernel::Op op) {
  static constexpr std::array<const char*, kOpCount> names{
      "create_pool", "create_journal", "load_extension", "get_converter",
      "pool_allocate", "convert", "exec", "write"};
  return names[static_cast<std::size_t>(op)];
}

std::string hex(Status s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(s));
  return buf;
}

// Control bytes, backslash and non-ASCII escaped; at most `max` input bytes.
std::string escape(std::string_view s, std::size_t max = kShown) {
  // The limit counts input bytes, not the text made of them: 48 bytes of 0x01 become 192
  // characters, and "..." follows only when input is left over.
  std::string out;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    // Unsigned, because a plain char may be negative: byte 0xE9 would then be widened to ffffffe9
    // by the %02x below and cut short by the 8-byte buffer instead of giving \xe9.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (i < s.size()) out += "...";
  return out;
}

// Keeps the end of the text, the part next to a mismatch. `max` has to stay within kShown, or
// escape() would cut off that very end.
std::string escape_tail(std::string_view s, std::size_t max = 32) {
  if (s.size() <= max) return escape(s);
  return "..." + escape(s.substr(s.size() - max));
}

bool token_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool all_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

// The bare token of a captured marker.
std::string_view token_of(std::string_view mark) {
  // The result is a view into `mark`, so the string behind it must outlive the result. "#a1", "lcd
  // /dev/null/a1" and "a1" all give "a1"; a lone "#" gives an empty token, which all_token()
  // refuses.
  if (!mark.empty() && mark[0] == kMarkerStart) return mark.substr(1);
  if (mark.starts_with(kLcdMarker)) return mark.substr(kLcdMarker.size());
  return mark;
}

// What OpenSSH writes to standard error for the lcd marker.
std::string lcd_answer(std::string_view token) {
  return "Couldn't change local directory to \"/dev/null/" + std::string(token) + "\": Not a directory\r\n";
}

enum class Kind { Pool, Journal, Extension, Converter };

// The kind is compared before Impl::find() casts down, so a journal passed as a pool is refused
// and not misread. The virtual destructor lets the objects map delete each kind through this base.
struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  Kind kind;
};

// Owns what pool_allocate() hands out. No call frees a single block, so the memory stays valid
// until the pool itself is released.
struct PoolObj final : Obj {
  PoolObj() : Obj(Kind::Pool) {}
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
};

struct JournalObj final : Obj {
  JournalObj() : Obj(Kind::Journal) {}
};

struct ConverterObj final : Obj {
  ConverterObj() : Obj(Kind::Converter) {}
};

// A marker's text is not known when the script is written, so a mark element carries none and
// match() takes any well-formed marker there. A literal element holds at least one byte, which
// match() relies on when it indexes the text.
struct Elem {
  bool mark;
  std::string text;  // literal bytes when !mark
};

// Which channel a chunk is written to. Any: chunk(), split by lines on a
// separate-channel process.
enum class Chan { Any, Out, Err };

// One entry of the script. A consumed step is flagged done and stays in the list, and new steps go
// in only behind the one at hand, so the cursor and the undo list of a write can be plain indices.
struct Step {
  enum class Type { Write, Chunk, Status, Ended, Then, Silent } type;
  std::vector<Elem> elems;  // Write
  std::string bytes;        // Chunk: a template until expanded
  bool expanded = false;
  Status status = kOk;
  bool touched = false;     // Chunk: partly read
  std::function<void()> action{};  // Then
  Chan chan = Chan::Any;    // Chunk
  bool done = false;        // consumed (or run); steps of the two channels are taken out of turn
  Chan lead = Chan::Any;    // Any chunk: channel of its first line, begun in the chunk before
  std::size_t answers = 0;  // error-channel answers inserted after it
};

Step chunk_step(std::string bytes, Status status, Chan chan, bool expanded = false) {
  Step s{Step::Type::Chunk, {}, std::move(bytes), expanded, status, false};
  s.chan = chan;
  return s;
}

// "{{" is tested first and stands for one brace, so "{{MARK}" is the literal text "{MARK}".
// "a{{b{MARK}" followed by a line feed gives the literal "a{b", a marker and a literal line feed.
// A brace that starts neither form is taken as it is.
std::vector<Elem> parse_pattern(std::string_view text) {
  std::vector<Elem> elems;
  auto literal = [&](char c) {
    if (elems.empty() || elems.back().mark) elems.push_back({false, {}});
    elems.back().text += c;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "{{") {
      literal('{');
      ++i;
    } else if (text.substr(i, 6) == "{MARK}") {
      elems.push_back({true, {}});
      i += 5;
    } else {
      literal(text[i]);
    }
  }
  return elems;
}

// The module holds just the TkHandle part and passes it back with each kernel call; owner_of()
// casts down from it to find the Impl.
struct HandleObj : host::TkHandle {
  ScriptedKernel::Impl* owner;
};

// Two bases can mean two addresses. The module holds the TkExtension one, so load_extension()
// files the object under that address, and release() can find it again.
struct ExtensionObj final : host::TkExtension, Obj {
  ExtensionObj() : Obj(Kind::Extension) {}
  ScriptedKernel::Impl* owner = nullptr;
};

// With `played` null the process works on the shared script. Once `ended` is set, its reads,
// writes and waits are recorded as failures until it is released.
struct ProcessObj final : host::TkProcess {
  ScriptedKernel::Impl* owner = nullptr;
  bool ended = false;
  bool separate = false;  // standard error in a channel of its own
  std::unique_ptr<PlayedProcess> played;
};

}  // namespace

void PlayedProcess::say(std::string_view out, std::string_view err) {
  // Empty text is not queued, because ready() takes a non-empty queue as output waiting, and a
  // read would then return zero bytes with kOk. Each text stays an entry of its own. out_said_
  // counts the output channel alone, as out_read_ does on the reading side.
  if (!out.empty()) out_.emplace_back(out);
  if (!err.empty()) err_.emplace_back(err);
  out_said_ += out.size();
}

void PlayedProcess::complain(std::string text) const {
  // wire() sets the callback only after the start function has returned the process, so a
  // complaint made during construction goes nowhere.
  if (complain_) complain_(std::move(text));
}

// A played process's output, as the kernel hands it out.
struct ScriptedKernelAccess {
  static void wire(PlayedProcess& p, std::function<void(std::string)> complain) { p.complain_ = std::move(complain); }

  static std::uint32_t ready(const PlayedProcess& p) {
    return (p.out_.empty() ? 0u : host::kChannelOut) | (p.err_.empty() ? 0u : host::kChannelErr);
  }

  // Waits answer at once: output there, else whatever idle() adds, else the end or a timeout.
  static Status wait(PlayedProcess& p, std::uint32_t wanted, std::uint32_t* ready_out) {
    // idle() runs at most once a wait, and only when no wanted channel has output, so a client can
    // let go of held-back replies one wait at a time. Text on a channel that was not asked for
    // does not prevent it. An ended process still has its queued text reported before kPipeEnded.
    std::uint32_t r = ready(p) & wanted;
    if (r == 0 && !p.ended_) {
      p.idle();
      r = ready(p) & wanted;
    }
    if (ready_out) *ready_out = r;
    if (r != 0) return kOk;
    return p.ended_ ? kPipeEnded : kPipeTimeout;
  }

  static Status read(PlayedProcess& p, bool error, char* buf, std::int64_t size, std::int64_t* count) {
    auto& q = error ? p.err_ : p.out_;
    // Queued text comes before the end, channel by channel: kPipeEnded is given only when this
    // queue is empty.
    if (q.empty()) return p.ended_ ? kPipeEnded : kPipeTimeout;
    std::string& front = q.front();
    // A read never joins two entries. With "hello" and "x" queued, reads of 3 bytes give "hel",
    // "lo" and "x". The caller has already limited `size` to 0 up to kMaxRead, so the cast cannot
    // wrap.
    const std::size_t n = std::min(front.size(), static_cast<std::size_t>(size));
    std::memcpy(buf, front.data(), n);
    *count = static_cast<std::int64_t>(n);
    front.erase(0, n);
    if (front.empty()) q.pop_front();
    if (!error) p.out_read_ += n;
    return kOk;
  }
};

// The cursor is `pos`, with `elem`, `off` and `mark` for the place inside a Write step; between
// steps these are 0, 0 and empty. Positions are kept as indices because actions, split() and
// watch_output() can grow `steps` and move its storage.
struct ScriptedKernel::Impl {
  HandleObj handle{};

  std::vector<Step> steps;
  std::size_t pos = 0;   // current step
  std::size_t elem = 0;  // write: current element
  std::size_t off = 0;   // write: offset in a literal element
  std::string mark;      // write: marker captured so far
  bool mark_plain = true, mark_lcd = true;  // write: forms the marker so far can still take
  std::vector<std::size_t>* undo = nullptr;  // write: steps it consumed, undone when it fails
  bool ended_out = false, ended_err = false;  // sticky until the next exec
  bool auto_answer = true;
  bool one_channel = false;  // execs get the short ops table
  ScriptedKernel::PlayedStart play_start;
  std::string out_line;  // output-channel line handed out so far
  bool out_line_long = false;

  std::vector<std::string> failures;
  std::size_t dropped_failures = 0;
  std::vector<std::string> marks, commands;
  std::vector<ReadCall> reads, error_reads;
  std::vector<std::int64_t> waits;
  std::vector<std::uint32_t> channels;
  std::string tail;  // last bytes of the accepted write stream
  std::uint64_t stream_bytes = 0;

  // Keyed by the pointer the module holds. A released object leaves the map, so a later use of its
  // pointer is not found and gets recorded, and the pointer is never followed.
  std::map<void*, std::unique_ptr<Obj>> objects;
  std::map<host::TkProcess*, std::unique_ptr<ProcessObj>> processes;
  int started = 0, ended_count = 0, ended_released = 0, unended_releases = 0;

  std::array<std::uint64_t, kOpCount> calls{};
  std::array<std::vector<std::uint64_t>, kOpCount> injections{};  // call numbers that fail

  void record(std::string text) {
    if (failures.size() < kMaxFailures) {
      failures.push_back(std::move(text));
    } else {
      ++dropped_failures;
    }
  }

  // Counts the call; true when it is to fail.
  bool take_injection(Op op) {
    // Call numbers start at 1 and run for the life of the kernel. A used injection is erased, so
    // whatever remains was never reached and makes ok() false.
    const auto i = static_cast<std::size_t>(op);
    const std::uint64_t n = ++calls[i];
    auto& v = injections[i];
    auto it = std::find(v.begin(), v.end(), n);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
  }

  template <class T>
  T* find(const void* p, Kind kind) {
    // Only the address is looked up, so a stale or foreign pointer gives null without being read.
    // The cast to T holds because the kind was compared first; callers must pass the kind that
    // belongs to T.
    auto it = objects.find(const_cast<void*>(p));
    if (it == objects.end() || it->second->kind != kind) return nullptr;
    return static_cast<T*>(it->second.get());
  }

  bool journal_live(const char* op, host::TkJournal* j) {
    if (find<JournalObj>(j, Kind::Journal)) return true;
    record(std::string(op) + ": the journal passed is not a live journal");
    return false;
  }

  std::string render_step(std::size_t i) const {
    const Step& s = steps[i];
    switch (s.type) {
      // The element and offset belong to the current step alone; other steps are shown from their
      // start.
      case Step::Type::Write: return "write \"" + expected_from(i, i == pos ? elem : 0, i == pos ? off : 0, 1) + "\"";
      case Step::Type::Chunk: {
        // Indexed by the value of Chan, so the order has to stay Any, Out, Err.
        static constexpr const char* kChan[] = {"chunk", "out chunk", "err chunk"};
        std::string r = std::string(kChan[static_cast<int>(s.chan)]) + (s.touched ? " (rest) \"" : " \"") +
                        escape(s.bytes) + "\"";
        if (s.status != kOk) r += " status " + hex(s.status);
        return r;
      }
      case Step::Type::Status: return "status " + hex(s.status);
      case Step::Type::Ended: return "ended";
      case Step::Type::Then: return "then (an action)";
      case Step::Type::Silent: return "silent";
    }
    return {};
  }

  // Expected text from a cursor over up to `max_steps` consecutive write steps.
  std::string expected_from(std::size_t i, std::size_t e, std::size_t o, std::size_t max_steps) const {
    std::string out;
    // `e` and `o` count for the first step only; the loop clears them for the steps after it.
    // Neighbouring Write steps are shown as one text because a single write of the module may run
    // across several. The length is tested before each element, so the text can pass kShown by one
    // element.
    for (std::size_t n = 0; i < steps.size() && steps[i].type == Step::Type::Write && n < max_steps;
         ++i, ++n, e = 0, o = 0) {
      const auto& elems = steps[i].elems;
      for (; e < elems.size(); ++e, o = 0) {
        if (out.size() > kShown) return out + "...";
        if (elems[e].mark) {
          out += (i == pos && e == elem && !mark.empty()) ? "(rest of {MARK})" : "{MARK}";
        } else {
          out += escape(std::string_view(elems[e].text).substr(o));
        }
      }
    }
    return out;
  }

  std::string expected_at(std::size_t i) const {
    return expected_from(i, i == pos ? elem : 0, i == pos ? off : 0, steps.size());
  }
  std::string expected_here() const { return expected_at(pos); }

  void mark_done(std::size_t i) {
    // While write() runs, the index is noted too, so that a mismatch further on can make the step
    // unconsumed again. What an action did outside the step list is not taken back.
    steps[i].done = true;
    if (undo) undo->push_back(i);
  }

  void run_action(std::size_t i) {
    // Marked done and moved out before it is called: the action may add steps, which can settle
    // the cursor from within and would otherwise meet this same action again.
    mark_done(i);
    std::function<void()> action = std::move(steps[i].action);
    if (action) action();  // may add steps: no reference into steps is held
  }

  // Moves the cursor over consumed steps, running the actions it reaches.
  void settle() {
    // Leaves the cursor on an unconsumed step that is no action, or at the end of the script. It
    // is moved past an action before that action runs, as the action may itself settle it further.
    while (pos < steps.size()) {
      if (steps[pos].done) {
        ++pos;
      } else if (steps[pos].type == Step::Type::Then) {
        run_action(pos++);
      } else {
        break;
      }
    }
  }

  void finish(std::size_t i) {
    mark_done(i);
    // A step taken ahead of the cursor, such as an error chunk read before the output chunk in
    // front of it, is only flagged; settle() skips it when the cursor gets there.
    if (i == pos) settle();
  }

  void step_done() { finish(pos); }

  // A step taken out of turn: what the client did before it is done first.
  void run_actions_before(std::size_t i) {
    for (std::size_t j = pos; j < i; ++j) {
      // With out("a"), then(f), err("b"), a read of the error channel runs f before it returns
      // "b", although "a" is still unread. The cursor stays at "a".
      if (!steps[j].done && steps[j].type == Step::Type::Then) run_action(j);
    }
    settle();
  }

  // Only the other channel's consumed chunks and actions lie between the cursor and step i.
  bool nothing_pending_before(std::size_t i) const {
    for (std::size_t j = pos; j < i; ++j) {
      if (!steps[j].done && steps[j].type != Step::Type::Then) return false;
    }
    return true;
  }

  void advance_elem() {
    off = 0;
    // expect_write() drops empty text, so a Write step has at least one element and `elem` names
    // an existing one on entry. `elem` and `off` are reset before the step is finished, since
    // finishing can run actions that look at the cursor.
    if (++elem == steps[pos].elems.size()) {
      elem = 0;
      step_done();
    }
  }

  // Matches one byte of the write stream; on a mismatch sets `why`.
  bool match(char c, std::string& why) {
    if (pos < steps.size() && steps[pos].type == Step::Type::Silent) step_done();  // written to: the silence ends
    // Tested after the silence is ended, since that moves the cursor and may bring it to the end
    // of the script.
    if (pos >= steps.size()) {
      why = "write past the script";
      return false;
    }
    if (steps[pos].type != Step::Type::Write) {
      why = "write while output was expected (next: " + render_step(pos) + ")";
      return false;
    }
    const Elem& e = steps[pos].elems[elem];
    if (!e.mark) {
      if (c != e.text[off]) {
        why = "write mismatch";
        return false;
      }
      // `e` refers into `steps` and must not be used after advance_elem(), which can run an action
      // that appends steps.
      if (++off == e.text.size()) advance_elem();
      return true;
    }
    // A marker is "#" and a token, a bare token, or "lcd /dev/null/" and a token.
    if (c != '\n') {
      // Both forms stay open until a byte rules one out. For "lcd /dev/null/a1" the first three
      // bytes fit a bare token as well; the blank ends that reading, and from the 15th byte on
      // only token characters are taken. An "a" as the first byte rules out the lcd form at once.
      const std::size_t n = mark.size();
      const bool plain = mark_plain && (token_char(c) || (n == 0 && c == kMarkerStart));
      const bool lcd = mark_lcd && (n < kLcdMarker.size() ? c == kLcdMarker[n] : token_char(c));
      if (!plain && !lcd) {
        why = "write mismatch (a marker is \"#\" and a token, a token, or \"lcd /dev/null/\" and a token)";
        return false;
      }
      mark_plain = plain;
      mark_lcd = lcd;
      mark += c;
      return true;
    }
    // A line feed is accepted only after a full marker. "#" alone and "lcd /dev/null/" alone have
    // no token and are refused, while "lcd" followed by a line feed still counts as a bare token.
    const bool complete = (mark_plain && all_token(token_of(mark))) || (mark_lcd && mark.size() > kLcdMarker.size());
    if (!complete) {
      why = "write mismatch (a marker has no token)";
      return false;
    }
    marks.push_back(std::move(mark));
    mark.clear();
    mark_plain = mark_lcd = true;
    advance_elem();
    // Goes one level deep: a second marker directly after the first has no token yet and refuses
    // the line feed. A pattern that ends in {MARK} therefore needs a following Write step that
    // begins with the line feed.
    return match(c, why);  // the line feed belongs to what follows the marker
  }

  Status write(ProcessObj* p, const void* bytes, std::int64_t length, host::TkJournal* journal) {
    // An injected failure comes before anything is matched, so the script is unchanged and the
    // module may write the same bytes again.
    if (take_injection(Op::Write)) return kInjectedFailure;
    if (!journal_live("write", journal)) return kScriptFailure;
    if (p->ended) {
      record("write: the process was ended");
      return kScriptFailure;
    }
    if (length < 0 || (length > 0 && !bytes)) {
      record("write: bad buffer or length " + std::to_string(length));
      return kScriptFailure;
    }
    const std::string_view data(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (p->played) return p->played->written(data);
    // A write is all or nothing for the script: either each byte matches, or cursor, marker state,
    // marks and consumed steps go back to what is saved here. The stream position and the tail
    // change only on success, so a refused write leaves no trace in later reports.
    const std::size_t save_pos = pos, save_elem = elem, save_off = off, save_marks = marks.size();
    const std::string save_mark = mark;
    const bool save_plain = mark_plain, save_lcd = mark_lcd;
    std::vector<std::size_t> done_here;
    undo = &done_here;
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::string why;
      if (match(data[i], why)) continue;
      const std::string expected = expected_here();  // a failed match leaves the cursor at the point
      // Byte positions count from 0 over all accepted scripted writes: after 10 accepted bytes, a
      // mismatch on the third byte of the next write is reported at byte 12.
      std::string text = why + " at byte " + std::to_string(stream_bytes + i) + " of the write stream\n";
      text += "  written:  " + escape_tail(tail + std::string(data.substr(0, i))) + "\n";
      if (!expected.empty()) text += "  expected: " + expected + "\n";
      text += "  actual:   " + escape(data.substr(i));
      record(std::move(text));
      for (std::size_t j : done_here) steps[j].done = false;
      undo = nullptr;
      pos = save_pos, elem = save_elem, off = save_off, mark = save_mark;
      mark_plain = save_plain, mark_lcd = save_lcd;
      marks.resize(save_marks);
      return kScriptFailure;
    }
    undo = nullptr;
    stream_bytes += data.size();
    tail += data;
    if (tail.size() > kTailKept) tail.erase(0, tail.size() - kTailKept);
    return kOk;
  }

  // The length of a "{MARK-N}" or "{TOKEN-N}" at the start of `t`, or 0.
  static std::size_t marker_back(std::string_view t) {
    // "{MARK-12}" gives 9. "{MARK-}" and an unclosed "{MARK-1" give 0, and expand() then copies
    // them as ordinary text.
    for (std::string_view head : {std::string_view("{MARK-"), std::string_view("{TOKEN-")}) {
      if (t.substr(0, head.size()) != head) continue;
      std::size_t at = head.size();
      while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
      if (at > head.size() && at < t.size() && t[at] == '}') return at + 1;
    }
    return 0;
  }

  void expand(Step& s) {
    // Runs when the chunk is first read or split, because the markers it quotes exist only once
    // the module has written them. It must run once: "{{MARK}" becomes the text "{MARK}", which a
    // second pass would replace by a marker.
    if (s.expanded) return;
    s.expanded = true;
    std::string out;
    const std::string_view t = s.bytes;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t.substr(i, 2) == "{{") {
        out += '{';
        ++i;
      } else if (t.substr(i, 6) == "{MARK}" || t.substr(i, 7) == "{TOKEN}") {
        const bool token = t[i + 1] == 'T';
        if (marks.empty()) {
          record(std::string("chunk uses ") + (token ? "{TOKEN}" : "{MARK}") + " before any marker was written");
        } else {
          out += token ? token_of(marks.back()) : std::string_view(marks.back());
        }
        i += token ? 6 : 5;
      } else if (const std::size_t back = marker_back(t.substr(i)); back > 0) {
        // A marker before the last: the answer to a command written before others.
        const bool token = t[i + 1] == 'T';
        const std::string_view digits = t.substr(i + (token ? 7 : 6), back - (token ? 8 : 7));
        std::size_t n = 0;
        for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
        // {MARK-0} is the last marker and {MARK-1} the one before it. With three markers written,
        // {MARK-2} is the first, and {MARK-3} is recorded as a failure and expands to nothing.
        if (marks.size() < n + 1) {
          record("chunk uses " + std::string(t.substr(i, back)) + " before enough markers were written");
        } else {
          const std::string& m = marks[marks.size() - 1 - n];
          out += token ? token_of(m) : std::string_view(m);
        }
        i += back - 1;
      } else {
        out += t[i];
      }
    }
    s.bytes = std::move(out);
  }

  // Channel of an unended last line of Any chunk i ending in `last`: where the
  // line ends, in the Any chunks that follow before anything else.
  Chan tail_channel(std::size_t i, char last) const {
    // "ab" followed by a chunk "c\r\n" gives Err, since the line ends in CR LF. With "ab\r"
    // followed by "\n" the CR is the last byte of the earlier chunk, which is why `last` is
    // carried along. A write, a status or a chunk with a channel of its own stops the search, and
    // the line counts as output.
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      const Step& s = steps[j];
      if (s.done || s.type == Step::Type::Then) continue;
      if (s.type != Step::Type::Chunk || s.chan != Chan::Any) break;
      // Templates expand to no CR or LF: the raw text tells where lines end.
      const std::size_t lf = s.bytes.find('\n');
      if (lf != std::string::npos) return (lf > 0 ? s.bytes[lf - 1] : last) == '\r' ? Chan::Err : Chan::Out;
      if (!s.bytes.empty()) last = s.bytes.back();
    }
    return Chan::Out;
  }

  // Any chunk i on a separate-channel process becomes its lines in order:
  // consecutive lines of one channel stay one chunk, the status goes with the last.
  void split(std::size_t i) {
    // Lines ending in CR LF go to the error channel, lines ending in a bare LF to output: "ls\nno
    // file\r\n" becomes an Out chunk "ls\n" and an Err chunk "no file\r\n". Templates are expanded
    // first because the pieces are created as already expanded.
    expand(steps[i]);
    const std::string text = std::move(steps[i].bytes);
    const Status status = steps[i].status;
    Chan lead = steps[i].lead;  // Any: none
    std::vector<std::pair<Chan, std::string>> pieces;
    auto add = [&](Chan c, std::string_view part) {
      if (!pieces.empty() && pieces.back().first == c) {
        pieces.back().second += part;
      } else {
        pieces.emplace_back(c, std::string(part));
      }
    };
    Chan unended = text.empty() ? lead : Chan::Any;  // an unended last line's; an empty chunk passes its lead on
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t lf = text.find('\n', start);
      if (lf == std::string::npos) {
        // With a lead still set, this chunk lies wholly inside a line begun earlier and keeps that
        // line's channel. Otherwise the chunks that follow decide.
        unended = lead != Chan::Any ? lead : tail_channel(i, text.back());
        add(unended, std::string_view(text).substr(start));
        break;
      }
      const std::string_view line = std::string_view(text).substr(start, lf + 1 - start);
      add(lead != Chan::Any ? lead : (line.size() >= 2 && line[line.size() - 2] == '\r' ? Chan::Err : Chan::Out), line);
      lead = Chan::Any;
      start = lf + 1;
    }
    // Even an empty chunk leaves one step behind, as its status and its place in the order still
    // have to reach a read.
    if (pieces.empty()) pieces.emplace_back(Chan::Out, std::string());
    if (unended != Chan::Any) {
      // Hands the chosen channel to the next Any chunk, so the rest of the line goes the same way
      // when that chunk is split in its turn.
      for (std::size_t j = i + 1; j < steps.size(); ++j) {
        Step& s = steps[j];
        if (s.done || s.type == Step::Type::Then) continue;
        if (s.type == Step::Type::Chunk && s.chan == Chan::Any) s.lead = unended;
        break;
      }
    }
    std::vector<Step> replaced;
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      // Only the last piece carries the status; on an earlier one, a read would return it while
      // text of the same chunk was still to come.
      replaced.push_back(chunk_step(std::move(pieces[n].second), n + 1 == pieces.size() ? status : kOk,
                                    pieces[n].first, true));
    }
    // The first piece takes the old place and the others follow it, so indices up to i stay right.
    // References into `steps` held by a caller do not survive this.
    steps[i] = std::move(replaced[0]);
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::make_move_iterator(replaced.begin() + 1),
                 std::make_move_iterator(replaced.end()));
  }

  // Output-channel bytes handed to the module: the echo of an lcd marker has
  // OpenSSH's answer follow on the error channel, right after chunk i.
  void watch_output(std::size_t i, std::string_view given) {
    // Works on the bytes as they are handed out, so an echo read in pieces of a few bytes is still
    // recognised when its line feed comes. A line over kLineKept bytes is only flagged, which
    // keeps the buffer bounded.
    for (char c : given) {
      if (c != '\n') {
        if (out_line.size() < kLineKept) {
          out_line += c;
        } else {
          out_line_long = true;
        }
        continue;
      }
      const std::string_view line = out_line;
      if (auto_answer && !out_line_long && line.starts_with(kLcdEcho) && all_token(line.substr(kLcdEcho.size()))) {
        // The count of answers already inserted keeps them in the order of their echoes: for two
        // echoes in chunk i, the first answer goes to i + 1 and the second to i + 2.
        const std::size_t at = i + 1 + steps[i].answers++;
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at),
                     chunk_step(lcd_answer(line.substr(kLcdEcho.size())), kOk, Chan::Err, true));
      }
      out_line.clear();
      out_line_long = false;
    }
  }

  // Bytes of chunk i to a read.
  Status take(std::size_t i, bool separate, char* buf, std::int64_t size, std::int64_t* count) {
    run_actions_before(i);
    // Taken only after the actions have run, since they may append steps and move the storage this
    // refers to.
    Step& s = steps[i];
    expand(s);
    const std::size_t n = std::min(s.bytes.size(), static_cast<std::size_t>(size));
    std::memcpy(buf, s.bytes.data(), n);
    *count = static_cast<std::int64_t>(n);
    const std::string given = s.bytes.substr(0, n);
    s.bytes.erase(0, n);
    s.touched = true;
    const bool whole = s.bytes.empty();
    // `given`, `whole` and the status are copied out because watch_output() may insert steps and
    // leave `s` dangling; nothing after that call may use `s`.
    const Status st = s.status;
    // An older host's one stream carries OpenSSH's answer as well.
    if ((separate && s.chan == Chan::Out) || (one_channel && s.chan != Chan::Err)) watch_output(i, given);
    // The status comes with the last byte only: a 10-byte chunk read 6 bytes at a time gives 6
    // with kOk, then 4 with the status. An empty chunk gives its status at once, with a count of
    // 0.
    if (!whole) return kOk;
    finish(i);
    return st;
  }

  // The answer of a read (buf non-null) or wait (buf null) on a merged process.
  Status next_output(const char* op, char* buf, std::int64_t size, std::int64_t* count) {
    // A wait consumes a Status or Ended step just as a read does, but leaves a chunk for the read
    // that follows. The end stays known through the sticky flags, so a read after such a wait gets
    // kPipeEnded as well.
    if (ended_out) return kPipeEnded;
    if (pos >= steps.size()) {
      record(std::string(op) + " past the script");
      return kScriptFailure;
    }
    Step& s = steps[pos];
    switch (s.type) {
      case Step::Type::Write:
        record(std::string(op) + " while a write was expected: " + expected_here());
        return kScriptFailure;
      case Step::Type::Ended:
        ended_out = ended_err = true;
        step_done();
        return kPipeEnded;
      case Step::Type::Status: {
        const Status st = s.status;
        step_done();
        return st;
      }
      case Step::Type::Silent:
        // The step is not consumed, so each further read or wait times out too, until a write ends
        // the silence in match().
        return kPipeTimeout;
      case Step::Type::Then:  // settled when reached; never the current step
      case Step::Type::Chunk:
        break;
    }
    if (!buf) return kOk;  // wait: output is there
    return take(pos, false, buf, size, count);
  }

  // Separate process: the first step a read of `ch` reaches, passing the
  // other channel's chunks and splitting Any chunks on the way.
  std::size_t reach(Chan ch) {
    // A step that is neither chunk nor action stops both channels, so no read gets past a pending
    // write, status or end. split() can add steps, which is why the size is read anew on each
    // round and the channel is compared only after splitting.
    for (std::size_t i = pos; i < steps.size(); ++i) {
      if (steps[i].done || steps[i].type == Step::Type::Then) continue;
      if (steps[i].type != Step::Type::Chunk) return i;
      if (steps[i].chan == Chan::Any) split(i);
      if (steps[i].chan == ch) return i;
    }
    return steps.size();
  }

  // A status, the end or silence that both channels meet at step i.
  Status shared_step(const char* op, std::size_t i, bool* ended) {
    if (i >= steps.size()) {
      record(std::string(op) + " past the script");
      return kScriptFailure;
    }
    switch (steps[i].type) {
      case Step::Type::Write:
        record(std::string(op) + " while a write was expected: " + expected_at(i));
        return kScriptFailure;
      case Step::Type::Ended:
        *ended = true;
        // Taken once both channels are read up to it.
        if (nothing_pending_before(i)) {
          // If the other channel still has unread chunks before this step, the step stays: only
          // the calling channel is flagged as ended, and the other one meets the step after its
          // own chunks.
          run_actions_before(i);
          ended_out = ended_err = true;
          finish(i);
        }
        return kPipeEnded;
      case Step::Type::Status: {
        // The status goes to whichever channel gets here first and is then gone for the other,
        // even if that one still has chunks to read before it.
        run_actions_before(i);
        const Status st = steps[i].status;
        finish(i);
        return st;
      }
      case Step::Type::Silent:
        return kPipeTimeout;
      case Step::Type::Then:
      case Step::Type::Chunk:
        break;
    }
    return kOk;
  }

  // The answer of a read (buf non-null) or wait (buf null) of one channel of a separate process.
  Status channel_output(Chan ch, const char* op, char* buf, std::int64_t size, std::int64_t* count) {
    bool& ended = ch == Chan::Out ? ended_out : ended_err;
    if (ended) return kPipeEnded;
    const std::size_t i = reach(ch);
    if (i >= steps.size() || steps[i].type != Step::Type::Chunk) return shared_step(op, i, &ended);
    if (!buf) return kOk;
    return take(i, true, buf, size, count);
  }

  Status wait_either_separate(std::uint32_t* ready) {
    if (ended_out && ended_err) return kPipeEnded;
    // What the client writes before it next waits: every chunk up to the next shared step.
    std::size_t i = pos;
    for (; i < steps.size(); ++i) {
      if (steps[i].done || steps[i].type == Step::Type::Then) continue;
      if (steps[i].type == Step::Type::Chunk) {
        if (steps[i].chan == Chan::Any) split(i);
        const bool out = steps[i].chan == Chan::Out;
        // An ended channel is not announced again, and nothing is consumed here: a second call
        // with no read in between gives the same answer.
        if (!(out ? ended_out : ended_err)) *ready |= out ? host::kChannelOut : host::kChannelErr;
        continue;
      }
      if (steps[i].type == Step::Type::Ended) {
        // An end is ready to be read.
        if (!ended_out) *ready |= host::kChannelOut;
        if (!ended_err) *ready |= host::kChannelErr;
      }
      break;
    }
    if (*ready) return kOk;
    bool ignored = false;
    // Reached at a pending write, a status, silence or the end of the script. An Ended step does
    // not get here, because at least one channel is still open and had its bit set, so the flag
    // passed is only a placeholder.
    return shared_step("wait_either", i, &ignored);
  }

  bool process_live(const char* op, ProcessObj* p, host::TkJournal* journal) {
    if (!journal_live(op, journal)) return false;
    if (p->ended) {
      record(std::string(op) + ": the process was ended");
      return false;
    }
    return true;
  }

  Status read(ProcessObj* p, Chan ch, std::int32_t flag, void* buf, std::int64_t size, std::int64_t* count,
              host::TkJournal* journal) {
    // The call is logged before its arguments are checked, so reads() and error_reads() list
    // refused calls too.
    const char* op = ch == Chan::Err ? "read_error" : "read";
    (ch == Chan::Err ? error_reads : reads).push_back({flag, size});
    if (!count) {
      record(std::string(op) + ": no count");
      return kScriptFailure;
    }
    *count = 0;
    if (!process_live(op, p, journal)) return kScriptFailure;
    // A wrong flag is recorded but the read is still answered, unlike a bad size, which is
    // refused.
    if (flag != host::kReadWait && flag != host::kReadNow) record(std::string(op) + ": flag " + std::to_string(flag));
    if (size < 0 || size > host::kMaxRead || (size > 0 && !buf)) {
      record(std::string(op) + ": bad buffer or size " + std::to_string(size));
      return kScriptFailure;
    }
    char scratch = 0;  // size 0 with a null buffer still reads nothing
    char* into = buf ? static_cast<char*>(buf) : &scratch;
    if (p->played) return ScriptedKernelAccess::read(*p->played, ch == Chan::Err, into, size, count);
    // On a merged process the error channel is simply at its end. That is no failure, and it
    // leaves the script untouched.
    if (!p->separate) return ch == Chan::Err ? kPipeEnded : next_output(op, into, size, count);
    return channel_output(ch, op, into, size, count);
  }

  Status wait(ProcessObj* p, std::int64_t ms, host::TkJournal* journal) {
    waits.push_back(ms);
    if (!process_live("wait", p, journal)) return kScriptFailure;
    // A plain wait asks about output alone, so error text does not satisfy it. The time given is
    // logged and never slept.
    if (p->played) return ScriptedKernelAccess::wait(*p->played, host::kChannelOut, nullptr);
    if (!p->separate) return next_output("wait", nullptr, 0, nullptr);
    return channel_output(Chan::Out, "wait", nullptr, 0, nullptr);
  }

  Status wait_either(ProcessObj* p, std::int64_t ms, std::uint32_t* ready, host::TkJournal* journal) {
    waits.push_back(ms);
    if (!ready) {
      record("wait_either: no ready");
      return kScriptFailure;
    }
    *ready = 0;
    if (!process_live("wait_either", p, journal)) return kScriptFailure;
    if (p->played) return ScriptedKernelAccess::wait(*p->played, host::kChannelOut | host::kChannelErr, ready);
    if (p->separate) return wait_either_separate(ready);
    const Status st = next_output("wait_either", nullptr, 0, nullptr);
    if (st == kOk) *ready = host::kChannelOut;
    return st;
  }
};

namespace {

using Impl = ScriptedKernel::Impl;
using Op = ScriptedKernel::Op;

Impl* owner_of(host::TkHandle* tk) { return tk ? static_cast<HandleObj*>(tk)->owner : nullptr; }

// The map takes ownership; the raw pointer stays good until release() erases `key` or the kernel
// is destroyed.
template <class T>
T* adopt(Impl* k, std::unique_ptr<T> obj, void* key) {
  T* raw = obj.get();
  k->objects.emplace(key, std::move(obj));
  return raw;
}

host::TkPool* create_pool(host::TkHandle* tk, const host::TkPoolParams* params, std::int64_t,
                          const char*) noexcept {
  // The table functions are noexcept, so an exception leaving one would end the whole test
  // process. A failed allocation is answered as a failed call instead.
  try {
    Impl* k = owner_of(tk);
    if (!k) return nullptr;
    // Taken before the checks so that a refused call counts as well, but acted on after them, so
    // wrong arguments are recorded even on a call that is meant to fail.
    const bool inject = k->take_injection(Op::CreatePool);
    if (!params || std::any_of(std::begin(params->bytes), std::end(params->bytes), [](auto b) { return b; })) {
      k->record("create_pool: the parameters are not all zero");
      return nullptr;
    }
    if (inject) return nullptr;
    auto obj = std::make_unique<PoolObj>();
    void* key = obj.get();
    return reinterpret_cast<host::TkPool*>(adopt(k, std::move(obj), key));
  } catch (...) {
    return nullptr;
  }
}

host::TkJournal* create_journal(host::TkHandle* tk, const host::TkJournalParams* params, std::int64_t,
                                const char*) noexcept {
  try {
    Impl* k = owner_of(tk);
    if (!k) return nullptr;
    const bool inject = k->take_injection(Op::CreateJournal);
    if (!params || params->buffer_size != host::kJournalBufferSize || params->flags != host::kJournalFlags) {
      k->record("create_journal: buffer size or flags wrong");
      return nullptr;
    }
    if (inject) return nullptr;
    auto obj = std::make_unique<JournalObj>();
    void* key = obj.get();
    return reinterpret_cast<host::TkJournal*>(adopt(k, std::move(obj), key));
  } catch (...) {
    return nullptr;
  }
}

std::int32_t exec(host::TkExtension* ext, host::TkExecRecord* rec, const char* entry, host::TkJournal* journal,
                  host::TkProcess** process, std::int64_t) noexcept;

constexpr host::TkExtensionOps kExtensionOps{sizeof(host::TkExtensionOps), &exec};

host::TkExtension* load_extension(host::TkHandle* tk, const std::uint32_t* name, std::int32_t count,
                                  host::TkJournal* journal) noexcept {
  try {
    Impl* k = owner_of(tk);
    if (!k) return nullptr;
    const bool inject = k->take_injection(Op::LoadExtension);
    static constexpr std::uint32_t kTkels[] = {'t', 'k', 'e', 'l', 's'};
    if (count != 5 || !name || !std::equal(std::begin(kTkels), std::end(kTkels), name)) {
      k->record("load_extension: not \"tkels\" as five 4-byte characters");
      return nullptr;
    }
    if (!k->journal_live("load_extension", journal)) return nullptr;
    if (inject) return nullptr;
    auto obj = std::make_unique<ExtensionObj>();
    obj->ops = &kExtensionOps;
    obj->owner = k;
    host::TkExtension* ext = obj.get();
    adopt(k, std::move(obj), ext);
    return ext;
  } catch (...) {
    return nullptr;
  }
}

host::TkConverter* get_converter(host::TkHandle* tk, std::int32_t id, std::int64_t,
                                 host::TkJournal* journal) noexcept {
  try {
    Impl* k = owner_of(tk);
    if (!k) return nullptr;
    const bool inject = k->take_injection(Op::GetConverter);
    if (id != host::kConverterUtf8) {
      k->record("get_converter: id " + std::to_string(id));
      return nullptr;
    }
    if (!k->journal_live("get_converter", journal)) return nullptr;
    if (inject) return nullptr;
    auto obj = std::make_unique<ConverterObj>();
    void* key = obj.get();
    return reinterpret_cast<host::TkConverter*>(adopt(k, std::move(obj), key));
  } catch (...) {
    return nullptr;
  }
}

void* pool_allocate(host::TkHandle* tk, host::TkPool* pool, std::uint64_t size, std::uint32_t flags) noexcept {
  try {
    Impl* k = owner_of(tk);
    if (!k) return nullptr;
    const bool inject = k->take_injection(Op::PoolAllocate);
    PoolObj* p = k->find<PoolObj>(pool, Kind::Pool);
    if (!p) {
      k->record("pool_allocate: not a live pool");
      return nullptr;
    }
    // Wrong flags are recorded, yet the memory is still given, so the test can run on and show
    // what else goes wrong.
    if (flags != host::kTkPoolAllocFlags) k->record("pool_allocate: flags " + hex(static_cast<Status>(flags)));
    if (inject || size > kMaxPoolAllocation) return nullptr;
    // A request for 0 bytes gets a block of one byte, so null keeps its single meaning, that the
    // allocation failed.
    const std::size_t n = std::max<std::uint64_t>(size, 1);
    auto block = std::make_unique<unsigned char[]>(n);
    std::memset(block.get(), kFreshStorage, n);
    p->blocks.push_back(std::move(block));
    return p->blocks.back().get();
  } catch (...) {
    return nullptr;
  }
}

std::int32_t convert(host::TkHandle* tk, host::TkConverter* conv, const char* src, std::int64_t src_len,
                     char* dst, std::int64_t dst_size, std::int64_t* out_len, std::int32_t) noexcept {
  try {
    Impl* k = owner_of(tk);
    if (!k) return ScriptedKernel::kScriptFailure;
    const bool inject = k->take_injection(Op::Convert);
    if (!k->find<ConverterObj>(conv, Kind::Converter)) {
      k->record("convert: not a live converter");
      return ScriptedKernel::kScriptFailure;
    }
    if (src_len < 0 || (src_len > 0 && !src) || !dst || !out_len) {
      k->record("convert: bad arguments");
      return ScriptedKernel::kScriptFailure;
    }
    *out_len = 0;
    if (inject) return ScriptedKernel::kInjectedFailure;
    // The text needs one byte more for the closing zero: 5 bytes fit a buffer of 6, while a buffer
    // of 5 gives kNoRoom with a length of 0. The bytes are copied as they are, without a check
    // that they form valid text.
    if (src_len >= dst_size) return ScriptedKernel::kNoRoom;
    if (src_len > 0) std::memcpy(dst, src, static_cast<std::size_t>(src_len));
    dst[src_len] = '\0';
    *out_len = src_len;
    return kOk;
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

void release(host::TkHandle* tk, void* object) noexcept {
  try {
    Impl* k = owner_of(tk);
    if (!k || !object) return;
    // Erasing destroys the object, and a pool's blocks with it. A second release of the same
    // pointer is no longer found and is recorded; a null object is ignored.
    if (k->objects.erase(object) == 0) k->record("release: not a live pool, journal, extension or converter");
  } catch (...) {
  }
}

// Not random: a script must be replayable. Tokens still differ call by call.
std::int32_t fill_random(host::TkHandle*, void* buf, std::int64_t n) noexcept {
  // Shared by all kernels of the process and never reset, so the values a test gets depend on the
  // calls made before it in the same run.
  static std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto* p = static_cast<unsigned char*>(buf);
  for (std::int64_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is taken because the low bits of such a generator repeat after very few steps.
    p[i] = static_cast<unsigned char>(state >> 56);
  }
  return kOk;
}

// Filled by position, so the order has to follow the members of TkOps; the first entry is the
// table's own size.
constexpr host::TkOps kOps{sizeof(host::TkOps), &create_pool, &create_journal, &load_extension,
                           &get_converter,      &pool_allocate, &convert,      &release, &fill_random};

ProcessObj* process_of(host::TkProcess* p) { return static_cast<ProcessObj*>(p); }

std::int32_t process_write(host::TkProcess* p, const void* bytes, std::int64_t length,
                           host::TkJournal* journal) noexcept {
  try {
    return process_of(p)->owner->write(process_of(p), bytes, length, journal);
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

std::int32_t process_read(host::TkProcess* p, std::int32_t flag, void* buf, std::int64_t size,
                          std::int64_t* count, host::TkJournal* journal) noexcept {
  try {
    return process_of(p)->owner->read(process_of(p), Chan::Out, flag, buf, size, count, journal);
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

std::int32_t process_read_error(host::TkProcess* p, std::int32_t flag, void* buf, std::int64_t size,
                                std::int64_t* count, host::TkJournal* journal) noexcept {
  try {
    return process_of(p)->owner->read(process_of(p), Chan::Err, flag, buf, size, count, journal);
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

std::int32_t process_wait_either(host::TkProcess* p, std::int64_t ms, std::uint32_t* ready,
                                 host::TkJournal* journal) noexcept {
  try {
    return process_of(p)->owner->wait_either(process_of(p), ms, ready, journal);
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

std::int32_t process_wait(host::TkProcess* p, std::int64_t ms, host::TkJournal* journal) noexcept {
  try {
    return process_of(p)->owner->wait(process_of(p), ms, journal);
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

std::int32_t process_end(host::TkProcess* p) noexcept {
  try {
    ProcessObj* proc = process_of(p);
    if (proc->ended) {
      // A second end is recorded but answered with kOk, and the process is counted as ended only
      // once.
      proc->owner->record("end: the process was already ended");
      return kOk;
    }
    proc->ended = true;
    ++proc->owner->ended_count;
    return kOk;
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

void process_release(host::TkProcess* p) noexcept {
  ProcessObj* proc = process_of(p);
  Impl* k = proc->owner;
  // Counted before the erase, which destroys the process; `k` was copied out for the same reason.
  ++(proc->ended ? k->ended_released : k->unended_releases);
  k->processes.erase(p);
}

// No position: the kernel cannot tell where a client stands in a file.
constexpr host::TkProcessOps kProcessOps{sizeof(host::TkProcessOps), &process_write,      &process_read,
                                         &process_wait,               &process_end,        &process_release,
                                         nullptr,                     &process_read_error, &process_wait_either};
// A host from before the error channel: its table ends at the position slot.
constexpr host::TkProcessOps kOneChannelOps{offsetof(host::TkProcessOps, read_error), &process_write, &process_read,
                                            &process_wait, &process_end, &process_release, nullptr, nullptr, nullptr};

std::int32_t exec(host::TkExtension* ext, host::TkExecRecord* rec, const char* entry, host::TkJournal* journal,
                  host::TkProcess** process, std::int64_t) noexcept {
  try {
    if (!ext) return ScriptedKernel::kScriptFailure;
    Impl* k = static_cast<ExtensionObj*>(ext)->owner;
    const bool inject = k->take_injection(Op::Exec);
    if (!entry || std::strcmp(entry, "exec") != 0) {
      k->record("extension call: entry is not \"exec\"");
      return ScriptedKernel::kScriptFailure;
    }
    if (!k->journal_live("exec", journal)) return ScriptedKernel::kScriptFailure;
    if (!rec || !rec->command || !rec->environment || rec->mode != host::kExecMode ||
        rec->options != host::kExecOptions || !process) {
      k->record("exec: the exec record or the process slot is wrong");
      return ScriptedKernel::kScriptFailure;
    }
    if (rec->channels != host::kExecChannelsMerged && rec->channels != host::kExecChannelsSeparate) {
      k->record("exec: channels " + std::to_string(rec->channels));
      return ScriptedKernel::kScriptFailure;
    }
    // Logged before an injected failure is given, so commands() and channels() also list execs
    // that failed that way.
    k->commands.emplace_back(rec->command);
    k->channels.push_back(rec->channels);
    if (inject) return ScriptedKernel::kInjectedFailure;
    // The end of output and a line half handed out were the last process's.
    k->ended_out = k->ended_err = false;
    k->out_line.clear();
    k->out_line_long = false;
    auto proc = std::make_unique<ProcessObj>();
    proc->ops = k->one_channel ? &kOneChannelOps : &kProcessOps;
    proc->owner = k;
    // In one-channel mode a request for separate channels is accepted but served merged, through a
    // table that ends before the error-channel entries.
    proc->separate = !k->one_channel && rec->channels == host::kExecChannelsSeparate;
    if (k->play_start) {
      if (!proc->separate) {
        k->record("exec: a played process needs separate channels");
        return ScriptedKernel::kScriptFailure;
      }
      proc->played = k->play_start(k->commands.back());
      // A start function that returns null plays an exec that fails: the command is logged, but no
      // process is counted and no failure is recorded.
      if (!proc->played) return ScriptedKernel::kInjectedFailure;
      ScriptedKernelAccess::wire(*proc->played, [k](std::string text) { k->record(std::move(text)); });
    }
    // Read before the move below empties `proc`; this address is both the map key and what the
    // module gets.
    host::TkProcess* key = proc.get();
    k->processes.emplace(key, std::move(proc));
    ++k->started;
    *process = key;
    return kOk;
  } catch (...) {
    return ScriptedKernel::kScriptFailure;
  }
}

}  // namespace

ScriptedKernel::ScriptedKernel() : impl_(std::make_unique<Impl>()) {
  // The handle lies inside the Impl, which stays at one heap address for the kernel's life, so
  // both the pointer given to the module and the owner stored here remain valid.
  impl_->handle.ops = &kOps;
  impl_->handle.owner = impl_.get();
}

// Defined here because the unique_ptr can delete an Impl only where that type is complete.
ScriptedKernel::~ScriptedKernel() = default;

ScriptedKernel& ScriptedKernel::expect_write(std::string_view text) {
  // Empty text adds no step: match() indexes the current element and needs at least one.
  if (!text.empty()) impl_->steps.push_back({Step::Type::Write, parse_pattern(text), {}, false, kOk, false});
  return *this;
}

ScriptedKernel& ScriptedKernel::chunk(std::string_view bytes, Status s) {
  impl_->steps.push_back(chunk_step(std::string(bytes), s, Chan::Any));
  return *this;
}

ScriptedKernel& ScriptedKernel::out(std::string_view bytes, Status s) {
  impl_->steps.push_back(chunk_step(std::string(bytes), s, Chan::Out));
  return *this;
}

ScriptedKernel& ScriptedKernel::err(std::string_view bytes, Status s) {
  impl_->steps.push_back(chunk_step(std::string(bytes), s, Chan::Err));
  return *this;
}

ScriptedKernel& ScriptedKernel::one_channel(bool on) {
  impl_->one_channel = on;
  return *this;
}

ScriptedKernel& ScriptedKernel::play(PlayedStart start) {
  impl_->play_start = std::move(start);
  return *this;
}

ScriptedKernel& ScriptedKernel::auto_error_marker(bool on) {
  impl_->auto_answer = on;
  return *this;
}

ScriptedKernel& ScriptedKernel::status(Status s) {
  impl_->steps.push_back({Step::Type::Status, {}, {}, false, s, false});
  return *this;
}

ScriptedKernel& ScriptedKernel::ended() {
  impl_->steps.push_back({Step::Type::Ended, {}, {}, false, kOk, false});
  return *this;
}

ScriptedKernel& ScriptedKernel::then(std::function<void()> action) {
  Step s{Step::Type::Then, {}, {}, false, kOk, false};
  s.action = std::move(action);
  impl_->steps.push_back(std::move(s));
  // An action added while the cursor already stands at the end of the script runs at once, as no
  // later step would bring the cursor to it. Otherwise it waits until the steps before it are
  // done.
  if (impl_->pos + 1 == impl_->steps.size() && impl_->elem == 0 && impl_->off == 0 && impl_->mark.empty()) {
    impl_->settle();
  }
  return *this;
}

ScriptedKernel& ScriptedKernel::silent() {
  impl_->steps.push_back({Step::Type::Silent, {}, {}, false, kOk, false});
  return *this;
}

ScriptedKernel& ScriptedKernel::fail(Op op, int nth) {
  const auto i = static_cast<std::size_t>(op);
  // Counted from the calls already made: after three writes, fail(Op::Write, 2) makes the fifth
  // one fail. An nth of 0 or less means the next call.
  impl_->injections[i].push_back(impl_->calls[i] + static_cast<std::uint64_t>(std::max(nth, 1)));
  return *this;
}

host::TkHandle* ScriptedKernel::handle() { return &impl_->handle; }

void ScriptedKernel::forget_script() {
  // Drops the steps, the half-written marker, the end flags and the failures. Marks stay, so later
  // chunks can still quote them, and so do the logs, call counts, pending injections, live objects
  // and processes.
  Impl& k = *impl_;
  k.steps.clear();
  k.pos = k.elem = k.off = 0;
  k.mark.clear();
  k.mark_plain = k.mark_lcd = true;
  k.ended_out = k.ended_err = false;
  k.out_line.clear();
  k.out_line_long = false;
  k.failures.clear();
  k.dropped_failures = 0;
}

bool ScriptedKernel::ok() const {
  const Impl& k = *impl_;
  // A client that stays silent at the end has nothing left to say.
  std::size_t open = 0, last_open = 0;
  for (std::size_t i = k.pos; i < k.steps.size(); ++i) {
    // Steps behind the cursor may already have been taken out of turn and are not counted. When
    // just one is open, last_open names it.
    if (!k.steps[i].done) ++open, last_open = i;
  }
  const bool done = open == 0 || (open == 1 && k.steps[last_open].type == Step::Type::Silent);
  return k.failures.empty() && done &&
         std::all_of(k.injections.begin(), k.injections.end(), [](const auto& v) { return v.empty(); });
}

std::string ScriptedKernel::report() const {
  const Impl& k = *impl_;
  std::string out;
  for (std::size_t i = 0; i < k.failures.size(); ++i) {
    out += "failure " + std::to_string(i + 1) + ": " + k.failures[i] + "\n";
  }
  if (k.dropped_failures) out += "and " + std::to_string(k.dropped_failures) + " more failures\n";
  for (std::size_t i = k.pos; i < k.steps.size(); ++i) {
    if (k.steps[i].done) continue;
    // Numbers count from 1 over the list as it now stands. Split chunks and inserted marker
    // answers add entries, so a number can be higher than the place of the call that added the
    // step. A lone Silent step is listed here although ok() accepts it.
    out += "unconsumed step " + std::to_string(i + 1) + ": " + k.render_step(i) + "\n";
  }
  for (std::size_t op = 0; op < kOpCount; ++op) {
    for (std::uint64_t n : k.injections[op]) {
      out += std::string("unused failure injection: ") + op_name(static_cast<Op>(op)) + " call " +
             std::to_string(n) + "\n";
    }
  }
  return out.empty() ? "ok\n" : out;
}

const std::vector<std::string>& ScriptedKernel::failures() const { return impl_->failures; }
const std::vector<std::string>& ScriptedKernel::marks() const { return impl_->marks; }
const std::vector<std::string>& ScriptedKernel::commands() const { return impl_->commands; }
const std::vector<ScriptedKernel::ReadCall>& ScriptedKernel::reads() const { return impl_->reads; }
const std::vector<ScriptedKernel::ReadCall>& ScriptedKernel::error_reads() const { return impl_->error_reads; }
const std::vector<std::uint32_t>& ScriptedKernel::channels() const { return impl_->channels; }
const std::vector<std::int64_t>& ScriptedKernel::waits() const { return impl_->waits; }

// A process released without being ended still counts as live here, though it has left the map
// that live_objects() counts. A test that expects 0 thus also notices a missing end.
int ScriptedKernel::live_processes() const { return impl_->started - impl_->ended_released; }
int ScriptedKernel::ended_processes() const { return impl_->ended_count; }
int ScriptedKernel::unended_releases() const { return impl_->unended_releases; }
int ScriptedKernel::live_objects() const {
  return static_cast<int>(impl_->objects.size() + impl_->processes.size());
}

}  // namespace qavx::test
