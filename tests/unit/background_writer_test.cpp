// The block writer that minihost's staging files and qavx's READ output
// share: order kept across the thread and the caller, the first failure kept.
#include "util/background_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

TEST(BackgroundWriter, BlocksArriveInOrderAndTheFirstFailureStays) {
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "from the caller");
    std::string file;
    int calls = 0;
    int fail_at = -1;  // the sink call that fails
    qavx::BackgroundWriter w(
        [&](const char* p, std::size_t n) {
          if (calls++ == fail_at) return ENOSPC;
          file.append(p, n);
          return 0;
        },
        threaded);
    // Two blocks in turn, as the callers keep them: each is refilled once
    // the put after it returned, while the other may still be written.
    std::vector<std::string> blocks(2);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
      std::string& b = blocks[static_cast<std::size_t>(i % 2)];
      b = std::string(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
      expected += b;
      ASSERT_EQ(0, w.put(b.data(), b.size()));
      if (i % 50 == 49) {
        ASSERT_EQ(0, w.write("|", 1));  // after everything handed over before
        expected += "|";
      }
    }
    ASSERT_EQ(0, w.drain());
    EXPECT_EQ(expected, file);

    fail_at = calls + 1;
    const std::string first = "one", second = "two", third = "three";
    EXPECT_EQ(0, w.put(first.data(), first.size()));
    w.put(second.data(), second.size());  // fails now or on the thread
    EXPECT_EQ(ENOSPC, w.drain());
    EXPECT_EQ(ENOSPC, w.put(third.data(), third.size()));
    EXPECT_EQ(ENOSPC, w.write(third.data(), third.size()));
    EXPECT_EQ(fail_at + 1, calls) << "nothing is written after the failure";
    EXPECT_EQ(expected + first, file);
  }
}

}  // namespace
