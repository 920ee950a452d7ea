// Counted-string helpers, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/exports.h"
#include "host/names.h"
#include "tests/support/test_host.h"

namespace {

using namespace std::string_literals;

// Checks the counted-string helpers and pool-call handlers by comparing exact return values and,
// where a helper writes, exact bytes. Compare, search and unquote cases sit in tables that one
// loop walks, and a failing row prints its own input. The translation tests share a fixture that
// loads a test host before it calls wztxxlt, because that helper reads its tables and services
// from the host. The pool test needs no host: it plugs recording lambdas into a Pool and looks at
// what arrived.
TEST(Vzatl, AllBytesEqual) {
  EXPECT_EQ(1, vzatl(' ', "        ", 8));
  EXPECT_EQ(0, vzatl(' ', "       X", 8));
  EXPECT_EQ(0, vzatl(' ', "X       ", 8));
  EXPECT_EQ(1, vzatl(' ', "X", 0));
  EXPECT_EQ(1, vzatl(' ', "X", -3));
  EXPECT_EQ(1, vzatl(0xE9, "\xE9\xE9", 2));  // unsigned compare
}

TEST(Wzstcat, FinishesAndCutting) {
  char buf[32];
  // Bytes that wzstcat does not write stay '*', so each check reads one byte past the expected end
  // to show that nothing ran over.
  auto fill = [&] { std::memset(buf, '*', sizeof buf); };

  fill();
  // A positive size is a blank-padded field: 4 bytes are placed, 6 blanks fill up to 10, and
  // buf[10] keeps its '*'. The padding is not in the returned count.
  EXPECT_EQ(4, wzstcat(buf, 10, -1, 2, "cd ", 3, "x", 1));
  EXPECT_EQ("cd x      *"s, std::string(buf, 11));

  fill();
  EXPECT_EQ(4, wzstcat(buf, -10, -1, 2, "cd ", 3, "x", 1));
  // The s suffix keeps the embedded NUL in the expected string. The '*' after it shows that a
  // negative size ends with one NUL and pads nothing.
  EXPECT_EQ("cd x\0*"s, std::string(buf, 6));

  // Pieces beyond the capacity are cut at it.
  fill();
  // "abc" takes 3 of the 5 bytes and "defg" gives only "de". The loop then ends, so "h" is never
  // read.
  EXPECT_EQ(5, wzstcat(buf, 5, -1, 3, "abc", 3, "defg", 4, "h", 1));
  EXPECT_EQ("abcde*"s, std::string(buf, 6));
  fill();
  // Size -6 means 6 bytes in all: 5 for text and the last one for the NUL, which lands at index 5.
  EXPECT_EQ(5, wzstcat(buf, -6, -1, 2, "abc", 3, "defg", 4));
  EXPECT_EQ("abcde\0*"s, std::string(buf, 7));

  // Size 0 writes nothing.
  fill();
  EXPECT_EQ(0, wzstcat(buf, 0, -1, 1, "abc", 3));
  EXPECT_EQ('*', buf[0]);

  // No pieces: blank capacity, or a lone NUL.
  fill();
  EXPECT_EQ(0, wzstcat(buf, 3, -1, 0));
  EXPECT_EQ("   *"s, std::string(buf, 4));
  fill();
  // Size -3 leaves room for 2 bytes of text, but with no pieces the NUL goes to index 0 and the
  // next byte is untouched.
  EXPECT_EQ(0, wzstcat(buf, -3, -1, 0));
  EXPECT_EQ("\0*"s, std::string(buf, 2));

  // Empty pieces copy nothing.
  fill();
  EXPECT_EQ(2, wzstcat(buf, -8, -1, 3, "a", 1, "", 0, "b", 1));
  EXPECT_EQ("ab\0"s, std::string(buf, 3));
}

TEST(Wzstcat, Separators) {
  char buf[32];
  std::memset(buf, '*', sizeof buf);
  // Between pieces only, and counted.
  EXPECT_EQ(5, wzstcat(buf, -16, ',', 3, "a", 1, "b", 1, "c", 1));
  EXPECT_EQ("a,b,c\0"s, std::string(buf, 6));
  // Only the low byte counts.
  EXPECT_EQ(3, wzstcat(buf, -16, 0x100 + '/', 2, "a", 1, "b", 1));
  EXPECT_EQ("a/b"s, std::string(buf, 3));
  // No separator once capacity is gone.
  std::memset(buf, '*', sizeof buf);
  EXPECT_EQ(2, wzstcat(buf, 2, ',', 2, "ab", 2, "c", 1));
  EXPECT_EQ("ab*"s, std::string(buf, 3));
  // Capacity for the separator but not the next piece.
  std::memset(buf, '*', sizeof buf);
  EXPECT_EQ(3, wzstcat(buf, 3, ',', 2, "ab", 2, "c", 1));
  EXPECT_EQ("ab,*"s, std::string(buf, 4));
  // Overlapping source and target move safely.
  char ov[16] = "xxabcdef";
  // The source starts 2 bytes into the target, so the 6 bytes move down over themselves and the
  // NUL lands on what was 'e'.
  EXPECT_EQ(6, wzstcat(ov, -8, -1, 1, ov + 2, 6));
  EXPECT_EQ("abcdef"s, std::string(ov));
}

// One comparison: `want` carries the order in its sign and the 1-based place of the deciding byte
// in its size, 0 meaning equal.
struct ComCase {
  std::string a, b;
  int want;
};

// The shorter side counts as if padded with blanks. "AB" against "AB\x01" therefore gives 3: at
// the third place a blank stands against 0x01, and the blank is greater.
TEST(Wzstcom, SignsAndPadding) {
  const ComCase cases[] = {
      {"ABC", "ABC  ", 0},   {"ABC  ", "ABC", 0}, {"ABD", "ABC", 3},   {"ABB", "ABC", -3},
      {"AB", "ABX", -3},     {"ABX", "AB", 3},    {"AB", "AB\x01", 3}, {"AB\x01", "AB", -3},
      {"", "", 0},           {"", "   ", 0},      {"A", "", 1},        {"\xE9", "A", 1},
      {"LRECL", "LRECL", 0}, {"LREC", "LRECL", -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, wzstcom(c.a.data(), static_cast<int>(c.a.size()), c.b.data(), static_cast<int>(c.b.size())))
        << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  // A null pointer counts as empty whatever its length says, so it equals a field of blanks.
  EXPECT_EQ(0, wzstcom(nullptr, 5, "  ", 2));
  EXPECT_EQ(-1, wzstcom(nullptr, 0, "X", 1));
}

TEST(Wzstlen, Lengths) {
  EXPECT_EQ(0, wzstlen(nullptr));
  EXPECT_EQ(0, wzstlen(""));
  EXPECT_EQ(5, wzstlen("SFTP>"));
}

// One search. The marker for "use pat's size" is -2 because 0 and -1 are lengths that wzstndx
// itself gives a meaning to: empty and NUL-terminated.
struct NdxCase {
  std::string s;
  std::string pat;
  int plen;  // -2: use pat's size
  int want;
};

TEST(Wzstndx, FirstOccurrence) {
  const NdxCase cases[] = {
      {"x\nSFTP>", "SFTP>", -2, 2},
      {"SFTP", "SFTP>", -2, -1},  // pattern longer than text
      {"abc", "zz", 0, 0},        // empty pattern
      {"", "a", -2, -1},          // empty text
      {"aab", "ab", -2, 1},
      {"abab", "ab", -2, 0},
      {"xyz", "z", -2, 2},
      {"xyz", "yz", -1, 1},       // NUL-terminated pattern
      {"SFTP >", "SFTP >", -2, 0},
      {"sftp>", "SFTP>", -2, -1}, // byte-exact
  };
  for (const auto& c : cases) {
    const int plen = c.plen == -2 ? static_cast<int>(c.pat.size()) : c.plen;
    EXPECT_EQ(c.want, wzstndx(c.s.data(), static_cast<int>(c.s.size()), c.pat.c_str(), plen))
        << '"' << c.s << "\" / \"" << c.pat << '"';
  }
  // A null pattern with a negative length is treated as empty, and an empty pattern is found at
  // offset 0.
  EXPECT_EQ(0, wzstndx("abc", 3, nullptr, -1));
}

TEST(Wzstpos, FirstByte) {
  EXPECT_EQ(4, wzstpos("data.csv", 8, '.'));
  EXPECT_EQ(0, wzstpos(".profile", 8, '.'));
  EXPECT_EQ(-1, wzstpos("data", 4, '.'));
  EXPECT_EQ(-1, wzstpos("data.", 4, '.'));  // outside the length
  EXPECT_EQ(-1, wzstpos(nullptr, 4, '.'));
  EXPECT_EQ(-1, wzstpos("a.b", 0, '.'));
  EXPECT_EQ(1, wzstpos("a.b", 3, 0x100 + '.'));  // low byte of c
}

struct RpqCase {
  std::string token;
  std::string want;
};

TEST(Wzstrpq, RemovesQuotesAndCollapsesDoubles) {
  const RpqCase cases[] = {
      {"'a''b'", "a'b"}, {"''", ""}, {"'abc'", "abc"}, {"\"a\"\"b\"", "a\"b"},
      {"'a\"b'", "a\"b"}, {"''''", "'"}, {"''''''", "''"}, {"'a'''", "a'"},
      {"xabcx", "abc"},  // whatever byte comes first is the quote
  };
  for (const auto& c : cases) {
    // The '#' lies just outside the token. The result is read back up to its first NUL, so a
    // missing terminator would let extra bytes into the comparison.
    std::string buf = c.token + "#";
    const int got = wzstrpq(buf.data(), static_cast<int>(c.token.size()));
    EXPECT_EQ(static_cast<int>(c.want.size()), got) << c.token;
    EXPECT_EQ(c.want, std::string(buf.c_str())) << c.token;
  }
  char untouched[] = "abc";
  // Length 0 returns before any write, so not even a terminator is stored.
  EXPECT_EQ(0, wzstrpq(untouched, 0));
  EXPECT_STREQ("abc", untouched);
}

// Holds the test host for the translation tests. Tests that want the service set
// translation_active before they call run, which loads the host.
class Wztxxlt : public ::testing::Test {
 protected:
  std::string run(int index, const std::string& in, int* status = nullptr) {
    host.load();
    std::string buf = in;
    // Source and target are the same buffer, so each call through run also checks translation in
    // place.
    const int s = wztxxlt(index, buf.data(), buf.data(), static_cast<int>(buf.size()));
    if (status) *status = s;
    return buf;
  }
  qavx::test::TestHost host;
};

TEST_F(Wztxxlt, TablesWhenServiceInactive) {
  int s = -1;
  EXPECT_EQ("ABC.D", run(2, "abC.d", &s));
  EXPECT_EQ(qavx::kOk, s);
  EXPECT_EQ("abc.d", run(3, "AbC.D"));
  EXPECT_EQ("xY", run(0, "xY"));
  EXPECT_EQ("###", run(4, "abc"));
  EXPECT_EQ("", run(2, ""));
}

TEST_F(Wztxxlt, ServiceWhenActiveExceptIndex4) {
  host.translation_active = true;
  EXPECT_EQ("ABC", run(2, "abc"));
  EXPECT_EQ("abc", run(3, "ABC"));
  EXPECT_EQ("AbC", run(0, "aBc"));  // this host's service flips case
  EXPECT_EQ("AbC", run(1, "aBc"));
  EXPECT_EQ("##", run(4, "ab"));    // index 4 always maps through its table
}

// Calls wztxxlt directly with separate buffers, since in-place use could not show an untouched
// target. The indexes 5 and -1 lie just outside the accepted 0 to 4.
TEST_F(Wztxxlt, Index5RefusedAndTargetUntouched) {
  host.load();
  char dst[4] = "xyz";
  EXPECT_EQ(qavx::kBadXlateIndex, wztxxlt(5, "abc", dst, 3));
  EXPECT_STREQ("xyz", dst);
  EXPECT_EQ(qavx::kBadXlateIndex, wztxxlt(-1, "abc", dst, 3));
  EXPECT_STREQ("xyz", dst);
}

TEST(PoolHandlers, PassArgumentsThrough) {
  struct Seen {
    std::uint64_t size = 0, w3 = 0;
    std::uint32_t flags = 0, w4 = 0;
    void* freed = nullptr;
  };
  // Static, so that the lambdas below can reach it without capturing anything.
  static Seen seen;
  static qavx::host::PoolOps ops;
  ops.allocate = [](qavx::host::Pool*, std::uint64_t size, std::uint32_t flags) -> void* {
    seen.size = size;
    seen.flags = flags;
    // The address only has to be recognisable when the handler returns it; no memory is allocated.
    return &seen;
  };
  ops.release = [](qavx::host::Pool*, void* p, std::uint64_t w3, std::uint32_t w4) -> std::int32_t {
    seen.freed = p;
    seen.w3 = w3;
    seen.w4 = w4;
    return 77;
  };
  qavx::host::Pool pool{&ops};
  EXPECT_EQ(&seen, vmalcp_handler(&pool, 72, 6));
  EXPECT_EQ(72u, seen.size);
  EXPECT_EQ(6u, seen.flags);
  // The new flags value replaces the 6 recorded before, which proves that this handler made its
  // own call to allocate.
  EXPECT_EQ(&seen, vmalloc_handler(&pool, 10, 0x2004));
  EXPECT_EQ(0x2004u, seen.flags);
  // The pool's own address serves as a block to free, which works because this release only
  // records it. The 77 shows that the result comes back unchanged.
  EXPECT_EQ(77, vmfree_handler(&pool, &pool, 0, 4));
  EXPECT_EQ(&pool, seen.freed);
  EXPECT_EQ(4u, seen.w4);
}

}  // namespace
