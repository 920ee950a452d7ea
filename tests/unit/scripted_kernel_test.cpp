// The scripted kernel, driven through its TkHandle the way the module drives
// a kernel.
#include "tests/support/scripted_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace host = qavx::host;
using qavx::Status;
using qavx::test::ScriptedKernel;
using Op = ScriptedKernel::Op;

// Code units are 32 bits wide and there is no terminator, so the length 5 travels as a separate
// argument to load_extension.
constexpr std::uint32_t kTkels[] = {'t', 'k', 'e', 'l', 's'};
constexpr const char* kCommand = "sftp -b - user@127.0.0.1";

// The result of one read. The bytes are cut to the count the kernel reported, so a test can check
// status and data from the same call.
struct Out {
  Status status;
  std::string bytes;
};

// One client session in the module's order: start, commands, deassign.
struct Session {
  // Only the handle is kept, and the destructor still calls through it, so the kernel has to
  // outlive the session. Tests declare the kernel first for that reason.
  explicit Session(ScriptedKernel& k) : tk(k.handle()) {}
  ~Session() { stop(); }

  // Empty when the client runs, else the operation that failed.
  std::string start() {
    // The pool is needed only while the client is being started. Releasing it here, after start_in
    // has returned, covers success and each failure with one call.
    host::TkPoolParams pool_params{};
    host::TkPool* pool = tk->ops->create_pool(tk, &pool_params, 0, "poolName");
    if (!pool) return "create_pool";
    std::string failed = start_in(pool);
    tk->ops->release(tk, pool);
    return failed;
  }

  // The journal and the extension go straight into members, so an early return leaves them for
  // stop() to release. The converter is a local and is released here once exec returns, whatever
  // the result.
  std::string start_in(host::TkPool* pool) {
    host::TkJournalParams journal_params{};
    journal_params.buffer_size = host::kJournalBufferSize;
    journal_params.flags = host::kJournalFlags;
    journal = tk->ops->create_journal(tk, &journal_params, 0, "journal");
    if (!journal) return "create_journal";
    ext = tk->ops->load_extension(tk, kTkels, 5, journal);
    if (!ext) return "load_extension";
    host::TkConverter* conv = tk->ops->get_converter(tk, host::kConverterUtf8, 0, journal);
    if (!conv) return "get_converter";
    std::string failed = exec(pool, conv);
    tk->ops->release(tk, conv);
    return failed;
  }

  std::string exec(host::TkPool* pool, host::TkConverter* conv) {
    // The terminating NUL is counted and converted with the text. The command has 24 characters,
    // so len is 25 and the buffer gets 4 * 25 = 100 bytes, four for each input byte.
    const std::int64_t len = static_cast<std::int64_t>(std::strlen(kCommand)) + 1;
    auto* buf = static_cast<char*>(tk->ops->pool_allocate(tk, pool, 4 * len, host::kTkPoolAllocFlags));
    if (!buf) return "pool_allocate";
    std::int64_t out_len = 0;
    if (tk->ops->convert(tk, conv, kCommand, len, buf, 4 * len, &out_len, 0) != qavx::kOk) return "convert";
    // Static storage keeps the pointer in the record valid after this function has returned.
    static const std::uint8_t environment[host::kExecEnvironmentSize]{};
    host::TkExecRecord rec{};
    rec.command = buf;
    rec.environment = environment;
    rec.mode = host::kExecMode;
    rec.channels = channels;
    rec.options = host::kExecOptions;
    // The process is created by the extension, not by the handle's own operations. It arrives
    // through the proc member, which is what write, read, wait and stop use from here on.
    if (ext->ops->call(ext, &rec, "exec", journal, &proc, 0) != qavx::kOk) return "exec";
    return {};
  }

  Status write(std::string_view s) { return proc->ops->write(proc, s.data(), std::ssize(s), journal); }
  // The count starts at -1 and is used whatever the status, so the kernel has to set it on
  // failures and timeouts too. Left at -1 it would become a huge size and the string constructor
  // would throw. The buffer really has the requested size, even when a test asks for more than the
  // kernel accepts.
  Out read(std::int64_t size = host::kMaxRead, std::int32_t flag = host::kReadWait) {
    std::vector<char> buf(static_cast<std::size_t>(size));
    std::int64_t count = -1;
    const Status s = proc->ops->read(proc, flag, buf.data(), size, &count, journal);
    return {s, std::string(buf.data(), static_cast<std::size_t>(count))};
  }
  Status wait(std::int64_t ms = 100) { return proc->ops->wait(proc, ms, journal); }
  // Same contract as read, for the standard error channel: the count must be set on each return.
  Out read_error(std::int64_t size = host::kMaxRead, std::int32_t flag = host::kReadWait) {
    std::vector<char> buf(static_cast<std::size_t>(size));
    std::int64_t count = -1;
    const Status s = proc->ops->read_error(proc, flag, buf.data(), size, &count, journal);
    return {s, std::string(buf.data(), static_cast<std::size_t>(count))};
  }
  struct Ready {
    Status status;
    std::uint32_t channels;
  };
  Ready wait_either(std::int64_t ms = 100) {
    // All bits are set beforehand, so a test that expects 0 channels proves that the call wrote
    // the value.
    std::uint32_t ready = ~0u;
    const Status s = proc->ops->wait_either(proc, ms, &ready, journal);
    return {s, ready};
  }

  // Deassign order: journal, then end and release the process, then the extension.
  void stop(bool end = true) {
    if (journal) tk->ops->release(tk, journal);
    if (proc) {
      if (end) proc->ops->end(proc);
      proc->ops->release(proc);
    }
    if (ext) tk->ops->release(tk, ext);
    // Clearing the pointers makes a second call do nothing. Tests call stop() themselves and the
    // destructor then calls it again.
    journal = nullptr, proc = nullptr, ext = nullptr;
  }

  host::TkHandle* tk;
  host::TkJournal* journal = nullptr;
  host::TkExtension* ext = nullptr;
  host::TkProcess* proc = nullptr;
  // Read by exec, so a test that wants separate channels has to set it before start().
  std::uint32_t channels = host::kExecChannelsMerged;
};

// Looks for a fragment in any of the recorded failures, so a test can pin the part that matters
// without repeating the whole message.
bool has(const std::vector<std::string>& failures, const std::string& part) {
  for (const auto& f : failures) {
    if (f.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ScriptedKernelSession, StartsRecordsAndReleasesEverything) {
  ScriptedKernel k;
  k.expect_write("pwd\n").chunk("sftp> ");
  {
    Session s(k);
    ASSERT_EQ("", s.start());
    EXPECT_EQ(std::vector<std::string>{kCommand}, k.commands());
    EXPECT_EQ(1, k.live_processes());
    // The pool and the converter are already gone at this point, because start() releases them
    // before it returns.
    EXPECT_EQ(3, k.live_objects());  // journal, extension, process
    EXPECT_EQ(qavx::kOk, s.write("pwd\n"));
    EXPECT_EQ("sftp> ", s.read().bytes);
  }
  // The counts are taken after the inner scope, when the session's destructor has run stop().
  EXPECT_EQ(0, k.live_processes());
  EXPECT_EQ(1, k.ended_processes());
  EXPECT_EQ(0, k.live_objects());
  EXPECT_TRUE(k.ok()) << k.report();

  // A process released without end is gone as an object but still counted live.
  {
    Session s(k);
    ASSERT_EQ("", s.start());
    s.stop(/*end=*/false);
  }
  EXPECT_EQ(1, k.unended_releases());
  EXPECT_EQ(1, k.live_processes());
  EXPECT_EQ(0, k.live_objects());
}

TEST(ScriptedKernelSession, ConvertNeedsRoomForTheNul) {
  ScriptedKernel k;
  host::TkHandle* tk = k.handle();
  host::TkJournalParams jp{};
  jp.buffer_size = host::kJournalBufferSize;
  jp.flags = host::kJournalFlags;
  host::TkJournal* journal = tk->ops->create_journal(tk, &jp, 0, "journal");
  host::TkConverter* conv = tk->ops->get_converter(tk, host::kConverterUtf8, 0, journal);
  char dst[4];
  std::int64_t n = -1;
  // Four characters fill the four-byte buffer and leave no place for the NUL, so the call is
  // refused. Three characters fit, and the reported length is 3, without the NUL.
  EXPECT_EQ(ScriptedKernel::kNoRoom, tk->ops->convert(tk, conv, "abcd", 4, dst, 4, &n, 0));
  EXPECT_EQ(qavx::kOk, tk->ops->convert(tk, conv, "abc", 3, dst, 4, &n, 0));
  EXPECT_EQ(3, n);
  EXPECT_STREQ("abc", dst);
  tk->ops->release(tk, conv);
  tk->ops->release(tk, journal);
  EXPECT_EQ(0, k.live_objects());
  // A refusal for lack of room is an ordinary result and not a script failure, so ok() still
  // holds.
  EXPECT_TRUE(k.ok()) << k.report();
}

// A started session on a kernel with an empty script. The member order matters: k is built before
// s and destroyed after it, so the session can still release its objects.
class ScriptedKernelTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
  // process.
  void SetUp() override { ASSERT_EQ("", s.start()); }
  ScriptedKernel k;
  Session s{k};
};

TEST_F(ScriptedKernelTest, WritesMatchAsOneStream) {
  // Each split gives the same bytes: one write spanning both expected steps, pieces cut inside
  // words, and an empty write in the middle, which must succeed and change nothing.
  const std::vector<std::vector<std::string>> splits = {
      {"cd \"/data/in\"\npwd\n"},
      {"c", "d \"/da", "ta/in\"\np", "wd\n"},
      {"cd \"/data/in\"\n", "", "pwd\n"},
  };
  for (const auto& pieces : splits) {
    // The script is extended on the same live session in each round. That works because the round
    // before has consumed all of its steps.
    k.expect_write("cd \"/data/in\"\n").expect_write("pwd\n").chunk("sftp> ");
    for (const auto& p : pieces) EXPECT_EQ(qavx::kOk, s.write(p)) << p;
    EXPECT_EQ("sftp> ", s.read().bytes);
  }
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST_F(ScriptedKernelTest, MismatchIsReportedAndLeavesTheScript) {
  k.expect_write("cd \"/data/in\"\n").chunk("sftp> ");
  // The first write matches a prefix of the step. The second agrees on ta/ and then differs, o
  // against i, so the report has to join what matched in both calls and show the remainders from
  // that byte on, with control bytes escaped.
  EXPECT_EQ(qavx::kOk, s.write("cd \"/da"));
  EXPECT_EQ(ScriptedKernel::kScriptFailure, s.write("ta/o\x01ut\"\n"));
  ASSERT_EQ(1u, k.failures().size());
  const std::string& f = k.failures()[0];
  EXPECT_NE(std::string::npos, f.find("written:  cd \"/data/\n")) << f;
  EXPECT_NE(std::string::npos, f.find("expected: in\"\\n\n")) << f;
  EXPECT_NE(std::string::npos, f.find("actual:   o\\x01ut\"\\n")) << f;

  // The failed call consumed nothing: the right bytes still match.
  EXPECT_EQ(qavx::kOk, s.write("ta/in\"\n"));
  EXPECT_EQ("sftp> ", s.read().bytes);
  // The script was completed in the end, but a recorded failure is not taken back.
  EXPECT_FALSE(k.ok());
}

TEST_F(ScriptedKernelTest, MarkersAreCapturedAndExpanded) {
  // In an expected write {MARK} captures what the client sent in that place, and in a chunk it is
  // replaced by the captured text. {TOKEN} gives only the token of the marker, and a doubled brace
  // stands for a single literal one.
  k.expect_write("ls\n{MARK}\n").chunk("a\nsftp> {MARK}\n");
  k.expect_write("pwd\n{MARK}\n").chunk("{MARK} {{x}");
  k.expect_write("\r\n{MARK}\n").chunk("sftp> {TOKEN} {MARK}");
  // The marker arrives in three writes. Its extent is known only at the newline, so a partial
  // marker has to be accepted and held until then.
  EXPECT_EQ(qavx::kOk, s.write("ls\n#"));
  EXPECT_EQ(qavx::kOk, s.write("1"));
  EXPECT_EQ(qavx::kOk, s.write("\n"));
  EXPECT_EQ("a\nsftp> #1\n", s.read().bytes);
  EXPECT_EQ(qavx::kOk, s.write("pwd\n#42\n"));
  EXPECT_EQ("#42 {x}", s.read().bytes);
  EXPECT_EQ(qavx::kOk, s.write("\r\nQ9F\n"));  // a bare token
  EXPECT_EQ("sftp> Q9F Q9F", s.read().bytes);
  // OpenSSH's form, whose first word is also a token's start.
  k.expect_write("{MARK}\n{MARK}\n").chunk("{MARK-1} {TOKEN-1} {TOKEN} {MARK}");
  EXPECT_EQ(qavx::kOk, s.write("lcd /dev/n"));
  EXPECT_EQ(qavx::kOk, s.write("ull/QAB12\nlcd\n"));
  EXPECT_EQ("lcd /dev/null/QAB12 QAB12 lcd lcd", s.read().bytes);
  // The captures are listed in order and without their newline, each one once, including those
  // that were sent in pieces.
  EXPECT_EQ((std::vector<std::string>{"#1", "#42", "Q9F", "lcd /dev/null/QAB12", "lcd"}), k.marks());
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST(ScriptedKernelScript, MalformedMarkersFail) {
  // Near misses of the accepted forms: an empty line, a hash with no token or a doubled one,
  // tokens containing a space, a dash or a slash, and lcd lines with a wrong path, a second space
  // or a leading hash.
  for (const char* wrong : {"ls\n\n", "ls\n#\n", "ls\n##1\n", "ls\n#a b\n", "ls\nQ-1\n", "ls\nlcd /dev/null/\n",
                            "ls\nlcd /dev/nul\n", "ls\nlcd /dev/null/a b\n", "ls\nlcd  /dev/null/a\n",
                            "ls\n#lcd /dev/null/a\n", "ls\nlcd /dev/null/a/b\n"}) {
    ScriptedKernel m;
    Session t(m);
    ASSERT_EQ("", t.start());
    m.expect_write("ls\n{MARK}\n");
    EXPECT_EQ(ScriptedKernel::kScriptFailure, t.write(wrong)) << wrong;
    EXPECT_TRUE(has(m.failures(), "expected: ")) << m.report();
    // A rejected line must not be recorded, or a later {MARK} would expand to it.
    EXPECT_TRUE(m.marks().empty());
  }
}

TEST_F(ScriptedKernelTest, ChunkReadInPartsGetsItsStatusLast) {
  // The status belongs to the end of the chunk. A read of 4 out of 6 bytes reports plain kOk, and
  // the prompt status comes with the last two bytes, so a caller is not told of the prompt while
  // text is still waiting.
  k.chunk("abcdef", qavx::kPipePromptOk);
  Out first = s.read(4);
  EXPECT_EQ(qavx::kOk, first.status);
  EXPECT_EQ("abcd", first.bytes);
  EXPECT_EQ(qavx::kOk, s.wait(1500));  // the rest is waiting
  Out rest = s.read(host::kMaxRead, host::kReadNow);
  EXPECT_EQ(qavx::kPipePromptOk, rest.status);
  EXPECT_EQ("ef", rest.bytes);
  ASSERT_EQ(2u, k.reads().size());
  EXPECT_EQ(host::kReadWait, k.reads()[0].flag);
  EXPECT_EQ(4, k.reads()[0].size);
  EXPECT_EQ(host::kReadNow, k.reads()[1].flag);
  EXPECT_EQ(host::kMaxRead, k.reads()[1].size);
  EXPECT_EQ(std::vector<std::int64_t>{1500}, k.waits());
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST_F(ScriptedKernelTest, ActionsRunWhenTheScriptGetsThere) {
  std::vector<std::string> ran;
  k.then([&] { ran.push_back("first"); });  // nothing before it: at once
  EXPECT_EQ((std::vector<std::string>{"first"}), ran);
  // An action runs as soon as the step before it is complete: for a write, when its last byte has
  // matched, and for a chunk, when it has been read. Half of the write is therefore not enough.
  k.expect_write("get\n").then([&] { ran.push_back("after the write"); }).chunk("ok").then([&] {
    ran.push_back("after the chunk");
  });
  EXPECT_EQ(qavx::kOk, s.write("ge"));
  EXPECT_EQ(1u, ran.size());  // the write is not done yet
  EXPECT_EQ(qavx::kOk, s.write("t\n"));
  EXPECT_EQ(2u, ran.size());
  EXPECT_EQ("ok", s.read().bytes);
  EXPECT_EQ((std::vector<std::string>{"first", "after the write", "after the chunk"}), ran);
  // The script is used up, so the new action has nothing to wait for and runs inside this call.
  k.then([&] { ran.push_back("appended at the end"); });
  EXPECT_EQ(4u, ran.size());
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST_F(ScriptedKernelTest, SilenceLastsUntilTheNextWrite) {
  // Silence answers each wait and read with a timeout and is not used up by them. The next write
  // steps past it, which is why the same write that ends the silence also matches the step behind
  // it.
  k.silent().expect_write("x\n").chunk("y").silent();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qavx::kPipeTimeout, s.wait());
    EXPECT_EQ(qavx::kPipeTimeout, s.read().status);
  }
  EXPECT_EQ(qavx::kOk, s.write("x\n"));
  EXPECT_EQ("y", s.read().bytes);
  EXPECT_EQ(qavx::kPipeTimeout, s.wait());
  EXPECT_TRUE(k.ok()) << k.report();  // silence at the end is nothing left undone
}

TEST_F(ScriptedKernelTest, StatusItemsAndStickyEnd) {
  // Each status item is used up by one call, whether wait or read: the wait takes the first
  // timeout and the read takes the second. The end, in contrast, is returned again and again.
  k.status(qavx::kPipeTimeout).status(qavx::kPipeTimeout).chunk("x").ended().expect_write("bye\n");
  EXPECT_EQ(qavx::kPipeTimeout, s.wait());
  Out timeout = s.read();
  EXPECT_EQ(qavx::kPipeTimeout, timeout.status);
  EXPECT_EQ("", timeout.bytes);
  EXPECT_EQ(qavx::kOk, s.wait());
  EXPECT_EQ(qavx::kOk, s.wait());  // a chunk is not consumed by wait
  EXPECT_EQ("x", s.read().bytes);
  EXPECT_FALSE(k.ok());  // ended not reached yet
  EXPECT_EQ(qavx::kPipeEnded, s.wait());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qavx::kPipeEnded, s.read().status);
  EXPECT_EQ(qavx::kOk, s.write("bye\n"));  // writes after the end still match
  EXPECT_EQ(qavx::kPipeEnded, s.read().status);
  EXPECT_TRUE(k.ok()) << k.report();
}

// A call the script has no answer for returns a failure at once, so a faulty test stops with a
// message and does not hang. Each case runs on a new kernel, because the failure stays recorded
// there.
TEST(ScriptedKernelScript, OutOfTurnCallsFailInsteadOfBlocking) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKernel&)> script;
    std::function<Status(Session&)> call;
    std::string failure;
  };
  const Case cases[] = {
      {"read past", [](ScriptedKernel&) {}, [](Session& t) { return t.read().status; }, "read past the script"},
      {"wait past", [](ScriptedKernel&) {}, [](Session& t) { return t.wait(); }, "wait past the script"},
      {"read before write", [](ScriptedKernel& m) { m.expect_write("quit\n"); },
       [](Session& t) { return t.read().status; }, "read while a write was expected: quit\\n"},
      {"wait inside write", [](ScriptedKernel& m) { m.expect_write("quit\n"); },
       [](Session& t) {
         // Half of the write is matched first, so the message has to name only the part still
         // expected, it and the newline, and not the whole step.
         EXPECT_EQ(qavx::kOk, t.write("qu"));
         return t.wait();
       },
       "wait while a write was expected: it\\n"},
      {"write before read", [](ScriptedKernel& m) { m.chunk("x"); }, [](Session& t) { return t.write("a"); },
       "write while output was expected (next: chunk \"x\")"},
      {"write past", [](ScriptedKernel&) {}, [](Session& t) { return t.write("a"); }, "write past the script"},
  };
  for (const Case& c : cases) {
    ScriptedKernel m;
    Session t(m);
    ASSERT_EQ("", t.start());
    c.script(m);
    EXPECT_EQ(ScriptedKernel::kScriptFailure, c.call(t)) << c.name;
    // One wrong call must leave exactly one record, so a report is not filled with echoes of the
    // same fault.
    EXPECT_EQ(1u, m.failures().size()) << c.name << "\n" << m.report();
    EXPECT_TRUE(has(m.failures(), c.failure)) << c.name << "\n" << m.report();
  }
}

TEST(ScriptedKernelInjection, EachOpFailsOnDemandOnce) {
  const std::pair<Op, const char*> ops[] = {
      {Op::CreatePool, "create_pool"},     {Op::CreateJournal, "create_journal"},
      {Op::LoadExtension, "load_extension"}, {Op::GetConverter, "get_converter"},
      {Op::PoolAllocate, "pool_allocate"}, {Op::Convert, "convert"},
      {Op::Exec, "exec"},                  {Op::Write, "write"},
  };
  for (const auto& [op, name] : ops) {
    for (int nth : {1, 2}) {
      ScriptedKernel k;
      // Three runs with one injected failure leave two runs that reach their write, so two writes
      // are scripted. An injected write failure consumes nothing, which keeps the number right for
      // that operation as well.
      k.expect_write("pwd\n").expect_write("pwd\n");
      k.fail(op, nth);
      for (int run = 1; run <= 3; ++run) {
        Session s(k);
        std::string failed = s.start();
        // The write is tried only after a complete start, since there is no process otherwise.
        // Checking for the injected status keeps a script failure from passing as the expected
        // one.
        if (failed.empty() && s.write("pwd\n") == ScriptedKernel::kInjectedFailure) failed = "write";
        // With nth 2, run 1 succeeds, run 2 fails in the named operation and run 3 succeeds again,
        // which shows that the injection is spent after one use.
        EXPECT_EQ(run == nth ? name : "", failed) << name << " nth " << nth << " run " << run;
      }
      // Injected failures are wanted and do not count against ok(). The object count then shows
      // that a start broken off at any of these operations gives back what it had created.
      EXPECT_TRUE(k.ok()) << name << "\n" << k.report();
      EXPECT_EQ(0, k.live_objects()) << name;
    }
  }
}

TEST(ScriptedKernelInjection, UnusedInjectionAndUnconsumedStepsAreReported) {
  ScriptedKernel k;
  // Nothing is called after the script is written, so both steps and the injection are left over.
  // Each makes its own line in the report, with steps numbered from 1.
  k.expect_write("a\n").chunk("b", qavx::kPipePromptOk).fail(Op::Exec);
  EXPECT_FALSE(k.ok());
  const std::string r = k.report();
  EXPECT_NE(std::string::npos, r.find("unconsumed step 1: write \"a\\n\"")) << r;
  EXPECT_NE(std::string::npos, r.find("unconsumed step 2: chunk \"b\" status 0x80bfd00e")) << r;
  EXPECT_NE(std::string::npos, r.find("unused failure injection: exec")) << r;
}

TEST(ScriptedKernelContract, WrongArgumentsAreRecorded) {
  struct Case {
    const char* name;
    std::function<void(host::TkHandle*, Session&)> call;
    std::string failure;
  };
  const Case cases[] = {
      {"extension name",
       [](host::TkHandle* tk, Session& s) {
         // Right length and wrong last character, so a check of the length alone would not catch
         // it.
         const std::uint32_t name[] = {'t', 'k', 'e', 'l', 'x'};
         EXPECT_EQ(nullptr, tk->ops->load_extension(tk, name, 5, s.journal));
       },
       "load_extension"},
      {"converter id",
       [](host::TkHandle* tk, Session& s) { EXPECT_EQ(nullptr, tk->ops->get_converter(tk, 61, 0, s.journal)); },
       "get_converter: id 61"},
      {"journal params",
       [](host::TkHandle* tk, Session&) {
         host::TkJournalParams jp{};
         EXPECT_EQ(nullptr, tk->ops->create_journal(tk, &jp, 0, "journal"));
       },
       "create_journal"},
      {"released journal",
       [](host::TkHandle* tk, Session& s) {
         // The journal is released early while the session still points to it, so the wait passes
         // a pointer the kernel no longer lists as live. The member is cleared afterwards to keep
         // stop() from releasing it a second time.
         tk->ops->release(tk, s.journal);
         EXPECT_EQ(ScriptedKernel::kScriptFailure, s.wait());
         s.journal = nullptr;
       },
       "wait: the journal passed is not a live journal"},
      {"oversized read",
       [](host::TkHandle*, Session& s) { EXPECT_EQ(ScriptedKernel::kScriptFailure, s.read(host::kMaxRead + 1).status); },
       "read: bad buffer or size"},
      {"unknown release",
       [](host::TkHandle* tk, Session& s) { tk->ops->release(tk, s.proc); },
       "release: not a live"},
  };
  for (const Case& c : cases) {
    ScriptedKernel k;
    Session s(k);
    ASSERT_EQ("", s.start());
    c.call(k.handle(), s);
    EXPECT_TRUE(has(k.failures(), c.failure)) << c.name << "\n" << k.report();
    // Stopped by hand so that the count can be checked while the kernel is in scope. It also shows
    // that the wrong call did not take away or leak any object, for example that the process
    // handed to the wrong release is still there to be released properly.
    s.stop();
    EXPECT_EQ(0, k.live_objects()) << c.name;
  }
}

// A client execed with standard error apart.
class SeparateChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before start(), because exec copies the value into its record.
    s.channels = host::kExecChannelsSeparate;
    ASSERT_EQ("", s.start());
  }

  ScriptedKernel k;
  Session s{k};
};

// What a chunk splits into, however the client's writes are cut and
// whichever channel is read first.
TEST(ScriptedKernelChannels, ChunksSplitByLineEndingAcrossCuts) {
  // Lines ending in CR LF belong to standard error and the others to standard output. A CR inside
  // a line, as in name\rwith CR, decides nothing, and the unfinished last\r goes to the output
  // once the script ends.
  const std::string text = "sftp> get x\nFile \"/x\" not found.\r\nname\rwith CR\n\r\n\nlast\r";
  const std::string out = "sftp> get x\nname\rwith CR\n\nlast\r";
  const std::string err = "File \"/x\" not found.\r\n\r\n";
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    // The three choices give an empty middle chunk, a middle chunk of one byte and an empty last
    // chunk. Together with each cut1 this also cuts between a CR and its LF, where the channel of
    // the line is not yet known.
    for (const std::size_t cut2 : {cut1, cut1 + 1, text.size()}) {
      // When cut1 is the text's length, cut1 + 1 lies beyond the end and substr would throw.
      if (cut2 > text.size()) continue;
      for (const bool error_first : {false, true}) {
        ScriptedKernel k;
        Session s(k);
        s.channels = host::kExecChannelsSeparate;
        ASSERT_EQ("", s.start());
        k.chunk(text.substr(0, cut1)).chunk(text.substr(cut1, cut2 - cut1)).chunk(text.substr(cut2)).ended();
        std::string got_out, got_err;
        // One channel is drained to its end before the other is touched, in both orders, so
        // neither may depend on the other being read.
        for (const bool error : {error_first, !error_first}) {
          for (Out got; (got = error ? s.read_error() : s.read()).status == qavx::kOk;) {
            (error ? got_err : got_out) += got.bytes;
          }
        }
        const std::string where = "cuts " + std::to_string(cut1) + " " + std::to_string(cut2);
        EXPECT_EQ(out, got_out) << where;
        EXPECT_EQ(err, got_err) << where;
        EXPECT_TRUE(k.ok()) << where << "\n" << k.report();
      }
    }
  }
}

TEST_F(SeparateChannelsTest, ExplicitChunksStayWholeAndKeepTheirStatus) {
  // out and err name the channel outright, so the CR LF in name and the bare LF in plain do not
  // move them. Only chunk is split by line ending, which sends x to the error channel.
  k.out("name\r\n").err("plain\n").chunk("x\r\n", qavx::kPipePromptOk).out("y", qavx::kPipeTimeout);
  EXPECT_EQ(std::vector<std::uint32_t>{host::kExecChannelsSeparate}, k.channels());
  Out e1 = s.read_error();
  EXPECT_EQ("plain\n", e1.bytes);
  EXPECT_EQ(qavx::kOk, e1.status);
  Out e2 = s.read_error(1);
  EXPECT_EQ("x", e2.bytes);
  EXPECT_EQ(qavx::kOk, e2.status);
  EXPECT_EQ((Out{qavx::kPipePromptOk, "\r\n"}.bytes), s.read_error().bytes);
  EXPECT_EQ("name\r\n", s.read().bytes);
  Out last = s.read();
  EXPECT_EQ("y", last.bytes);
  EXPECT_EQ(qavx::kPipeTimeout, last.status);
  // Reads are recorded by channel: three on standard error, the second with size 1, and two on
  // standard output.
  ASSERT_EQ(3u, k.error_reads().size());
  EXPECT_EQ(1, k.error_reads()[1].size);
  EXPECT_EQ(2u, k.reads().size());
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST_F(SeparateChannelsTest, WaitEitherNamesWhatTheClientHasWritten) {
  // The first chunk puts one line on each channel. The steps behind it become visible only as the
  // earlier ones are taken, so the calls below have to follow this order.
  k.chunk("o\ne\r\n").status(qavx::kPipeTimeout).err("late\r\n").silent().expect_write("x\n").out("p").ended();
  auto both = s.wait_either();
  EXPECT_EQ(qavx::kOk, both.status);
  EXPECT_EQ(host::kChannelOut | host::kChannelErr, both.channels);
  EXPECT_EQ("e\r\n", s.read_error().bytes);
  EXPECT_EQ(host::kChannelOut, s.wait_either().channels);
  EXPECT_EQ(qavx::kOk, s.wait()) << "wait does not take a chunk";
  EXPECT_EQ("o\n", s.read().bytes);
  auto timeout = s.wait_either(250);
  EXPECT_EQ(qavx::kPipeTimeout, timeout.status);  // the status, consumed
  EXPECT_EQ(0u, timeout.channels);
  EXPECT_EQ(qavx::kOk, s.wait_either().status);
  EXPECT_EQ(qavx::kPipeTimeout, s.read().status) << "the output is silent while the error channel has a chunk";
  EXPECT_EQ("late\r\n", s.read_error().bytes);
  for (int i = 0; i < 2; ++i) {
    auto silent = s.wait_either();
    EXPECT_EQ(qavx::kPipeTimeout, silent.status);
    EXPECT_EQ(0u, silent.channels);
  }
  EXPECT_EQ(qavx::kOk, s.write("x\n"));
  EXPECT_EQ("p", s.read().bytes);
  // The end is ready on both channels; with nothing before it on either, it ends both.
  EXPECT_EQ(host::kChannelOut | host::kChannelErr, s.wait_either().channels);
  EXPECT_EQ(qavx::kPipeEnded, s.read().status);
  EXPECT_EQ(qavx::kPipeEnded, s.read_error().status);
  // Before the end was read it counted as something ready, with kOk and both channels named. Once
  // both channels have delivered it, the status is kPipeEnded and no channel is named.
  auto ended = s.wait_either();
  EXPECT_EQ(qavx::kPipeEnded, ended.status);
  EXPECT_EQ(0u, ended.channels);
  EXPECT_EQ(qavx::kPipeEnded, s.read().status);
  EXPECT_EQ(qavx::kPipeEnded, s.wait());
  ASSERT_EQ(10u, k.waits().size()) << "wait and wait_either both recorded";
  // The entries before it are two wait_either calls and one wait, so the call with 250 is the
  // fourth and has index 3.
  EXPECT_EQ(250, k.waits()[3]);
  EXPECT_TRUE(k.ok()) << k.report();
}

// The channel read first gets its end while the other still has a chunk;
// writes after the end still match.
TEST_F(SeparateChannelsTest, EndComesToEachChannelAfterItsOwnChunks) {
  k.chunk("e\r\n").out("o").ended().expect_write("bye\n");
  // The output is read past the earlier error chunk, which stays waiting. The output then reports
  // its end, while wait_either still names the error channel.
  EXPECT_EQ("o", s.read().bytes);
  EXPECT_EQ(qavx::kPipeEnded, s.read().status);
  EXPECT_EQ(qavx::kPipeEnded, s.wait());
  EXPECT_EQ(host::kChannelErr, s.wait_either().channels);
  EXPECT_EQ("e\r\n", s.read_error().bytes);
  EXPECT_EQ(qavx::kPipeEnded, s.read_error().status);
  EXPECT_EQ(qavx::kOk, s.write("bye\n"));
  EXPECT_EQ(qavx::kPipeEnded, s.read_error().status);
  EXPECT_TRUE(k.ok()) << k.report();
}

// OpenSSH answers the lcd marker on standard error once its echo is out.
TEST_F(SeparateChannelsTest, EchoedLcdMarkerIsAnsweredOnTheErrorChannel) {
  const std::string echo = "sftp> pwd\nRemote working directory: /\nsftp> lcd /dev/null/QX1\n";
  k.expect_write("pwd\n{MARK}\n").chunk("sftp> pwd\nRemote working directory: /\nsftp> {MARK}\n");
  EXPECT_EQ(qavx::kOk, s.write("pwd\nlcd /dev/null/QX1\n"));
  // The answer follows the whole line, handed out in small reads.
  std::string out;
  // The echo has 62 bytes, so reads of 7 need at least nine rounds. Until its final newline has
  // been handed out, only the output may be ready, since the answer must not overtake the echo.
  // The assertion also leaves the loop if the output stops coming.
  while (out.size() < echo.size()) {
    ASSERT_EQ(host::kChannelOut, s.wait_either().channels) << out;
    out += s.read(7).bytes;
  }
  EXPECT_EQ(echo, out);
  EXPECT_EQ(host::kChannelErr, s.wait_either().channels);
  EXPECT_EQ("Couldn't change local directory to \"/dev/null/QX1\": Not a directory\r\n", s.read_error().bytes);
  EXPECT_TRUE(k.ok()) << k.report();

  // Before what the client writes after the echo.
  k.expect_write("{MARK}\n").chunk("sftp> {MARK}\nlater\r\n");
  EXPECT_EQ(qavx::kOk, s.write("lcd /dev/null/Q4\n"));
  EXPECT_EQ("sftp> lcd /dev/null/Q4\n", s.read().bytes);
  EXPECT_EQ("Couldn't change local directory to \"/dev/null/Q4\": Not a directory\r\n", s.read_error().bytes);
  EXPECT_EQ("later\r\n", s.read_error().bytes);
  EXPECT_TRUE(k.ok()) << k.report();

  // Turned off, and for a line that only looks like it.
  k.auto_error_marker(false);
  k.expect_write("{MARK}\n").chunk("sftp> {MARK}\n").err("scripted\r\n");
  EXPECT_EQ(qavx::kOk, s.write("lcd /dev/null/QX2\n"));
  EXPECT_EQ("sftp> lcd /dev/null/QX2\n", s.read().bytes);
  EXPECT_EQ("scripted\r\n", s.read_error().bytes);
  k.auto_error_marker(true);
  // Three lines that must not be answered: a space after the token, text in front of the prompt,
  // and a path with no token.
  k.out("sftp> lcd /dev/null/QX3 \nxsftp> lcd /dev/null/QX3\nsftp> lcd /dev/null/\n");
  EXPECT_EQ(host::kChannelOut, s.wait_either().channels);
  // Read only to use up the chunk, so that ok() does not report it as left over.
  s.read();
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST(ScriptedKernelChannels, MergedProcessHasOneStream) {
  ScriptedKernel k;
  Session s(k);
  ASSERT_EQ("", s.start());
  // With merged channels the chunks come out in script order on one stream. The CR LF line is not
  // split off, and err and out only add further chunks to the same stream.
  k.expect_write("{MARK}\n").chunk("sftp> {MARK}\nerr\r\n").err("e").out("o");
  EXPECT_EQ(qavx::kOk, s.write("lcd /dev/null/Q1\n"));
  auto ready = s.wait_either();
  EXPECT_EQ(qavx::kOk, ready.status);
  EXPECT_EQ(host::kChannelOut, ready.channels);
  // A merged process has no error channel, so the read reports the end at once and takes nothing
  // from the script.
  Out none = s.read_error();
  EXPECT_EQ(qavx::kPipeEnded, none.status);
  EXPECT_EQ("", none.bytes);
  EXPECT_EQ("sftp> lcd /dev/null/Q1\nerr\r\n", s.read().bytes);
  EXPECT_EQ("e", s.read().bytes);
  EXPECT_EQ("o", s.read().bytes);
  EXPECT_EQ(std::vector<std::uint32_t>{host::kExecChannelsMerged}, k.channels());
  EXPECT_TRUE(k.ok()) << k.report();  // no answer added
}

// An action between chunks is done before anything after it is handed out.
TEST_F(SeparateChannelsTest, ActionsRunBeforeALaterChunkTakenOutOfTurn) {
  int ran = 0;
  // Reading e first skips over the unread o, yet the action between them must have run. The second
  // action waits until both chunks are taken.
  k.out("o").then([&] { ++ran; }).err("e").then([&] { ++ran; });
  EXPECT_EQ(0, ran);
  EXPECT_EQ("e", s.read_error().bytes);
  EXPECT_EQ(1, ran);
  EXPECT_EQ("o", s.read().bytes);
  EXPECT_EQ(2, ran);
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST(ScriptedKernelChannels, OutOfTurnCallsFailInsteadOfBlocking) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKernel&)> script;
    std::function<Status(Session&)> call;
    std::string failure;
  };
  // Here a call can be out of turn for one channel while the other still has output: read_error
  // fails with o waiting, and read fails with e waiting.
  const Case cases[] = {
      {"read_error past", [](ScriptedKernel& m) { m.out("o"); }, [](Session& t) { return t.read_error().status; },
       "read_error past the script"},
      {"wait_either past", [](ScriptedKernel&) {}, [](Session& t) { return t.wait_either().status; },
       "wait_either past the script"},
      {"read before write", [](ScriptedKernel& m) { m.err("e").expect_write("quit\n"); },
       [](Session& t) { return t.read().status; }, "read while a write was expected: quit\\n"},
      {"wait_either before write", [](ScriptedKernel& m) { m.expect_write("quit\n"); },
       [](Session& t) { return t.wait_either().status; }, "wait_either while a write was expected: quit\\n"},
      {"write before the error channel is read", [](ScriptedKernel& m) { m.chunk("o\nx\r\n").expect_write("a"); },
       [](Session& t) {
         // Only the output half of the chunk is read. The error line is still unread, so the write
         // comes too early and the message names that line.
         EXPECT_EQ("o\n", t.read().bytes);
         return t.write("a");
       },
       "write while output was expected (next: err chunk \"x\\r\\n\")"},
  };
  for (const Case& c : cases) {
    ScriptedKernel m;
    Session t(m);
    t.channels = host::kExecChannelsSeparate;
    ASSERT_EQ("", t.start());
    c.script(m);
    EXPECT_EQ(ScriptedKernel::kScriptFailure, c.call(t)) << c.name;
    EXPECT_EQ(1u, m.failures().size()) << c.name << "\n" << m.report();
    EXPECT_TRUE(has(m.failures(), c.failure)) << c.name << "\n" << m.report();
  }
  ScriptedKernel m;
  Session t(m);
  // One above the highest accepted value. The message shows it as 2, and start() reports exec as
  // the operation that failed.
  t.channels = host::kExecChannelsSeparate + 1;
  EXPECT_EQ("exec", t.start());
  EXPECT_TRUE(has(m.failures(), "exec: channels 2")) << m.report();
}

}  // namespace
