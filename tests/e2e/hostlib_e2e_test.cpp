// libqavxhost through its C interface alone, against a throwaway sshd with
// both clients: records and bytes read and written back, each failure in
// words with nothing left behind, and the calls a host makes out of turn.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "minihost/qavxhost.h"
#include "tests/support/sftpd_server.h"

namespace {

namespace fs = std::filesystem;
using qavx::test::SftpdServer;

// Milliseconds, so 30 seconds, given to every runtime that SetUp starts, before its module is
// loaded.
constexpr std::int64_t kStartTimeoutMs = 30000;

// One row of test parameters. The name becomes the suffix of the test name and the prefix of the
// remote file names; options_key is the key under which the server is asked for this client's
// options.
struct Client {
  const char* name;
  const char* path_option;  // "" runs sftp
  const char* options_key;
};
const Client kClients[] = {
    {"sftp", "", "SFTP_OPTIONS"},
    {"psftp", "path='psftp'", "PSFTP_OPTIONS"},
};

// Binary mode keeps each byte as it stands, so "\r\n" and "\0" survive the comparison. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, flushed and closed at the end of the statement, so the bytes are in
// the file before the caller goes on to chmod or open it. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Shared by all tests of the suite. An empty skip means the server is running and tree exists;
// otherwise skip holds the reason each test gives for not running.
struct World {
  SftpdServer server;
  std::string skip;
  fs::path tree;
};
World* world = nullptr;

class HostLib : public ::testing::TestWithParam<Client> {
 protected:
  // Runs once for both clients, so they share one server and one directory. Each step runs only
  // while skip is still empty, which keeps the first reason found and starts no server when a tool
  // is missing.
  static void SetUpTestSuite() {
    world = new World;
    world->skip = qavx::test::missing_tools();
    if (world->skip.empty()) world->skip = world->server.start();
    char tmpl[] = "/tmp/qavx-hostlib-XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, so tmpl is the real path only after it
    // succeeds.
    if (world->skip.empty() && ::mkdtemp(tmpl) == nullptr) world->skip = "mkdtemp failed";
    if (world->skip.empty()) {
      // Set only once the directory exists, since a non-empty tree is what teardown removes.
      // mkdtemp makes it with mode 0700; the chmod to 0755 lets other accounts reach the files in
      // it.
      world->tree = tmpl;
      ::chmod(tmpl, 0755);
    }
  }
  static void TearDownTestSuite() {
    // An empty tree means setup stopped early and there is nothing to remove.
    if (!world->tree.empty()) fs::remove_all(world->tree);
    delete world;
    world = nullptr;
  }
  // A fresh runtime for each test. The order matters: the load needs a started handle, and an
  // assign before the load is refused.
  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_EQ(qavxhost_start(&h_), QAVX_OK);
    ASSERT_EQ(qavxhost_set_timeout(h_, QAVXHOST_TIMEOUT_START, kStartTimeoutMs), QAVX_OK);
    ASSERT_EQ(qavxhost_load(h_, QAVX_MODULE_PATH), QAVX_OK) << qavxhost_error(h_);
  }
  void TearDown() override {
    // Whatever a test left open or assigned, the end takes back, leaving nothing.
    if (h_ != nullptr) {
      EXPECT_EQ(qavxhost_end(h_), QAVX_OK);
    }
  }

  // Builds the assign options for the current client; psftp gives host='...' user=...
  // options='...' path='psftp', and sftp leaves the path out. What is passed as more goes last, so
  // a test can add one bad option to an otherwise good connection.
  std::string connect(const std::string& more = {}) const {
    const Client& c = GetParam();
    return "host='" + world->server.value("HOST") + "' user=" + world->server.value("USER") + " options='" +
           world->server.value(c.options_key) + "' " + c.path_option + " " + more;
  }
  // The client's name keeps the two runs apart in the shared directory: sftp-from0 beside
  // psftp-from0.
  fs::path remote(const std::string& name) const { return world->tree / (std::string(GetParam().name) + "-" + name); }

  qavxhost* h_ = nullptr;
};

// Records (and bytes) read from one remote file and written to another come
// back as the file was, whatever they hold.
TEST_P(HostLib, WhatIsReadAndWrittenBackIsTheFile) {
  struct Case {
    const char* what;
    const char* open_options;
    std::string bytes;
  };
  const Case cases[] = {
      {"lines", "", std::string("first\n\nthird, with 'quotes' and a\ttab\nlast\n")},
      {"an empty file", "", ""},
      {"bytes", "recfm=s nonbyte", std::string("a\0b\r\nno line end\xff", 17)},
      {"fixed records", "recfm=f lrecl=4", "abcdefgh"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path from = remote("from" + std::to_string(n));
    // The increment comes after both names are built, so a pair shares its number: from0 and to0,
    // then from1 and to1.
    const fs::path to = remote("to" + std::to_string(n++));
    write_file(from, c.bytes);
    ::chmod(from.c_str(), 0644);
    ASSERT_EQ(qavxhost_assign(h_, "IN", from.c_str(), connect().c_str()), QAVX_OK) << qavxhost_error(h_);
    ASSERT_EQ(qavxhost_assign(h_, "OUT", to.c_str(), connect().c_str()), QAVX_OK) << qavxhost_error(h_);
    qavxhost_file* in = nullptr;
    qavxhost_file* out = nullptr;
    ASSERT_EQ(qavxhost_open(h_, "IN", QAVX_OPEN_INPUT, c.open_options, &in), QAVX_OK) << qavxhost_error(h_);
    ASSERT_EQ(qavxhost_open(h_, "OUT", QAVX_OPEN_OUTPUT, c.open_options, &out), QAVX_OK) << qavxhost_error(h_);
    const void* record = nullptr;
    std::int64_t length = 0;
    // Declared outside the loop so that the status that ended it can be checked: end of data is
    // the good ending, and any other status is a read failure.
    qavx_status s;
    while ((s = qavxhost_read(in, &record, &length)) == QAVX_OK)
      ASSERT_EQ(qavxhost_write(out, record, length), QAVX_OK) << qavxhost_error(h_);
    EXPECT_EQ(s, QAVX_END_OF_DATA) << qavxhost_error(h_);
    EXPECT_EQ(qavxhost_close(in), QAVX_OK) << qavxhost_error(h_);
    EXPECT_EQ(qavxhost_close(out), QAVX_OK) << qavxhost_error(h_);
    // Compared only after the output's close has reported success, so a failure there is seen with
    // its own message first.
    EXPECT_EQ(read_file(to), c.bytes);
    EXPECT_EQ(qavxhost_deassign(h_, "IN"), QAVX_OK) << qavxhost_error(h_);
    EXPECT_EQ(qavxhost_deassign(h_, "OUT"), QAVX_OK) << qavxhost_error(h_);
  }
}

// Each failure a host meets has its status and its words, and leaves
// nothing behind (TearDown's end checks).
TEST_P(HostLib, FailuresAreInWords) {
  const fs::path there = remote("there.txt");
  write_file(there, "x\n");
  ::chmod(there.c_str(), 0644);
  const std::string missing = remote("missing.txt").string();
  // When assign_status is not OK the row stops at the assign and open_status is not looked at. The
  // words need only occur somewhere in the error text.
  struct Case {
    const char* what;
    const char* fileref;
    std::string path;
    std::string assign_options;
    const char* open_options;
    qavx_status assign_status;
    qavx_status open_status;
    std::string words;
  };
  const Case cases[] = {
      {"a missing file", "IN", missing, connect(), nullptr, QAVX_OK, QAVX_REPORTED, "has no file " + missing},
      {"an unknown option", "IN", there, connect("bogus=1"), nullptr, QAVX_BAD_KEYWORD, QAVX_OK,
       "option keyword not recognised: bogus"},
      {"a bad value", "IN", there, connect("recfm=zz"), nullptr, QAVX_SYNTAX, QAVX_OK, "option syntax error: zz"},
      {"an unclosed quote", "IN", there, connect("options='-v"), nullptr, QAVXHOST_BAD_OPTIONS, QAVX_OK,
       "unclosed quote"},
      {"an unknown open option", "IN", there, connect(), "bogus", QAVX_OK, QAVX_BAD_KEYWORD,
       "option keyword not recognised"},
      {"a fileref too long", "LONGERTHAN8", there, connect(), nullptr, QAVXHOST_BAD_CALL, QAVX_OK, "1 to 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qavxhost_assign(h_, c.fileref, c.path.c_str(), c.assign_options.c_str()), c.assign_status);
    if (c.assign_status != QAVX_OK) {
      EXPECT_NE(std::string(qavxhost_error(h_)).find(c.words), std::string::npos) << qavxhost_error(h_);
      // A refused assign leaves no fileref, so there is nothing to open or deassign.
      continue;
    }
    qavxhost_file* f = nullptr;
    EXPECT_EQ(qavxhost_open(h_, c.fileref, QAVX_OPEN_INPUT, c.open_options, &f), c.open_status);
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(std::string(qavxhost_error(h_)).find(c.words), std::string::npos) << qavxhost_error(h_);
    // A deassign is refused while the fileref has an open, so success here also shows that the
    // failed open left none behind.
    EXPECT_EQ(qavxhost_deassign(h_, c.fileref), QAVX_OK) << qavxhost_error(h_);
  }
}

// A line longer than the record length comes as several records, and the
// host's message says so through the host's callback, not standard error.
TEST_P(HostLib, MessagesReachTheCallback) {
  const fs::path long_line = remote("long.txt");
  write_file(long_line, "abcdefghij\n");
  ::chmod(long_line.c_str(), 0644);
  std::vector<std::string> told;
  // The lambda captures nothing, so it converts to a plain function pointer; the vector reaches it
  // through the user pointer. push_back makes its own string from the text.
  qavxhost_on_message(
      h_, [](void* user, int32_t, int32_t, const char* text) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
      &told);
  ASSERT_EQ(qavxhost_assign(h_, "IN", long_line.c_str(), connect().c_str()), QAVX_OK) << qavxhost_error(h_);
  qavxhost_file* f = nullptr;
  ASSERT_EQ(qavxhost_open(h_, "IN", QAVX_OPEN_INPUT, "lrecl=4", &f), QAVX_OK) << qavxhost_error(h_);
  std::vector<std::string> records;
  const void* record = nullptr;
  std::int64_t length = 0;
  while (qavxhost_read(f, &record, &length) == QAVX_OK)
    records.emplace_back(static_cast<const char*>(record), static_cast<std::size_t>(length));
  // Ten characters at a record length of 4 give 4, 4 and 2; the last piece is not padded.
  EXPECT_EQ(records, (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(qavxhost_close(f), QAVX_OK) << qavxhost_error(h_);
  // One message for the one long line, not one for each of its three records. The assert guards
  // told[0] below.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("1 line was longer than the record length 4"), std::string::npos) << told[0];
}

// The end takes back what a host left: an open file, assigned filerefs and
// their clients; a deassign is refused while the fileref has an open.
TEST_P(HostLib, TheEndTakesBackWhatIsLeft) {
  const fs::path there = remote("left.txt");
  write_file(there, "x\n");
  ::chmod(there.c_str(), 0644);
  ASSERT_EQ(qavxhost_assign(h_, "IN", there.c_str(), connect().c_str()), QAVX_OK) << qavxhost_error(h_);
  ASSERT_EQ(qavxhost_assign(h_, "OTHER", there.c_str(), connect().c_str()), QAVX_OK) << qavxhost_error(h_);
  qavxhost_file* f = nullptr;
  ASSERT_EQ(qavxhost_open(h_, "IN", QAVX_OPEN_INPUT, nullptr, &f), QAVX_OK) << qavxhost_error(h_);
  // The refusal leaves the open and the fileref in place, so the end below has both to take back,
  // along with OTHER, which was never opened.
  EXPECT_EQ(qavxhost_deassign(h_, "IN"), QAVX_IN_USE);
  EXPECT_NE(std::string(qavxhost_error(h_)).find("IN"), std::string::npos) << qavxhost_error(h_);
  EXPECT_EQ(qavxhost_end(h_), QAVX_OK);
  // The handle is gone after the end; clearing it keeps TearDown from ending it a second time.
  h_ = nullptr;
}

// Names the runs by client, as in Clients/HostLib.FailuresAreInWords/psftp, rather than by index.
INSTANTIATE_TEST_SUITE_P(Clients, HostLib, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& i) { return std::string(i.param.name); });

// No server needed: one runtime at a time, calls before the load and with
// nothing to call on, and the module found beside the library.
TEST(HostLibCalls, OutOfTurnCallsAreRefusedInWords) {
  qavxhost* h = nullptr;
  ASSERT_EQ(qavxhost_start(&h), QAVX_OK);
  qavxhost* second = nullptr;
  EXPECT_EQ(qavxhost_start(&second), QAVXHOST_BUSY);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(qavxhost_assign(h, "IN", "/x", nullptr), QAVXHOST_BAD_CALL);
  EXPECT_NE(std::string(qavxhost_error(h)).find("no module"), std::string::npos) << qavxhost_error(h);
  EXPECT_EQ(qavxhost_vector(h), nullptr);
  // A failed load names the path it tried and leaves the runtime usable: the next load, on the
  // same handle, succeeds.
  EXPECT_EQ(qavxhost_load(h, "/nonexistent/libqavxbams.so.1"), QAVXHOST_NO_MODULE);
  EXPECT_NE(std::string(qavxhost_error(h)).find("/nonexistent/libqavxbams.so.1"), std::string::npos);
  EXPECT_EQ(qavxhost_load(h, nullptr), QAVX_OK) << qavxhost_error(h);
  // The successful load has cleared the words left by the failed one.
  EXPECT_STREQ(qavxhost_error(h), "");
  EXPECT_NE(qavxhost_vector(h), nullptr);
  EXPECT_EQ(qavxhost_gcb(h)->current_context, qavxhost_context(h));
  EXPECT_EQ(qavxhost_set_timeout(h, 0, 1), QAVXHOST_BAD_CALL);
  EXPECT_EQ(qavxhost_read(nullptr, nullptr, nullptr), QAVXHOST_BAD_CALL);
  EXPECT_EQ(qavxhost_close(nullptr), QAVXHOST_BAD_CALL);
  EXPECT_EQ(qavxhost_end(h), QAVX_OK);
  EXPECT_EQ(qavxhost_end(nullptr), QAVXHOST_BAD_CALL);
  // Ended, another may start.
  ASSERT_EQ(qavxhost_start(&h), QAVX_OK);
  EXPECT_EQ(qavxhost_end(h), QAVX_OK);
}

}  // namespace
