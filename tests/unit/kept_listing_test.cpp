// The checks of gets that a directory's kept listing answers (psftp reads
// the whole directory for any check; OpenSSH's listing is taken where the
// checks made would have paid for it), played exactly by the scripted
// kernel: what the listing may say, what sends a get back to the server,
// and what gives the listing up.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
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

constexpr auto kPsftp = ClientScript::kPsftp;
constexpr auto kOpenSsh = ClientScript::kOpenSsh;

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

  ClientScript& cl() { return *script_; }
  // The client every later open starts.
  void use(ClientScript::Kind kind) { script_.emplace(host.kernel, kind); }

  // A fileref in /d, its client started, a staging file assigned.
  Ffcb* open(const char* name) {
    EXPECT_EQ(kOk, host.assign(name, "/d/a.txt", kOpts));
    assigned_.push_back(name);
    Ffcb* f = host.make_ffcb(name);
    cl().start().cd("/d");
    EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
    EXPECT_EQ(kOk, prepare_staging(*f));
    staging_ = std::string(staging_path(f->staging));
    return f;
  }
  Status get(Ffcb* f, const std::string& name) {
    host.set_remote_name(f, name);
    return getfile(*f);
  }
  // The checks of the directory that go to the server before it is listed:
  // psftp's two; OpenSSH's eight, the directory's size asked at the next.
  void exact(Ffcb* f) {
    const int n = cl().psftp() ? 2 : 8;
    for (int i = 0; i < n; ++i) {
      const std::string name = i == 0 ? "a.txt" : i == 1 ? "b.txt" : "e" + std::to_string(i) + ".txt";
      cl().get("/d/" + name, staging_, "A\n");
      EXPECT_EQ(kOk, get(f, name)) << host.attached();
    }
  }
  // What the next check takes of the directory: the listing of `lines`,
  // after its size where the client is asked for it, and psftp's second
  // listing (none where the first is not kept).
  void listed(const std::string& lines, std::optional<std::string> suspects = "") {
    if (!cl().psftp()) cl().dots_of("/d/x", kSmallDir);
    cl().list_dir("/d", lines);
    if (suspects) cl().suspects("/d", *suspects, true);
  }
  std::string line(const std::string& name, std::int64_t size, char type = '-') {
    return cl().listed_line("/d", name, size, type);
  }
  std::string staged() const {
    std::ifstream in(staging_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string text_of(int n, const std::vector<std::string>& args) {
    return minihost::format_message(msg::kSet, n, args) + '\0';
  }

  // A directory whose listing costs what eight checks do.
  static constexpr std::int64_t kSmallDir = 1024;

  ModuleHost host;
  std::optional<ClientScript> script_;
  std::string staging_;
  std::vector<const char*> assigned_;
};

// The get after the exact checks takes its check from the listing where the
// listing can say it; the one after shows whether the listing is still kept.
TEST_F(KeptListingTest, ALaterGetIsAnsweredByTheListingAndComparedAfter) {
  enum Server {
    kListed,          // c.txt as listed
    kCreatedSince,    // not listed: the server has it now
    kShrunkSince,     // listed with 10 bytes, 6 now
    kStillChanging,   // and changing while the server is asked again
    kRemovedSince,    // listed, gone now
    kPrintedAltered,  // psftp: in the second listing; OpenSSH: printed with an escape
    kListedTwice,
    kADirectory,
    kOtherDirectory,  // the listing names another directory
  };
  struct Case {
    ClientScript::Kind kind;
    Server server;
    Status status;
    int message;  // of the failure, or 0
    bool kept;    // the listing still answers the next get
    std::string member = "c.txt";
  };
  const Case cases[] = {
      {kPsftp, kListed, kOk, 0, true},
      {kPsftp, kCreatedSince, kOk, 0, true},
      {kPsftp, kShrunkSince, kOk, 0, false},
      {kPsftp, kStillChanging, kReported, msg::kSizeChanged, false},
      {kPsftp, kRemovedSince, kReported, msg::kRemoteMissing, false},
      {kPsftp, kPrintedAltered, kOk, 0, true},
      {kPsftp, kListedTwice, kOk, 0, true},
      {kPsftp, kADirectory, kReported, msg::kNotRegular, true},
      {kPsftp, kOtherDirectory, kOk, 0, false},
      {kOpenSsh, kListed, kOk, 0, true},
      {kOpenSsh, kCreatedSince, kOk, 0, true},
      {kOpenSsh, kShrunkSince, kOk, 0, false},
      {kOpenSsh, kStillChanging, kReported, msg::kSizeChanged, false},
      {kOpenSsh, kRemovedSince, kReported, msg::kRemoteMissing, false},
      // Listed as c\001.txt, which is also how the file with the byte 1 in
      // its name prints: the name asked for may be either.
      {kOpenSsh, kPrintedAltered, kOk, 0, true, "c\\001.txt"},
      {kOpenSsh, kListedTwice, kOk, 0, true},
      {kOpenSsh, kADirectory, kReported, msg::kNotRegular, true},
      {kOpenSsh, kOtherDirectory, kOk, 0, false},
  };
  const std::string d = "/d/d.txt";
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(kind_name(t.kind)) + " " + std::to_string(static_cast<int>(t.server)));
    use(t.kind);
    const std::string c = "/d/" + t.member;
    Ffcb* f = open("f");
    exact(f);
    std::string lines = line("a.txt", 2) + line("b.txt", 2) + line("d.txt", 2);
    std::string suspects;
    switch (t.server) {
      case kCreatedSince:
        break;
      case kShrunkSince:
      case kStillChanging:
        lines += line(t.member, 10);
        break;
      case kPrintedAltered:
        lines += line(t.member, 6);
        suspects = line(t.member, 6);
        break;
      case kListedTwice:
        lines += line(t.member, 6) + line(t.member, 6);
        break;
      case kADirectory:
        lines += line(t.member, 4096, 'd');
        break;
      default:
        lines += line(t.member, 6);
    }
    if (t.server != kOtherDirectory) {
      listed(lines, suspects);
    } else if (cl().psftp()) {
      cl().exchange("ls \"/d\"", cl().listing_heading("/e") + lines);
    } else {
      cl().dots_of("/d/x", kSmallDir);
      cl().exchange("ls -lna \"/d\"", cl().listed_line("/e", "c.txt", 6) + lines);
    }
    switch (t.server) {
      case kListed:
        cl().unchecked_get(c, staging_, "hello\n");
        break;
      case kShrunkSince:
        cl().unchecked_get(c, staging_, "short\n").get(c, staging_, "short\n");
        break;
      case kStillChanging:
        cl().unchecked_get(c, staging_, "short\n")
            .checked_get(c, staging_, cl().stat_file_reply(c, 8), cl().fetching(c, staging_),
                         [this] { std::ofstream(staging_, std::ios::binary | std::ios::trunc) << "short\n"; })
            .stat_file(c, 5);
        break;
      case kRemovedSince:
        k().expect_write(cl().get_command(c, staging_) + "\n" + cl().marker_line());
        k().chunk(cl().echo(cl().get_command(c, staging_)) + cl().get_missing_reply(c) + cl().answer());
        cl().get_missing(c, staging_);
        break;
      case kADirectory:
        cl().get_dir(c, staging_);
        break;
      default:
        cl().get(c, staging_, "hello\n");
    }
    ASSERT_EQ(t.status, get(f, t.member)) << host.attached() << k().report();
    if (t.message != 0) {
      const std::string text = host.attached();
      EXPECT_EQ(0u, text.find(text_of(t.message, {c}).substr(0, 12))) << text;
    } else {
      EXPECT_EQ(t.server == kShrunkSince ? "short\n" : "hello\n", staged()) << host.attached();
    }
    // Given up, the listing is taken again only after the exact checks.
    if (t.kept) {
      cl().unchecked_get(d, staging_, "D\n");
    } else {
      cl().get(d, staging_, "D\n");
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
    ClientScript::Kind kind;
    Verb verb;
    std::string word, command;
    bool other;  // written by another fileref's client
    bool kept;
  };
  const Case cases[] = {
      {kPsftp, Verb::Put, "put ", "put \"/tmp/l\" \"/d/z\"", false, false},
      {kPsftp, Verb::Rename, "mv ", "mv \"/d/z\" \"/d/y\"", false, false},
      {kPsftp, Verb::Remove, "rm ", "rm \"/d/z\"", false, false},
      {kPsftp, Verb::Chmod, "chmod 644 ", "chmod 644 \"/d/z\"", false, false},
      {kPsftp, Verb::Mkdir, "mkdir ", "mkdir \"/d/z\"", false, false},
      {kPsftp, Verb::Put, "put ", "put \"/tmp/l\" \"/d/z\"", true, false},
      {kPsftp, Verb::Cd, "cd ", "cd \"/d/z\"", false, true},
      {kPsftp, Verb::Pwd, "pwd", "pwd", false, true},
      {kOpenSsh, Verb::Put, "put ", "put \"/tmp/l\" \"/d/z\"", false, false},
      {kOpenSsh, Verb::Rename, "rename ", "rename \"/d/z\" \"/d/y\"", false, false},
      {kOpenSsh, Verb::Put, "put ", "put \"/tmp/l\" \"/d/z\"", true, false},
      {kOpenSsh, Verb::Pwd, "pwd", "pwd", false, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(kind_name(t.kind)) + " " + t.command);
    use(t.kind);
    Ffcb* f = open("f");
    exact(f);
    listed(line("a.txt", 2) + line("b.txt", 2) + line("c.txt", 2));
    cl().unchecked_get("/d/c.txt", staging_, "C\n");
    ASSERT_EQ(kOk, get(f, "c.txt")) << host.attached();
    const std::string own = staging_;
    Ffcb* by = t.other ? open("g") : f;
    staging_ = own;
    const CommandArg first{t.verb == Verb::Put ? "/tmp/l" : t.verb == Verb::Pwd ? "" : "/d/z"};
    const CommandArg second{t.verb == Verb::Put ? "/d/z" : t.verb == Verb::Rename ? "/d/y" : ""};
    CommandLine cmd;
    ASSERT_EQ(kOk, build_command(*own_client(*by), cmd, t.verb, t.word, first, second));
    cl().exchange(t.command);
    Reply reply(*by, t.verb, first.name, second.name);
    ASSERT_EQ(kOk, exchange(reply, cmd, "z")) << host.attached() << k().report();
    if (t.kept) {
      cl().unchecked_get("/d/b.txt", staging_, "B\n");
    } else {
      cl().get("/d/b.txt", staging_, "B\n");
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
  for (const ClientScript::Kind kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    use(kind);
    Ffcb* f = open("f");
    exact(f);
    std::string lines;
    const std::string filler(200, 'x');
    for (int i = 0; i < 40000; ++i) lines += line("n" + std::to_string(i) + filler, 1);
    listed(lines, std::nullopt);
    cl().get("/d/c.txt", staging_, "C\n");
    EXPECT_EQ(kOk, get(f, "c.txt")) << host.attached();
    cl().get("/d/b.txt", staging_, "B\n");
    EXPECT_EQ(kOk, get(f, "b.txt")) << host.attached();
    EXPECT_TRUE(k().ok()) << k().report();
    term(f);
    for (const char* n : assigned_) host.deassign(n);
    assigned_.clear();
  }
}

// OpenSSH checks one entry alone: a large directory is listed only after as
// many checks as its listing would cost, and one that is no directory to
// list is never listed.
TEST_F(KeptListingTest, AnOpenSshDirectoryIsListedOnlyOnceTheChecksWouldPayForIt) {
  struct Case {
    std::int64_t size;  // what "." shows
    int more;           // exact checks after the size, before the listing (-1: none)
  };
  constexpr std::int64_t kPerCheck = 128;
  const Case cases[] = {
      {kSmallDir, 0},
      {12 * kPerCheck, 4},
      {-1, -1},  // the directory shows no "." line
  };
  use(kOpenSsh);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.size);
    Ffcb* f = open("f");
    exact(f);
    if (t.size >= 0) {
      cl().dots_of("/d/x", t.size);
    } else {
      cl().exchange("ls -lna \"/d/.{,.}\"", cl().says("Can't ls: \"/d/.{,.}\" not found"));
    }
    const int exact_more = t.more < 0 ? 3 : t.more;
    for (int i = 0; i < exact_more; ++i) {
      const std::string name = "m" + std::to_string(i) + ".txt";
      cl().get("/d/" + name, staging_, "M\n");
      EXPECT_EQ(kOk, get(f, name)) << host.attached() << k().report();
    }
    if (t.more >= 0) {
      cl().list_dir("/d", line("c.txt", 2));
      cl().unchecked_get("/d/c.txt", staging_, "C\n");
      EXPECT_EQ(kOk, get(f, "c.txt")) << host.attached() << k().report();
    }
    EXPECT_TRUE(k().ok()) << k().report();
    term(f);
    for (const char* n : assigned_) host.deassign(n);
    assigned_.clear();
    host.rt.messages.clear();
  }
}

}  // namespace
