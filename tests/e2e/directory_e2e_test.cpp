// Directory walks, members and existence checks end to end: the built qavx
// against a throwaway sshd on 127.0.0.1 with each real client; and a long
// walk in-process, where the host can count what the module holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "tests/support/e2e_files.h"
#include "tests/support/e2e_host.h"
#include "tests/support/sftpd_server.h"

namespace {

namespace fs = std::filesystem;
using namespace qavx;
using qavx::test::E2eHost;
using qavx::test::SftpdServer;

using Client = qavx::test::ScriptClient;
using qavx::test::kScriptClients;

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct QavxRun {
  int status;
  std::string out;
};

class DirectoryE2e : public qavx::test::ServerSuite<Client> {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    if (!skip_.empty() || !error_.empty()) return;
    root_ = make_root("qavx-dir-e2e");
    if (root_.empty()) return;
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->stop();
    ServerSuite::TearDownTestSuite();
    std::error_code ec;
    if (!root_.empty()) {
      for (auto& e : fs::recursive_directory_iterator(root_, ec)) {
        if (e.is_directory()) qavx::test::make_writable(e.path());
      }
      fs::remove_all(root_, ec);
    }
  }

  void SetUp() override {
    ServerSuite::SetUp();
    if (!ready()) return;
    tree_ = root_ / GetParam().name;
    std::error_code ec;
    fs::create_directories(tree_ / "sub1", ec);
    fs::create_directories(tree_ / "sub two", ec);
    write(tree_ / "a.csv", "id\n1\n");
    write(tree_ / "b c.txt", "blank in the name\n");
    write(tree_ / "data.csv", "x,y\n");
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string options() const {
    const Client& c = GetParam();
    return "host='" + server_->value("HOST") + "' user=" + server_->value("USER") + " options='" +
           server_->value(c.options_key) + "'" + c.path_option + " wait_milliseconds=1";
  }

  // qavx on a script; standard error joined to the output.
  QavxRun qavx(const std::string& script) {
    const fs::path file = tree_.parent_path() / (std::string("script-") + GetParam().name + ".qvx");
    write(file, script);
    QavxRun r;
    r.status = qavx::test::run("timeout 120 " + quoted(QAVX_CLI_PATH) + " --module " + quoted(QAVX_MODULE_PATH) +
                                   " --client-timeout 60 " + quoted(file.string()),
                               &r.out);
    return r;
  }

  static inline fs::path root_;
  fs::path tree_;
};

TEST_P(DirectoryE2e, ListInfoMarksEveryEntryAndStaysInTheDirectory) {
  const fs::path copy = tree_.parent_path() / (std::string("copy-") + GetParam().name);
  const QavxRun r = qavx("ASSIGN d " + quoted(tree_.string()) + " dir " + options() +
                     ";\nLIST d INFO;\nMREAD d 'a.csv' INTO " + quoted(copy.string()) + ";\nLIST d;\nDEASSIGN d;\n");
  ASSERT_EQ(0, r.status) << r.out;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // The name and the kind; the size and time follow (ListInfoSizesAndTimesAreTheServersOwn).
  std::set<std::string> info;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, got.size()); ++i) {
    info.insert(got[i].substr(0, got[i].find('\t', got[i].find('\t') + 1)));
  }
  EXPECT_EQ((std::set<std::string>{"a.csv\tfile", "b c.txt\tfile", "data.csv\tfile", "sub1\tdir", "sub two\tdir"}),
            info)
      << r.out;
  // The walk left the session where it was: the member and a second LIST work.
  EXPECT_EQ(read(tree_ / "a.csv"), read(copy));
  ASSERT_EQ(10u, got.size()) << r.out;
  EXPECT_EQ((std::set<std::string>{"a.csv", "b c.txt", "data.csv", "sub1", "sub two"}),
            std::set<std::string>(got.begin() + 5, got.end()));
}

// LIST INFO and INFO against the server's own stat of the same files: the
// size, and the time to the minute within the last six months, the date
// alone before that, as both clients list it.
TEST_P(DirectoryE2e, ListInfoSizesAndTimesAreTheServersOwn) {
  const fs::path dated = tree_ / "dated";
  std::error_code ec;
  fs::create_directories(dated / "inner dir", ec);
  write(dated / "recent file.txt", std::string(1234, 'x'));
  write(dated / "months ago", "y\n");
  write(dated / "old.csv", "a,b\n");
  write(dated / "empty", "");
  const std::time_t now = std::time(nullptr);
  const auto set_mtime = [](const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0)) << p;
  };
  std::tm old{};
  old.tm_year = 2019 - 1900;
  old.tm_mon = 2;
  old.tm_mday = 4;
  old.tm_hour = 12;
  old.tm_min = 34;
  old.tm_isdst = -1;
  set_mtime(dated / "old.csv", std::mktime(&old));
  set_mtime(dated / "months ago", now - 170 * 24 * 3600);  // a time of day, perhaps of last year
  set_mtime(dated / "inner dir", now - 400 * 24 * 3600);
  std::time_t listed_at = now;
  // What the server's stat says, in the form LIST INFO gives it.
  const auto expected = [&](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    // The client's clock when it listed, which is after the files were made.
    const bool recent = st.st_mtime > listed_at - 365 * 24 * 3600 / 2 && st.st_mtime <= listed_at;
    char when[32];
    std::strftime(when, sizeof when, recent ? "%Y-%m-%dT%H:%M" : "%Y-%m-%d", &tm);
    return std::to_string(st.st_size) + "\t" + when;
  };
  const std::string o = options();
  const QavxRun r = qavx("ASSIGN d " + quoted(dated.string()) + " dir " + o + ";\nLIST d INFO;\nASSIGN f " +
                         quoted((dated / "old.csv").string()) + " " + o + ";\nINFO f;\nASSIGN l " +
                         quoted((dated / "inner dir").string()) + " ls " + o + ";\nREAD l;\n");
  ASSERT_EQ(0, r.status) << r.out;
  listed_at = std::time(nullptr);
  std::set<std::string> listed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::count(line.begin(), line.end(), '\t') == 3) listed.insert(line);
  }
  const std::set<std::string> want = {
      "recent file.txt\tfile\t" + expected(dated / "recent file.txt"),
      "months ago\tfile\t" + expected(dated / "months ago"),
      "old.csv\tfile\t" + expected(dated / "old.csv"),
      "empty\tfile\t" + expected(dated / "empty"),
      "inner dir\tdir\t" + expected(dated / "inner dir"),
  };
  EXPECT_EQ(want, listed) << r.out;
  const std::string info = "path: " + (dated / "old.csv").string() + "\nkind: file\nsize: 4\nmodified: 2019-03-04\n";
  EXPECT_NE(std::string::npos, r.out.find(info)) << r.out;
  // The LS path's last part is a listed directory: the NOTE says how to list it.
  EXPECT_NE(std::string::npos, r.out.find("qavx: NOTE: " + (dated / "inner dir").string() + " is a directory on the server"))
      << r.out;
}

TEST_P(DirectoryE2e, MembersRoundTripAndExistenceChecks) {
  const fs::path src = tree_.parent_path() / (std::string("src-") + GetParam().name);
  const fs::path dst = tree_.parent_path() / (std::string("dst-") + GetParam().name);
  write(src, "first line\nsecond, with a blank\n\nlast\n");
  const std::string o = options();
  const QavxRun r = qavx("ASSIGN d " + quoted(tree_.string()) + " dir " + o + ";\nMWRITE d 'new member.txt' FROM " +
                     quoted(src.string()) + ";\nMREAD d 'new member.txt' INTO " + quoted(dst.string()) +
                     ";\nEXISTS d 'a.csv';\nEXISTS d 'nope.csv';\nASSIGN f " + quoted((tree_ / "data.csv").string()) +
                     " " + o + ";\nEXISTS f;\nASSIGN g " + quoted((tree_ / "nope.csv").string()) + " " + o +
                     ";\nEXISTS g;\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(read(src), read(tree_ / "new member.txt"));
  EXPECT_EQ(read(src), read(dst));
  EXPECT_NE(std::string::npos, r.out.find("yes\nno\nyes\nno\n")) << r.out;
}

TEST_P(DirectoryE2e, FailuresExitByCauseAndNameTheMember) {
  const QavxRun missing = qavx("ASSIGN d " + quoted(tree_.string()) + " dir " + options() +
                           ";\nMREAD d 'absent.csv' INTO '/dev/null';\n");
  EXPECT_EQ(4, missing.status) << missing.out;
  EXPECT_NE(std::string::npos, missing.out.find("absent.csv")) << missing.out;

  const fs::path ro = tree_ / "ro";
  std::error_code ec;
  fs::create_directories(ro, ec);
  ASSERT_TRUE(qavx::test::make_read_only(ro));
  const fs::path src = tree_.parent_path() / (std::string("ro-src-") + GetParam().name);
  write(src, "x\n");
  const QavxRun denied =
      qavx("ASSIGN r " + quoted(ro.string()) + " dir " + options() + ";\nMWRITE r 'm.txt' FROM " + quoted(src.string()) + ";\n");
  qavx::test::make_writable(ro);
  EXPECT_EQ(5, denied.status) << denied.out;
  EXPECT_NE(std::string::npos, denied.out.find("m.txt")) << denied.out;
  EXPECT_FALSE(fs::exists(ro / "m.txt"));
}

// A 2,000-entry directory walked with INFO three times in one job: every
// entry right every time, and nothing held once the fileref is gone.
TEST_P(DirectoryE2e, LongWalkReportsEveryEntryAndLeavesNothing) {
  const fs::path big = tree_ / "big";
  std::error_code ec;
  fs::create_directories(big, ec);
  std::set<std::string> dirs, files;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "entry " + std::to_string(i);
    if (i % 10 == 0) {
      fs::create_directories(big / name, ec);
      dirs.insert(name);
    } else {
      write(big / name, "x\n");
      files.insert(name);
    }
  }
  E2eHost host;
  ASSERT_TRUE(host.bound) << host.bind_error;
  const std::int64_t before = host.live_blocks();
  ASSERT_EQ(kOk, host.assign("d", big.string(), "dir " + options())) << host.attached();
  DirBlock* dir = nullptr;
  ASSERT_EQ(kOk, yxsdopn(&dir, "D       ", host.ctx));
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    std::set<std::string> seen_dirs, seen_files;
    void* cursor = nullptr;
    for (;;) {
      char name[kNameTextSize];
      char ext[8];
      std::int32_t len = 0;
      host::FileInfo info{};
      const Status s = yxsdnxt(&cursor, dir, name, &len, ext, host::kNextInfo, &info);
      if (s == kEndOfPass) break;
      ASSERT_EQ(kOk, s) << host.attached();
      (info.kind & host::kKindDirectory ? seen_dirs : seen_files).emplace(name, len);
    }
    EXPECT_EQ(dirs, seen_dirs);
    EXPECT_EQ(files, seen_files);
  }
  EXPECT_EQ(kOk, yxsdcls(dir));
  EXPECT_EQ(kOk, host.deassign("d"));
  EXPECT_EQ(before, host.live_blocks());
  EXPECT_EQ(0u, host.kernel.live_processes());
}

// Members of a 3,000-entry directory read one after another by one client
// while the directory changes between the reads: each read gives the file
// as it is then (psftp's later checks come from one listing of the
// directory), or says it is gone; nothing is held once the fileref is.
TEST_P(DirectoryE2e, MembersOfALargeDirectoryAreReadAsTheyAreNow) {
  const fs::path wide = tree_ / "wide";
  std::error_code ec;
  fs::create_directories(wide, ec);
  for (int i = 0; i < 3000; ++i) write(wide / ("entry " + std::to_string(i)), std::string(1 + i % 7, 'e') + "\n");
  write(wide / "tab", "plain\n");
  write(wide / "t\tab", "with a tab\n");
  E2eHost host;
  ASSERT_TRUE(host.bound) << host.bind_error;
  const std::int64_t before = host.live_blocks();
  ASSERT_EQ(kOk, host.assign("d", wide.string(), "dir " + options())) << host.attached();
  DirBlock* dir = nullptr;
  ASSERT_EQ(kOk, yxsdopn(&dir, "D       ", host.ctx));
  // The member's data as the open fetched it, or the open's failure.
  const auto member = [&](const std::string& name, std::string* data) {
    host::OpenParams params{};
    params.mode = host::kOpenInput;
    Ffcb* f = nullptr;
    const Status s = yxsmopn(&f, dir, name.data(), static_cast<std::int32_t>(name.size()), nullptr, &params);
    if (s != kOk) return s;
    *data = read(std::string(staging_path(f->staging)));
    return yxsmcls(f);
  };
  struct Step {
    const char* name;
    std::function<void()> before;  // what changes on the server first
    std::string expect;            // the data, or "" for "gone"
  };
  const Step steps[] = {
      {"entry 1", {}, "ee\n"},
      {"entry 2", {}, "eee\n"},
      {"entry 3", {}, "eeee\n"},
      {"entry 4", {}, "eeeee\n"},
      {"late", [&] { write(wide / "late", "made after the listing\n"); }, "made after the listing\n"},
      {"entry 5", [&] { write(wide / "entry 5", "now longer than it was listed\n"); }, "now longer than it was listed\n"},
      {"entry 6", [&] { fs::remove(wide / "entry 6"); }, ""},
      {"entry 7", [&] { write(wide / "entry 7", "x\n"); }, "x\n"},
      {"tab", {}, "plain\n"},
      {"entry 2999", {}, "eeee\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    std::string data;
    const Status s = member(step.name, &data);
    if (step.expect.empty()) {
      EXPECT_EQ(kReported, s);
      EXPECT_NE(std::string::npos, host.attached().find(step.name));
    } else {
      ASSERT_EQ(kOk, s) << host.attached();
      EXPECT_EQ(step.expect, data);
    }
  }
  EXPECT_EQ(kOk, yxsdcls(dir));
  EXPECT_EQ(kOk, host.deassign("d"));
  EXPECT_EQ(before, host.live_blocks());
  EXPECT_EQ(0u, host.kernel.live_processes());
}

INSTANTIATE_TEST_SUITE_P(Clients, DirectoryE2e, ::testing::ValuesIn(kScriptClients),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
