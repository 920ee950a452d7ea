// A host kernel that plays the client from a script: every write the module
// makes is checked against the expected bytes, every read and wait is answered
// from the script at once. No process, no waiting. Single-threaded.
//
//   ScriptedKernel k;
//   k.expect_write("cd \"/data/in\"\n{MARK}\n")  // what the module must write next
//    .chunk("sftp> cd \"/data/in\"\n")           // a read hands out these bytes, status 0
//    .chunk("sftp> {MARK}\n", kPipePromptOk)     // bytes, then this status
//    .status(qavx::kPipeTimeout)                 // a read or wait answers this, no bytes
//    .ended();                                   // the output has ended (sticky)
//    .then([&] { write_the_staging_file(); })   // runs when the script gets here
//   module_under_test(k.handle());
//   EXPECT_TRUE(k.ok()) << k.report();
//
// The script is one ordered list of steps. Writes:
// - The module's writes form one byte stream, matched against the
//   concatenation of consecutive expect_write steps: a command may be written
//   in pieces, several commands may be written before one read.
// - `{MARK}` matches a reply-completion marker up to the next line feed (not
//   included), so follow it with "\n": `#` and a token, a bare token, or
//   `lcd /dev/null/` and a token; a token is letters and digits. The whole
//   marker text is captured (marks()). `{{` is a literal `{`.
// - A write that does not match is recorded with the text around the point of
//   difference, has no effect on the script and answers kScriptFailure.
// Output (read, wait, read_error, wait_either):
// - chunk: what the client writes. A read takes up to its size from the
//   front; the rest stays the next item. The chunk's status comes with the
//   read that takes its last byte. `{MARK}` in a chunk is the last marker
//   captured when the chunk is first read, `{TOKEN}` its bare token (without
//   `#` or `lcd /dev/null/`), `{MARK-N}` and `{TOKEN-N}` the marker N before it
//   (a command answered after N others were written); `{{` is a literal `{`.
// - status: read and wait both answer it and consume it.
// - ended: once reached, every later read and wait answers kPipeEnded until
//   the next exec; later expect_write steps can still be matched.
// - wait answers 0 for a chunk without consuming it.
// - silent: every read and wait answers kPipeTimeout (not consumed) until
//   the module writes again; then the write is matched with the next step.
// Standard error. A process execed with kExecChannelsMerged (channels()) has
// one output stream, as above: read_error answers kPipeEnded with no bytes,
// wait_either answers as wait with ready kChannelOut, and out and err chunks
// are plain chunks. On a kExecChannelsSeparate process:
// - chunk is split line by line where the lines end, across consecutive
//   chunks: a line ending in CR LF goes to the error channel, every other
//   line (an unended last one too) to the output channel, order kept within
//   each; the status goes with the last piece. out and err chunks go to that
//   channel whole.
// - read and wait concern the output channel, read_error the error channel;
//   a read of one channel passes over the other's chunks, never consuming
//   them. status, ended and silent are met by both: a status is answered to
//   the first read or wait that reaches it, silence to every one; ended ends
//   a channel once it is read up to it, and is consumed once both are.
// - wait_either answers 0 with ready naming each channel that has a chunk
//   before the next status, silence or write, or that reaches ended there;
//   otherwise it answers what a wait would, without consuming a chunk.
// - When an output-channel line `sftp> lcd /dev/null/TOKEN` has been handed
//   to the module, OpenSSH's answer `Couldn't change local directory to
//   "/dev/null/TOKEN": Not a directory` CR LF follows on the error channel,
//   right after the chunk that held the line; auto_error_marker(false) stops
//   that for a test that scripts the answer itself.
// Actions: a `then` step runs as soon as the step before it is consumed (at
// once when it is the first step, or added when all before it are used), or
// when a read takes a chunk after it out of turn, so a test can play what the
// client does to the world besides its output.
// - A read or wait while a write is expected, or past the script, is recorded
//   and answers kScriptFailure instead of blocking.
// Contract checks: arguments the kernel contract fixes (parameter blocks,
// extension name, converter id, exec record, live journal, read size) are
// checked; a violation is recorded and the call fails with kScriptFailure or null.
// Objects really allocate and are freed at release, so a use after release is
// visible to AddressSanitizer; whatever the module never released is freed at
// destruction and counted by live_objects().
//
// Played processes: after play(start), each exec is played by the object
// start(command) returns instead of the script (null: the exec fails). It is
// given every write and answers as it pleases, on either channel; the script
// is not consulted for it. Separate channels only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"

namespace qavx::test {

// A process played by a program (ScriptedKernel::play).
class PlayedProcess {
 public:
  virtual ~PlayedProcess() = default;
  // The module wrote these bytes (not necessarily whole lines).
  virtual Status written(std::string_view bytes) = 0;
  // A wait found nothing to hand out: the last chance to say more before it
  // answers kPipeTimeout.
  virtual void idle() {}

  // Output for the module. Each piece is handed out by reads of its own, as a
  // client that flushes each answer: a read never takes from two pieces.
  void say(std::string_view out, std::string_view err = {});
  // The process ends: once its pieces are read, reads and waits answer kPipeEnded.
  void end() { ended_ = true; }
  bool ended() const { return ended_; }
  // Bytes of the output channel said, and read by the module.
  std::uint64_t out_said() const { return out_said_; }
  std::uint64_t out_read() const { return out_read_; }
  // A fault of the test's own making (an unexpected command): ok() turns false.
  void complain(std::string text) const;

 private:
  friend struct ScriptedKernelAccess;
  std::deque<std::string> out_, err_;
  std::uint64_t out_said_ = 0, out_read_ = 0;
  bool ended_ = false;
  std::function<void(std::string)> complain_;
};

class ScriptedKernel {
 public:
  // A call the script or the kernel contract does not allow.
  static constexpr Status kScriptFailure = to_status(0x80C1F001);
  // A failure asked for with fail().
  static constexpr Status kInjectedFailure = to_status(0x80C1F002);
  // convert: the destination cannot hold the text and its NUL.
  static constexpr Status kNoRoom = to_status(0x80C1F003);

  // Operations that fail on demand.
  enum class Op { CreatePool, CreateJournal, LoadExtension, GetConverter, PoolAllocate, Convert, Exec, Write };

  struct ReadCall {
    std::int32_t flag;
    std::int64_t size;
  };

  ScriptedKernel();
  ~ScriptedKernel();
  ScriptedKernel(const ScriptedKernel&) = delete;
  ScriptedKernel& operator=(const ScriptedKernel&) = delete;

  // Script steps, in order. Steps may be added while the test runs.
  ScriptedKernel& expect_write(std::string_view text);
  ScriptedKernel& chunk(std::string_view bytes, Status status = kOk);
  // Output-channel and error-channel chunks, never split.
  ScriptedKernel& out(std::string_view bytes, Status status = kOk);
  ScriptedKernel& err(std::string_view bytes, Status status = kOk);
  ScriptedKernel& status(Status s);
  ScriptedKernel& ended();
  ScriptedKernel& then(std::function<void()> action);
  // The client says nothing more until it is written to: every read and wait
  // answers kPipeTimeout until the next write, which ends the silence.
  ScriptedKernel& silent();

  // From now on each exec is played by start(its command line); null: the
  // exec fails. An empty function goes back to the script.
  using PlayedStart = std::function<std::unique_ptr<PlayedProcess>(const std::string& command)>;
  ScriptedKernel& play(PlayedStart start);

  // Drops the steps not yet consumed and the failures recorded, so that a
  // test can play an exchange again after one it broke off.
  void forget_script();

  // The nth call of `op` from now on (1-based) fails: null, or kInjectedFailure.
  // One failure per call to fail(); an injection never used makes ok() false.
  ScriptedKernel& fail(Op op, int nth = 1);

  // OpenSSH's error-channel answer to an echoed lcd marker, added by the
  // kernel (on by default; takes effect at the next line handed out).
  ScriptedKernel& auto_error_marker(bool on);
  // Processes execed from now on have an ops table that ends before
  // read_error, as an older host's does: one merged output stream, in which
  // the lcd marker's answer follows its echo as on the error channel.
  ScriptedKernel& one_channel(bool on);

  host::TkHandle* handle();

  // No failure recorded, every step consumed, every injection used.
  bool ok() const;
  // Failures, unconsumed steps and unused injections, readable.
  std::string report() const;
  const std::vector<std::string>& failures() const;

  const std::vector<std::string>& marks() const;     // captured markers, whole
  const std::vector<std::string>& commands() const;  // command line of every exec call
  const std::vector<std::uint32_t>& channels() const;  // channels of every exec call
  const std::vector<ReadCall>& reads() const;
  const std::vector<ReadCall>& error_reads() const;  // read_error calls
  const std::vector<std::int64_t>& waits() const;   // milliseconds of every wait and wait_either

  int live_processes() const;   // execed and not both ended and released
  int ended_processes() const;  // processes ended
  int unended_releases() const; // processes released without end
  // Pools, journals, extensions, converters and processes not released.
  int live_objects() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qavx::test
