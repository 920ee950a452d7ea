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

constexpr std::uint32_t kTkels[] = {'t', 'k', 'e', 'l', 's'};
constexpr const char* kCommand = "sftp -b - user@127.0.0.1";

struct Out {
  Status status;
  std::string bytes;
};

// One client session in the module's order: start, commands, deassign.
struct Session {
  explicit Session(ScriptedKernel& k) : tk(k.handle()) {}
  ~Session() { stop(); }

  // Empty when the client runs, else the operation that failed.
  std::string start() {
    host::TkPoolParams pool_params{};
    host::TkPool* pool = tk->ops->create_pool(tk, &pool_params, 0, "poolName");
    if (!pool) return "create_pool";
    std::string failed = start_in(pool);
    tk->ops->release(tk, pool);
    return failed;
  }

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
    const std::int64_t len = static_cast<std::int64_t>(std::strlen(kCommand)) + 1;
    auto* buf = static_cast<char*>(tk->ops->pool_allocate(tk, pool, 4 * len, host::kTkPoolAllocFlags));
    if (!buf) return "pool_allocate";
    std::int64_t out_len = 0;
    if (tk->ops->convert(tk, conv, kCommand, len, buf, 4 * len, &out_len, 0) != qavx::kOk) return "convert";
    static const std::uint8_t environment[host::kExecEnvironmentSize]{};
    host::TkExecRecord rec{};
    rec.command = buf;
    rec.environment = environment;
    rec.mode = host::kExecMode;
    rec.options = host::kExecOptions;
    if (ext->ops->call(ext, &rec, "exec", journal, &proc, 0) != qavx::kOk) return "exec";
    return {};
  }

  Status write(std::string_view s) { return proc->ops->write(proc, s.data(), std::ssize(s), journal); }
  Out read(std::int64_t size = host::kMaxRead, std::int32_t flag = host::kReadWait) {
    std::vector<char> buf(static_cast<std::size_t>(size));
    std::int64_t count = -1;
    const Status s = proc->ops->read(proc, flag, buf.data(), size, &count, journal);
    return {s, std::string(buf.data(), static_cast<std::size_t>(count))};
  }
  Status wait(std::int64_t ms = 100) { return proc->ops->wait(proc, ms, journal); }

  // Deassign order: journal, then end and release the process, then the extension.
  void stop(bool end = true) {
    if (journal) tk->ops->release(tk, journal);
    if (proc) {
      if (end) proc->ops->end(proc);
      proc->ops->release(proc);
    }
    if (ext) tk->ops->release(tk, ext);
    journal = nullptr, proc = nullptr, ext = nullptr;
  }

  host::TkHandle* tk;
  host::TkJournal* journal = nullptr;
  host::TkExtension* ext = nullptr;
  host::TkProcess* proc = nullptr;
};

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
    EXPECT_EQ(3, k.live_objects());  // journal, extension, process
    EXPECT_EQ(qavx::kOk, s.write("pwd\n"));
    EXPECT_EQ("sftp> ", s.read().bytes);
  }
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
  EXPECT_EQ(ScriptedKernel::kNoRoom, tk->ops->convert(tk, conv, "abcd", 4, dst, 4, &n, 0));
  EXPECT_EQ(qavx::kOk, tk->ops->convert(tk, conv, "abc", 3, dst, 4, &n, 0));
  EXPECT_EQ(3, n);
  EXPECT_STREQ("abc", dst);
  tk->ops->release(tk, conv);
  tk->ops->release(tk, journal);
  EXPECT_EQ(0, k.live_objects());
  EXPECT_TRUE(k.ok()) << k.report();
}

class ScriptedKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ("", s.start()); }
  ScriptedKernel k;
  Session s{k};
};

TEST_F(ScriptedKernelTest, WritesMatchAsOneStream) {
  const std::vector<std::vector<std::string>> splits = {
      {"cd \"/data/in\"\npwd\n"},
      {"c", "d \"/da", "ta/in\"\np", "wd\n"},
      {"cd \"/data/in\"\n", "", "pwd\n"},
  };
  for (const auto& pieces : splits) {
    k.expect_write("cd \"/data/in\"\n").expect_write("pwd\n").chunk("sftp> ");
    for (const auto& p : pieces) EXPECT_EQ(qavx::kOk, s.write(p)) << p;
    EXPECT_EQ("sftp> ", s.read().bytes);
  }
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST_F(ScriptedKernelTest, MismatchIsReportedAndLeavesTheScript) {
  k.expect_write("cd \"/data/in\"\n").chunk("sftp> ");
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
  EXPECT_FALSE(k.ok());
}

TEST_F(ScriptedKernelTest, MarkersAreCapturedAndExpanded) {
  k.expect_write("ls\n{MARK}\n").chunk("a\nsftp> {MARK}\n");
  k.expect_write("pwd\n{MARK}\n").chunk("{MARK} {{x}");
  k.expect_write("\r\n{MARK}\n").chunk("sftp> {TOKEN} {MARK}");
  EXPECT_EQ(qavx::kOk, s.write("ls\n#"));
  EXPECT_EQ(qavx::kOk, s.write("1"));
  EXPECT_EQ(qavx::kOk, s.write("\n"));
  EXPECT_EQ("a\nsftp> #1\n", s.read().bytes);
  EXPECT_EQ(qavx::kOk, s.write("pwd\n#42\n"));
  EXPECT_EQ("#42 {x}", s.read().bytes);
  EXPECT_EQ(qavx::kOk, s.write("\r\nQ9F\n"));  // a bare token
  EXPECT_EQ("sftp> Q9F Q9F", s.read().bytes);
  EXPECT_EQ((std::vector<std::string>{"#1", "#42", "Q9F"}), k.marks());
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST(ScriptedKernelScript, MalformedMarkersFail) {
  for (const char* wrong : {"ls\n\n", "ls\n#\n", "ls\n##1\n", "ls\n#a b\n", "ls\nQ-1\n"}) {
    ScriptedKernel m;
    Session t(m);
    ASSERT_EQ("", t.start());
    m.expect_write("ls\n{MARK}\n");
    EXPECT_EQ(ScriptedKernel::kScriptFailure, t.write(wrong)) << wrong;
    EXPECT_TRUE(has(m.failures(), "expected: ")) << m.report();
    EXPECT_TRUE(m.marks().empty());
  }
}

TEST_F(ScriptedKernelTest, ChunkReadInPartsGetsItsStatusLast) {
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
  k.expect_write("get\n").then([&] { ran.push_back("after the write"); }).chunk("ok").then([&] {
    ran.push_back("after the chunk");
  });
  EXPECT_EQ(qavx::kOk, s.write("ge"));
  EXPECT_EQ(1u, ran.size());  // the write is not done yet
  EXPECT_EQ(qavx::kOk, s.write("t\n"));
  EXPECT_EQ(2u, ran.size());
  EXPECT_EQ("ok", s.read().bytes);
  EXPECT_EQ((std::vector<std::string>{"first", "after the write", "after the chunk"}), ran);
  k.then([&] { ran.push_back("appended at the end"); });
  EXPECT_EQ(4u, ran.size());
  EXPECT_TRUE(k.ok()) << k.report();
}

TEST_F(ScriptedKernelTest, SilenceLastsUntilTheNextWrite) {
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
      k.expect_write("pwd\n").expect_write("pwd\n");
      k.fail(op, nth);
      for (int run = 1; run <= 3; ++run) {
        Session s(k);
        std::string failed = s.start();
        if (failed.empty() && s.write("pwd\n") == ScriptedKernel::kInjectedFailure) failed = "write";
        EXPECT_EQ(run == nth ? name : "", failed) << name << " nth " << nth << " run " << run;
      }
      EXPECT_TRUE(k.ok()) << name << "\n" << k.report();
      EXPECT_EQ(0, k.live_objects()) << name;
    }
  }
}

TEST(ScriptedKernelInjection, UnusedInjectionAndUnconsumedStepsAreReported) {
  ScriptedKernel k;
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
    s.stop();
    EXPECT_EQ(0, k.live_objects()) << c.name;
  }
}

}  // namespace
