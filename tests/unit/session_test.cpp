// The client start, the reply reader, the remote directory and the single
// download, played exactly by the scripted kernel.
#include <gtest/gtest.h>

#include <string>

#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ModuleHost;
using qavx::test::ScriptedKernel;

constexpr const char* kOpts = "host=h user=u wait_milliseconds=1";

class Session : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.bound); }
  void TearDown() override {
    for (const char* n : assigned_) host.deassign(n);
    EXPECT_EQ(0u, k().live_processes()) << "a client outlived its fileref";
    EXPECT_EQ(0u, k().live_objects());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  ScriptedKernel& k() { return host.kernel; }

  Ffcb* assign_and_build(const char* name, const std::string& path, const std::string& opts,
                         OptionBlock* open = nullptr) {
    EXPECT_EQ(kOk, host.assign(name, path, opts));
    assigned_.push_back(name);
    return host.make_ffcb(name, open);
  }

  // The start of an echoing client, then its cd into `dir`.
  void echoing_start(const std::string& dir) {
    k().expect_write("{MARK}\n").chunk("Connected to h.\r\n").chunk("sftp> {MARK}\n");
    if (!dir.empty()) {
      k().expect_write("cd \"" + dir + "\"\n{MARK}\n").chunk("sftp> cd \"" + dir + "\"\nsftp> {MARK}\n");
    }
  }

  std::vector<int> numbers() {
    std::vector<int> out;
    for (const auto& m : host.rt.messages) out.push_back(m.number);
    return out;
  }

  // The text attached to the status is message n of the catalogue.
  void expect_attached(int n) {
    const auto subs = host.rt.take_substitutions();
    ASSERT_EQ(1u, subs.size());
    EXPECT_EQ(minihost::format_message(566, n, {}) + '\0', subs[0]) << "message " << n;
  }

  std::string attached() {
    const auto subs = host.rt.take_substitutions();
    return subs.size() == 1 ? subs[0] : std::string("<none>");
  }

  ModuleHost host;
  std::vector<const char*> assigned_;
};

TEST_F(Session, EchoingClientStartsAndEntersTheDirectory) {
  Ffcb* f = assign_and_build("f", "/data/in/x.csv", kOpts);
  echoing_start("/data/in");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(CLIENT_ECHOES, f->fileref_rec->client_kind);
  ASSERT_EQ(1u, k().commands().size());
  EXPECT_EQ("sftp   u@h", k().commands()[0]);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, PromptingClientStartsAndEntersTheDirectory) {
  Ffcb* f = assign_and_build("f", "/data/in/x.csv", kOpts);
  k().expect_write("{MARK}\n")
      .chunk("Remote working directory is /home/u\n")
      .chunk("psftp> ")
      .chunk("psftp> ")
      .expect_write("cd \"/data/in\"\n{MARK}\n")
      .chunk("Remote directory is now /data/in\npsftp> psftp> ");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(CLIENT_PROMPTS, f->fileref_rec->client_kind);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, PlainClientKeepsTheLineFeedRule) {
  // A greeting line and then silence: neither an echo nor a prompt.
  Ffcb* f = assign_and_build("f", "/data/in/x.csv", kOpts);
  k().expect_write("{MARK}\n")
      .chunk("Welcome\n")
      .status(kPipeTimeout)
      .expect_write("cd \"/data/in\"\n")
      .chunk("ok\n");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(CLIENT_PLAIN, f->fileref_rec->client_kind);
  EXPECT_EQ(1u, f->prompt_seen);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, NoPromptWaitsUntilAReadFails) {
  Ffcb* f = assign_and_build("f", "/x", kOpts);
  k().expect_write("{MARK}\n").chunk("Conn").chunk("ecting").chunk("...").status(kPipeTimeout);
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ((std::vector<int>{168}), numbers());
  expect_attached(146);
  EXPECT_EQ(0u, k().live_processes());  // a failed start is ended at once
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, FailuresAtStart) {
  struct Case {
    const char* output;
    std::vector<int> messages;
  };
  const Case cases[] = {
      {"ssh: Could not resolve hostname h: host does not exist\r\n", {123, 168}},
      {"login as: ", {144, 168}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    host.rt.messages.clear();
    Ffcb* f = assign_and_build("f", "/x", kOpts);
    k().expect_write("{MARK}\n").chunk(c.output);
    EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
    EXPECT_EQ(c.messages, numbers());
    expect_attached(150);
    term(f);
    host.deassign("f");
    assigned_.clear();
  }
  // The output ends: the client could not start.
  host.rt.messages.clear();
  Ffcb* f = assign_and_build("f", "/x", kOpts);
  k().expect_write("{MARK}\n").chunk("Host key verification failed.\r\n").ended();
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ((std::vector<int>{168}), numbers());
  expect_attached(150);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, HostKeyNotCachedEndsTheStartWithNothingWritten) {
  Ffcb* f = assign_and_build("f", "/data/x", kOpts);
  k().expect_write("{MARK}\n")
      .chunk("The host key is not cached for this server:\n  h (port 22)\n")
      .chunk("psftp> ")
      .chunk("psftp> ");
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  // Reported like any start that fails, with the text attached.
  EXPECT_EQ((std::vector<int>{168}), numbers());
  expect_attached(150);
  EXPECT_TRUE(k().ok()) << k().report();  // no cd was written
  EXPECT_EQ(0u, k().live_processes());
  term(f);
}

TEST_F(Session, KernelFailuresAtStart) {
  struct Case {
    ScriptedKernel::Op op;
    Status status;
    int message;  // 0: none
  };
  const Case cases[] = {
      {ScriptedKernel::Op::CreatePool, kReported, 189},   {ScriptedKernel::Op::CreateJournal, kReported, 188},
      {ScriptedKernel::Op::LoadExtension, kReported, 148}, {ScriptedKernel::Op::GetConverter, kReported, 149},
      {ScriptedKernel::Op::PoolAllocate, kNoStorage, 0},   {ScriptedKernel::Op::Exec, kReported, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    host.rt.messages.clear();
    Ffcb* f = assign_and_build("f", "/x", kOpts);
    k().fail(c.op);
    EXPECT_EQ(c.status, connect_to_server(*f, host.ctx));
    EXPECT_EQ(std::vector<int>{}, numbers());
    if (c.message != 0) expect_attached(c.message);
    term(f);
    host.deassign("f");
    assigned_.clear();
    EXPECT_EQ(0u, k().live_objects());
  }
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Session, BatchClientRunsToTheEndAndGetsNothingWritten) {
  Ffcb* f = assign_and_build("f", "/data/in/x.csv", "host=h options='-b cmds' wait_milliseconds=1");
  k().chunk("sftp> get x.csv\n").chunk("Fetching /data/in/x.csv to x.csv\n").ended();
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(1u, f->fileref_rec->batch);
  EXPECT_EQ("sftp -b cmds  h", k().commands()[0]);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, BatchFailureNamesTheBatchFile) {
  Ffcb* f = assign_and_build("f", "/x", "host=h batchfile='cmds' wait_milliseconds=1");
  k().chunk("cmds: No such file or directory\n").ended();
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ((std::vector<int>{187, 168}), numbers());
  expect_attached(150);
  EXPECT_EQ("sftp   -b \"cmds\" h", k().commands()[0]);
  term(f);
}

TEST_F(Session, DebugEchoesEveryChunkAsRead) {
  Ffcb* f = assign_and_build("f", "/x", "host=h debug wait_milliseconds=1");
  k().expect_write("{MARK}\n").chunk("Connected to h.\r\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  ASSERT_EQ(2u, host.rt.messages.size());
  EXPECT_EQ(16, host.rt.messages[0].number);
  EXPECT_EQ("Connected to h.\r\n", host.rt.messages[0].args[0]);
  EXPECT_EQ(0u, host.rt.messages[1].args[0].find("sftp> #QAVX"));
  term(f);
}

TEST_F(Session, GetWaitsForTheWholeReply) {
  Ffcb* f = assign_and_build("f", "/data/in/a.csv", kOpts);
  echoing_start("/data/in");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  host.set_staging_path(f, "/tmp/s1");
  // The first chunk has a line feed long before the transfer is done; the
  // marker's echo comes split over three chunks.
  k().expect_write("get \"a.csv\" \"/tmp/s1\"\n{MARK}\n")
      .chunk("sftp> get \"a.csv\" \"/tmp/s1\"\n")
      .chunk("Fetching /data/in/a.csv to /tmp/s1\n")
      .chunk("sftp> #QA")
      .chunk("VX")
      .chunk("{MARK}\n");
  // The last chunk's {MARK} is the whole marker; the scanner must not take
  // the split pieces for it, and must read to the end.
  const Status s = getfile(*f);
  EXPECT_EQ(kOk, s);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, GetFailuresAnywhereInTheReply) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails;
  };
  const Case cases[] = {
      {"nope.csv", {"sftp> get \"nope.csv\" \"/tmp/s1\"\n", "File \"/data/in/nope.csv\" not fo", "und.\r\nsftp> {MARK}\n"}, true},
      {"secret", {"sftp> get \"secret\" \"/tmp/s1\"\nremote open \"/data/in/secret\": Permission denied\r\n", "sftp> {MARK}\n"}, true},
      {"x", {"psftp> ", "/data/in/x: open for read: no such file or directory\npsftp> ", "psftp> "}, true},
      // The client's own words only: names the module sent are taken out.
      {"not found.csv", {"sftp> get \"not found.csv\" \"/tmp/s1\"\nFetching /data/in/not found.csv to /tmp/s1\n", "sftp> {MARK}\n"}, false},
      {"Permission denied.txt", {"sftp> get \"Permission denied.txt\" \"/tmp/s1\"\n", "sftp> {MARK}\n"}, false},
      // Names overlapping in the reply: the one that starts first is taken
      // out, wherever the chunks were cut.
      {"1 Permission denied", {"sftp> get \"1 Permission denied\" \"/tmp/s1\"\n/tmp/s1", " Permission denied\r\n", "sftp> {MARK}\n"}, true},
      {"1 Permission denied", {"sftp> get \"1 Permission denied\" \"/tmp/s1\"\n/tmp/s1 Permission denied\r\n", "sftp> {MARK}\n"}, true},
      // A chunk that ends inside a name, where the name says "login as:".
      {"login as: x", {"sftp> get \"login as: x\" \"/tmp/s1\"\nFetching /data/in/login as:", " x to /tmp/s1\n", "sftp> {MARK}\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.rt.messages.clear();
    Ffcb* f = assign_and_build("f", std::string("/data/in/") + c.name, kOpts);
    const bool prompting = c.chunks[0] == "psftp> ";
    if (prompting) {
      k().expect_write("{MARK}\n").chunk("Remote working directory is /home/u\npsftp> psftp> ");
      k().expect_write("cd \"/data/in\"\n{MARK}\n").chunk("Remote directory is now /data/in\npsftp> psftp> ");
    } else {
      echoing_start("/data/in");
    }
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    host.set_staging_path(f, "/tmp/s1");
    k().expect_write(std::string("get \"") + c.name + "\" \"/tmp/s1\"\n{MARK}\n");
    for (std::size_t i = prompting ? 1 : 0; i < c.chunks.size(); ++i) k().chunk(c.chunks[i]);
    const Status s = getfile(*f);
    EXPECT_EQ(c.fails ? kReported : kOk, s);
    if (c.fails) {
      EXPECT_EQ((std::vector<int>{}), numbers());
      EXPECT_NE(std::string::npos, attached().find(c.name));
    }
    EXPECT_TRUE(k().ok()) << k().report();
    term(f);
    host.deassign("f");
    assigned_.clear();
  }
}

TEST_F(Session, ALoginPromptAtTheEndOfAReplyIsSeen) {
  Ffcb* f = assign_and_build("f", "/data/in/a-long-file-name.csv", kOpts);
  echoing_start("/data/in");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  host.set_staging_path(f, "/tmp/s1");
  k().expect_write("get \"a-long-file-name.csv\" \"/tmp/s1\"\n{MARK}\n").chunk("login as: ");
  host.rt.messages.clear();
  EXPECT_EQ(kReported, getfile(*f));
  EXPECT_EQ((std::vector<int>{144}), numbers());
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, GetCommandIsByteExact) {
  Ffcb* f = assign_and_build("f", "a.csv", kOpts);
  echoing_start("");  // no directory part: no cd
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  host.set_staging_path(f, "/tmp/s1");
  k().expect_write("get \"a.csv\" \"/tmp/s1\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kOk, getfile(*f));
  EXPECT_EQ(std::string("get \"a.csv\" \"/tmp/s1\"\n"), std::string(f->command, f->command_len));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, NamesThatWouldChangeACommandAreRefused) {
  const char* names[] = {"a\"b.csv", "a\nrm -rf x", "tab\there", "back\\"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Ffcb* f = assign_and_build("f", std::string("/d/") + name, kOpts);
    echoing_start("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    host.set_staging_path(f, "/tmp/s1");
    EXPECT_EQ(kReported, getfile(*f));  // nothing written: the script has no write for it
    const std::string text = attached();
    EXPECT_EQ(std::string::npos, text.find('\n')) << "control characters are shown escaped";
    EXPECT_TRUE(k().ok()) << k().report();
    term(f);
    host.deassign("f");
    assigned_.clear();
  }
  // A directory with a line feed is refused before the cd.
  Ffcb* f = assign_and_build("f", "/d\nx/y.csv", kOpts);
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, MissingDirectoryWithoutNew) {
  Ffcb* f = assign_and_build("f", "/data/out/x.csv", kOpts);
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/data/out\"\n{MARK}\n")
      .chunk("sftp> cd \"/data/out\"\nstat remote: No such file or directory\r\nsftp> {MARK}\n");
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_NE(std::string::npos, attached().find("/data/out/x.csv"));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, MissingDirectoryTwoLevelsDeep) {
  // OpenSSH words it differently when more than one level is missing.
  Ffcb* f = assign_and_build("f", "/data/a/b/x.csv", kOpts);
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/data/a/b\"\n{MARK}\n")
      .chunk("sftp> cd \"/data/a/b\"\nrealpath /data/a/b: No such file\r\nsftp> {MARK}\n");
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, NewCreatesTheDirectoryLevelByLevel) {
  // A file path: the directory is created, not one named after the file.
  Ffcb* f = assign_and_build("f", "/a/b/c/x.csv", "host=h new wait_milliseconds=1");
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/a/b/c\"\n{MARK}\n").chunk("stat remote: No such file or directory\r\nsftp> {MARK}\n");
  k().expect_write("mkdir \"/a\"\n{MARK}\n").chunk("remote mkdir \"/a\": Failure\r\nsftp> {MARK}\n");
  k().expect_write("mkdir \"/a/b\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("mkdir \"/a/b/c\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/a/b/c\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, NewEndsAfterOneRound) {
  struct Case {
    const char* last_mkdir_answer;
    Status status;
  };
  const Case cases[] = {{"remote mkdir \"/a\": Failure\r\n", kMkdirFailed},
                        {"remote mkdir \"/a\": Permission denied\r\n", kReported}};
  for (const auto& c : cases) {
    Ffcb* f = assign_and_build("f", "/a/x.csv", "host=h new wait_milliseconds=1");
    k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
    k().expect_write("cd \"/a\"\n{MARK}\n").chunk("stat remote: No such file or directory\r\nsftp> {MARK}\n");
    k().expect_write("mkdir \"/a\"\n{MARK}\n").chunk(std::string(c.last_mkdir_answer) + "sftp> {MARK}\n");
    k().expect_write("cd \"/a\"\n{MARK}\n").chunk("stat remote: No such file or directory\r\nsftp> {MARK}\n");
    EXPECT_EQ(c.status, connect_to_server(*f, host.ctx));
    EXPECT_TRUE(k().ok()) << k().report();
    term(f);
    host.deassign("f");
    assigned_.clear();
  }
}

TEST_F(Session, DirectoryComesFromTheFilerefNotTheOpenOptions) {
  ASSERT_EQ(kOk, host.assign("d", "/data/dir", "dir host=h wait_milliseconds=1"));
  assigned_.push_back("d");
  OptionBlock* open = host.options("debug");
  Ffcb* f = host.make_ffcb("d", open);
  ASSERT_EQ(OPT_DEBUG, f->flags);  // the open-time flags replaced DIR
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/data/dir\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, OneLiveClientAcrossReassignRestartAndFailure) {
  Ffcb* f = assign_and_build("f", "/x", kOpts);
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  term(f);
  // Reassign keeps the client; the next start replaces it.
  ASSERT_EQ(kOk, host.assign("f", "/y", kOpts));
  EXPECT_TRUE(needs_client(*host.record("f")));
  f = host.make_ffcb("f");
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(1u, k().live_processes());
  term(f);
  // A failed start leaves none.
  f = host.make_ffcb("f");
  k().expect_write("{MARK}\n").ended();
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ(0u, k().live_processes());
  term(f);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Session, AClientThatIsGoneIsReplacedAtTheNextOpen) {
  Ffcb* f = assign_and_build("f", "/d/x.csv", kOpts);
  echoing_start("/d");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  FilerefRecord* rec = f->fileref_rec;
  rec->state &= ~FR_FIRST_OPEN;
  EXPECT_FALSE(needs_client(*rec));
  host.set_staging_path(f, "/tmp/s1");

  // A write to it fails: the next open starts a new client.
  k().fail(ScriptedKernel::Op::Write);
  EXPECT_EQ(kReported, getfile(*f));
  EXPECT_TRUE(needs_client(*rec));
  term(f);
  f = host.make_ffcb("f");
  echoing_start("/d");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(1, k().live_processes());
  EXPECT_EQ(2u, k().commands().size());
  rec->state &= ~FR_FIRST_OPEN;

  // Its output ends: the same.
  host.set_staging_path(f, "/tmp/s1");
  k().expect_write("get \"x.csv\" \"/tmp/s1\"\n{MARK}\n").chunk("Connection closed\r\n").ended();
  EXPECT_EQ(kReported, getfile(*f));
  EXPECT_TRUE(needs_client(*rec));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, A255ByteMessageKeepsItsTerminator) {
  const std::string name(300, 'n');
  Ffcb* f = assign_and_build("f", "/d/" + name, kOpts);
  echoing_start("/d");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  host.set_staging_path(f, "/tmp/s1");
  k().expect_write("get \"" + name + "\" \"/tmp/s1\"\n{MARK}\n").chunk("File \"/d/x\" not found.\r\nsftp> {MARK}\n");
  EXPECT_EQ(kReported, getfile(*f));
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(256u, subs[0].size());
  EXPECT_EQ('\0', subs[0].back());
  term(f);
}

}  // namespace
