// The remote listing and the multiple download, played exactly by the
// scripted kernel.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "file/file.h"
#include "host/messages.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using namespace qavx::test;

// A test goes in three steps: started() brings a client into the directory, the test scripts the
// reply to the listing command, and dols() reads it into the ffcb's name list. The script has to
// be laid before the call that writes the command. finish() undoes a round, so one test can play
// several cases on the same host.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.bound); }
  void TearDown() override {
    finish();
    EXPECT_EQ(0, k().live_processes());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }
  // TearDown runs this once more after tests that called it themselves: the null pointer then
  // skips term(), and the deassign's result is ignored because no fileref is left. Messages and
  // substitutions go too, so the next round counts from none.
  void finish() {
    if (f_ != nullptr) term(f_);
    f_ = nullptr;
    host.deassign("f");
    host.rt.messages.clear();
    host.rt.take_substitutions();
  }

  ScriptedKernel& k() { return host.kernel; }

  // A fileref whose client has started and entered the path's directory.
  ClientScript started(const std::string& path, const std::string& opts,
                       ClientScript::Kind kind = ClientScript::kOpenSsh) {
    EXPECT_EQ(kOk, host.assign("f", path, "host=h wait_milliseconds=1 " + opts));
    f_ = host.make_ffcb("f");
    ClientScript cl(k(), kind);
    cl.start().cd(path.substr(0, path.rfind('/')));
    EXPECT_EQ(kOk, connect_to_server(*f_, host.ctx));
    return cl;
  }
  // The listing reply of each client: psftp heads it with the directory.
  static std::string listing(const ClientScript& cl, const std::string& dir, const std::vector<std::string>& names,
                             const std::string& prefix = "") {
    std::string out = cl.psftp() ? cl.listing_heading(dir) : "";
    for (const auto& n : names) {
      // The prefix goes on OpenSSH lines alone; psftp names its entries bare, below the heading.
      // The two dot names get the directory type.
      out += cl.long_line((cl.psftp() ? "" : prefix) + n, 5, n == "." || n == ".." ? 'd' : '-');
    }
    return out;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (NameEntry* e = f_->name_first; e != nullptr; e = e->next) out.emplace_back(e->text, e->length);
    return out;
  }

  ModuleHost host;
  Ffcb* f_ = nullptr;
};

// Entries that look like the clients' own words, prompts, markers and
// flags are names like any other, blanks and all.
const std::vector<std::string> kHostile = {
    "No such file or directory.csv", "Q1 report.csv", " lead.txt", "trail ", "b..c.csv", "Can't ls me",
    "!a .", "sftp> #QAVX00000003", "psftp> pfx", "a sftp> 1", "!sftp>sftp>", "login as: x",
    "how to login as admin.txt", "Connection closed.", "Invalid command.", "-d", "a\\b.csv",
    "psftp: unknown command \"Q0\"", "found", "not"};

TEST_F(Listing, LongLinesGiveEveryNameAsItIs) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    ClientScript cl = started("/r/x", "", kind);
    // The three dot names are in the reply of either client but not among the expected names, so
    // it is dols() that drops them.
    std::vector<std::string> listed = {".", "..", ".hidden"};
    listed.insert(listed.end(), kHostile.begin(), kHostile.end());
    cl.exchange(cl.psftp() ? "ls" : "ls -ln", listing(cl, "/r", listed));
    cl.suspects("/r");
    ASSERT_EQ(kOk, dols(*f_)) << host.attached();
    EXPECT_EQ(kHostile, names());
    EXPECT_EQ(OPT_LS, f_->flags & OPT_LS);
    EXPECT_EQ(LIST_LONG, f_->flags & LIST_LONG);
    EXPECT_EQ(f_->name_first, f_->name_next);
    EXPECT_TRUE(host.numbers().empty());
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

TEST_F(Listing, AllNamesKeepDotNamesButNotDotAndDotDot) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    ClientScript cl = started("/r/x", "lsa", kind);
    // The option changes the command for OpenSSH alone: psftp gets the same bare ls as without it,
    // and the dot names are kept or dropped after the reply has come.
    cl.exchange(cl.psftp() ? "ls" : "ls -lan", listing(cl, "/r", {".", "..", ".profile", "x"}));
    cl.suspects("/r");
    ASSERT_EQ(kOk, dols(*f_));
    EXPECT_EQ((std::vector<std::string>{".profile", "x"}), names());
    EXPECT_EQ(0u, f_->flags & OPT_LS);
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

TEST_F(Listing, EmptyDirectory) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    ClientScript cl = started("/r/x", "", kind);
    // A directory without entries is a success: psftp still prints its heading, OpenSSH nothing at
    // all. No second listing is scripted, since there is no name to doubt.
    cl.exchange(cl.psftp() ? "ls" : "ls -ln", listing(cl, "/r", {}));
    ASSERT_EQ(kOk, dols(*f_));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(nullptr, f_->name_pool);
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

TEST_F(Listing, ANameWithALineFeedIsLeftOutNeverSplit) {
  // The reply holds "a", "two", "lines" and "b". As "lines" is not in long form, the entry before
  // it is taken as cut at a line feed and dropped: "two" would name something other than the real
  // entry. The substr() takes the heading off the second psftp listing, leaving one in the reply.
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    ClientScript cl = started("/r/x", "", kind);
    // "two\nlines" lists as a long line and a line of its own.
    cl.exchange(cl.psftp() ? "ls" : "ls -ln", listing(cl, "/r", {"a", "two"}) + "lines\n" + listing(cl, "/r", {"b"}).substr(
                                                  cl.psftp() ? cl.listing_heading("/r").size() : 0));
    cl.suspects("/r");
    ASSERT_EQ(kOk, dols(*f_));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names());
    ASSERT_EQ((std::vector<int>{msg::kUnlistable}), host.numbers());
    EXPECT_EQ("two", host.rt.messages[0].args.at(0));
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

// OpenSSH looks up each match of a pattern on the server: a pattern of plain
// wildcards is matched here against its directory's listing, and anything
// that listing cannot settle has the client list the pattern after all.
TEST_F(Listing, PatternsAreAbsoluteAndTheirEntriesRelative) {
  using Names = std::vector<std::string>;
  const Names all = {"a b1.csv", "-x.csv", " lead.csv", "z.txt", "a.csvx"};
  const std::string broken = "two";  // "two\nlines.csv": no line of its own shows it
  struct Case {
    ClientScript::Kind kind;
    const char* pattern;
    const char* command;
    Names listed;
    const char* again;  // the pattern's own listing, after the directory's
    Names expected;
  };
  const Case cases[] = {
      {ClientScript::kOpenSsh, "*.csv", "ls -ln /r", all, nullptr, {"a b1.csv", "-x.csv", " lead.csv"}},
      {ClientScript::kOpenSsh, "a b*.csv", "ls -ln /r", all, nullptr, {"a b1.csv"}},
      {ClientScript::kOpenSsh, "-*", "ls -ln /r", all, nullptr, {"-x.csv"}},
      {ClientScript::kOpenSsh, "?.csv?", "ls -ln /r", all, nullptr, {"a.csvx"}},
      {ClientScript::kOpenSsh, "*b*1*", "ls -ln /r", all, nullptr, {"a b1.csv"}},
      // Brackets, braces and escapes are the client's to read.
      {ClientScript::kOpenSsh, "[-a]*.csv", "ls -ln /r/[-a]*.csv", {"a b1.csv", "-x.csv"}, nullptr, {"a b1.csv", "-x.csv"}},
      {ClientScript::kOpenSsh, "a\\ b*.csv", "ls -ln /r/a\\\\\\ b*.csv", {"a b1.csv"}, nullptr, {"a b1.csv"}},
      {ClientScript::kOpenSsh, "*.csv", "ls -ln /r", {"a.csv", broken}, "ls -ln /r/*.csv", {"a.csv"}},
      {ClientScript::kOpenSsh, "*.csv", "ls -ln /r", {"z.txt"}, "ls -ln /r/*.csv", {"late.csv"}},
      {ClientScript::kPsftp, "*.csv", "ls \"/r/*.csv\"", {"a b1.csv", "-x.csv", " lead.csv"}, nullptr,
       {"a b1.csv", "-x.csv", " lead.csv"}},
      {ClientScript::kPsftp, "a b*.csv", "ls \"/r/a b*.csv\"", {"a b1.csv"}, nullptr, {"a b1.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + ": " + c.command);
    ClientScript cl = started(std::string("/r/") + c.pattern, "mget", c.kind);
    std::string lines = listing(cl, "/r", c.listed, "/r/");
    if (c.listed.back() == broken) lines += "lines.csv\n";
    cl.exchange(c.command, lines);
    if (c.again != nullptr) cl.exchange(c.again, listing(cl, "/r", c.expected, "/r/"));
    cl.suspects("/r", "", true);
    ASSERT_EQ(kOk, dols(*f_)) << host.attached();
    EXPECT_EQ(c.expected, names());
    EXPECT_TRUE(host.numbers().empty()) << host.attached();
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

TEST_F(Listing, Failures) {
  struct Case {
    ClientScript::Kind kind;
    const char* opts;
    const char* command;
    const char* reply;
    std::vector<int> logged;
    const char* named;
    const char* first = nullptr;
    const char* first_reply = nullptr;
  };
  const Case cases[] = {
      // The directory's listing first: no match there, or no directory, is the client's to say.
      {ClientScript::kOpenSsh, "mget", "ls -ln /r/*.zzz", "Can't ls: \"/r/*.zzz\" not found\r\n", {msg::kMgetNoMatch},
       "ls -ln /r/*.zzz", "ls -ln /r", "-rw-r--r--    ? 0        0               5 Jan  1 00:00 /r/a.txt\n"},
      {ClientScript::kOpenSsh, "mget", "ls -ln /r/*.zzz", "Can't ls: \"/r/*.zzz\" not found\r\n", {msg::kMgetNoMatch},
       "ls -ln /r/*.zzz", "ls -ln /r", "Can't ls: \"/r\" not found\r\n"},
      {ClientScript::kPsftp, "mget", "ls \"/r/*.zzz\"", "", {msg::kMgetNoMatch}, "ls \"/r/*.zzz\""},
      {ClientScript::kOpenSsh, "lsfile='sub'", "ls -ln /r/sub", "Can't ls: \"/r/sub\" not found\r\n",
       {msg::kClientSaid, msg::kLsfileFailed}, "sub"},
      {ClientScript::kOpenSsh, "lsfile='*.q'", "ls -ln /r/*.q", "Can't ls: \"/r/*.q\" not found\r\n",
       {msg::kClientSaid}, "*.q"},
      {ClientScript::kOpenSsh, "", "ls -ln", "remote readdir(\"/r\"): Permission denied\r\n", {msg::kClientSaid},
       "/r/*.zzz"},
      {ClientScript::kPsftp, "", "ls", "Unable to open /r: permission denied\n", {msg::kClientSaid}, "/r/*.zzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ClientScript cl = started("/r/*.zzz", c.opts, c.kind);
    if (c.first != nullptr) cl.exchange(c.first, c.first_reply);
    cl.exchange(c.command, c.reply);
    EXPECT_EQ(kReported, dols(*f_));
    EXPECT_EQ(c.logged, host.numbers());
    const std::string text = host.attached();
    EXPECT_NE(std::string::npos, text.find(c.named)) << text;
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

// LS lists the directory that holds the path's last part: a directory of
// that name, and only one the listing shows as a directory, gets a NOTE.
TEST_F(Listing, AnLsPathNamingAListedDirectoryGetsANote) {
  struct Case {
    const char* opts;
    char type;  // of the entry named like the path's last part
    bool noted;
  };
  // A link does not count as a directory, although it may lead to one. MGET gets no note even for
  // a directory, as it lists the path itself and not the directory that holds it.
  const Case cases[] = {{"ls", 'd', true}, {"lsa", 'd', true}, {"ls", '-', false}, {"ls", 'l', false},
                        {"mget", 'd', false}};
  for (auto kind : kBoth) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + c.opts + " " + c.type);
      ClientScript cl = started("/r/inner", c.opts, kind);
      const bool mget = std::string(c.opts) == "mget";
      const std::string ls = cl.psftp() ? (mget ? "ls \"/r/inner\"" : "ls")
                                        : mget ? "ls -ln /r/inner" : std::string(c.opts) == "lsa" ? "ls -lan" : "ls -ln";
      std::string reply = cl.psftp() ? cl.listing_heading("/r") : "";
      reply += cl.long_line(mget && !cl.psftp() ? "/r/inner" : "inner", 4096, c.type) + cl.long_line(cl.psftp() || !mget ? "a" : "/r/a", 1);
      cl.exchange(ls, reply);
      cl.suspects("/r", "", mget);
      ASSERT_EQ(kOk, dols(*f_)) << host.attached();
      if (c.noted) {
        ASSERT_EQ((std::vector<int>{msg::kLsOfParent}), host.numbers());
        EXPECT_EQ((std::vector<std::string>{"/r/inner", "/r"}), host.rt.messages[0].args);
      } else {
        EXPECT_TRUE(host.numbers().empty()) << host.numbers().front();
      }
      EXPECT_TRUE(k().ok()) << k().report();
      finish();
    }
  }
}

TEST_F(Listing, TheClientsWordsAsDataAreNoFailure) {
  // OpenSSH's own lines end with CR LF; the same text with a line feed is
  // a name of the listing (here it follows no entry, so it is no entry).
  ClientScript cl = started("/r/x", "");
  cl.exchange("ls -ln", "Can't ls: \"/r\" not found\n" + cl.long_line("a", 1));
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"a"}), names());
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, NamesThatDoNotFitAreLeftOutWithANote) {
  ClientScript cl = started("/r/x", "");
  // A name of 515 bytes is kept and one of 600 is not, so the limit on names lies between them.
  // The 9000-byte name overflows the line instead, and its line is cut over two chunks after 3000
  // bytes. The entry "b" that follows it must still be found.
  const std::string long_name(600, 'n');
  const std::string long_line = cl.long_line(std::string(9000, 'l'), 1);
  cl.kernel().expect_write("ls -ln\n{MARK}\n")
      .chunk(cl.echo("ls -ln") + cl.long_line("a", 1) + cl.long_line(long_name, 1) + long_line.substr(0, 3000))
      .chunk(long_line.substr(3000) + cl.long_line("b", 1) + cl.long_line(std::string(515, 'm'), 1) + cl.answer());
  ASSERT_EQ(kOk, dols(*f_));
  EXPECT_EQ((std::vector<std::string>{"a", "b", std::string(515, 'm')}), names());
  ASSERT_EQ((std::vector<int>{msg::kNameTooLong, msg::kLineTooLong}), host.numbers());
  EXPECT_EQ("600", host.rt.messages[0].args.at(1));
  EXPECT_LE(8192, std::stoi(host.rt.messages[1].args.at(1)));
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, DebugNamesEachEntry) {
  ClientScript cl = started("/r/x", "debug");
  // Whatever the start logged is dropped, so the count below covers the listing alone.
  host.rt.messages.clear();
  cl.exchange("ls -ln", cl.long_line("a", 1));
  ASSERT_EQ(kOk, dols(*f_));
  std::vector<std::string> echoed;
  for (const auto& m : host.rt.messages) echoed.push_back(m.args.at(0));
  ASSERT_EQ(3u, echoed.size());  // the command, the line, then the name
  EXPECT_EQ("ls -ln", echoed.front());
  EXPECT_EQ("a", echoed.back());
}

TEST_F(Listing, NoStorageForTheNamePool) {
  ClientScript cl = started("/r/x", "");
  cl.exchange("ls -ln", cl.long_line("a", 1));
  // Armed after the start and the script, so the allocation refused is the first one that dols()
  // makes.
  host.rt.refuse_allocation(1);
  EXPECT_EQ(kReported, dols(*f_));
  host.rt.refuse_allocation(0);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Listing, ManyNamesInChunksOfEverySize) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    ClientScript cl = started("/r/x", "", kind);
    std::vector<std::string> want = kHostile;
    // With the 20 hostile names before and the accented one after, 5014 names are listed. The
    // product varies the names' length, giving 0, 919 and 838 for the first three, and its largest
    // value, 39531648, fits an int.
    for (int i = 0; i < 4993; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "entry-%05d-with-a-longer-name-%d.dat", i, i * 7919 % 1000);
      want.push_back(name);
    }
    want.push_back("caf\xC3\xA9.csv");
    const std::string command = cl.psftp() ? "ls" : "ls -ln";
    k().expect_write(command + "\n{MARK}\n");
    // Chunks of varying sizes, the marker's answer split too.
    const std::string reply = cl.echo(command) + listing(cl, "/r", want);
    std::size_t at = 0, step = 1;
    while (at < reply.size()) {
      // Sizes run from 1 to 8192 and are the same in each run: step 1 gives 1 + 6577 = 6578 bytes,
      // step 2 gives 4963. The added 1 keeps the loop moving, and min() stops it at the end of the
      // reply. Cuts can so fall inside a name or a line.
      const std::size_t n = std::min<std::size_t>(reply.size() - at, 1 + (step * 2654435761u) % 8192);
      k().chunk(reply.substr(at, n));
      at += n;
      ++step;
    }
    if (cl.psftp()) {
      // psftp answers the marker by complaining of an unknown command; cut inside that word, the
      // answer is complete only with the second chunk. The hostile name that starts alike lacks
      // the token.
      k().chunk("psftp> psftp: unknown comm").chunk("and \"{TOKEN}\"\npsftp> ");
      // The one name beyond ASCII is a suspect, and the server confirms it.
      cl.suspects("/r", cl.long_line("caf\xC3\xA9.csv", 5)).stat_file("/r/caf\xC3\xA9.csv", 3);
    } else {
      k().chunk("sftp> ").chunk("{MARK}\n");
    }
    ASSERT_EQ(kOk, dols(*f_));
    EXPECT_EQ(want, names());
    EXPECT_TRUE(k().ok()) << k().report();
    finish();
  }
}

// psftp drops control bytes, tabs and invalid UTF-8 from what it prints:
// its second listing names the entries whose real names hold such bytes.
// One printed in ASCII alone lost bytes; any other is kept only when the
// server confirms its printed name, once. Two entries printed alike are two.
TEST_F(Listing, NamesTheClientPrintsAlteredAreLeftOut) {
  ClientScript cl = started("/r/x", "", ClientScript::kPsftp);
  // Real names: "ab", "a\tb", "c\x01d", "caf\xC3\xA9", "caf\x01\xC3\xA9", "plain".
  const std::vector<std::string> printed = {"ab", "ab", "caf\xC3\xA9", "caf\xC3\xA9", "cd", "plain"};
  cl.exchange("ls", listing(cl, "/r", printed));
  // "ab" is printed twice and suspected once, so one entry really has that name and is kept. The
  // accented name is printed and suspected twice; the server confirms it, so one of the two is
  // kept. "cd" is plain ASCII yet suspected, which means it lost bytes, and it goes without a
  // question to the server.
  cl.suspects("/r", cl.long_line("ab", 5) + cl.long_line("caf\xC3\xA9", 5) + cl.long_line("caf\xC3\xA9", 5) +
                        cl.long_line("cd", 5));
  cl.stat_file("/r/caf\xC3\xA9", 3);
  ASSERT_EQ(kOk, dols(*f_)) << host.attached();
  EXPECT_EQ((std::vector<std::string>{"ab", "caf\xC3\xA9", "plain"}), names());
  // One message for each entry left out: an "ab", an accented one and "cd". Three of the six
  // remain.
  EXPECT_EQ((std::vector<int>{msg::kAmbiguousName, msg::kAmbiguousName, msg::kAmbiguousName}), host.numbers());
  EXPECT_TRUE(k().ok()) << k().report();
  finish();
}

}  // namespace
