// The settings merge, the client command line and the release of an FFCB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "control/staging.h"
#include "minihost/files.h"
#include "options/settings.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ModuleHost;

// Each test assigns a fileref through the test host, builds an FFCB by hand, runs yxshbag to merge
// the assignment's options with an optional open-time block, and reads the outcome from the FFCB's
// fields. term then releases the FFCB before deassign removes the fileref, since the FFCB holds
// pointers taken from the fileref's record. Storage is the shared evidence: TearDown expects zero
// live blocks, so a release missed on a success or a failure path fails the test even when its own
// checks pass.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.bound); }
  void TearDown() override {
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
    EXPECT_EQ(0, host.rt.bad_releases());
  }

  // An FFCB built the way an open builds it before the settings step.
  Ffcb* make_ffcb(const char* name = "f") {
    // Released by term, so a test pairs each call with one term. The fileref must be assigned
    // first, because its record is dereferenced below for the options.
    auto* f = host::heap_new<Ffcb>();
    FilerefRecord* rec = host.record(name);
    f->owner = host.ctx;
    f->owner_word = host.ctx->owner_word;
    // The temporary from name8 lives until this statement ends, long enough for the copy. Eight
    // bytes are taken with no closing zero, and the translation then turns "f" into "F".
    std::memcpy(f->fileref, ModuleHost::name8(name).c_str(), 8);
    wztxxlt(kUpperCase, f->fileref, f->fileref, 8);
    f->am_node = host.rt.module_node();
    f->fileref_rec = rec;
    f->assign_options = rec->options;
    // Set before the merge so that yxshbag has a value to leave alone: with no wait option on
    // either side, the table expects it unchanged.
    f->wait_ms = kDefaultWaitMs;
    return f;
  }

  std::string command(const Ffcb& f) { return std::string(f.start_command); }

  ModuleHost host;
};

struct MergeCase {
  const char* assign;
  const char* open;  // null: no open-time block
  // Runs between yxshbag and term, because some checks follow pointers the FFCB borrows from an
  // option block.
  std::function<void(const Ffcb&)> check;
};

TEST_F(Settings, MergeTable) {
  // Must precede the parsing of nbyte=NB in the table below, which names this variable.
  host.rt.set_variable("NB", 10);
  const MergeCase cases[] = {
      {"host=h", nullptr,
       [](const Ffcb& f) {
         EXPECT_EQ(host::kRecfmV, f.recfm);
         EXPECT_EQ(32767, f.lrecl);
         EXPECT_EQ(kDefaultWaitMs, f.wait_ms);
         EXPECT_EQ(nullptr, f.open_options);
         EXPECT_EQ(0u, f.options_kept);
         EXPECT_EQ(1u, f.byte_mode);
       }},
      {"host=h lrecl=80 recfm=f", "lrecl=120",
       [](const Ffcb& f) {
         // The open's 120 beats the assignment's 80 and reaches three length fields, while recfm,
         // which the open leaves out, stays as assigned.
         EXPECT_EQ(host::kRecfmF, f.recfm);
         EXPECT_EQ(120, f.lrecl);
         EXPECT_EQ(120, f.lrecl_result);
         EXPECT_EQ(120, f.lrecl_file);
       }},
      {"host=h wait_milliseconds=0", "wait_milliseconds=0", [](const Ffcb& f) { EXPECT_EQ(1500, f.wait_ms); }},
      {"host=h wait_milliseconds=7", "wait_milliseconds=5", [](const Ffcb& f) { EXPECT_EQ(5, f.wait_ms); }},
      {"host=h wait_milliseconds=7", "debug", [](const Ffcb& f) { EXPECT_EQ(7, f.wait_ms); }},
      {"host=h parallel=3", "parallel=5", [](const Ffcb& f) { EXPECT_EQ(5, f.parallel); }},
      {"host=h parallel=3", "debug", [](const Ffcb& f) { EXPECT_EQ(3, f.parallel); }},
      // Open-time flags replace the assigned ones wholesale.
      {"host=h dir", "debug", [](const Ffcb& f) { EXPECT_EQ(OPT_DEBUG, f.flags); }},
      {"host=h dir new", nullptr, [](const Ffcb& f) { EXPECT_EQ(OPT_DIR | OPT_NEW, f.flags); }},
      {"host=h dir", "lrecl=5", [](const Ffcb& f) { EXPECT_EQ(OPT_DIR, f.flags); }},
      {"host=h user=a", "user='' host=h2",
       [](const Ffcb& f) {
         // An empty value at the open counts as not given: user stays "a", while the non-empty
         // host replaces "h".
         EXPECT_EQ(std::string("a"), std::string(f.user));
         EXPECT_EQ(std::string("h2"), std::string(f.host));
       }},
      {"host=h nonbyte", "nbyte=NB",
       [](const Ffcb& f) {
         // nonbyte from the assignment survives an open block that does not mention it. The
         // expected length is 2 although NB holds 10, so it is not the variable's value.
         EXPECT_EQ(0u, f.byte_mode);
         EXPECT_EQ(2, f.nbyte.len);
         EXPECT_EQ(-1, f.nbyte.marker);
       }},
      {"host=h options='-v' optionsx='-x'", "options='-q'",
       [](const Ffcb& f) {
         // The two strings merge separately: the open replaces options, and optionsx keeps the
         // assigned "-x". Comparing by pointer and length relies on no closing zero.
         EXPECT_EQ("-q", std::string(f.client_options, f.client_options_len));
         EXPECT_EQ("-x", std::string(f.client_optionsx, f.client_optionsx_len));
       }},
      {"host=h lsfile='*.a'", "lsfile='*.b'",
       [](const Ffcb& f) {
         EXPECT_EQ("*.b", std::string(f.lsfile, f.lsfile_len));
         EXPECT_EQ(f.open_options->lsfile, f.lsfile);  // borrowed, not copied
       }},
      {"host=h encoding=utf-8", nullptr,
       [](const Ffcb& f) {
         EXPECT_NE(0u, f.encoding);
         EXPECT_EQ(OPEN_ENCODING_GIVEN, f.open_mode & OPEN_ENCODING_GIVEN);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.assign) + " / " + (c.open ? c.open : "(none)"));
    ASSERT_EQ(kOk, host.assign("f", "/d/x.csv", c.assign));
    Ffcb* f = make_ffcb();
    OptionBlock* o = c.open ? host.options(c.open, PARSE_ADMIT_NBYTE) : nullptr;
    ASSERT_EQ(kOk, yxshbag(*f, o));
    if (o != nullptr) {
      EXPECT_EQ(o, f->open_options);
    }
    c.check(*f);
    // Also gives back the open-time block: nothing else in this loop frees it, and TearDown
    // expects no live blocks.
    term(f);
    EXPECT_EQ(kOk, host.deassign("f"));
  }
}

// The setting's word decides whether the default of 1000 applies to a given recfm. With
// 0x01000000, recfm=f gets 256 but recfm=v gets 1000; with 0x02000000 or 0, recfm=f gets 1000 too.
TEST_F(Settings, DefaultRecordLengthFromTheHostSetting) {
  struct Case {
    const char* assign;
    std::uint32_t word;
    std::int64_t want;
  };
  host.rt.settings.default_lrecl = 1000;
  const Case cases[] = {
      {"host=h recfm=f", 0x01000000, 256},
      {"host=h recfm=v", 0x01000000, 1000},
      {"host=h recfm=f", 0x02000000, 1000},
      {"host=h recfm=f", 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assign);
    host.rt.settings.default_lrecl_word = c.word;
    ASSERT_EQ(kOk, host.assign("f", "/x", c.assign));
    Ffcb* f = make_ffcb();
    ASSERT_EQ(kOk, yxshbag(*f, nullptr));
    EXPECT_EQ(c.want, f->lrecl_file);
    term(f);
    EXPECT_EQ(kOk, host.deassign("f"));
  }
}

struct LineCase {
  const char* assign;
  const char* open;
  std::string line;
  // Written in the table as a sum of its parts. For "host=H" it is 4 + 1 + 25 = 30; the line fills
  // 8 bytes, so bytes 8 to 29 must be zero.
  std::int64_t buffer_len;  // L
};

// Empty slots keep their blanks: without options and optionsx, three blanks stand between program
// and host, and with options alone two blanks follow it. A change in the spacing therefore shows
// up as a different line.
TEST_F(Settings, CommandLineShapes) {
  const LineCase cases[] = {
      {"host=H", nullptr, "sftp   H", 4 + 1 + 25},
      {"host=h user=u options='-P 2222'", nullptr, "sftp -P 2222  u@h", 4 + 8 + 1 + 1 + 25},
      {"host=h batchfile='cmds' options='-v'", nullptr, "sftp -v  -b \"cmds\" h", 4 + 2 + 4 + 1 + 31},
      {"host=H batchfile='cmds' user=u options='-v' optionsx='-q'", nullptr, "sftp -v -q -b \"cmds\" u@H",
       4 + 2 + 2 + 4 + 1 + 1 + 32},
      // The batch decision reads the assignment's block only.
      {"host=h", "batchfile='cmds'", "sftp   h", 4 + 1 + 25},
      {"host=h user=u", "user=''", "sftp   u@h", 4 + 1 + 1 + 25},
      {"host=h path='/usr/bin/psftp'", nullptr, "/usr/bin/psftp   h", 14 + 1 + 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(kOk, host.assign("f", "/x", c.assign));
    Ffcb* f = make_ffcb();
    OptionBlock* o = c.open ? host.options(c.open) : nullptr;
    ASSERT_EQ(kOk, yxshbag(*f, o));
    EXPECT_EQ(c.line, command(*f));
    EXPECT_EQ(static_cast<std::int32_t>(c.line.size()) + 1, f->start_command_len);  // counts the zero
    // Starts at the closing zero and goes on to the end of the buffer, so stray bytes behind the
    // text are caught as well as a missing terminator.
    for (std::int64_t i = static_cast<std::int64_t>(c.line.size()); i < c.buffer_len; ++i) {
      ASSERT_EQ('\0', f->start_command[i]) << "byte " << i;
    }
    term(f);
    EXPECT_EQ(kOk, host.deassign("f"));
  }
}

TEST_F(Settings, CommandLineTooLongIsRefusedNotCut) {
  // Summed as in CommandLineShapes, the buffer needs 4 + 4080 + 1 + 25 = 4110 bytes, over 4096,
  // although the line itself would be 5 + 4080 + 2 + 1 = 4088 characters.
  const std::string opts(4080, 'x');
  ASSERT_EQ(kOk, host.assign("f", "/x", "host=h options='" + opts + "'"));
  Ffcb* f = make_ffcb();
  EXPECT_EQ(kReported, yxshbag(*f, nullptr));
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_NE(std::string::npos, subs[0].find("4096")) << subs[0];
  // The merge failed, yet term must still take the half-filled FFCB and release what it holds.
  term(f);
  EXPECT_EQ(kOk, host.deassign("f"));
}

TEST_F(Settings, NoStorageForAnOptionsCopy) {
  ASSERT_EQ(kOk, host.assign("f", "/x", "host=h options='-v'"));
  Ffcb* f = make_ffcb();
  // Armed after make_ffcb, so that the refused allocation falls inside yxshbag and not on the FFCB
  // itself.
  host.rt.refuse_allocation(1);
  EXPECT_EQ(kNoStorage, yxshbag(*f, nullptr));
  host.rt.refuse_allocation(0);
  term(f);
  EXPECT_EQ(kOk, host.deassign("f"));
}

// Counts the host's deassigns of local filerefs.
int g_rdasg_calls = 0;
// Global because the services table holds plain function pointers, which cannot carry state of
// their own.
std::int32_t (*g_real_rdasg)(const char*, host::Context*) = nullptr;
std::int32_t counting_rdasg(const char* name8, host::Context* ctx) {
  ++g_rdasg_calls;
  return g_real_rdasg(name8, ctx);
}
std::int32_t failing_am(const char*, host::AmecBlock**, host::Context*) { return to_status(0x80C00999); }

TEST_F(Settings, TermReleasesWhatTheFfcbOwns) {
  // A copy is patched, so the host's own table stays as it was and can be put back by pointer.
  host::Services services = *host.rt.gcb()->services;
  g_real_rdasg = services.yxrdasg;
  services.yxrdasg = &counting_rdasg;
  const host::Services* real = host.rt.gcb()->services;
  host.rt.gcb()->services = &services;

  ASSERT_EQ(kOk, host.assign("f", "/d/x.csv", "host=h"));
  struct Case {
    bool staged;  // a staging file is held
    std::uint32_t parse_flags;
  };
  const Case cases[] = {{false, 0}, {false, PARSE_HOST_KEEPS}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staged ? "staged" : "no staging file");
    g_rdasg_calls = 0;
    Ffcb* f = make_ffcb();
    OptionBlock* o = host.options("debug", c.parse_flags);
    ASSERT_EQ(kOk, yxshbag(*f, o));
    // Filled by hand to give term one of each thing to release. The path comes from the context's
    // pool, unlike the staging block from the heap.
    f->name_pool = host::ympoolc();
    f->name_pool->ops->allocate(f->name_pool, sizeof(NameEntry), host::kAllocListEntry);
    f->path = static_cast<char*>(host::pool_alloc(host.ctx->pool, 8));
    f->staging_open = host::heap_new<host::StagingOpenBlock>();
    std::string path;
    if (c.staged) {
      ASSERT_EQ(kOk, assign_staging(*f, f->staging));
      // Looked up while the file is still held; after term the path is needed to ask the file
      // system whether the file is gone.
      path = host.rt.files().path_of(f->staging.fileref);
      ASSERT_FALSE(path.empty());
    }
    term(f);
    // With no staging file held, term must not call the host's deassign at all.
    EXPECT_EQ(c.staged ? 1 : 0, g_rdasg_calls);
    if (!path.empty()) {
      struct stat st;
      EXPECT_NE(0, stat(path.c_str(), &st)) << "staging file left: " << path;
    }
    // A block the host keeps is not given back by the module.
    if (c.parse_flags & PARSE_HOST_KEEPS) {
      EXPECT_EQ(kOk, yxshbfr("F       ", host.ctx, o));
    }
  }

  // The access method is not looked up: were it not found, the FFCB would
  // still go with all it owns.
  Ffcb* f = make_ffcb();
  ASSERT_EQ(kOk, yxshbag(*f, nullptr));
  const std::int64_t held = host.rt.live_blocks();
  // Takes effect at once, because the host already points at this local table.
  services.yxam2am = &failing_am;
  term(f);
  EXPECT_GT(held, host.rt.live_blocks());
  services.yxam2am = real->yxam2am;

  // The table is a local of this test, so the host must stop pointing at it before the test
  // returns and TearDown runs.
  host.rt.gcb()->services = real;
  EXPECT_EQ(kOk, host.deassign("f"));
}

}  // namespace
