// The directory walk, its probe and extensions, and the existence checks,
// played exactly by the scripted kernel.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "minihost/files.h"
#include "minihost/runtime.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using qavx::test::ModuleHost;
using qavx::test::ScriptedKernel;

class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.bound);
    ASSERT_EQ(kOk, host.assign("d", "/r/dir", "dir host=h wait_milliseconds=1"));
  }
  void TearDown() override {
    if (dir_ != nullptr) {
      EXPECT_EQ(kOk, yxsdcls(dir_));
    }
    EXPECT_EQ(kOk, host.deassign("d"));
    host.deassign("f");
    EXPECT_EQ(0, k().live_processes());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  ScriptedKernel& k() { return host.kernel; }

  void open_dir() { ASSERT_EQ(kOk, yxsdopn(&dir_, "D       ", host.ctx)); }

  void start_and_list(const std::string& names, const std::string& ls = "ls -1") {
    k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
    k().expect_write("cd \"/r/dir\"\n{MARK}\n").chunk("sftp> {MARK}\n");
    list(names, ls);
  }
  void list(const std::string& names, const std::string& ls = "ls -1") {
    k().expect_write(ls + "\n{MARK}\n").chunk("sftp> " + ls + "\n" + names + "sftp> {MARK}\n");
  }

  struct Entry {
    Status status;
    std::string name;
    std::string ext;
    std::uint64_t kind;
  };
  Entry next(std::uint32_t request = 0, bool with_info = true) {
    char name[kNameTextSize];
    char ext[8];
    std::int32_t len = -1;
    host::FileInfo info{};
    Entry e;
    e.status = yxsdnxt(&cursor_, dir_, name, &len, ext, request, with_info ? &info : nullptr);
    if (e.status == kOk) {
      e.name.assign(name, static_cast<std::size_t>(len));
      e.ext.assign(ext, 8);
      e.kind = info.kind;
    }
    return e;
  }

  ModuleHost host;
  DirBlock* dir_ = nullptr;
  void* cursor_ = nullptr;
};

TEST_F(Directory, OpenRefusesWhatIsNoDirectory) {
  EXPECT_EQ(kNoFileref, yxsdopn(&dir_, "NOPE    ", host.ctx));
  ASSERT_EQ(kOk, host.assign("f", "/r/x.csv", "host=h"));
  EXPECT_EQ(kNotDirOrNbyte, yxsdopn(&dir_, "F       ", host.ctx));
  ASSERT_EQ(1u, host.rt.messages.size());
  EXPECT_EQ(140, host.rt.messages[0].number);
  EXPECT_EQ(std::vector<std::string>{"SFTP"}, host.rt.messages[0].args);
  EXPECT_EQ(nullptr, dir_);
}

TEST_F(Directory, PassesListOnceAndStartAgainAfterTheEnd) {
  open_dir();
  EXPECT_EQ(1, host.record("d")->open_count);
  start_and_list("a\nb\n");
  EXPECT_EQ("a", next().name);
  EXPECT_EQ("b", next().name);
  EXPECT_EQ(kEndOfPass, next().status);
  // A new pass lists again.
  list("c\n");
  EXPECT_EQ("c", next().name);
  EXPECT_EQ(kEndOfPass, next().status);
  // An empty directory ends the pass at once; the call after lists again.
  list("");
  EXPECT_EQ(kEndOfPass, next().status);
  list("z\n");
  EXPECT_EQ("z", next().name);
  EXPECT_TRUE(k().ok()) << k().report();
  EXPECT_EQ(0, host.record("d")->state & FR_FIRST_OPEN);
}

TEST_F(Directory, InfoWithoutARecordConsumesTheEntry) {
  open_dir();
  start_and_list("a\nb\n");
  EXPECT_EQ(kNoBlock, next(host::kNextInfo, false).status);
  EXPECT_EQ("b", next().name);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, Extensions) {
  struct Case {
    std::string name;
    std::uint32_t request;
    std::string want_name;
    std::string want_ext;
  };
  const Case cases[] = {
      {"data.csv", host::kNextSplitExt, "data", "csv     "},
      {"a.b.c", host::kNextSplitExt, "a", "b.c     "},
      {".profile", host::kNextSplitExt, ".profile", "        "},
      {".a.b", host::kNextSplitExt, ".a.b", "        "},
      {"nodot", host::kNextSplitExt, "nodot", "        "},
      {"data.csv", host::kNextCopyExt, "data.csv", "csv     "},
      {"data.csv", host::kNextSplitExt | host::kNextCopyExt, "data", "csv     "},
      {"x.abcdefghij", host::kNextSplitExt, "x.abcdefghij", "        "},  // too long to split
      {"x.abcdefgh", host::kNextSplitExt, "x", "abcdefgh"},
  };
  // All names, so that dot names are listed too.
  ASSERT_EQ(kOk, host.assign("d", "/r/dir", "dir lsa host=h wait_milliseconds=1"));
  open_dir();
  std::string names;
  for (const auto& c : cases) names += c.name + "\n";
  start_and_list(names, "ls -1a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry e = next(c.request);
    EXPECT_EQ(c.want_name, e.name);
    EXPECT_EQ(c.want_ext, e.ext);
  }
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, ProbeTellsDirectoriesFromFiles) {
  open_dir();
  start_and_list("sub\nfile.txt\npfile\n");
  k().expect_write("cd \"sub\"\n{MARK}\n").chunk("sftp> cd \"sub\"\nsftp> {MARK}\n");
  k().expect_write("cd \"..\"\n{MARK}\n").chunk("sftp> cd \"..\"\nsftp> {MARK}\n");
  Entry e = next(host::kNextInfo);
  EXPECT_EQ(host::kKindDirectory, e.kind);
  // A file: no way back is needed, so no "cd ..".
  k().expect_write("cd \"file.txt\"\n{MARK}\n")
      .chunk("sftp> cd \"file.txt\"\nCan't change directory: \"/r/dir/file.txt\" is not a directory\r\nsftp> {MARK}\n");
  e = next(host::kNextInfo);
  EXPECT_EQ(host::kKindFile, e.kind);
  k().expect_write("cd \"pfile\"\n{MARK}\n").chunk("sftp> cd \"pfile\"\nstat remote: No such file or directory\r\nsftp> {MARK}\n");
  EXPECT_EQ(host::kKindFile, next(host::kNextInfo).kind);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, AProbeThatCannotGetBackReturnsToTheFilerefsDirectory) {
  open_dir();
  start_and_list("sub\nnext\n");
  k().expect_write("cd \"sub\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"..\"\n{MARK}\n").chunk("remote ..: Permission denied\r\nsftp> {MARK}\n");
  k().expect_write("cd \"/r/dir\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kReported, next(host::kNextInfo).status);
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_NE(std::string::npos, subs[0].find("sub"));
  EXPECT_EQ("next", next().name);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, ListingBlockIsRecordedOnlyForADirectoryBlock) {
  open_dir();
  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/r/dir\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  Ffcb* f = nullptr;
  ASSERT_EQ(kOk, makeffcb(&f, dir_, "D       ", host.ctx));
  EXPECT_EQ(f, dir_->listing);
  EXPECT_EQ(nullptr, f->remote_name);
  Ffcb* g = nullptr;
  ASSERT_EQ(kOk, makeffcb(&g, nullptr, "D       ", host.ctx));  // no second client
  EXPECT_EQ(1u, k().commands().size());
  term(g);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Directory, AFailedStartKeepsTheFirstOpenMark) {
  k().expect_write("{MARK}\n").ended();
  Ffcb* f = nullptr;
  EXPECT_EQ(kReported, makeffcb(&f, nullptr, "D       ", host.ctx));
  EXPECT_EQ(nullptr, f);
  EXPECT_NE(0u, host.record("d")->state & FR_FIRST_OPEN);
}

TEST_F(Directory, WalkingManyTimesLeavesNothing) {
  open_dir();
  start_and_list("a\nb\n");
  EXPECT_EQ("a", next().name);
  const std::int64_t during = host.rt.live_blocks();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ("b", next().name);
    EXPECT_EQ(kEndOfPass, next().status);
    list("a\nb\n");
    EXPECT_EQ("a", next().name);
    EXPECT_EQ(during, host.rt.live_blocks()) << "pass " << pass;
  }
  host::DirInfoItems* items = nullptr;
  ASSERT_EQ(kOk, yxsdins(dir_, &items));
  EXPECT_EQ(1u, items->head.kind);
  EXPECT_EQ("Directory", std::string(items->head.name, items->head.name_len));
  EXPECT_EQ("/r/dir", std::string(items->head.value, items->head.value_len));
  EXPECT_EQ(kOk, yxsdinf(nullptr, items));
  EXPECT_EQ(kOk, yxsdinf(nullptr, nullptr));
  EXPECT_EQ(kNoBlock, yxsdins(nullptr, &items));
  EXPECT_EQ(kNoBlock, yxsdcls(nullptr));
}

TEST_F(Directory, FileExistsByCaseBlindExactName) {
  ASSERT_EQ(kOk, host.assign("f", "/r/data.csv", "host=h wait_milliseconds=1"));
  EXPECT_EQ(kOk, yxsexl("F       ", host.ctx));
  EXPECT_TRUE(k().commands().empty());  // no client for the fileref check
  EXPECT_EQ(kNoFileref, yxsexl("NOPE    ", host.ctx));

  k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("cd \"/r\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  k().expect_write("ls -1\n{MARK}\n").chunk("sftp> ls -1\ndata.csv.bak\nDATA.CSV\nsftp> {MARK}\n");
  EXPECT_EQ(kOk, yxsexp("F       ", host.ctx));
  k().expect_write("ls -1\n{MARK}\n").chunk("sftp> ls -1\ndata.csv.bak\nother\nsftp> {MARK}\n");
  EXPECT_EQ(kNotFound, yxsexp("F       ", host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
}

// --- members -------------------------------------------------------------------

// The host reports every staging file at /tmp/s1, so the scripts can name it.
std::int32_t (*g_real_rinfo)(std::int64_t, const char*, host::Context*, std::int32_t, std::int64_t,
                             host::StagingInfo*) = nullptr;
std::int32_t fixed_rinfo(std::int64_t w1, const char* name, host::Context* ctx, std::int32_t which, std::int64_t w5,
                         host::StagingInfo* out) {
  const std::int32_t s = g_real_rinfo(w1, name, ctx, which, w5, out);
  out->path = "/tmp/s1";
  out->path_len = 7;
  return s;
}

// The scripted client's get makes the staging file, as a real client's does.
std::int32_t (*g_real_ropen)(host::StagingHandle**, const char*, host::Context*, const host::StagingOpenBlock*) = nullptr;
std::int32_t fetched_ropen(host::StagingHandle** h, const char* name, host::Context* ctx,
                           const host::StagingOpenBlock* attrs) {
  const std::string path = minihost::Runtime::current().files().path_of(name);
  if ((attrs->mode & host::kOpenInput) && !path.empty()) std::ofstream(path, std::ios::app);
  return g_real_ropen(h, name, ctx, attrs);
}

class Members : public Directory {
 protected:
  void SetUp() override {
    services_ = *host.rt.gcb()->services;
    g_real_rinfo = services_.yxrinfo;
    services_.yxrinfo = &fixed_rinfo;
    g_real_ropen = services_.yxropen;
    services_.yxropen = &fetched_ropen;
    host.rt.gcb()->services = &services_;
    Directory::SetUp();
    ASSERT_EQ(kOk, host.assign("d", "/r/dir", assign_options()));
    open_dir();
    k().expect_write("{MARK}\n").chunk("sftp> {MARK}\n");
    k().expect_write("cd \"/r/dir\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  }

  Status open_member(const std::string& name, std::uint32_t mode, const char* ext = nullptr, Ffcb** out = nullptr,
                     std::int64_t lrecl = 0) {
    params_ = host::OpenParams{};
    params_.mode = mode;
    params_.lrecl = lrecl;
    Ffcb* f = nullptr;
    const Status s = yxsmopn(&f, dir_, name.data(), static_cast<std::int32_t>(name.size()), ext, &params_);
    if (out != nullptr) *out = f;
    return s;
  }

  virtual const char* assign_options() const { return "dir host=h wait_milliseconds=1"; }

  host::OpenParams params_{};
  host::Services services_{};
};

class MembersFileext : public Members {
 protected:
  const char* assign_options() const override { return "dir fileext host=h wait_milliseconds=1"; }
};

TEST_F(MembersFileext, BuildsTheRemoteName) {
  struct Case {
    std::string name;
    const char* ext;
    std::string want;  // "" for no remote name
  };
  const Case cases[] = {
      {"report", "txt     ", "report.txt"}, {"report.csv", "txt     ", "report.csv"},
      {".profile", "txt     ", ".profile.txt"}, {".a.b", "c       ", ".a.b.c"},
      {"report", "        ", "report."},      {"report", nullptr, "report"},
      {"report", "abcdefgh", "report.abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ffcb* f = nullptr;
    ASSERT_EQ(kOk, open_member(c.name, 0, c.ext, &f));
    EXPECT_EQ(c.want, std::string(f->remote_name, f->remote_name_len));
    EXPECT_EQ(0, f->remote_name[f->remote_name_len]);
    EXPECT_EQ(kOk, yxsmcls(f));  // no staging file to close
  }
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Members, WithoutFileextTheNameIsUsedAsPassed) {
  Ffcb* f = nullptr;
  ASSERT_EQ(kOk, open_member("report", 0, "txt     ", &f));
  EXPECT_EQ("report", std::string(f->remote_name, f->remote_name_len));
  EXPECT_EQ(2, host.record("d")->open_count);  // the directory and the member
  EXPECT_EQ(0u, host.record("d")->state & FR_DIR_FRESH);
  EXPECT_EQ(kOk, yxsmcls(f));
  EXPECT_EQ(1, host.record("d")->open_count);
}

TEST_F(Members, InputMemberIsFetchedAndOutputMemberUploaded) {
  Ffcb* f = nullptr;
  k().expect_write("get \"a.csv\" \"/tmp/s1\"\n{MARK}\n").chunk("Fetching /r/dir/a.csv to /tmp/s1\nsftp> {MARK}\n");
  ASSERT_EQ(kOk, open_member("a.csv", host::kOpenInput, nullptr, &f));
  EXPECT_NE(nullptr, f->staging_handle);
  EXPECT_EQ(kOk, yxsmcls(f));  // nothing written for an input member

  ASSERT_EQ(kOk, open_member("report.txt", host::kOpenOutput, nullptr, &f, -80));
  EXPECT_EQ(80, params_.lrecl);  // a negative length comes back as its size
  k().expect_write("put \"/tmp/s1\" \"report.txt\"\n{MARK}\n")
      .chunk("sftp> put \"/tmp/s1\" \"report.txt\"\nUploading /tmp/s1 to /r/dir/report.txt\nsftp> {MARK}\n");
  EXPECT_EQ(kOk, yxsmcls(f));
  EXPECT_EQ(1, host.record("d")->open_count);
  EXPECT_EQ(0u, host.rt.files().assigned());
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Members, MissingMemberFailsAndLeavesNothing) {
  Ffcb* f = nullptr;
  k().expect_write("get \"absent.csv\" \"/tmp/s1\"\n{MARK}\n")
      .chunk("File \"/r/dir/absent.csv\" not found.\r\nsftp> {MARK}\n");
  EXPECT_EQ(kReported, open_member("absent.csv", host::kOpenInput, nullptr, &f));
  EXPECT_EQ(nullptr, f);
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_NE(std::string::npos, subs[0].find("absent.csv"));
  EXPECT_EQ(1, host.record("d")->open_count);
  EXPECT_EQ(0u, host.rt.files().assigned());

  // The existence check says no, with the name attached.
  k().expect_write("get \"absent.csv\" \"/tmp/s1\"\n{MARK}\n")
      .chunk("File \"/r/dir/absent.csv\" not found.\r\nsftp> {MARK}\n");
  EXPECT_EQ(kNotFound, yxsmexp(dir_, "absent.csv", 10, nullptr));
  const auto named = host.rt.take_substitutions();
  ASSERT_EQ(2u, named.size());
  EXPECT_EQ("absent.csv", named[1]);
  k().expect_write("get \"a.csv\" \"/tmp/s1\"\n{MARK}\n").chunk("sftp> {MARK}\n");
  EXPECT_EQ(kOk, yxsmexp(dir_, "a.csv", 5, nullptr));
  EXPECT_EQ(1, host.record("d")->open_count);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Members, AFailedUploadGivesTheOpenBack) {
  Ffcb* f = nullptr;
  ASSERT_EQ(kOk, open_member("m.txt", host::kOpenOutput, nullptr, &f));
  k().expect_write("put \"/tmp/s1\" \"m.txt\"\n{MARK}\n")
      .chunk("dest open \"/r/dir/m.txt\": Permission denied\r\nsftp> {MARK}\n");
  EXPECT_EQ(kReported, yxsmcls(f));
  EXPECT_EQ(1, host.record("d")->open_count);  // the fileref can still be deassigned
  EXPECT_EQ(0u, host.rt.files().assigned());
  EXPECT_TRUE(k().ok()) << k().report();
}

}  // namespace
