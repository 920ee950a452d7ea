// Load-time records, mcn_main and the factory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "host/host.h"
#include "host/names.h"
#include "tests/support/test_host.h"

namespace {

using namespace qavx;
using namespace qavx::host;

// Views an object's storage as plain bytes, so the layout tests can check offsets the way a host
// that knows no member names reads them.
template <typename T>
const unsigned char* bytes_of(const T& v) {
  return reinterpret_cast<const unsigned char*>(&v);
}

template <typename F>
std::uintptr_t address(F* f) {
  return reinterpret_cast<std::uintptr_t>(f);
}

// Reads the eight bytes at byte offset off. The memcpy makes the read valid whatever the alignment
// or the type of the storage; callers scale the index themselves, as in 8 * f for field f.
std::uint64_t word_at(const void* base, std::size_t off) {
  std::uint64_t w;
  std::memcpy(&w, static_cast<const char*>(base) + off, 8);
  return w;
}

TEST(ImageInfo, ByteLayout) {
  const auto* b = bytes_of(vi_mcn);
  // The 22 visible characters and two explicit zeros make 24 bytes; memcmp is used because a
  // string comparison would stop at the first zero.
  EXPECT_EQ(0, std::memcmp(b, "QAV_Image_Information=\0\0", 24));
  const unsigned char magic[] = {0xED, 0xEB, 0xBD, 0xB0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b + 24, magic, 8));
  EXPECT_EQ(8u, word_at(b, 32));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&mcn_pcns), word_at(b, 96));
  const char* notice = reinterpret_cast<const char*>(word_at(b, 104));
  ASSERT_NE(nullptr, notice);
  EXPECT_GT(std::strlen(notice), 0u);
  EXPECT_EQ(0, std::memcmp(b + 112, "001\0\0\0\0\0", 8));
  // The three texts are zero-padded within 6, 20 and 30 bytes.
  EXPECT_NE(0, b[40]);
  // The texts start at 40, 46 and 66, so bytes 65 and 95 are the last of the second and third; a
  // zero there shows that the text ends inside its width.
  EXPECT_EQ(0, b[66 - 1]);
  EXPECT_EQ(0, b[96 - 1]);
}

TEST(ProgramControlNode, ByteLayout) {
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&pcn_QAVXBAMS), word_at(&mcn_pcns, 0));
  EXPECT_EQ(0u, word_at(&mcn_pcns, 8));
  const auto* b = bytes_of(pcn_QAVXBAMS);
  const unsigned char first[] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(b, first, 8));
  EXPECT_EQ(1024u, word_at(b, 8));
  EXPECT_EQ(1024u, word_at(b, 16));
  EXPECT_EQ(0, std::memcmp(b + 24, "qavxbams", 8));
  EXPECT_EQ(0u, word_at(b, 32));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&qavxbams), word_at(b, 40));
  const std::uint64_t rest[] = {2, 9683, 38906769, 15};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rest[i], word_at(b, 48 + 8 * i)) << "field " << 7 + i;
}

TEST(Version, CopiesExactly208Bytes) {
  // Longer than the 208 bytes expected and filled with 0xAA, so a copy that runs up to 92 bytes
  // over shows as a changed byte instead of damaging the stack.
  unsigned char buf[300];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(0, tkvercn1(buf));
  for (std::size_t i = 208; i < sizeof buf; ++i) ASSERT_EQ(0xAA, buf[i]) << "byte " << i;
  // Seventeen words of eight bytes end at 136, and the 72 zero bytes checked afterwards complete
  // the 208.
  for (int f = 0; f < 17; ++f) {
    if (f == 3) continue;  // build time
    const char* text = reinterpret_cast<const char*>(word_at(buf, 8 * f));
    ASSERT_NE(nullptr, text) << "field " << f;
  }
  for (std::size_t i = 136; i < 208; ++i) EXPECT_EQ(0, buf[i]);
}

TEST(McnMain, KeepsAnchorsAndKernelHandle) {
  test::TestHost host;
  int kernel_marker = 0;
  int pidb = 0;
  // Set before the call because mcn_main takes the handle from the control block; the markers
  // serve for their addresses alone.
  host.gcb()->tk_handle = &kernel_marker;
  EXPECT_EQ(&vi_mcn, mcn_main(host.gcb(), &pidb));
  EXPECT_EQ(host.gcb(), v_global_gcb_anchor);
  EXPECT_EQ(&pidb, v_global_pidb_anchor);
  EXPECT_EQ(&kernel_marker, Exported_TKHandle);
}

TEST(TrivialRoutines, Answers) {
  EXPECT_EQ(kNotSupported, yxsnsup());
  EXPECT_EQ(kOk, yxsok());
  EXPECT_EQ(kOk, yxsval());
  himodcn();
}

// Checks the blocks qavxbams hands out. TearDown counts allocations, so a test has to release what
// it was given.
class Factory : public ::testing::Test {
 protected:
  void SetUp() override { host.load(); }
  void TearDown() override { EXPECT_EQ(0, host.live_allocations()); }

  void release(AmecBlock* amec) {
    // The vector goes first, since its address is read from the block.
    heap_free(amec->vector);
    heap_free(amec);
  }

  test::TestHost host;
};

TEST_F(Factory, BuildsBlockAndVector) {
  AmecBlock* amec = nullptr;
  std::int32_t status = -1;
  qavxbams(&amec, &status);
  ASSERT_EQ(kOk, status);
  ASSERT_NE(nullptr, amec);

  const auto* b = reinterpret_cast<const unsigned char*>(amec);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, b[i]);
  EXPECT_EQ(0, std::memcmp(b + 16, "AMEC", 4));
  for (int i = 20; i < 32; ++i) EXPECT_EQ(0, b[i]);
  EXPECT_EQ(0, std::memcmp(b + 32, "QAVXBAMS", 8));
  for (int i = 48; i < 72; ++i) EXPECT_EQ(0, b[i]);

  // Read as the host reads it: entry i is a zero word, then a routine address at 16 * i + 8.
  const void* v = amec->vector;
  // This set and the map below name indices 0 to 37 once each, 15 here and 23 there; when an entry
  // gains or loses its routine, its index has to move between them.
  const std::set<int> unsupported = {4, 5, 6, 12, 13, 14, 15, 16, 17, 20, 31, 32, 33, 34, 37};
  const std::map<int, std::uintptr_t> routines = {
      {0, address(&yxsasgn)},  {1, address(&yxsdasg)},  {2, address(&yxsexl)},  {3, address(&yxsexp)},
      {7, address(&yxsval)},   {8, address(&yxsinfo)},  {9, address(&yxsins)},  {10, address(&yxsinf)},
      {11, address(&yxsopn)},  {18, address(&yxsread)}, {19, address(&yxswrit)}, {21, address(&yxsclos)},
      {22, address(&yxsdcls)}, {23, address(&yxsdins)}, {24, address(&yxsdinf)}, {25, address(&yxsdnxt)},
      {26, address(&yxsdopn)}, {27, address(&yxsmcls)}, {28, address(&yxsmexp)}, {29, address(&yxsmopn)},
      {30, address(&yxspars)}, {35, address(&yxsamvc)}, {36, address(&yxshbfr)},
  };
  for (int i = 0; i < kVectorEntries; ++i) {
    EXPECT_EQ(0u, word_at(v, 16 * i)) << "entry " << i;
    const std::uintptr_t routine = word_at(v, 16 * i + 8);
    if (i >= kFirstEmptyEntry) {
      EXPECT_EQ(0u, routine) << "entry " << i;
    } else if (unsupported.count(i)) {
      EXPECT_EQ(address(&yxsnsup), routine) << "entry " << i;
    } else {
      ASSERT_EQ(1u, routines.count(i)) << "entry " << i << " is neither a routine nor unsupported";
      EXPECT_EQ(routines.at(i), routine) << "entry " << i;
    }
  }
  // The typed view names the same entries.
  EXPECT_EQ(&yxsopn, amec->vector->open);
  EXPECT_EQ(&yxsmopn, amec->vector->member_open);
  for (const UnsupportedEntry& e : amec->vector->unsupported12) EXPECT_EQ(kNotSupported, e.routine());
  release(amec);
}

TEST_F(Factory, TwoCallsGiveDistinctIdenticalBlocks) {
  AmecBlock* a = nullptr;
  AmecBlock* b = nullptr;
  std::int32_t sa = -1, sb = -1;
  qavxbams(&a, &sa);
  qavxbams(&b, &sb);
  ASSERT_EQ(kOk, sa);
  ASSERT_EQ(kOk, sb);
  // Fatal, because releasing one block twice would follow if both calls returned the same one.
  ASSERT_NE(a, b);
  ASSERT_NE(a->vector, b->vector);
  // The comparison is split around the vector pointer, which has to differ between the two blocks.
  EXPECT_EQ(0, std::memcmp(a, b, offsetof(AmecBlock, vector)));
  EXPECT_EQ(0, std::memcmp(&a->zero48, &b->zero48, 24));
  EXPECT_EQ(0, std::memcmp(a->vector, b->vector, sizeof(RoutineVector)));
  release(a);
  release(b);
}

TEST_F(Factory, NoStorageAtEitherAllocationLeavesNothing) {
  for (int nth : {1, 2}) {
    host.refuse_allocation(nth);
    // Preset to a non-null value so that the null expected below proves the factory stored it.
    // When the second allocation is refused, the first has succeeded and must be given back.
    AmecBlock* amec = reinterpret_cast<AmecBlock*>(0x1);
    std::int32_t status = 0;
    qavxbams(&amec, &status);
    EXPECT_EQ(kNoStorage, status) << "refused allocation " << nth;
    EXPECT_EQ(nullptr, amec);
    EXPECT_EQ(0, host.live_allocations()) << "refused allocation " << nth;
  }
}

}  // namespace
