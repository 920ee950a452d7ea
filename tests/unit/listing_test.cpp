// The remote listing and the multiple download, played exactly by the
// scripted kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ModuleHost;
using qavx::test::ScriptedKernel;

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.bound); }
  void TearDown() override {
    if (f_ != nullptr) term(f_);
    host.deassign("f");
    EXPECT_EQ(0, k().live_processes());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  ScriptedKernel& k() { return host.kernel; }

  // A fileref whose client has started: echoing (OpenSSH), prompting (psftp)
  // or plain, already in its directory.
  Ffcb* started(const std::string& path, const std::string& opts, char kind = 'e') {
    EXPECT_EQ(kOk, host.assign("f", path, "host=h wait_milliseconds=1 " + opts));
    f_ = host.make_ffcb("f");
    if (kind == 'e') {
      k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
    } else if (kind == 'p') {
      k().expect_write("{MARK}\n").chunk("Remote working directory is /r\npsftp> psftp> ");
    } else {
      k().expect_write("{MARK}\n").chunk("Welcome\n").status(kPipeTimeout);
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string dir = path.substr(0, slash);
      const std::string mark = kind == 'p' ? "psftp> psftp> " : kind == 'e' ? "sftp> {MARK}\n" : "ok\n";
      k().expect_write("cd \"" + dir + "\"\n" + (kind == 'x' ? "" : "{MARK}\n")).chunk(mark);
    }
    EXPECT_EQ(kOk, connect_to_server(*f_, host.ctx));
    return f_;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (NameEntry* e = f_->name_first; e != nullptr; e = e->next) out.emplace_back(e->text, e->length);
    return out;
  }

  std::vector<int> numbers() {
    std::vector<int> out;
    for (const auto& m : host.rt.messages) out.push_back(m.number);
    return out;
  }

  ModuleHost host;
  Ffcb* f_ = nullptr;
};

TEST_F(Listing, OneNamePerLineKeepsBlanksAndDropsCarriageReturns) {
  started("/r/x", "");
  k().expect_write("ls -1\n{MARK}\n")
      .chunk("sftp> ls -1\nNo such file or directory.csv\nQ1 report.csv\r\nb..c.csv\n.hidden\nNo such file or direc")
      .chunk("tory.txt\nlast\nsftp> #QA")
      .chunk("{MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"No such file or directory.csv", "Q1 report.csv", "b..c.csv",
                                      "No such file or directory.txt", "last"}),
            names());
  EXPECT_EQ(OPT_LS, f_->flags & OPT_LS);
  EXPECT_EQ(f_->name_first, f_->name_next);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, AllNamesKeepDotNamesButNotDotAndDotDot) {
  started("/r/x", "lsa");
  k().expect_write("ls -1a\n{MARK}\n").chunk("sftp> ls -1a\n.\n..\n.profile\nx\nsftp> {MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{".profile", "x"}), names());
  EXPECT_EQ(0u, f_->flags & OPT_LS);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, EmptyDirectory) {
  started("/r/x", "");
  k().expect_write("ls -1\n{MARK}\n").chunk("sftp> ls -1\n").chunk("sftp> {MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(nullptr, f_->name_pool);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, LongLayoutOfAPromptingClientAfterItRefusesTheFlag) {
  started("/r/x", "", 'p');
  k().expect_write("ls -1\n{MARK}\n")
      .chunk("Unable to open -1: no such file or directory\npsftp> psftp> ")
      .expect_write("ls \n{MARK}\n")
      .chunk("Listing directory /r\n"
             "drwxr-xr-x    2 u        u            4096 Dec 18 14:00 .\n"
             "drwxr-xr-x    9 u        u            4096 Dec 18 14:00 ..\n"
             "-rw-r--r--    1 u        u               5 Dec 18 14:00 Q1 report.csv\n"
             "-rw-r--r--    1 u        u               5 Dec 18 14:00 .hidden\n"
             "-rw-r--r--    1 u        u               5 Dec 18 14:00 a\n")
      .chunk("psftp> ")
      .chunk("psftp> ");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"Q1 report.csv", "a"}), names());
  EXPECT_EQ(LIST_LONG, f_->flags & LIST_LONG);
  EXPECT_TRUE(k().ok()) << k().report();

  // The refusal is remembered for the session.
  k().expect_write("ls \n{MARK}\n").chunk("Listing directory /r\npsftp> psftp> ");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, ClientRefusingTheFlagUnderMgetIsNoMiss) {
  started("/r/*.csv", "mget", 'p');
  k().expect_write("ls -1 *.csv\n{MARK}\n")
      .chunk("Unable to open -1: no such file or directory\npsftp> psftp> ")
      .expect_write("ls *.csv\n{MARK}\n")
      .chunk("Listing directory /r\n-rw-r--r--    1 u        u               5 Dec 18 14:00 a.csv\npsftp> psftp> ");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"a.csv"}), names());
  EXPECT_TRUE(numbers().empty());
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, InvalidFlagFallsBackToColumns) {
  started("/r/x", "");
  k().expect_write("ls -1\n{MARK}\n")
      .chunk("sftp> ls -1\nInvalid flag -1\nsftp> {MARK}\n")
      .expect_write("ls \n{MARK}\n")
      .chunk("sftp> ls \na.csv   b.csv\nc.csv\nsftp> {MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"a.csv", "b.csv", "c.csv"}), names());
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, FailuresInTheFirstLine) {
  struct Case {
    const char* opts;
    const char* command;
    const char* reply;
    std::vector<int> logged;
    const char* named;
  };
  const Case cases[] = {
      {"mget", "ls -1 *.zzz", "Can't ls: \"/r/*.zzz\" not found\r\n", {143}, "ls -1 *.zzz"},
      {"lsfile='sub'", "ls -1 sub", "Can't ls: \"/r/sub\" not found\r\n", {145}, "sub"},
      {"lsfile='*.q'", "ls -1 *.q", "Can't ls: \"/r/*.q\" not found\r\n", {}, "*.q"},
      {"", "ls -1", "remote readdir(\"/r\"): No such file or directory\r\n", {}, "/r/*.zzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    host.rt.messages.clear();
    started("/r/*.zzz", c.opts);
    k().expect_write(std::string(c.command) + "\n{MARK}\n")
        .chunk(std::string("sftp> ") + c.command + "\n" + c.reply + "sftp> {MARK}\n");
    EXPECT_EQ(kReported, dols(*f_));
    EXPECT_EQ(c.logged, numbers());
    const auto subs = host.rt.take_substitutions();
    ASSERT_EQ(1u, subs.size());
    EXPECT_NE(std::string::npos, subs[0].find(c.named)) << subs[0];
    EXPECT_TRUE(k().ok()) << k().report();
    term(f_);
    f_ = nullptr;
    host.deassign("f");
  }
}

TEST_F(Listing, NamesThatDoNotFitAreLeftOutWithANote) {
  started("/r/x", "");
  const std::string long_name(600, 'n');
  const std::string long_line(5000, 'l');
  k().expect_write("ls -1\n{MARK}\n")
      .chunk("sftp> ls -1\na\n" + long_name + "\n" + long_line.substr(0, 3000))
      .chunk(long_line.substr(3000) + "\nb\n" + std::string(515, 'm') + "\nsftp> {MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"a", "b", std::string(515, 'm')}), names());
  ASSERT_EQ((std::vector<int>{250, 251}), numbers());
  EXPECT_EQ("600", host.rt.messages[0].args[1]);
  EXPECT_EQ("5000", host.rt.messages[1].args[1]);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, PlainClientEndsWhenItFallsSilent) {
  started("/r/x", "", 'x');
  // No marker for a client that does not show readiness.
  k().expect_write("ls -1\n").chunk("a\nb").chunk("\nc\n").status(kPipeTimeout);
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names());
  EXPECT_TRUE(k().ok()) << k().report();

  // Silent from the start: no output came in time.
  k().expect_write("ls -1\n").status(kPipeTimeout);
  EXPECT_EQ(kReported, dols(*f_));

  // More than 58000 bytes, then silence: a note, and the names so far.
  std::string big;
  for (int i = 0; i < 6000; ++i) big += "name" + std::to_string(100000 + i) + "\n";
  host.rt.messages.clear();
  k().expect_write("ls -1\n");
  for (std::size_t i = 0; i < big.size(); i += 8000) k().chunk(big.substr(i, 8000));
  k().status(kPipeTimeout);
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<int>{238}), numbers());
  EXPECT_EQ(3u + 6000u, names().size());
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, DebugNamesEachEntry) {
  started("/r/x", "debug");
  host.rt.messages.clear();
  k().expect_write("ls -1\n{MARK}\n").chunk("sftp> ls -1\na\nsftp> {MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  std::vector<std::string> echoed;
  for (const auto& m : host.rt.messages) echoed.push_back(m.args[0]);
  EXPECT_EQ(2u, echoed.size());  // the chunk, then the name
  EXPECT_EQ("a", echoed.back());
}

TEST_F(Listing, NoStorageForTheNamePool) {
  started("/r/x", "");
  k().expect_write("ls -1\n{MARK}\n").chunk("sftp> ls -1\na\nsftp> {MARK}\n");
  host.rt.refuse_allocation(1);
  EXPECT_EQ(kReported, dols(*f_));
  host.rt.refuse_allocation(0);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, MgetFetchesEachNameInTurn) {
  started("/r/*.csv", "mget");
  host.set_staging_path(f_, "/tmp/s1");
  k().expect_write("ls -1 *.csv\n{MARK}\n").chunk("sftp> ls -1 *.csv\na.csv\nb.csv\nc.csv\nsftp> {MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  k().expect_write("get \"a.csv\" \"/tmp/s1\"\n{MARK}\n").chunk("Fetching /r/a.csv to /tmp/s1\nsftp> {MARK}\n");
  k().expect_write("get \"b.csv\" \"/tmp/s1\"\n{MARK}\n")
      .chunk("File \"/r/b.csv\" not found.\r\nsftp> {MARK}\n");
  k().expect_write("get \"c.csv\" \"/tmp/s1\"\n{MARK}\n")
      .chunk("remote open \"/r/c.csv\": Permission denied\r\nsftp> {MARK}\n");
  EXPECT_EQ(kOk, mget_next_file(*f_));
  EXPECT_EQ("a.csv", std::string(f_->remote_name, f_->remote_name_len));
  EXPECT_EQ(std::string("get \"a.csv\" \"/tmp/s1\"\n"), std::string(f_->command, f_->command_len));
  EXPECT_EQ(kMgetSkipped, mget_next_file(*f_));
  EXPECT_EQ("b.csv", std::string(f_->remote_name, f_->remote_name_len));
  EXPECT_EQ(kMgetSkipped, mget_next_file(*f_));
  EXPECT_EQ(kEndOfData, mget_next_file(*f_));
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, MgetOfAPromptingClientPassesOverUnreadableFiles) {
  started("/r/*.csv", "mget", 'p');
  host.set_staging_path(f_, "/tmp/s1");
  k().expect_write("ls -1 *.csv\n{MARK}\n")
      .chunk("Unable to open -1: no such file or directory\npsftp> psftp> ")
      .expect_write("ls *.csv\n{MARK}\n")
      .chunk("Listing directory /r\n-rw-------    1 root     root            5 Dec 18 14:00 s.csv\npsftp> psftp> ");
  ASSERT_EQ(kOk, dols(*f_));
  k().expect_write("get \"s.csv\" \"/tmp/s1\"\n{MARK}\n")
      .chunk("remote:/r/s.csv => local:/tmp/s1\n/r/s.csv: open for read: permission denied\npsftp> psftp> ");
  EXPECT_EQ(kMgetSkipped, mget_next_file(*f_));
  EXPECT_EQ(kEndOfData, mget_next_file(*f_));
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, ManyNamesInChunksOfEverySize) {
  started("/r/x", "");
  std::string body;
  std::vector<std::string> want;
  for (const char* n : {"No such file or directory.txt", "Q1 report.csv", "b..c.csv", "caf\xC3\xA9.csv"}) want.push_back(n);
  for (int i = 0; i < 4993; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "entry-%05d-with-a-longer-name-%d.dat", i, i * 7919 % 1000);
    want.push_back(name);
  }
  want.push_back("not found.csv");
  want.push_back("z-last.csv");
  for (const auto& n : want) body += n + "\n";
  k().expect_write("ls -1\n{MARK}\n");
  // Chunks of varying sizes, the marker's echo split too.
  const std::string reply = "sftp> ls -1\n" + body;
  std::size_t at = 0, step = 1;
  while (at < reply.size()) {
    const std::size_t n = std::min<std::size_t>(reply.size() - at, 1 + (step * 2654435761u) % 8192);
    k().chunk(reply.substr(at, n));
    at += n;
    ++step;
  }
  k().chunk("sftp> #QA").chunk("{MARK}\n");
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ(want, names());
  EXPECT_TRUE(k().ok()) << k().report();
}

}  // namespace
