// Staging files through their one service: each held once, given back
// once, and nothing held after an assign the host refuses at any step.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "control/staging.h"
#include "minihost/files.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using namespace qavx::test;

// Runs the staging functions against a host whose services table is replaced by a copy with two
// hooked entries. A test sets g_refuse to choose the step that fails, and the hooks pass other
// calls on to the real table through g_real. The host's count of assigned files and the live block
// count then show whether a file or its storage was left behind, both within the tests and in
// TearDown.
constexpr Status kInjected = to_status(0x80C1F0AA);

enum class Refuse { kNothing, kAssign, kDescribe, kPath, kStorage };

Refuse g_refuse = Refuse::kNothing;
const host::Services* g_real = nullptr;

// Refuses before the real call, so in this case the host has no file to take back.
std::int32_t assign_hook(char* name8, host::Context* ctx, const char* engine8, std::int64_t w4, std::int64_t w5,
                         std::int64_t w6) {
  if (g_refuse == Refuse::kAssign) return kInjected;
  return g_real->yxrasgn(name8, ctx, engine8, w4, w5, w6);
}

// Alters the describe request alone; other queries reach the host unchanged. By then the assign
// has succeeded, so a failure here leaves a real file that assign_staging has to give back. kPath
// keeps the successful status and blanks the path, which the caller must notice for itself.
std::int32_t info_hook(std::int64_t w1, const char* name8, host::Context* ctx, std::int32_t which, std::int64_t w5,
                       host::StagingInfo* out) {
  if (which != QAVX_STAGING_DESCRIBE) return g_real->yxrinfo(w1, name8, ctx, which, w5, out);
  if (g_refuse == Refuse::kDescribe) return kInjected;
  const std::int32_t s = g_real->yxrinfo(w1, name8, ctx, which, w5, out);
  if (g_refuse == Refuse::kPath) {
    out->path = nullptr;
    out->path_len = 0;
  }
  return s;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.bound);
    g_refuse = Refuse::kNothing;
    // Saved before the pointer is swapped below; read afterwards, it would lead the hooks back to
    // themselves.
    g_real = host.rt.gcb()->services;
    hooked_ = *g_real;
    hooked_.yxrasgn = &assign_hook;
    hooked_.yxrinfo = &info_hook;
    host.rt.gcb()->services = &hooked_;
    ASSERT_EQ(kOk, host.assign("f", "/d/x.csv", "host=h"));
    f_ = host.make_ffcb("f");
    ASSERT_NE(nullptr, f_);
  }
  void TearDown() override {
    // Comes before the counts are checked, since the FFCB's own storage is among the live blocks.
    term(f_);
    host.rt.gcb()->services = g_real;
    EXPECT_EQ(kOk, host.deassign("f"));
    EXPECT_EQ(0u, host.rt.files().assigned()) << "a staging file was left";
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  // Copies exactly eight characters and so supplies the closing zero that path_of's argument
  // needs.
  std::string host_path(const StagingFile& s) { return host.rt.files().path_of(std::string(s.fileref, 8).c_str()); }

  ModuleHost host;
  host::Services hooked_{};
  Ffcb* f_ = nullptr;
};

TEST_F(Staging, EachFileIsHeldOnceAndGivenBackOnce) {
  StagingFile a{}, b{};
  std::uint32_t state = 0;
  std::int64_t size = 0;
  ASSERT_EQ(kOk, staging_state(*f_, a, &state, &size));
  EXPECT_EQ(host::kStagingUnknown, state) << "none held: nothing to ask the host";
  EXPECT_EQ(-1, size);

  ASSERT_EQ(kOk, assign_staging(*f_, a));
  ASSERT_TRUE(staging_held(a));
  EXPECT_EQ(host_path(a), staging_path(a));
  // The temporary stream closes at the end of this statement, so the three bytes are on disk
  // before the size is asked for.
  std::ofstream(host_path(a), std::ios::binary) << "abc";
  ASSERT_EQ(kOk, staging_state(*f_, a, &state, &size));
  EXPECT_EQ(host::kStagingPresent, state);
  EXPECT_EQ(3, size);
  EXPECT_EQ(3, staged_bytes(*f_, a));

  // Kept as a copy, because the next assign overwrites a.fileref.
  const std::string first(a.fileref, 8);
  ASSERT_EQ(kOk, assign_staging(*f_, a));
  EXPECT_NE(first, std::string(a.fileref, 8));
  EXPECT_EQ(1u, host.rt.files().assigned()) << "a new file into a held one gives the old back";

  // The destination comes first: b takes the file over and a is left empty, so one file still has
  // one holder.
  move_staging(*f_, b, a);
  EXPECT_FALSE(staging_held(a));
  EXPECT_EQ(nullptr, a.path);
  ASSERT_TRUE(staging_held(b));
  // Now a and b each hold a file, two in total; the move below must bring that down to one.
  ASSERT_EQ(kOk, assign_staging(*f_, a));
  move_staging(*f_, b, a);
  EXPECT_EQ(1u, host.rt.files().assigned()) << "a move onto a held file gives that one back";

  release_staging(*f_, b);
  // A second release of the same file must do nothing.
  release_staging(*f_, b);
  EXPECT_FALSE(staging_held(b));
  EXPECT_EQ(0u, host.rt.files().assigned());
}

TEST_F(Staging, AnAssignRefusedAtAnyStepHoldsNothing) {
  struct Case {
    const char* what;
    Refuse refuse;
    Status status;
  };
  const Case cases[] = {
      {"the assign", Refuse::kAssign, kInjected},
      {"its description", Refuse::kDescribe, kInjected},
      {"a local path", Refuse::kPath, kReported},
      {"storage for the path", Refuse::kStorage, kNoStorage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_refuse = c.refuse;
    if (c.refuse == Refuse::kStorage) host.rt.refuse_allocation(1);
    StagingFile s{};
    EXPECT_EQ(c.status, assign_staging(*f_, s));
    // Shows that the armed refusal was used up, meaning the allocation was really attempted and
    // the status did not come from elsewhere.
    EXPECT_FALSE(host.rt.refusal_pending());
    host.rt.refuse_allocation(0);
    g_refuse = Refuse::kNothing;
    EXPECT_FALSE(staging_held(s));
    EXPECT_EQ(nullptr, s.path);
    EXPECT_EQ(0u, host.rt.files().assigned()) << "the host's file was not given back";
    const std::string attached = host.attached();
    // Of the four cases, the missing path is the one expected to return kReported, and its message
    // must carry the fileref in upper case.
    if (c.status == kReported) {
      EXPECT_NE(std::string::npos, attached.find("F")) << "names the fileref: " << attached;
    }
  }
}

}  // namespace
