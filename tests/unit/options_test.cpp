// The option parser, as a table of statements.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ModuleHost;

struct OptCase {
  std::string text;
  std::uint32_t flags;
  Status status;
  std::int32_t count;
  const char* sub;  // the attached token, or null for none
  std::function<void(const OptionBlock&)> check;
};

std::string str(const char* field) { return std::string(field); }
std::string text(const char* p, std::int32_t len) { return p == nullptr ? std::string() : std::string(p, len); }

// A fileref T is assigned so that option blocks can be given back by name.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.bound);
    ASSERT_EQ(kOk, host.assign("t", "/t", "sftp"));
  }
  void free_block(OptionBlock* block) { EXPECT_EQ(kOk, yxshbfr("T       ", host.ctx, block)); }
  void expect_nothing_left() {
    EXPECT_EQ(kOk, host.deassign("t"));
    EXPECT_EQ(0, host.live_blocks());
    EXPECT_EQ(0, host.rt.bad_releases());
  }
  ModuleHost host;
};

TEST_F(Options, KeywordTable) {
  host.rt.set_variable("N", 4);
  host.rt.set_variable(std::string(32, 'V'), 1);
  const std::string long_user(128, 'u');
  const std::string user127(127, 'u');
  const std::string long_lsfile(300, 'x');
  const std::string long_nbyte(33, 'V');
  const OptCase cases[] = {
      {"lrecl=80", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(80, b.lrecl); }},
      {"lrecl=80 lrecl=120", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(120, b.lrecl); }},
      {"lrecl=abc", 0, kSyntax, 2, "abc", nullptr},
      {"lrecl=10.9", 0, kSyntax, 2, "10.9", nullptr},
      {"lrecl 80", 0, kSyntax, 1, "80", nullptr},
      {"lrecl", 0, kSyntax, 1, "", nullptr},
      {"wait_milliseconds=1", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(1, b.wait_ms); }},
      {"parallel=1", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(1, b.parallel); }},
      {"parallel=8", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(8, b.parallel); }},
      {"parallel=0", 0, kSyntax, 2, "0", nullptr},
      {"parallel=9", 0, kSyntax, 2, "9", nullptr},
      {"parallel=-2", 0, kSyntax, 2, "-2", nullptr},
      {"parallel=four", 0, kSyntax, 2, "four", nullptr},
      // Past what a staging file's record holds, or below one.
      {"lrecl=2147483647", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(2147483647, b.lrecl); }},
      {"lrecl=2147483648", 0, kSyntax, 2, "2147483648", nullptr},
      {"lrecl=0", 0, kSyntax, 2, "0", nullptr},
      {"lrecl=-1", 0, kSyntax, 2, "-1", nullptr},
      {"wait_milliseconds=-1", 0, kSyntax, 2, "-1", nullptr},
      // A NUL would cut a value short wherever it is used as text.
      {std::string("host='h\0x'", 10), 0, kSyntax, 2, nullptr, nullptr},
      {std::string("options='-v\0 -x'", 16), 0, kSyntax, 2, nullptr, nullptr},
      {std::string("cd='/a\0b'", 10), 0, kSyntax, 2, nullptr, nullptr},
      {"recfm=fb", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(host::kRecfmF, b.recfm); }},
      {"recfm=v recfm=s", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(host::kRecfmV | host::kRecfmS, b.recfm); }},
      {"recfm=U", 0, kSyntax, 2, "U", nullptr},
      {"recfm='F'", 0, kSyntax, 2, "'F'", nullptr},
      {"user=Bob", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("Bob", str(b.user)); }},
      {"user='it''s'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("it's", str(b.user)); }},
      {"user=longname user=ab", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("ab", str(b.user)); }},
      {"user='" + user127 + "'", 0, kOk, 3, nullptr, [&](auto& b) { EXPECT_EQ(user127, str(b.user)); }},
      {"user='" + long_user + "'", 0, kSyntax, 2, nullptr, nullptr},
      {"user bob", 0, kSyntax, 1, nullptr, nullptr},
      {"host=127.0.0.1", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("127.0.0.1", str(b.host)); }},
      {"hostname='h.example'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("h.example", str(b.host)); }},
      // A HOST or USER value is one word of the client's command line.
      {"host='-oProxyCommand=x'", 0, kSyntax, 2, nullptr, nullptr},
      {"user=-v", 0, kSyntax, 2, nullptr, nullptr},
      {"host='a b'", 0, kSyntax, 2, nullptr, nullptr},
      {"host='a\tb'", 0, kSyntax, 2, nullptr, nullptr},
      {"user='a@b'", 0, kSyntax, 2, nullptr, nullptr},
      // The kernel takes a double quote off the word: the rest would be an option.
      {"user='\"-F/tmp/c'", 0, kSyntax, 2, nullptr, nullptr},
      {"host='\"-oProxyCommand=touch${IFS}F'", 0, kSyntax, 2, nullptr, nullptr},
      {"debug", 0, kOk, 1, nullptr, [](auto& b) { EXPECT_EQ(OPT_DEBUG, b.flags); }},
      {"options=-v", 0, kSyntax, 2, nullptr, nullptr},
      {"options='-b cmds'", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(OPT_BATCH, b.flags);
         EXPECT_EQ("-b cmds", text(b.options, b.options_len));
       }},
      {"options='-P 2222 -b x'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(OPT_BATCH, b.flags); }},
      // "-b" as a word, as the session tells a batch client by it: at the end too, never inside a word.
      {"options='-P 2222 -b'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(OPT_BATCH, b.flags); }},
      {"options='-bcmds'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(0u, b.flags); }},
      {"options='x-b y'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ(0u, b.flags); }},
      {"options='-i /keys/id-b -P 2222'", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(0u, b.flags);
         EXPECT_EQ("-i /keys/id-b -P 2222", text(b.options, b.options_len));
       }},
      {"options='-v' options='-q'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("-q", text(b.options, b.options_len)); }},
      {"options=''", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(nullptr, b.options);
         EXPECT_EQ(0, b.options_len);
       }},
      {"optionsx='-b x'", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(OPT_BATCH, b.flags);
         EXPECT_EQ("-b x", text(b.optionsx, b.optionsx_len));
       }},
      {"fileext dir new mget", 0, kOk, 1, nullptr,
       [](auto& b) { EXPECT_EQ(OPT_FILEEXT | OPT_DIR | OPT_NEW | OPT_MGET, b.flags); }},
      {"sftp", 0, kOk, 1, nullptr, [](auto& b) { EXPECT_EQ(0u, b.flags); }},
      {"encoding=utf-8", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_NE(0u, b.encoding); }},
      {"encoding='ISO-8859-1'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_NE(0u, b.encoding); }},
      {"encoding=nosuch-code", 0, kSyntax, 2, "nosuch-code", [](auto& b) { EXPECT_EQ(0u, b.encoding); }},
      {"encoding=abcdefghijklmnopqrstu", 0, kSyntax, 2, "abcdefghijklmnopqrstu", nullptr},
      {"encoding=80", 0, kSyntax, 2, "80", nullptr},
      {"lsfile='*.csv'", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("*.csv", str(b.lsfile)); }},
      {"lsfile='" + long_lsfile + "'", 0, kOk, 3, nullptr,
       [](auto& b) { EXPECT_EQ(std::string(255, 'x'), str(b.lsfile)); }},
      {"cd=''", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(OPT_CD, b.flags);
         EXPECT_EQ(0, b.cd_len);
         EXPECT_EQ(nullptr, b.cd_path);
       }},
      // A name token keeps its text whole.
      {"cd=data", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("data", text(b.cd_path, b.cd_len)); }},
      {"cd='/a b'", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ("/a b", text(b.cd_path, b.cd_len));
         EXPECT_EQ('\0', b.cd_path[b.cd_len]);
       }},
      {"cd=", 0, kSyntax, 2, "", nullptr},
      {"batchfile='cmds'", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(OPT_BATCH, b.flags);
         EXPECT_EQ("cmds", text(b.batchfile, b.batchfile_len));
       }},
      {"batchfile='x\" \"-oProxyCommand=y'", 0, kSyntax, 2, "'x\" \"-oProxyCommand=y'", nullptr},
      {"path='/usr/bin/psftp'", 0, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(OPT_PATH, b.flags);
         EXPECT_EQ("/usr/bin/psftp", text(b.client_path, b.client_path_len));
       }},
      {"path=psftp", 0, kOk, 3, nullptr, [](auto& b) { EXPECT_EQ("psftp", text(b.client_path, b.client_path_len)); }},
      {"nonbyte", 0, kOk, 1, nullptr, [](auto& b) { EXPECT_EQ(0u, b.byte_mode); }},
      {"nbyte=N", 0, kBadKeyword, 0, "nbyte", nullptr},
      // The name is the token, not what follows it.
      {"nbyte=N lrecl=80", PARSE_ADMIT_NBYTE, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(1, b.nbyte.len);
         EXPECT_EQ(-1, b.nbyte.marker);
         EXPECT_EQ("N" + std::string(31, ' '), std::string(b.nbyte.name, 32));
         EXPECT_EQ(80, b.lrecl);
       }},
      {"nbyte=" + std::string(32, 'V'), PARSE_ADMIT_NBYTE, kOk, 3, nullptr,
       [](auto& b) {
         EXPECT_EQ(32, b.nbyte.len);
         EXPECT_EQ(std::string(32, 'V'), std::string(b.nbyte.name, 32));
       }},
      {"nbyte=" + std::string(33, 'V'), PARSE_ADMIT_NBYTE, kSyntax, 2, long_nbyte.c_str(),
       [](auto& b) {
         EXPECT_EQ(0, b.nbyte.len);
         EXPECT_EQ('\0', b.nbyte.name[0]);
       }},
      {"nbyte=nosuch", PARSE_ADMIT_NBYTE, kSyntax, 2, "nosuch", [](auto& b) { EXPECT_EQ(6, b.nbyte.len); }},
      {"nbyte='N'", PARSE_ADMIT_NBYTE, kSyntax, 2, "'N'", nullptr},
      {"bogus=1", 0, kBadKeyword, 0, "bogus", nullptr},
      {"lsx", 0, kBadKeyword, 0, "lsx", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OptionBlock* block = nullptr;
    const auto r = host.parse(c.text, c.flags, &block);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.count, r.count);
    if (c.sub == nullptr) {
      EXPECT_TRUE(r.subs.empty());
    } else if (r.subs.size() == 2) {
      std::int32_t len = -1;
      std::memcpy(&len, r.subs[0].data(), 4);
      EXPECT_EQ(static_cast<std::int32_t>(std::strlen(c.sub)), len);
      EXPECT_EQ(std::string(c.sub) + '\0', r.subs[1]);
    } else {
      ADD_FAILURE() << "expected the token " << c.sub << " attached";
    }
    ASSERT_NE(nullptr, block);
    if (c.check) c.check(*block);
    free_block(block);  // with every text it owns
  }
  expect_nothing_left();
}

TEST_F(Options, LsAndLsaDependOnOrder) {
  struct Case {
    const char* text;
    std::uint32_t flags;
    std::size_t messages;
  };
  const Case cases[] = {
      {"ls lsa", OPT_LSA, 1},
      {"lsa ls", OPT_LSA, 1},
      {"ls ls", OPT_LS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host.rt.messages.clear();
    OptionBlock* block = host.options(c.text);
    EXPECT_EQ(kOk, host.last_parse.status);
    EXPECT_EQ(c.flags, block->flags);
    EXPECT_EQ(c.messages, host.rt.messages.size());
    for (const auto& m : host.rt.messages) EXPECT_EQ(158, m.number);
    free_block(block);
  }
  expect_nothing_left();
}

TEST_F(Options, NullSourceMakesAnEmptyBlock) {
  for (std::uint32_t flags : {0u, PARSE_HOST_KEEPS | PARSE_ADMIT_NBYTE}) {
    OptionBlock* block = nullptr;
    std::int32_t count = 77;
    EXPECT_EQ(kOk, yxspars(nullptr, host.ctx, nullptr, flags, nullptr, &count, &block));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(77, count);
    EXPECT_EQ(host.ctx, block->owner);
    EXPECT_EQ(flags & PARSE_HOST_KEEPS, block->parse_flags);
    EXPECT_EQ(1u, block->byte_mode);
    EXPECT_EQ(0u, block->flags);
    free_block(block);
  }
  expect_nothing_left();
}

TEST_F(Options, NoStorageForTheBlockOrAText) {
  OptionBlock* block = nullptr;
  std::int32_t count = 5;
  host.rt.refuse_allocation(1);
  EXPECT_EQ(kNoStorage, yxspars(nullptr, host.ctx, nullptr, 0, nullptr, &count, &block));
  EXPECT_EQ(nullptr, block);
  for (const char* text : {"cd='/x'", "options='-v'", "path='p'", "batchfile='b'"}) {
    SCOPED_TRACE(text);
    block = host.options("debug");
    host.rt.refuse_allocation(1);
    const auto r = host.parse(text, 0, &block);
    EXPECT_EQ(kNoStorage, r.status);
    EXPECT_EQ(OPT_DEBUG, block->flags & OPT_DEBUG);  // earlier calls are kept
    host.rt.refuse_allocation(0);
    free_block(block);
  }
  expect_nothing_left();
}

}  // namespace
