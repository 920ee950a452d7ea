// The host runtime's own services: storage accounting, messages, the module
// loader and look-ups, conversions and settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>

#include "host/names.h"
#include "minihost/runtime.h"

namespace {

using namespace minihost;
namespace host = qavx::host;

// Drives the runtime through the table of service pointers that its gcb carries, which svc fetches
// for the tests. Each test builds its own Runtime, so block counts, recorded messages and settings
// start afresh. The storage tests compare the live-block counters around allocation, release and
// pool deletion, while the message tests read back what the services recorded. The module tests
// need a successful load before the node and the routines can be looked up. The last two tests
// call conversion, variable and setting services directly and check the results they write through
// pointers.
const host::Services& svc(Runtime& rt) { return *rt.gcb()->services; }

TEST(RuntimeStorage, CountsPerPoolAndFreesWithThePool) {
  Runtime rt;
  host::Pool* heap = rt.gcb()->allocator;
  void* a = heap->ops->allocate(heap, 72, host::kAllocRecord);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, static_cast<unsigned char*>(a)[71]);  // zero-filled
  host::Pool* pool = svc(rt).ympoolc(0, 1024, 0);
  ASSERT_NE(nullptr, pool);
  for (int i = 0; i < 3; ++i) ASSERT_NE(nullptr, pool->ops->allocate(pool, 100, host::kAllocText));
  EXPECT_EQ(1, rt.live_blocks(heap));
  EXPECT_EQ(3, rt.live_blocks(pool));
  // 72 + 3 * 100 = 372: the requested sizes are counted, without any overhead or the pool itself.
  EXPECT_EQ(372, rt.live_bytes());
  EXPECT_EQ(0, svc(rt).wmpoold(pool));  // deleting a pool frees all it holds
  EXPECT_EQ(1, rt.live_blocks());
  // The block came from the gcb's allocator, so a clean release here also shows that yymheap
  // answers the same heap.
  EXPECT_EQ(0, svc(rt).yymheap()->ops->release(svc(rt).yymheap(), a, 0, 4));
  EXPECT_EQ(0, rt.live_blocks());
  EXPECT_EQ(0, rt.bad_releases());
}

TEST(RuntimeStorage, RefusesTheNthAllocationAndCountsForeignReleases) {
  Runtime rt;
  host::Pool* heap = rt.heap();
  // The count runs over the whole runtime: p1 is the first, the pool the second and p3 the refused
  // third. p4 succeeds, so only that one request is refused.
  rt.refuse_allocation(3);
  void* p1 = heap->ops->allocate(heap, 8, 6);
  host::Pool* pool = svc(rt).ympoolc(0, 1024, 0);  // pools count as allocations
  void* p3 = heap->ops->allocate(heap, 8, 6);
  void* p4 = heap->ops->allocate(heap, 8, 6);
  EXPECT_NE(nullptr, p1);
  EXPECT_NE(nullptr, pool);
  EXPECT_EQ(nullptr, p3);
  EXPECT_NE(nullptr, p4);
  int local = 0;
  EXPECT_NE(0, heap->ops->release(heap, &local, 0, 4));
  // A refused release leaves the block alone, so p1 is still live and can go back to its own heap
  // below.
  EXPECT_NE(0, pool->ops->release(pool, p1, 0, 4));  // not this pool's
  EXPECT_EQ(2, rt.bad_releases());
  heap->ops->release(heap, p1, 0, 4);
  heap->ops->release(heap, p4, 0, 4);
  // The pool was not deleted, yet the count is zero: it covers blocks taken from pools, not the
  // pools.
  EXPECT_EQ(0, rt.live_blocks());
}

TEST(RuntimeStorage, ContextsOwnAPool) {
  Runtime rt;
  host::Context* a = rt.new_context();
  host::Context* b = rt.new_context();
  ASSERT_NE(a->pool, b->pool);
  a->pool->ops->allocate(a->pool, 10, host::kAllocText);
  EXPECT_EQ(1, rt.live_blocks(a->pool));
  EXPECT_NE(a->owner_word, b->owner_word);
  // The 10-byte block is not released by hand; it goes with the context's pool. Context b still
  // exists but holds no blocks.
  rt.delete_context(a);
  EXPECT_EQ(0, rt.live_blocks());
}

TEST(RuntimeMessages, LogFormatAndSubstitutions) {
  Runtime rt;
  std::vector<std::string> seen;
  rt.log_sink = [&](const LoggedMessage& m) { seen.push_back(m.text); };
  host::MsgArg args[2] = {{host::kMsgArgText, -1, "/data/x", 0}, {host::kMsgArgNumber, 0, nullptr, 80}};
  // The count of 1 hides the second element of args, so a single argument is recorded. Its length
  // of -1 goes with NUL-terminated text, which is kept whole.
  svc(rt).ypmlog(566, 139, 1, args);
  const host::MsgArg numbers[2] = {{host::kMsgArgNumber, 0, nullptr, 81}, args[1]};
  svc(rt).ypmlog(566, 25, 2, numbers);
  ASSERT_EQ(2u, rt.messages.size());
  EXPECT_EQ(139, rt.messages[0].number);
  EXPECT_EQ(std::vector<std::string>{"/data/x"}, rt.messages[0].args);
  EXPECT_NE(std::string::npos, rt.messages[0].text.find("/data/x"));
  EXPECT_NE(std::string::npos, rt.messages[1].text.find("81"));
  EXPECT_NE(std::string::npos, rt.messages[1].text.find("80"));
  EXPECT_EQ(2u, seen.size());

  // Every number the module issues has a text of its own.
  for (int n : {16, 25, 92, 123, 138, 139, 140, 143, 144, 145, 146, 147, 148, 149, 150, 158, 168, 169, 187, 188,
                189, 198, 238}) {
    EXPECT_NE(nullptr, catalogue_text(n)) << n;
  }

  // The filler shows where writing stopped: with a size of 10, buf[10] must still hold its '*'
  // although the real buffer is far larger.
  char buf[300];
  std::memset(buf, '*', sizeof buf);
  const std::int32_t len = svc(rt).ypmstr(buf, 10, 566, 139, 1, args);
  EXPECT_EQ(10, len);
  EXPECT_EQ('*', buf[10]);  // nothing past the size

  const std::int32_t four = 4;
  // The values are raw bytes with explicit lengths. Six bytes of "TOKEN" include its terminating
  // NUL, so the comparison below must also build a six-byte string.
  host::SubValue v[2] = {{&four, 4}, {"TOKEN", 6}};
  svc(rt).wrmksub(2, v);
  EXPECT_EQ(2u, rt.substitutions().size());
  const auto got = rt.take_substitutions();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(std::string("TOKEN", 6), got[1]);
  EXPECT_TRUE(rt.take_substitutions().empty());
}

// A failure of the host's own services reaches the host's messages in words,
// and its status can be shown with them.
TEST(RuntimeMessages, HostFailuresAreIssuedAndDescribed) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old only tells
  // whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent/qavx-tmpdir", 1);
  // These outlive the inner block because the sink refers to shown until the runtime is gone.
  // Checking shown after the block also covers messages issued during destruction.
  std::vector<std::string> shown;
  std::int32_t status = 0;
  std::string described;
  {
    Runtime rt;
    rt.log_sink = [&](const LoggedMessage& m) { shown.push_back(m.text); };
    char name[8];
    status = svc(rt).yxrasgn(name, nullptr, host::kTempEngine, 0, 0, 0);
    ASSERT_EQ(rt.messages.size(), 1u);
    EXPECT_EQ(rt.messages[0].set, kHostMessageSet);
    EXPECT_EQ(rt.messages[0].number, kHostMsgFiles);
    described = rt.status_text(status);
    EXPECT_EQ(rt.status_text(kHostNoModule), "no module is loaded");
    // A status without a text gives an empty string.
    EXPECT_EQ(rt.status_text(0x80000805), "");
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(static_cast<std::uint32_t>(status), 0x80C00003u);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "The staging directory cannot be made in TMPDIR=/nonexistent/qavx-tmpdir: No such file or directory.");
  EXPECT_EQ(described, shown[0]);
}

TEST(RuntimeModule, LoadsThroughMainAndFactory) {
  Runtime rt;
  std::string error;
  ASSERT_TRUE(rt.load_module(QAVX_MODULE_PATH, &error)) << error;
  host::AmecBlock* node = rt.module_node();
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(0, std::memcmp(node->am_name, "QAVXBAMS", 8));
  // The symbol look-up gives the address of the module's variable, so one more dereference gets
  // the gcb pointer stored there.
  EXPECT_EQ(rt.gcb(), *static_cast<void**>(rt.module_symbol("v_global_gcb_anchor")));

  auto validate = reinterpret_cast<host::IgnoringFn>(rt.routine(host::slot::kValidate));
  ASSERT_NE(nullptr, validate);
  EXPECT_EQ(0, validate());

  host::AmecBlock* found = nullptr;
  // The name matches without regard to case: the node itself carries "QAVXBAMS".
  EXPECT_EQ(0, svc(rt).yxam2am("qavxbams", &found, nullptr));
  EXPECT_EQ(node, found);
  EXPECT_NE(0, svc(rt).yxam2am("OTHER   ", &found, nullptr));

  // A fileref the host has no record of answers the module's own node.
  found = nullptr;
  // found was cleared first, so the node left by the earlier look-up cannot satisfy the check.
  EXPECT_EQ(0, svc(rt).yxal2am("NOSUCH  ", nullptr, &found));
  EXPECT_EQ(node, found);

  // Blank names ask for generated ones. A name is eight characters without a terminator, hence the
  // explicit lengths in the comparison.
  char a[9] = "        ", b[9] = "        ";
  EXPECT_EQ(0, svc(rt).yxaunql(a, nullptr, nullptr));
  EXPECT_EQ(0, svc(rt).yxaunql(b, nullptr, nullptr));
  EXPECT_NE(std::string(a, 8), std::string(b, 8));
  EXPECT_NE(' ', a[0]);
}

TEST(RuntimeModule, MissingModuleIsAClearError) {
  Runtime rt;
  std::string error;
  EXPECT_FALSE(rt.load_module("/nonexistent/libqavxbams.so", &error));
  EXPECT_NE(std::string::npos, error.find("/nonexistent/libqavxbams.so"));
}

// value counts only when ok is true; in the refused cases it is a filler.
struct NumberCase {
  const char* text;
  bool ok;
  std::int64_t value;
};

TEST(RuntimeConversions, SignedDecimalNumbers) {
  Runtime rt;
  // The limits are asymmetric: 9223372036854775808 is one above INT64_MAX and refused, but with a
  // minus sign it is exactly INT64_MIN and accepted.
  const NumberCase cases[] = {
      {"80", true, 80},   {"-80", true, -80}, {"+7", true, 7},   {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},  {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},         {"10.9", false, 0}, {"", false, 0},
      {"-", false, 0},    {"1e3", false, 0},  {"0x10", false, 0}, {" 1", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a success that leaves the output unwritten would be noticed.
    std::int64_t v = -1;
    std::int32_t scratch = 0;
    const std::int32_t s = svc(rt).wzrlchr(c.text, static_cast<std::int32_t>(std::strlen(c.text)), 0, &scratch, &v);
    EXPECT_EQ(c.ok, s == 0) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
}

TEST(RuntimeSettings, VariablesSettingTimer) {
  Runtime rt;
  // The function pointer is copied while the table is still offered; later in this test the table
  // pointer becomes null.
  const auto lookup = rt.gcb()->environment->table->lookup_variable;
  void* addr = nullptr;
  // A result of 1 means that no such variable exists.
  EXPECT_EQ(1, lookup("NB", 2, 1, -1, 1, &addr));
  rt.set_variable("nb", 10.9);
  EXPECT_NE(1, lookup("NB      ", 8, 1, -1, 1, &addr));  // blank-padded names match
  ASSERT_NE(nullptr, addr);
  EXPECT_DOUBLE_EQ(10.9, *static_cast<double*>(addr));
  rt.set_variable("NB", 0);
  // A caller may keep the address from one look-up, since setting the variable again changes the
  // value in place.
  EXPECT_DOUBLE_EQ(0, *static_cast<double*>(addr));  // same address, new value

  rt.offer_variable_lookup = false;
  rt.apply_settings();
  EXPECT_EQ(nullptr, rt.gcb()->environment->table);

  std::int64_t v = 256;
  std::uint32_t w = 0;
  // v goes in as 256 and comes back as 32767, so the setting replaces the caller's value.
  EXPECT_EQ(0, svc(rt).yyrn6gf(4488, 0, &v, &w, nullptr));
  EXPECT_EQ(32767, v);
  EXPECT_EQ(0u, w);
  rt.settings.default_lrecl = 1000;
  rt.settings.default_lrecl_word = 0x01000000;
  // The new defaults are seen without another apply_settings, unlike the variable table above.
  EXPECT_EQ(0, svc(rt).yyrn6gf(4488, 0, &v, &w, nullptr));
  EXPECT_EQ(1000, v);
  EXPECT_EQ(0x01000000u, w);

  rt.settings.instant_timer = true;
  EXPECT_EQ(0, svc(rt).wttimer(1500, 2, 0));
  // The requested 1500 is recorded as given, so a test can check a wait by its entry in sleeps.
  EXPECT_EQ(std::vector<std::int64_t>{1500}, rt.sleeps);

  char text[] = "Mixed.Case";
  // Only the first five characters change, in place, which is why text is an array and not a
  // pointer to a literal.
  svc(rt).wzstrup(text, 5);
  EXPECT_STREQ("MIXED.Case", text);
}

}  // namespace
