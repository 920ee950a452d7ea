// The directory walk, its probe and extensions, and the existence checks,
// played exactly by the scripted kernel.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "host/messages.h"
#include "minihost/files.h"
#include "minihost/runtime.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/listed_date.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ClientScript;
using qavx::test::listed_date;
using qavx::test::ModuleHost;
using qavx::test::ScriptedKernel;

// Drives the directory calls (open, next entry, attributes, close), the member calls and the
// existence checks against a client whose replies are queued beforehand. A test opens a block on
// the fileref d, queues the replies the session should need, then makes the module's calls and
// compares status, entry data and messages. Queue order matters, because a reply has to be in
// place before the call that consumes it. The fixture keeps the block and the walk's cursor
// between calls, and its teardown checks that processes, opens and storage have been given back.
// The member tests extend it with a staging file of fixed path, so that transfers can be scripted
// too.
class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.bound);
    ASSERT_EQ(kOk, host.assign("d", "/r/dir", "dir host=h wait_milliseconds=1"));
  }
  // Closes the block a test left open before the fileref is deassigned, so that open counts and
  // storage can be judged at the end. The status for f is ignored because many tests never assign
  // it.
  void TearDown() override {
    if (dir_ != nullptr) {
      EXPECT_EQ(kOk, yxsdcls(dir_));
    }
    EXPECT_EQ(kOk, host.deassign("d"));
    host.deassign("f");
    EXPECT_EQ(0, k().live_processes());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  ScriptedKernel& k() { return host.kernel; }

  // The fileref is passed padded with blanks to eight characters. Tests queue the client's start
  // only after this call, so opening must not need a client; the first call that has to ask the
  // server starts it.
  void open_dir() { ASSERT_EQ(kOk, yxsdopn(&dir_, "D       ", host.ctx)); }

  // Each call makes a new script writer over the same kernel, so steps line up in the order they
  // are written. kind_ has to be set first, as it decides the layout and wording of the replies.
  ClientScript client() { return ClientScript(k(), kind_); }
  void start() { client().start().cd("/r/dir"); }
  void start_and_list(const std::vector<std::string>& names, const std::string& ls = "ls -ln", char type = '-') {
    start();
    list(names, ls, type);
  }
  // The block closed and the fileref assigned afresh, for the next client's turn.
  void close_and_reassign() {
    EXPECT_EQ(kOk, yxsdcls(dir_));
    // Without this, TearDown would close the same block a second time.
    dir_ = nullptr;
    host.deassign("d");
    ASSERT_EQ(kOk, host.assign("d", "/r/dir", "dir host=h wait_milliseconds=1"));
  }
  // The directory's listing, in the client's long layout; every entry of `type`.
  void list(const std::vector<std::string>& names, const std::string& ls = "ls -ln", char type = '-') {
    ClientScript cl = client();
    std::string reply = cl.psftp() ? cl.listing_heading("/r/dir") : "";
    // Every entry gets size 3, and the names keep the given order, which is the order the walk is
    // expected to return them in.
    for (const auto& n : names) reply += cl.long_line(n, 3, type);
    // For psftp the command is plain ls whatever the caller passed, and its reply begins with a
    // heading line; the ls argument matters for OpenSSH alone.
    cl.exchange(cl.psftp() ? "ls" : ls, reply);
    cl.suspects("/r/dir");
  }

  // Only status is meaningful unless it is kOk: the strings are then empty and kind is left unset,
  // so tests read kind just where an entry is expected.
  struct Entry {
    Status status;
    std::string name;
    std::string ext;
    std::uint64_t kind;
  };
  // Asks for one entry, with cursor_ carrying the position from call to call. The name is taken by
  // its returned length and the extension as a full eight characters, blanks included, which is
  // why expected extensions are written padded.
  Entry next(std::uint32_t request = 0, bool with_info = true) {
    char name[kNameTextSize];
    char ext[8];
    // If a kOk call left the length unset, -1 would turn into a huge size and the string
    // assignment would throw instead of passing unnoticed.
    std::int32_t len = -1;
    host::FileInfo info{};
    Entry e;
    e.status = yxsdnxt(&cursor_, dir_, name, &len, ext, request, with_info ? &info : nullptr);
    if (e.status == kOk) {
      e.name.assign(name, static_cast<std::size_t>(len));
      e.ext.assign(ext, 8);
      e.kind = info.kind;
    }
    return e;
  }

  ModuleHost host;
  ClientScript::Kind kind_ = ClientScript::kOpenSsh;
  // Null means no block is open; TearDown relies on that to decide whether to close.
  DirBlock* dir_ = nullptr;
  void* cursor_ = nullptr;
};

// An unassigned fileref and one assigned without the dir option fail with different statuses, and
// the second also logs a message. In both cases the block pointer must stay null, or TearDown
// would try to close it.
TEST_F(Directory, OpenRefusesWhatIsNoDirectory) {
  EXPECT_EQ(kNoFileref, yxsdopn(&dir_, "NOPE    ", host.ctx));
  ASSERT_EQ(kOk, host.assign("f", "/r/x.csv", "host=h"));
  EXPECT_EQ(kNotDirOrNbyte, yxsdopn(&dir_, "F       ", host.ctx));
  ASSERT_EQ(1u, host.rt.messages.size());
  EXPECT_EQ(msg::kNotDir, host.rt.messages[0].number);
  EXPECT_EQ(std::vector<std::string>{"SFTP"}, host.rt.messages[0].args);
  EXPECT_EQ(nullptr, dir_);
}

// The client's start is queued once, while each pass queues its own listing: the session is kept
// between passes and only the names are asked for again.
TEST_F(Directory, PassesListOnceAndStartAgainAfterTheEnd) {
  open_dir();
  EXPECT_EQ(1, host.record("d")->open_count);
  start_and_list({"a", "b"});
  // The start and the listing are both consumed by this first call; the entry after it comes from
  // the listing already read.
  EXPECT_EQ("a", next().name);
  EXPECT_EQ("b", next().name);
  EXPECT_EQ(kEndOfPass, next().status);
  // A new pass lists again.
  list({"c"});
  EXPECT_EQ("c", next().name);
  EXPECT_EQ(kEndOfPass, next().status);
  // An empty directory ends the pass at once; the call after lists again.
  list({});
  EXPECT_EQ(kEndOfPass, next().status);
  list({"z"});
  EXPECT_EQ("z", next().name);
  EXPECT_TRUE(k().ok()) << k().report();
  // The mark set for a first open is gone once a client has started; a failed start leaves it in
  // place, as AFailedStartKeepsTheFirstOpenMark shows.
  EXPECT_EQ(0, host.record("d")->state & FR_FIRST_OPEN);
}

// Asking for information without giving a record is refused with kNoBlock, yet the walk has
// already moved past a. The following call therefore returns b, and a caller cannot retry the same
// entry.
TEST_F(Directory, InfoWithoutARecordConsumesTheEntry) {
  open_dir();
  start_and_list({"a", "b"});
  EXPECT_EQ(kNoBlock, next(host::kNextInfo, false).status);
  EXPECT_EQ("b", next().name);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, Extensions) {
  struct Case {
    std::string name;
    std::uint32_t request;
    std::string want_name;
    std::string want_ext;
  };
  // The split is at the first dot, so a.b.c gives a and b.c. A leading dot prevents any split, and
  // so does an extension over eight characters: abcdefghij has ten and the name stays whole, while
  // abcdefgh has eight and just fits. Copying alone fills the extension but leaves the name as
  // listed; with both flags the name is split.
  const Case cases[] = {
      {"data.csv", host::kNextSplitExt, "data", "csv     "},
      {"a.b.c", host::kNextSplitExt, "a", "b.c     "},
      {".profile", host::kNextSplitExt, ".profile", "        "},
      {".a.b", host::kNextSplitExt, ".a.b", "        "},
      {"nodot", host::kNextSplitExt, "nodot", "        "},
      {"data.csv", host::kNextCopyExt, "data.csv", "csv     "},
      {"data.csv", host::kNextSplitExt | host::kNextCopyExt, "data", "csv     "},
      {"x.abcdefghij", host::kNextSplitExt, "x.abcdefghij", "        "},  // too long to split
      {"x.abcdefgh", host::kNextSplitExt, "x", "abcdefgh"},
  };
  // All names, so that dot names are listed too.
  ASSERT_EQ(kOk, host.assign("d", "/r/dir", "dir lsa host=h wait_milliseconds=1"));
  open_dir();
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  // The lsa option changes the OpenSSH command to ls -lan, so the queued command has to differ
  // from the default one.
  start_and_list(names, "ls -lan");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry e = next(c.request);
    EXPECT_EQ(c.want_name, e.name);
    EXPECT_EQ(c.want_ext, e.ext);
  }
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, ProbeTellsDirectoriesFromFiles) {
  for (auto kind : {ClientScript::kOpenSsh, ClientScript::kPsftp}) {
    SCOPED_TRACE(kind == ClientScript::kPsftp ? "psftp" : "openssh");
    kind_ = kind;
    open_dir();
    // Entries that would lead the session elsewhere were it to go by them,
    // listed as links: what they lead to only a probe can tell.
    start_and_list({"sub", "file.txt", "a b", "-x", "a"}, "ls -ln", 'l');
    ClientScript cl = client();
    const std::string not_dir = cl.psftp() ? "Directory %: not a directory" : "Can't change directory: \"%\" is not a directory";
    // Builds the client's refusal for one path. The template is copied on each call, so its % is
    // still there for the next path.
    auto refused = [&](const std::string& abs) {
      std::string t = not_dir;
      return cl.says(t.replace(t.find('%'), 1, abs));
    };
    // Both ways by absolute names: in, and back to the directory.
    cl.cd("/r/dir/sub").cd("/r/dir");
    // A cd that succeeds proves a directory but also moves the session, so a second cd must bring
    // it back before anything else is sent.
    EXPECT_EQ(host::kKindDirectory, next(host::kNextInfo).kind);
    // A file: no way back is needed.
    cl.cd("/r/dir/file.txt", refused("/r/dir/file.txt"));
    EXPECT_EQ(host::kKindFile, next(host::kNextInfo).kind);
    cl.cd("/r/dir/a b", refused("/r/dir/a b"));
    EXPECT_EQ(host::kKindFile, next(host::kNextInfo).kind);
    // Because the name is sent as part of an absolute path, the leading dash of -x cannot be read
    // as an option.
    cl.cd("/r/dir/-x").cd("/r/dir");
    EXPECT_EQ(host::kKindDirectory, next(host::kNextInfo).kind);
    cl.cd("/r/dir/a", refused("/r/dir/a"));
    EXPECT_EQ(host::kKindFile, next(host::kNextInfo).kind);
    EXPECT_TRUE(k().ok()) << k().report();
    close_and_reassign();
  }
}

// What the long listing says of an entry is its kind: no probe is sent.
TEST_F(Directory, TheListingsTypesNeedNoProbe) {
  for (auto kind : {ClientScript::kOpenSsh, ClientScript::kPsftp}) {
    SCOPED_TRACE(kind == ClientScript::kPsftp ? "psftp" : "openssh");
    kind_ = kind;
    open_dir();
    start();
    ClientScript cl = client();
    // Only the listing is queued, with one line of type d and one plain file. A cd sent as a probe
    // would have no place in the script.
    cl.exchange(cl.psftp() ? "ls" : "ls -ln", (cl.psftp() ? cl.listing_heading("/r/dir") : "") +
                                                  cl.long_line("sub", 4096, 'd') + cl.long_line("f.txt", 3));
    cl.suspects("/r/dir");
    EXPECT_EQ(host::kKindDirectory, next(host::kNextInfo).kind);
    EXPECT_EQ(host::kKindFile, next(host::kNextInfo).kind);
    EXPECT_TRUE(k().ok()) << k().report();
    close_and_reassign();
  }
}

// A long listing line in each client's layout, with the date columns given.
std::string dated_line(const ClientScript& cl, char type, std::int64_t size, const std::string& date,
                       const std::string& name) {
  char head[128];
  // The size field has a minimum width of eight, not a maximum, so the thirteen digits of
  // 1234567890123 widen the column and are not cut. The column after the permissions is 1 for
  // psftp and ? for OpenSSH.
  std::snprintf(head, sizeof head, "%c%s %4s %-8s %-8s %8lld ", type, type == 'd' ? "rwxr-xr-x" : "rw-r--r--",
                cl.psftp() ? "1" : "?", "u", "u", static_cast<long long>(size));
  // Exactly one space separates date and name, so any further blanks belong to the name itself.
  return head + date + " " + name + "\n";
}

// What a walk gives a host of each entry's size and time: the listing's own
// columns (read as tests/unit/listing_format_test.cpp shows).
TEST_F(Directory, EntryAttributesAreTheListingsColumns) {
  // Two days back is recent enough for a listing to show hour and minute in place of the year.
  // Both the listed and the expected text are made from this one moment, so the case holds
  // whatever day the test runs.
  const std::time_t recent = std::time(nullptr) - 2 * 24 * 3600;
  struct Case {
    const char* name;
    char type;
    std::int64_t size;
    std::string date;      // as listed
    std::uint32_t known;
    std::string modified;  // as given
  };
  const std::uint32_t kAll = host::kAttrSize | host::kAttrModified;
  // Each row pairs a listed line with what may be claimed from it. A month that cannot be read, as
  // in Foo 12 2019, loses the time but keeps the size. A link yields neither, although its line
  // shows 7 and a valid date, and the name with leading, doubled and trailing blanks must come
  // back unchanged.
  const Case cases[] = {
      {"a.txt", '-', 6, listed_date(recent, "%b %e %H:%M"), kAll | host::kAttrTimeOfDay,
       listed_date(recent, "%Y-%m-%dT%H:%M")},
      {"old report.csv", '-', 1234567890123, "Mar  4  2019", kAll, "2019-03-04"},
      {" lead  twice ", '-', 0, "Feb 29  2024", kAll, "2024-02-29"},
      {"sub dir", 'd', 4096, "Dec 31  1999", kAll, "1999-12-31"},
      {"odd date", '-', 3, "Foo 12 2019", host::kAttrSize, ""},
      {"link", 'l', 7, "Mar  4  2019", 0, ""},
  };
  for (auto kind : {ClientScript::kOpenSsh, ClientScript::kPsftp}) {
    SCOPED_TRACE(kind == ClientScript::kPsftp ? "psftp" : "openssh");
    kind_ = kind;
    open_dir();
    host::EntryAttributes a{};
    // The caller states the size of its record here, and the call checks it before filling
    // anything in.
    a.length = sizeof a;
    EXPECT_EQ(kNoBlock, qavx_dir_entry_attributes(dir_, &a)) << "no entry yet";
    start();
    ClientScript cl = client();
    std::string reply = cl.psftp() ? cl.listing_heading("/r/dir") : "";
    for (const auto& c : cases) reply += dated_line(cl, c.type, c.size, c.date, c.name);
    cl.exchange(cl.psftp() ? "ls" : "ls -ln", reply);
    cl.suspects("/r/dir");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(c.name, next().name);
      // Starting from an empty record keeps the previous entry's values from passing as this
      // one's.
      a = host::EntryAttributes{};
      a.length = sizeof a;
      ASSERT_EQ(kOk, qavx_dir_entry_attributes(dir_, &a));
      EXPECT_EQ(c.known, a.known);
      // An unknown size is reported as -1, which keeps it apart from a file that is really empty,
      // such as the entry listed with size 0.
      EXPECT_EQ((c.known & host::kAttrSize) ? c.size : -1, a.size);
      EXPECT_EQ(c.modified, std::string(a.modified));
    }
    a.length = sizeof a - 1;
    EXPECT_EQ(kNoBlock, qavx_dir_entry_attributes(dir_, &a)) << "a record shorter than the module's";
    // The right length is restored first, so that the refusal after the end of the pass can come
    // only from the listing being gone.
    a.length = sizeof a;
    EXPECT_EQ(kEndOfPass, next().status);
    EXPECT_EQ(kNoBlock, qavx_dir_entry_attributes(dir_, &a)) << "the listing has gone";
    EXPECT_TRUE(k().ok()) << k().report();
    close_and_reassign();
  }
}

// The entry is a link, so its kind needs a probe: the cd into sub works but the way back is
// denied. The session now stands in the wrong directory, and the client has to be ended so that
// later commands do not run there.
TEST_F(Directory, AProbeThatCannotGetBackEndsTheClient) {
  open_dir();
  start_and_list({"sub", "next"}, "ls -ln", 'l');
  ClientScript cl = client();
  cl.cd("/r/dir/sub").cd("/r/dir", cl.says("stat remote: Permission denied"));
  EXPECT_EQ(kReported, next(host::kNextInfo).status);
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_NE(std::string::npos, subs[0].find("sub"));
  EXPECT_EQ(0, k().live_processes()) << "no command may run in the wrong directory";
  EXPECT_TRUE(needs_client(*host.record("d")));
  // The names were read before the client ended, so the walk goes on from the stored listing, and
  // a request without information needs no new client.
  EXPECT_EQ("next", next().name);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, ListingBlockIsRecordedOnlyForADirectoryBlock) {
  open_dir();
  start();
  Ffcb* f = nullptr;
  ASSERT_EQ(kOk, makeffcb(&f, dir_, "D       ", host.ctx));
  // The new block is recorded in the directory block and is not released by this test. The close
  // in TearDown has to release it, or the storage check there would fail.
  EXPECT_EQ(f, dir_->listing);
  EXPECT_EQ(nullptr, f->remote_name);
  Ffcb* g = nullptr;
  // Without a directory block nothing is recorded, so g belongs to the caller and is ended below
  // with term. The running client serves it too, which the single command counted confirms.
  ASSERT_EQ(kOk, makeffcb(&g, nullptr, "D       ", host.ctx));  // no second client
  EXPECT_EQ(1u, k().commands().size());
  term(g);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, AFailedStartKeepsTheFirstOpenMark) {
  // The client ends instead of answering the first mark, so the start fails before any directory
  // command is sent.
  k().expect_write("\r\n{MARK}\n").ended();
  Ffcb* f = nullptr;
  EXPECT_EQ(kReported, makeffcb(&f, nullptr, "D       ", host.ctx));
  EXPECT_EQ(nullptr, f);
  EXPECT_NE(0u, host.record("d")->state & FR_FIRST_OPEN);
}

TEST_F(Directory, WalkingManyTimesLeavesNothing) {
  open_dir();
  start_and_list({"a", "b"});
  EXPECT_EQ("a", next().name);
  // Taken in the middle of a pass, while a listing is held. Later passes are measured at the same
  // point, after their first entry, so any growth means a pass left something behind.
  const std::int64_t during = host.rt.live_blocks();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ("b", next().name);
    EXPECT_EQ(kEndOfPass, next().status);
    list({"a", "b"});
    EXPECT_EQ("a", next().name);
    EXPECT_EQ(during, host.rt.live_blocks()) << "pass " << pass;
  }
  host::DirInfoItems* items = nullptr;
  // The item's texts come with lengths, so they are read by length and not as terminated strings.
  // The list is then handed to yxsdinf, which accepts null as well.
  ASSERT_EQ(kOk, yxsdins(dir_, &items));
  EXPECT_EQ(1u, items->head.kind);
  EXPECT_EQ("Directory", std::string(items->head.name, items->head.name_len));
  EXPECT_EQ("/r/dir", std::string(items->head.value, items->head.value_len));
  EXPECT_EQ(kOk, yxsdinf(nullptr, items));
  EXPECT_EQ(kOk, yxsdinf(nullptr, nullptr));
  EXPECT_EQ(kNoBlock, yxsdins(nullptr, &items));
  EXPECT_EQ(kNoBlock, yxsdcls(nullptr));
}

TEST_F(Directory, FileExistsAsksTheServer) {
  ASSERT_EQ(kOk, host.assign("f", "/r/data.csv", "host=h wait_milliseconds=1"));
  // yxsexl looks only at whether the fileref is assigned; yxsexp, used in the table below, asks
  // the server about the path.
  EXPECT_EQ(kOk, yxsexl("F       ", host.ctx));
  EXPECT_TRUE(k().commands().empty());  // no client for the fileref check
  EXPECT_EQ(kNoFileref, yxsexl("NOPE    ", host.ctx));

  enum Server { kFile, kDirectory, kMissing, kLost };
  struct Case {
    ClientScript::Kind kind;
    const char* name;  // words of the clients' own texts among them
    Server server;
    Status status;
  };
  // Names such as found and not also occur in the clients' own replies. A check that merely
  // searched the reply for those words would be misled by the echoed name, so a file called not
  // must still exist and a missing found must still be missing.
  const Case cases[] = {
      {ClientScript::kOpenSsh, "data.csv", kFile, kOk},
      {ClientScript::kOpenSsh, "data.csv", kMissing, kNotFound},
      {ClientScript::kOpenSsh, "found", kMissing, kNotFound},
      {ClientScript::kOpenSsh, "not", kFile, kOk},
      {ClientScript::kOpenSsh, "-x", kMissing, kNotFound},
      {ClientScript::kOpenSsh, "sub", kDirectory, kOk},
      {ClientScript::kOpenSsh, "data.csv", kLost, kReported},
      {ClientScript::kPsftp, "data.csv", kFile, kOk},
      {ClientScript::kPsftp, "found", kMissing, kNotFound},
      {ClientScript::kPsftp, "-x", kFile, kOk},
      {ClientScript::kPsftp, "sub", kDirectory, kOk},
      {ClientScript::kPsftp, "data.csv", kLost, kReported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind == ClientScript::kPsftp ? "psftp " : "openssh ") + c.name);
    const std::string abs = std::string("/r/") + c.name;
    ASSERT_EQ(kOk, host.assign("f", abs, "host=h wait_milliseconds=1"));
    ClientScript cl(k(), c.kind);
    // The session is placed in the parent of the path, and the check itself names the path in
    // full.
    cl.start().cd("/r");
    switch (c.server) {
      case kFile: cl.stat_file(abs, 9); break;
      case kDirectory: cl.stat_dir(abs); break;
      case kMissing: cl.stat_missing(abs); break;
      case kLost:
        // The mark that closes a normal reply is never sent back, only the client's last words.
        // The result must be kReported, since kNotFound would claim something about the file.
        k().expect_write(cl.stat_command(abs) + "\n{MARK}\n")
            .chunk(cl.says(cl.psftp() ? "FATAL ERROR: Network error: Software caused connection abort"
                                      : "Connection to h closed by remote host."));
        break;
    }
    EXPECT_EQ(c.status, yxsexp("F       ", host.ctx)) << "a failed connection is no \"no\"";
    EXPECT_TRUE(k().ok()) << k().report();
    host.deassign("f");
    // The host is shared by all rows, so texts and messages are dropped here to let the next row
    // start with none.
    host.rt.take_substitutions();
    host.rt.messages.clear();
  }
}

// INFO's size and time: the check of the fileref's own path, one entry.
TEST_F(Directory, FileAttributesComeFromTheCheckOfThePath) {
  enum Server { kFile, kDirectory, kLink, kMissing };
  struct Case {
    ClientScript::Kind kind;
    const char* path;
    const char* opts;
    Server server;
    Status status;
    std::uint32_t known;
    std::int64_t size;
    const char* modified;
  };
  const std::uint32_t kAll = host::kAttrSize | host::kAttrModified;
  // The link row returns kOk with nothing known: the path exists, but the listed size and date are
  // the link's own. For a missing path only the status is compared, so the other columns of those
  // rows are not checked.
  const Case cases[] = {
      {ClientScript::kOpenSsh, "/r/q 1.csv", "", kFile, kOk, kAll, 1234, "2019-03-04"},
      {ClientScript::kOpenSsh, "/r/sub", "dir", kDirectory, kOk, kAll, 4096, "2020-11-05"},
      {ClientScript::kOpenSsh, "/r/gone.csv", "", kMissing, kNotFound, 0, -1, ""},
      {ClientScript::kPsftp, "/r/q 1.csv", "", kFile, kOk, kAll, 1234, "2019-03-04"},
      {ClientScript::kPsftp, "/r/sub", "dir", kDirectory, kOk, kAll, 4096, "2020-11-05"},
      {ClientScript::kPsftp, "/r/to-file", "", kLink, kOk, 0, -1, ""},
      {ClientScript::kPsftp, "/r/gone.csv", "", kMissing, kNotFound, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind == ClientScript::kPsftp ? "psftp " : "openssh ") + c.path);
    ASSERT_EQ(kOk, host.assign("f", c.path, std::string("host=h wait_milliseconds=1 ") + c.opts));
    ClientScript cl(k(), c.kind);
    // With the dir option the path itself is the session's directory; otherwise it is the parent.
    cl.start().cd(c.server == kDirectory ? c.path : "/r");
    const std::string abs = c.path, base = abs.substr(abs.rfind('/') + 1);
    const std::string heading = cl.psftp() ? cl.listing_heading("/r") : "";
    switch (c.server) {
      case kFile:
        cl.exchange(cl.stat_command(abs), heading + dated_line(cl, '-', 1234, "Mar  4  2019", cl.psftp() ? base : abs));
        break;
      case kDirectory:
        // OpenSSH lists the directory's contents, so the answer must come from the line ending in
        // /. with size 4096 and not from inner with size 1. psftp gives a single line under the
        // directory's base name.
        cl.exchange(cl.stat_command(abs),
                    cl.psftp() ? heading + dated_line(cl, 'd', 4096, "Nov  5  2020", base)
                               : dated_line(cl, 'd', 4096, "Nov  5  2020", abs + "/.") +
                                     dated_line(cl, '-', 1, "Nov  5  2020", abs + "/inner"));
        break;
      case kLink: cl.exchange(cl.stat_command(abs), heading + dated_line(cl, 'l', 9, "Mar  4  2019", base)); break;
      case kMissing: cl.stat_missing(abs); break;
    }
    host::EntryAttributes a{};
    a.length = sizeof a;
    EXPECT_EQ(c.status, qavx_file_attributes("F       ", host.ctx, &a)) << host.attached();
    if (c.status == kOk) {
      EXPECT_EQ(c.known, a.known);
      EXPECT_EQ(c.size, a.size);
      EXPECT_EQ(std::string(c.modified), std::string(a.modified));
    }
    EXPECT_TRUE(k().ok()) << k().report();
    host.deassign("f");
    host.rt.take_substitutions();
    host.rt.messages.clear();
  }
  // A listing, many files, a path without a file name: nothing to ask.
  for (const auto& [path, opts] : {std::pair{"/r/in/", "ls"}, {"/r/x", "lsa"}, {"/r/*.csv", "mget"}, {"/r/in/", ""}}) {
    SCOPED_TRACE(std::string(path) + " " + opts);
    ASSERT_EQ(kOk, host.assign("f", path, std::string("host=h wait_milliseconds=1 ") + opts));
    host::EntryAttributes a{};
    a.length = sizeof a;
    EXPECT_EQ(kOk, qavx_file_attributes("F       ", host.ctx, &a)) << host.attached();
    // The call succeeds but claims nothing: no attribute is marked known and the size is -1, not
    // 0.
    EXPECT_EQ(0u, a.known);
    EXPECT_EQ(-1, a.size);
    EXPECT_EQ(0, k().live_processes()) << "no client started";
    host.deassign("f");
  }
  host::EntryAttributes a{};
  // The fileref is no longer assigned at this point, yet the answer is about the record: a zero
  // length is refused before the fileref matters.
  EXPECT_EQ(kNoBlock, qavx_file_attributes("F       ", host.ctx, &a)) << "no length set";
}

// --- members -------------------------------------------------------------------

// The host reports every staging file at /tmp/s1, so the scripts can name it.
std::string g_staging_name;  // the staging fileref reported last
// Holds the host's own service so that fixed_rinfo can pass calls on; Members::SetUp must set it
// before any staging file is asked about.
std::int32_t (*g_real_rinfo)(std::int64_t, const char*, host::Context*, std::int32_t, std::int64_t,
                             host::StagingInfo*) = nullptr;
std::int32_t fixed_rinfo(std::int64_t w1, const char* name, host::Context* ctx, std::int32_t which, std::int64_t w5,
                         host::StagingInfo* out) {
  // The real call runs first and fills the record; only the path and its length, seven characters,
  // are replaced afterwards. The name is kept because the scripted download has to find the real
  // file behind it.
  const std::int32_t s = g_real_rinfo(w1, name, ctx, which, w5, out);
  g_staging_name.assign(name, 8);
  out->path = "/tmp/s1";
  out->path_len = 7;
  return s;
}

class Members : public Directory {
 protected:
  void SetUp() override {
    // The service table is copied and the copy changed, leaving the host's table as it was. The
    // copy is a member because the host keeps a pointer to it for the whole test.
    services_ = *host.rt.gcb()->services;
    g_real_rinfo = services_.yxrinfo;
    services_.yxrinfo = &fixed_rinfo;
    host.rt.gcb()->services = &services_;
    Directory::SetUp();
    // The base setup assigns d with fixed options, so it is assigned again with those of the
    // derived fixture. This has to happen before open_dir, while no block is using the fileref.
    ASSERT_EQ(kOk, host.assign("d", "/r/dir", assign_options()));
    open_dir();
    start();
  }

  // The server has `abs` with `content`; the client's get writes it into
  // the staging file, as a real client does.
  void serve(const std::string& abs, const std::string& content) {
    ClientScript cl = client();
    // The size announced is that of the content itself, so the check and the download agree. The
    // content is captured by value because the write happens later, when the module's get runs,
    // and by then the staging name has been recorded.
    cl.checked_get(abs, "/tmp/s1", cl.stat_file_reply(abs, static_cast<std::int64_t>(content.size())), "", [content] {
      std::ofstream(minihost::Runtime::current().files().path_of(g_staging_name.c_str()), std::ios::binary) << content;
    });
  }

  Status open_member(const std::string& name, std::uint32_t mode, const char* ext = nullptr, Ffcb** out = nullptr,
                     std::int64_t lrecl = 0) {
    // The parameters stay in the fixture after the call, so a test can read what the module wrote
    // back into them; resetting them keeps one open from affecting the next.
    params_ = host::OpenParams{};
    params_.mode = mode;
    params_.lrecl = lrecl;
    Ffcb* f = nullptr;
    const Status s = yxsmopn(&f, dir_, name.data(), static_cast<std::int32_t>(name.size()), ext, &params_);
    if (out != nullptr) *out = f;
    return s;
  }

  virtual const char* assign_options() const { return "dir host=h wait_milliseconds=1"; }

  host::OpenParams params_{};
  host::Services services_{};
};

class MembersFileext : public Members {
 protected:
  const char* assign_options() const override { return "dir fileext host=h wait_milliseconds=1"; }
};

TEST_F(MembersFileext, BuildsTheRemoteName) {
  struct Case {
    std::string name;
    const char* ext;
    std::string want;  // "" for no remote name
  };
  // The extension is added after a dot with its padding removed, unless the name already has a dot
  // beyond its first character. So report.csv stays as it is, while .profile and .a.b, which the
  // walk does not split either, still get one. A blank extension leaves a bare dot, as in report.,
  // but a null one adds nothing.
  const Case cases[] = {
      {"report", "txt     ", "report.txt"}, {"report.csv", "txt     ", "report.csv"},
      {".profile", "txt     ", ".profile.txt"}, {".a.b", "c       ", ".a.b.c"},
      {"report", "        ", "report."},      {"report", nullptr, "report"},
      {"report", "abcdefgh", "report.abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ffcb* f = nullptr;
    ASSERT_EQ(kOk, open_member(c.name, 0, c.ext, &f));
    EXPECT_EQ(c.want, std::string(f->remote_name, f->remote_name_len));
    // The length leaves out the terminating zero, which must still be there for code that reads
    // the name as a C string.
    EXPECT_EQ(0, f->remote_name[f->remote_name_len]);
    EXPECT_EQ(kOk, yxsmcls(f));  // no staging file to close
  }
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Members, WithoutFileextTheNameIsUsedAsPassed) {
  Ffcb* f = nullptr;
  ASSERT_EQ(kOk, open_member("report", 0, "txt     ", &f));
  // The extension is passed but ignored, because only the fileext option joins it to the name.
  EXPECT_EQ("report", std::string(f->remote_name, f->remote_name_len));
  EXPECT_EQ(2, host.record("d")->open_count);  // the directory and the member
  EXPECT_EQ(0u, host.record("d")->state & FR_DIR_FRESH);
  EXPECT_EQ(kOk, yxsmcls(f));
  EXPECT_EQ(1, host.record("d")->open_count);
}

TEST_F(Members, InputMemberIsFetchedAndOutputMemberUploaded) {
  Ffcb* f = nullptr;
  // The download is queued before the open because an input member is fetched during that call.
  // The upload further down is queued after its open, as an output member is sent only at close.
  serve("/r/dir/a.csv", "1,2\n");
  ASSERT_EQ(kOk, open_member("a.csv", host::kOpenInput, nullptr, &f));
  EXPECT_NE(nullptr, f->staging_handle);
  EXPECT_EQ(kOk, yxsmcls(f));  // nothing written for an input member

  ASSERT_EQ(kOk, open_member("report.txt", host::kOpenOutput, nullptr, &f, -80));
  EXPECT_EQ(80, params_.lrecl);  // a negative length comes back as its size
  client().put("/tmp/s1", "/r/dir/report.txt", 0);
  EXPECT_EQ(kOk, yxsmcls(f));
  EXPECT_EQ(1, host.record("d")->open_count);
  EXPECT_EQ(0u, host.rt.files().assigned());
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Members, MissingMemberFailsAndLeavesNothing) {
  Ffcb* f = nullptr;
  client().get_missing("/r/dir/absent.csv", "/tmp/s1");
  EXPECT_EQ(kReported, open_member("absent.csv", host::kOpenInput, nullptr, &f));
  EXPECT_EQ(nullptr, f);
  // The attached text names the member, so the caller can tell which one failed; the open count
  // and the staging file must already be given back, since there is no block left to close.
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_NE(std::string::npos, subs[0].find("absent.csv"));
  EXPECT_EQ(1, host.record("d")->open_count);
  EXPECT_EQ(0u, host.rt.files().assigned());

  // The existence check asks the server (no download) and says no, with the name attached.
  client().stat_missing("/r/dir/absent.csv");
  EXPECT_EQ(kNotFound, yxsmexp(dir_, "absent.csv", 10, nullptr));
  const auto named = host.rt.take_substitutions();
  ASSERT_FALSE(named.empty());
  EXPECT_EQ("absent.csv", named.back());
  // The size appears only in the listing reply and no transfer is queued, so the check costs the
  // same for a large file as for a small one.
  client().stat_file("/r/dir/a.csv", 495000000);
  EXPECT_EQ(kOk, yxsmexp(dir_, "a.csv", 5, nullptr));
  client().stat_dir("/r/dir/sub");
  EXPECT_EQ(kOk, yxsmexp(dir_, "sub", 3, nullptr));
  EXPECT_EQ(1, host.record("d")->open_count);
  EXPECT_TRUE(k().ok()) << k().report();
}

// An output member whose upload fails, or that would land on a directory,
// fails at its close with the reason named, and gives its open back: the
// fileref can still be deassigned.
TEST_F(Members, AFailedUploadIsReportedAndGivesTheOpenBack) {
  const std::string denied = "dest open \"/r/dir/m.txt\": Permission denied";
  // Builds the expected message from the same message set the module uses, so the comparison
  // covers the message number and its argument together.
  auto text = [](int n, const std::string& arg) { return minihost::format_message(msg::kSet, n, {arg}); };
  struct Case {
    const char* name;
    std::string member;
    std::function<void(ClientScript&)> server;
    std::vector<std::string> said;  // messages logged, as texts
    std::string attached;
  };
  // In the first row the check finds nothing and the put is refused, so the client's words are
  // logged and the failed step is attached. In the second the check finds a directory, so no put
  // is sent, nothing is logged and only the attached text gives the reason.
  const Case cases[] = {
      {"refused by the server", "m.txt",
       [&](ClientScript& cl) {
         cl.stat_missing("/r/dir/m.txt").exchange(cl.put_command("/tmp/s1", "/r/dir/m.txt"), cl.says(denied));
       },
       {text(msg::kClientSaid, denied)}, text(msg::kStepFailed, "/r/dir/m.txt")},
      // Nothing is sent: the check before the put finds a directory.
      {"onto a directory", "outdir", [](ClientScript& cl) { cl.stat_dir("/r/dir/outdir"); }, {},
       text(msg::kPutOntoDir, "/r/dir/outdir")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ffcb* f = nullptr;
    ASSERT_EQ(kOk, open_member(c.member, host::kOpenOutput, nullptr, &f));
    ClientScript cl = client();
    c.server(cl);
    // The open succeeded, so this close is the only place left to report the failure. It must
    // still release the block, the staging file and the member's open.
    EXPECT_EQ(kReported, yxsmcls(f));
    std::vector<std::string> said;
    for (const auto& m : host.rt.messages) said.push_back(m.text);
    EXPECT_EQ(c.said, said);
    // The attached text carries a trailing zero character as part of its length, so the expected
    // string needs one too.
    EXPECT_EQ(c.attached + '\0', host.attached());
    EXPECT_EQ(1, host.record("d")->open_count);
    EXPECT_EQ(0u, host.rt.files().assigned());
    EXPECT_TRUE(k().ok()) << k().report();
    host.rt.messages.clear();
  }
}

}  // namespace
