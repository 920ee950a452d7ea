// The checks of gets that a directory's kept listing answers (psftp reads
// the whole directory for any check), played exactly by the scripted kernel:
// what the listing may say, what sends a get back to the server, and what
// gives the listing up.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "file/file.h"
#include "host/messages.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using namespace qavx::test;

class KeptListingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.bound); }
  void TearDown() override {
    for (const char* n : assigned_) host.deassign(n);
    EXPECT_EQ(0, k().live_processes());
    EXPECT_EQ(0, k().live_objects());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  ScriptedKernel& k() { return host.kernel; }

  // A psftp fileref in /d, its client started, a staging file assigned.
  Ffcb* open(const char* name) {
    EXPECT_EQ(kOk, host.assign(name, "/d/a.txt", kOpts));
    assigned_.push_back(name);
    Ffcb* f = host.make_ffcb(name);
    cl.start().cd("/d");
    EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
    EXPECT_EQ(kOk, prepare_staging(*f));
    staging_ = std::string(f->staging_path, static_cast<std::size_t>(f->staging_path_len));
    return f;
  }
  Status get(Ffcb* f, const std::string& name) {
    host.set_remote_name(f, name);
    return getfile(*f);
  }
  // The two checks of the directory that go to the server before it is listed.
  void two_exact(Ffcb* f) {
    cl.get("/d/a.txt", staging_, "A\n");
    EXPECT_EQ(kOk, get(f, "a.txt")) << host.attached();
    cl.get("/d/b.txt", staging_, "B\n");
    EXPECT_EQ(kOk, get(f, "b.txt")) << host.attached();
  }
  std::string line(const std::string& name, std::int64_t size, char type = '-') const {
    return cl.long_line(name, size, type);
  }
  std::string staged() const {
    std::ifstream in(staging_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string text_of(int n, const std::vector<std::string>& args) {
    return minihost::format_message(msg::kSet, n, args) + '\0';
  }

  ModuleHost host;
  ClientScript cl{host.kernel, ClientScript::kPsftp};
  std::string staging_;
  std::vector<const char*> assigned_;
};

// The third get's check comes from the listing where the listing can say it;
// the fourth shows whether the listing is still kept.
TEST_F(KeptListingTest, ALaterGetIsAnsweredByTheListingAndComparedAfter) {
  enum Server {
    kListed,          // c.txt as listed
    kCreatedSince,    // not listed: the server has it now
    kShrunkSince,     // listed with 10 bytes, 6 now
    kStillChanging,   // and changing while the server is asked again
    kRemovedSince,    // listed, gone now
    kPrintedAltered,  // in the second listing: its name may be another's
    kListedTwice,
    kADirectory,
    kOtherHeading,    // the listing names another directory
  };
  struct Case {
    Server server;
    Status status;
    int message;  // of the failure, or 0
    bool kept;    // the listing still answers the next get
  };
  const Case cases[] = {
      {kListed, kOk, 0, true},
      {kCreatedSince, kOk, 0, true},
      {kShrunkSince, kOk, 0, false},
      {kStillChanging, kReported, msg::kSizeChanged, false},
      {kRemovedSince, kReported, msg::kRemoteMissing, false},
      {kPrintedAltered, kOk, 0, true},
      {kListedTwice, kOk, 0, true},
      {kADirectory, kReported, msg::kNotRegular, true},
      {kOtherHeading, kOk, 0, false},
  };
  const std::string c = "/d/c.txt", d = "/d/d.txt";
  for (const Case& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.server));
    Ffcb* f = open("f");
    two_exact(f);
    std::string lines = line("a.txt", 2) + line("b.txt", 2) + line("d.txt", 2);
    std::string suspects;
    switch (t.server) {
      case kCreatedSince:
        break;
      case kShrunkSince:
      case kStillChanging:
        lines += line("c.txt", 10);
        break;
      case kPrintedAltered:
        lines += line("c.txt", 6);
        suspects = line("c.txt", 6);
        break;
      case kListedTwice:
        lines += line("c.txt", 6) + line("c.txt", 6);
        break;
      case kADirectory:
        lines += line("c.txt", 4096, 'd');
        break;
      default:
        lines += line("c.txt", 6);
    }
    if (t.server == kOtherHeading) {
      cl.exchange("ls \"/d\"", cl.listing_heading("/e") + lines);
    } else {
      cl.list_dir("/d", lines).suspects("/d", suspects, true);
    }
    switch (t.server) {
      case kListed:
        cl.unchecked_get(c, staging_, "hello\n");
        break;
      case kShrunkSince:
        cl.unchecked_get(c, staging_, "short\n").get(c, staging_, "short\n");
        break;
      case kStillChanging:
        cl.unchecked_get(c, staging_, "short\n")
            .checked_get(c, staging_, cl.stat_file_reply(c, 8), cl.fetching(c, staging_),
                         [this] { std::ofstream(staging_, std::ios::binary | std::ios::trunc) << "short\n"; })
            .stat_file(c, 5);
        break;
      case kRemovedSince:
        k().expect_write(cl.get_command(c, staging_) + "\n" + cl.marker_line());
        k().chunk(cl.get_missing_reply(c) + cl.answer());
        cl.get_missing(c, staging_);
        break;
      case kADirectory:
        cl.get_dir(c, staging_);
        break;
      default:
        cl.get(c, staging_, "hello\n");
    }
    ASSERT_EQ(t.status, get(f, "c.txt")) << host.attached();
    if (t.message != 0) {
      const std::string text = host.attached();
      EXPECT_EQ(0u, text.find(text_of(t.message, {c}).substr(0, 12))) << text;
    } else {
      EXPECT_EQ(t.server == kShrunkSince ? "short\n" : "hello\n", staged()) << host.attached();
    }
    // Given up, the listing is taken again only after two exact checks.
    if (t.kept) {
      cl.unchecked_get(d, staging_, "D\n");
    } else {
      cl.get(d, staging_, "D\n");
    }
    EXPECT_EQ(kOk, get(f, "d.txt")) << host.attached();
    EXPECT_EQ("D\n", staged());
    EXPECT_TRUE(k().ok()) << k().report();
    term(f);
    for (const char* n : assigned_) host.deassign(n);
    assigned_.clear();
    EXPECT_EQ(0, host.live_blocks()) << "the listing outlived its fileref";
    host.rt.messages.clear();
  }
}

// Any command that may change the server, by this client or another
// fileref's, gives up every kept listing; one that changes nothing does not.
TEST_F(KeptListingTest, AChangeOfTheServerGivesTheListingUp) {
  struct Case {
    Verb verb;
    std::string word, command;
    bool other;  // written by another fileref's client
    bool kept;
  };
  const Case cases[] = {
      {Verb::Put, "put ", "put \"/tmp/l\" \"/d/z\"", false, false},
      {Verb::Rename, "mv ", "mv \"/d/z\" \"/d/y\"", false, false},
      {Verb::Remove, "rm ", "rm \"/d/z\"", false, false},
      {Verb::Chmod, "chmod 644 ", "chmod 644 \"/d/z\"", false, false},
      {Verb::Mkdir, "mkdir ", "mkdir \"/d/z\"", false, false},
      {Verb::Put, "put ", "put \"/tmp/l\" \"/d/z\"", true, false},
      {Verb::Cd, "cd ", "cd \"/d/z\"", false, true},
      {Verb::Pwd, "pwd", "pwd", false, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.command);
    Ffcb* f = open("f");
    two_exact(f);
    cl.list_dir("/d", line("a.txt", 2) + line("b.txt", 2) + line("c.txt", 2)).suspects("/d", "", true);
    cl.unchecked_get("/d/c.txt", staging_, "C\n");
    ASSERT_EQ(kOk, get(f, "c.txt")) << host.attached();
    const std::string own = staging_;
    Ffcb* by = t.other ? open("g") : f;
    staging_ = own;
    const CommandArg first{t.verb == Verb::Put ? "/tmp/l" : t.verb == Verb::Pwd ? "" : "/d/z"};
    const CommandArg second{t.verb == Verb::Put ? "/d/z" : t.verb == Verb::Rename ? "/d/y" : ""};
    ASSERT_EQ(kOk, build_command(*by, t.verb, t.word, first, second));
    cl.exchange(t.command);
    Reply reply(*by, t.verb, first.name, second.name);
    ASSERT_EQ(kOk, exchange(*by, reply, "z")) << host.attached() << k().report();
    if (t.kept) {
      cl.unchecked_get("/d/b.txt", staging_, "B\n");
    } else {
      cl.get("/d/b.txt", staging_, "B\n");
    }
    EXPECT_EQ(kOk, get(f, "b.txt")) << host.attached();
    EXPECT_TRUE(k().ok()) << k().report();
    if (by != f) term(by);
    term(f);
    for (const char* n : assigned_) host.deassign(n);
    assigned_.clear();
    host.rt.messages.clear();
  }
}

// A listing past what the kept listings may hold is not kept: every check
// goes to the server, and nothing of it stays.
TEST_F(KeptListingTest, AListingPastTheBudgetIsNotKept) {
  Ffcb* f = open("f");
  two_exact(f);
  std::string lines;
  const std::string filler(200, 'x');
  for (int i = 0; i < 40000; ++i) lines += line("n" + std::to_string(i) + filler, 1);
  cl.list_dir("/d", lines);
  cl.get("/d/c.txt", staging_, "C\n");
  EXPECT_EQ(kOk, get(f, "c.txt")) << host.attached();
  cl.get("/d/b.txt", staging_, "B\n");
  EXPECT_EQ(kOk, get(f, "b.txt")) << host.attached();
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

}  // namespace
