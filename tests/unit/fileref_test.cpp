// Fileref assign, reassign, deassign, the look-up and the per-open table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file/file.h"
#include "session/client.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ModuleHost;

// Takes the text by its stored length rather than up to a terminator, and maps a null pointer to
// "<null>" so that a text never made differs from an empty one: in the path cases "/x/" expects ""
// while "(a b)" expects "<null>".
std::string text(const char* p, std::int32_t len) { return p == nullptr ? std::string("<null>") : std::string(p, len); }

std::string attached_name(const std::vector<std::string>& subs) { return subs.size() == 1 ? subs[0] : "<none>"; }

class Filerefs : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against an unbound
  // module.
  void SetUp() override { ASSERT_TRUE(host.bound); }
  // Runs after every test, which is why each one deassigns what it assigned: a record still linked
  // at the end would show up here as a leak.
  void TearDown() override {
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
    EXPECT_EQ(0, host.rt.bad_releases());
  }
  ModuleHost host;
};

struct PathCase {
  std::string path;
  std::string base;  // "<null>" when none is made
  std::int32_t base_len;
  // Length of the path before the separator that splits it, without that separator: 8 for
  // "/data/in" in "/data/in/file.txt", 0 when nothing is split off.
  std::int32_t dir_part;
};

TEST_F(Filerefs, BaseNameAndDirectoryPart) {
  // A separator at index 0 does not split, so "/file" and "\f" keep it in their base name. A
  // forward slash takes precedence over a backslash even when the backslash comes later: "a/b\c"
  // splits after "a", giving base "b\c" and directory length 1. A trailing slash leaves an empty
  // but non-null base.
  const PathCase cases[] = {
      {"/data/in/file.txt", "file.txt", 8, 8}, {"dir\\file", "file", 4, 3}, {"/file", "/file", 5, 0},
      {"file", "file", 4, 0},                  {"/x/", "", 0, 2},           {"(a b)", "<null>", 0, 0},
      {"", "<null>", 0, 0},                    {"a/b\\c", "b\\c", 3, 1},    {"\\f", "\\f", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(kOk, host.assign("f", c.path, "host=h"));
    FilerefRecord* r = host.record("f");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.base, text(r->base_name, r->base_name_len));
    EXPECT_EQ(c.base_len, r->base_name_len);
    EXPECT_EQ(c.dir_part, r->dir_part_len);
    EXPECT_EQ(c.path, std::string(r->path, r->path_len));
    // The path is terminated just past its counted length, so it can be used both as a counted and
    // as a C string.
    EXPECT_EQ('\0', r->path[r->path_len]);
    EXPECT_EQ(FR_FIRST_OPEN, r->state);
    EXPECT_EQ(kOk, host.deassign("f"));
  }
}

TEST_F(Filerefs, RecordFields) {
  ASSERT_EQ(kOk, host.assign("f", "/data/in/x.csv", "host=h"));
  // Assigned as "f" and found as "F"; the record holds the name in upper case, blank-padded to
  // eight characters without needing a terminator.
  FilerefRecord* r = host.record("F");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, std::memcmp(r->fileref, "F       ", 8));
  EXPECT_EQ("sftp", text(r->client_program, r->client_program_len));
  EXPECT_EQ("\n", text(r->line_end, r->line_end_len));
  // No client until an open starts one.
  EXPECT_EQ(nullptr, r->client);
  EXPECT_EQ(host.ctx, r->owner);
  EXPECT_EQ(host.rt.module_node(), r->am_node);
  EXPECT_EQ(nullptr, r->remote_dir);
  EXPECT_NE(nullptr, r->options);
  EXPECT_EQ(kOk, host.deassign("f"));
}

TEST_F(Filerefs, DirectoryCdAndClientProgram) {
  // DIR and CD: message 138, the whole path is the directory.
  ASSERT_EQ(kOk, host.assign("d", "/data/dir", "dir cd='/elsewhere'"));
  FilerefRecord* r = host.record("d");
  EXPECT_EQ("/data/dir", text(r->remote_dir, r->remote_dir_len));
  EXPECT_EQ(FR_DIRECTORY | FR_DIR_FRESH | FR_FIRST_OPEN, r->state);
  // With the whole path taken as the directory there is no file part to split off.
  EXPECT_EQ(nullptr, r->base_name);
  ASSERT_EQ(1u, host.rt.messages.size());
  EXPECT_EQ(138, host.rt.messages[0].number);

  // CD alone: the record takes the text over from the block.
  ASSERT_EQ(kOk, host.assign("c", "/data/x.csv", "cd='/in' path='/usr/bin/psftp'"));
  r = host.record("c");
  EXPECT_EQ("/in", text(r->remote_dir, r->remote_dir_len));
  // Ownership of the text moved to the record, so the block's pointer must be null; otherwise two
  // owners would hold the same storage. The client path below follows the same rule.
  EXPECT_EQ(nullptr, r->options->cd_path);
  EXPECT_EQ("/usr/bin/psftp", text(r->client_program, r->client_program_len));
  EXPECT_EQ(nullptr, r->options->client_path);

  EXPECT_EQ(kOk, host.deassign("d"));
  EXPECT_EQ(kOk, host.deassign("c"));
}

TEST_F(Filerefs, BlankNameGetsAGeneratedOne) {
  OptionBlock* block = host.options("host=h");
  // Eight blanks plus a terminator. The buffer must be writable, because the generated name comes
  // back in it and is the only handle for the later look-up and deassign.
  char name[9] = "        ";
  ASSERT_EQ(kOk, yxsasgn(name, host.ctx, "QAVXBAMS", "/x", 2, block));
  EXPECT_NE(' ', name[0]);
  ASSERT_NE(nullptr, host.record(std::string(name, 8)));
  EXPECT_EQ(kOk, yxsdasg(name, host.ctx));
}

TEST_F(Filerefs, ReassignReusesTheRecordAndClearsStaleFields) {
  ASSERT_EQ(kOk, host.assign("f", "/a/one.csv", "cd='/old' host=h"));
  FilerefRecord* first = host.record("f");
  // Drops the flag as if an open had already happened, so that finding it set after the second
  // assign proves the reassign put it back.
  first->state &= ~FR_FIRST_OPEN;
  ASSERT_EQ(kOk, host.assign("f", "/b/two.csv", "host=h2"));
  FilerefRecord* again = host.record("f");
  EXPECT_EQ(first, again);
  EXPECT_EQ(nullptr, again->remote_dir);  // not inherited from the first assign
  EXPECT_EQ("two.csv", text(again->base_name, again->base_name_len));
  EXPECT_EQ(FR_FIRST_OPEN, again->state);
  EXPECT_EQ(std::string("h2"), std::string(again->options->host));

  // Opens outstanding still borrow the block: refused like deassign.
  again->open_count = 1;
  // Empties the list first, since attached_name accepts only a single entry.
  host.rt.take_substitutions();
  EXPECT_EQ(kInUse, host.assign("f", "/c/three.csv", "host=h3"));
  EXPECT_EQ("f       ", attached_name(host.rt.take_substitutions()));
  // The refused assign must leave the record as it was, still describing the second path.
  EXPECT_EQ("two.csv", text(again->base_name, again->base_name_len));
  EXPECT_EQ(kInUse, host.deassign("f"));
  EXPECT_EQ("f       ", attached_name(host.rt.take_substitutions()));
  again->open_count = 0;
  EXPECT_EQ(kOk, host.deassign("f"));
}

TEST_F(Filerefs, MissingNamesAndMissingOptions) {
  EXPECT_EQ(kNoFileref, host.deassign("nope"));
  EXPECT_EQ("nope    ", attached_name(host.rt.take_substitutions()));  // the name record as given

  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  EXPECT_EQ(kNoFileref, fileref_lookup("nope    ", host.ctx, &node, &rec));
  // The look-up attaches the upper-cased name, whereas deassign above attached it in the caller's
  // own case.
  EXPECT_EQ("NOPE    ", attached_name(host.rt.take_substitutions()));

  char name[9] = "F       ";
  EXPECT_EQ(kNoFileref, yxsasgn(name, host.ctx, "QAVXBAMS", "/x", 2, nullptr));
  EXPECT_EQ("F       ", attached_name(host.rt.take_substitutions()));
  ASSERT_EQ(1u, host.rt.messages.size());
  EXPECT_EQ(169, host.rt.messages[0].number);
  EXPECT_EQ((std::vector<std::string>{"SFTP", "SFTP"}), host.rt.messages[0].args);
  // An assign refused for lack of options must not leave an empty chain head behind.
  EXPECT_EQ(nullptr, host.rt.module_node()->chain_head);
}

TEST_F(Filerefs, LookupIsCaseBlindAndLastDeassignDropsTheHead) {
  ASSERT_EQ(kOk, host.assign("a", "/x", "host=h"));
  ASSERT_EQ(kOk, host.assign("B", "/y", "host=h"));
  EXPECT_NE(nullptr, host.record("A"));
  EXPECT_NE(nullptr, host.record("b"));
  EXPECT_EQ(kOk, host.deassign("a"));
  EXPECT_NE(nullptr, host.rt.module_node()->chain_head);
  EXPECT_EQ(kOk, host.deassign("b"));
  EXPECT_EQ(nullptr, host.rt.module_node()->chain_head);
}

TEST_F(Filerefs, ARefusedAllocationLeavesNothingLinkedAndNothingHeld) {
  // A fileref the host gives blocks back through when assign did not keep them.
  ASSERT_EQ(kOk, host.assign("t", "/t", "host=h"));
  // Baseline with only "t" assigned. Every pass must return to it, whether the assign failed or
  // succeeded.
  const std::int64_t before = host.live_blocks();
  for (const bool reassign : {false, true}) {
    SCOPED_TRACE(reassign ? "reassign" : "new fileref");
    // Refuses the first allocation, then the second and so on, until the assign gets through with
    // none refused. Each failure point is thus tried once, for a new fileref and for a reassigned
    // one.
    int nth = 1;
    for (;; ++nth) {
      SCOPED_TRACE(nth);
      ASSERT_LT(nth, 100) << "assign never succeeded";
      if (reassign) {
        ASSERT_EQ(kOk, host.assign("f", "/old/y", "host=old"));
      }
      // Built before the refusal is armed, so that the count begins with the allocations of
      // yxsasgn itself.
      OptionBlock* block = host.options("cd='/d' path='psftp' host=h");
      ASSERT_EQ(kOk, host.last_parse.status);
      host.rt.refuse_allocation(nth);
      std::string name = "F       ";
      const Status s = yxsasgn(name.data(), host.ctx, "QAVXBAMS", "/d/x.csv", 8, block);
      host.rt.refuse_allocation(0);
      if (s == kOk) {
        // On success the record keeps this very block, and the deassign gives it back with the
        // rest.
        EXPECT_EQ(block, host.record("f")->options);
        EXPECT_EQ(kOk, host.deassign("f"));
        EXPECT_EQ(before, host.live_blocks());
        break;
      }
      EXPECT_EQ(kNoStorage, s);
      // This holds for a reassign as well: the earlier "/old/y" assignment does not survive the
      // failure.
      EXPECT_EQ(nullptr, host.record("f")) << "a half-filled record stayed linked";
      host.rt.take_substitutions();
      // Goes through "T" because "F" no longer has a record at this point.
      EXPECT_EQ(kOk, yxshbfr("T       ", host.ctx, block)) << "the block is still the host's";
      EXPECT_EQ(before, host.live_blocks());
    }
    // Path, base name, remote directory and client program: every text was refused once.
    EXPECT_GT(nth, 4) << "the refusals reached the record's texts";
  }
  EXPECT_EQ(kOk, host.deassign("t"));
}

TEST_F(Filerefs, DeassignEndsTheClientSessionThroughTheKernel) {
  ASSERT_EQ(kOk, host.assign("f", "/x", "host=h"));
  FilerefRecord* r = host.record("f");
  // A client started as an open starts one, left running for the deassign.
  Ffcb* f = new_ffcb(*r, host.rt.module_node(), host.ctx);
  ASSERT_NE(nullptr, f);
  Client* c = nullptr;
  ASSERT_EQ(kOk, Client::exec(*f, "sftp   h", r, &c));
  // Hooks the client and its end routine into the record by hand, which is what lets deassign find
  // and end the session.
  r->client = c;
  r->end_client = &Client::end;
  term(f);
  // The per-open block is already gone, yet the process still runs: the client belongs to the
  // record, not to the open.
  ASSERT_EQ(1u, host.kernel.live_processes());

  EXPECT_EQ(kOk, host.deassign("f"));
  EXPECT_EQ(0u, host.kernel.live_processes());
  EXPECT_EQ(1u, host.kernel.ended_processes());
  EXPECT_EQ(0u, host.kernel.live_objects());
  EXPECT_TRUE(host.kernel.ok()) << host.kernel.report();
}

TEST_F(Filerefs, PerOpenTableNamesTheVectorsRoutines) {
  ASSERT_EQ(kOk, host.assign("f", "/x", "host=h"));
  const host::RoutineVector& v = *host.rt.module_node()->vector;
  for (std::uint32_t recfm : {host::kRecfmV, host::kRecfmS}) {
    Ffcb ffcb{};
    ffcb.am_node = host.rt.module_node();
    ffcb.open_mode = host::kOpenInput;
    ffcb.recfm = recfm;
    host::DirectVector* t = nullptr;
    ASSERT_EQ(kOk, yxsamvc(&ffcb, &t));
    EXPECT_EQ(t, ffcb.direct_vector);
    EXPECT_EQ(&ffcb, t->ffcb);
    // Only the read routine depends on the record format; V takes the module vector's own, S gets
    // the stream read in its place.
    if (recfm == host::kRecfmV) {
      EXPECT_EQ(v.read, t->read);
    } else {
      EXPECT_EQ(&yxsrds, t->read);  // the stream read
    }
    EXPECT_EQ(v.write, t->write);
    EXPECT_EQ(v.unsupported12[0].routine, t->unused[0]);
    // The slots do not map one to one: entry 3 of the table comes from entry 5 of the vector.
    EXPECT_EQ(v.unsupported12[5].routine, t->unused[3]);
    host::heap_free(t);  // the host's to give back
  }
  EXPECT_EQ(kOk, host.deassign("f"));
}

}  // namespace
