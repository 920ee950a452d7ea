// The host's option tokenizer and the scan services the option parser uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minihost/runtime.h"
#include "minihost/tokenizer.h"

namespace {

using namespace minihost;
namespace host = qavx::host;

// Checks how option text is split into tokens and how the scan services then walk those tokens.
// kinds condenses a token list to one character each, N, Q or 9, and the first typed character for
// other tokens, so that host='h' reads as N=Q. The table test compares this string and the typed
// texts, and the next test checks upper-casing, offsets and an unclosed quote. The last one hands
// a token array to the services, which must initialise a descriptor before scanning and terminate
// it afterwards.
std::string kinds(const std::vector<Token>& ts) {
  std::string out;
  for (const auto& t : ts) {
    out += t.kind == kTokenName ? 'N' : t.kind == kTokenQuoted ? 'Q' : t.kind == kTokenNumber ? '9' : t.typed[0];
  }
  return out;
}

struct Case {
  const char* text;
  const char* kinds;
  std::vector<std::string> typed;
};

TEST(Tokenizer, KindsAndTexts) {
  const Case cases[] = {
      {"host='h' user=u", "N=QN=N", {"host", "=", "'h'", "user", "=", "u"}},
      {"lrecl=80 wait_milliseconds=-80", "N=9N=9", {"lrecl", "=", "80", "wait_milliseconds", "=", "-80"}},
      {"host=127.0.0.1 cd=/data/in", "N=NN=N", {"host", "=", "127.0.0.1", "cd", "=", "/data/in"}},
      {"encoding=utf-8 x=10.9 o=-v", "N=NN=NN=N", {"encoding", "=", "utf-8", "x", "=", "10.9", "o", "=", "-v"}},
      {"options='-b ''x''' ; debug", "N=Q;N", {"options", "=", "'-b ''x'''", ";", "debug"}},
      {"p=\"a \"\"b\"\"\"", "N=Q", {"p", "=", "\"a \"\"b\"\"\""}},
      {"a='x'b", "N=QN", {"a", "=", "'x'", "b"}},
      {"  +5 -x 5a", "9NN", {"+5", "-x", "5a"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto ts = tokenize(c.text, &error);
    EXPECT_TRUE(error.empty()) << c.text;
    EXPECT_EQ(c.kinds, kinds(ts)) << c.text;
    std::vector<std::string> typed;
    for (const auto& t : ts) typed.push_back(t.typed);
    EXPECT_EQ(c.typed, typed) << c.text;
  }
}

TEST(Tokenizer, NamesUpperCasedQuotedKeptAndUnclosedQuote) {
  std::string error;
  auto ts = tokenize("Host='MiXed' debug", &error);
  ASSERT_EQ(4u, ts.size());
  EXPECT_EQ("HOST", ts[0].upper);
  EXPECT_EQ("'MiXed'", ts[2].upper);
  EXPECT_EQ("DEBUG", ts[3].upper);
  // "Host=" takes offsets 0 to 4, the quoted text 5 to 11 and the blank 12.
  EXPECT_EQ(13u, ts[3].offset);

  ts = tokenize("a=1 b='open", &error);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(5u, ts.size());  // the tokens before the quote
}

TEST(Tokenizer, ScanServicesWalkASource) {
  Runtime rt;
  const host::Services& svc = *rt.gcb()->services;
  std::string error;
  const auto ts = tokenize("user=Bob lrecl", &error);
  // src points into ts, which must stay alive and unchanged during the scan. The end pointer is
  // exclusive, so only "user" and "=" are in reach.
  host::TokenSource src{ts.data(), ts.data() + 2};  // bounded: "lrecl" is not this option's
  host::TokenDescriptor d{};
  ASSERT_EQ(0, svc.yxatoki(&d));
  ASSERT_NE(nullptr, d.scan);
  ASSERT_EQ(0, svc.yxatok(0, &src, &d));
  EXPECT_EQ(kTokenName, d.kind);
  // The descriptor's text is the upper-cased form, and the scan block keeps the typed one.
  EXPECT_EQ("USER", std::string(d.text, d.length));
  EXPECT_EQ("user", std::string(d.scan->typed_text, d.scan->typed_len));
  ASSERT_EQ(0, svc.yxatok(0, &src, &d));
  EXPECT_EQ('=', d.text[0]);
  ASSERT_EQ(0, svc.yxatok(0, &src, &d));
  EXPECT_EQ(kTokenEnd, d.kind);  // end of the bound, not the next option
  EXPECT_EQ(0, d.length);
  // Reaching the end leaves the position at the bound, not beyond it.
  EXPECT_EQ(ts.data() + 2, src.pos);
  EXPECT_EQ(0, svc.yxatokt(&d));
  EXPECT_EQ(nullptr, d.scan);
  EXPECT_NE(0, svc.yxatok(0, nullptr, &d));
}

}  // namespace
