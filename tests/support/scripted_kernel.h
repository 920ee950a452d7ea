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
// - `{MARK}` matches a reply-completion marker: an optional `#` and a token of
//   letters and digits up to the next line feed (not included), so follow it
//   with "\n". The matched
//   text is captured (marks()). `{{` is a literal `{`.
// - A write that does not match is recorded with the text around the point of
//   difference, has no effect on the script and answers kScriptFailure.
// Output (read and wait):
// - chunk: a read takes up to its size from the front; the rest stays the next
//   item. The chunk's status comes with the read that takes its last byte.
//   `{MARK}` in a chunk is the last marker captured when the chunk is first
//   read, `{TOKEN}` the same without its `#`, `{MARK-1}` and `{TOKEN-1}` the
//   marker before it (a command answered after another was written); `{{` is
//   a literal `{`.
// - status: read and wait both answer it and consume it.
// - ended: once reached, every later read and wait answers kPipeEnded until
//   the next exec; later expect_write steps can still be matched.
// - wait answers 0 for a chunk without consuming it.
// - silent: every read and wait answers kPipeTimeout (not consumed) until
//   the module writes again; then the write is matched with the next step.
// Actions: a `then` step runs as soon as the step before it is consumed (at
// once when it is the first step, or added when all before it are used), so
// a test can play what the client does to the world besides its output.
// - A read or wait while a write is expected, or past the script, is recorded
//   and answers kScriptFailure instead of blocking.
// Contract checks: arguments the kernel contract fixes (parameter blocks,
// extension name, converter id, exec record, live journal, read size) are
// checked; a violation is recorded and the call fails with kScriptFailure or null.
// Objects really allocate and are freed at release, so a use after release is
// visible to AddressSanitizer; whatever the module never released is freed at
// destruction and counted by live_objects().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"

namespace qavx::test {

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
  ScriptedKernel& status(Status s);
  ScriptedKernel& ended();
  ScriptedKernel& then(std::function<void()> action);
  // The client says nothing more until it is written to: every read and wait
  // answers kPipeTimeout until the next write, which ends the silence.
  ScriptedKernel& silent();

  // Drops the steps not yet consumed and the failures recorded, so that a
  // test can play an exchange again after one it broke off.
  void forget_script();

  // The nth call of `op` from now on (1-based) fails: null, or kInjectedFailure.
  // One failure per call to fail(); an injection never used makes ok() false.
  ScriptedKernel& fail(Op op, int nth = 1);

  host::TkHandle* handle();

  // No failure recorded, every step consumed, every injection used.
  bool ok() const;
  // Failures, unconsumed steps and unused injections, readable.
  std::string report() const;
  const std::vector<std::string>& failures() const;

  const std::vector<std::string>& marks() const;     // captured markers, `#` included
  const std::vector<std::string>& commands() const;  // command line of every exec call
  const std::vector<ReadCall>& reads() const;
  const std::vector<std::int64_t>& waits() const;   // milliseconds of every wait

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
