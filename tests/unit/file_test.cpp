// Open, read and write, close and upload, file information: the routines of
// the vector over the real host runtime, the client played by the scripted
// kernel. The host's file services are wrapped so that a test chooses the
// staging paths the client is told, writes what the client "fetched", and
// sees what a staging file held when it was removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file/file.h"
#include "host/messages.h"
#include "minihost/files.h"
#include "session/reply.h"
#include "session/session.h"
#include "tests/support/module_host.h"
#include "tests/support/played_client.h"

namespace {

using namespace qavx;
using namespace qavx::test;

// The failure the hooks below inject. Tests compare the module's own return value with it, so they
// also show that a host status reaches the caller unchanged instead of being turned into
// kReported.
constexpr Status kInjected = to_status(0x80C1F0AA);

// The staging paths the client is told: /stage/N, the smallest number no
// other staging file assigned at the time has; a file keeps its number.
std::string stage(int n = 1) { return "/stage/" + std::to_string(n); }

// Fixture for the routines called through the host. It puts a copy of the host's service table in
// the global block, with four entries pointing at static hooks, and the hooks find the running
// test through current_. Tests script the client first and then call open, read_all, write and
// yxsclos. TearDown checks that no process, staging file, handle or storage block outlives the
// test.
class File : public ::testing::Test {
 protected:
  // The end of a played MGET case: nothing staged or open, every message
  // taken, the fileref deassigned and every process ended.
  void end_played_case() {
    // Checked before the fileref is deassigned, so the close itself must have given back the
    // staging files; a release that waited for the deassign would show here.
    EXPECT_EQ(0u, host.rt.files().assigned()) << "a staging file of the window was left";
    EXPECT_EQ(0, open_count("f"));
    host.rt.messages.clear();
    host.rt.take_substitutions();
    // The fileref's client lives on after a close, so the count of live processes can reach zero
    // only once the fileref is gone.
    ASSERT_EQ(kOk, host.deassign("f"));
    EXPECT_EQ(0, k().live_processes());
    EXPECT_TRUE(k().ok()) << k().report();
    k().forget_script();
  }

  // The whole table is copied before four entries are replaced, so every other service still goes
  // straight to the host. The copy is a member because the global block keeps a pointer to it
  // until TearDown puts the real table back.
  void SetUp() override {
    ASSERT_TRUE(host.bound);
    current_ = this;
    real_ = host.rt.gcb()->services;
    wrapped_ = *real_;
    wrapped_.yxrinfo = &info_hook;
    wrapped_.yxropen = &open_hook;
    wrapped_.yxclose = &close_hook;
    wrapped_.yxrdasg = &deassign_hook;
    host.rt.gcb()->services = &wrapped_;
  }
  // The order matters. Filerefs are deassigned first, since that ends their clients; the real
  // table returns before current_ is cleared, so no hook can run without a fixture; the leak
  // checks come last, when everything should have been released.
  void TearDown() override {
    for (const std::string& n : assigned_) EXPECT_EQ(kOk, host.deassign(n)) << n << " still has opens";
    host.rt.gcb()->services = real_;
    current_ = nullptr;
    EXPECT_TRUE(k().ok()) << k().report();
    EXPECT_EQ(0, k().live_processes());
    EXPECT_EQ(0u, host.rt.files().assigned()) << "a staging file was left";
    EXPECT_EQ(0u, host.rt.files().open_handles()) << "a staging file was left open";
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
    EXPECT_EQ(0, host.rt.bad_releases());
  }

  ScriptedKernel& k() { return host.kernel; }

  // A name is remembered once however often a loop assigns it again, so TearDown deassigns it
  // once. A test that deassigns a fileref itself must clear assigned_, or TearDown would deassign
  // it a second time.
  void assign(const std::string& name, const std::string& path, const std::string& opts = "") {
    ASSERT_EQ(kOk, host.assign(name, path, std::string(kOpts) + " " + opts));
    if (std::find(assigned_.begin(), assigned_.end(), name) == assigned_.end()) assigned_.push_back(name);
  }

  // Each call makes a new writer over the same kernel, so steps written through different
  // ClientScript objects form one script in the order of the calls. kind_ is read here, so a test
  // sets it before scripting.
  ClientScript client() { return ClientScript(k(), kind_); }

  // The client starts and enters `dir` (none: it says where it is).
  void start(const std::string& dir = "") {
    // Scripts the start of a client and must come before the open that needs it. Without a
    // directory the client reports /home/u, which is why relative MGET names are served as
    // /home/u/a and so on.
    ClientScript cl = client();
    cl.start();
    if (dir.empty()) {
      cl.pwd("/home/u");
    } else {
      cl.cd(dir);
    }
  }
  // The server has `abs` with `content`; the get brings it into staging file n.
  void serve(const std::string& abs, const std::string& content, int n = 1) {
    // The size the server reports is taken from the same content that arrives, so the two agree.
    // The lambda runs when the get is played, after the module has asked for its staging path, and
    // therefore holds its own copies of n and content.
    ClientScript cl = client();
    cl.checked_get(abs, stage(n), cl.stat_file_reply(abs, static_cast<std::int64_t>(content.size())),
                   cl.fetching(abs, stage(n)), [this, n, content] { arrive(n, content); });
  }
  // The client writes `content` into the staging file it was told as /stage/n.
  void arrive(int n, const std::string& content) { store(stage(n), content); }
  // ... or as `path`.
  void store(const std::string& path, const std::string& content) {
    // Only a path that info_hook has already told can be found here. A miss means the client was
    // asked to write somewhere the host never named.
    const auto it = names_.find(path);
    ASSERT_NE(names_.end(), it) << "no staging file " << path;
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before the module goes on to read it.
    std::ofstream(host.rt.files().path_of(it->second.c_str()), std::ios::binary | std::ios::trunc) << content;
  }
  // Clients played over a remote tree, fetching into the staging files.
  std::unique_ptr<PlayedClients> played() {
    // The played clients write to the path they were given in the get. They need no staging
    // number, which matters when several gets are in flight and their order is not fixed.
    return std::make_unique<PlayedClients>(k(), kind_, [this](const std::string& local, const std::string& content) {
      store(local, content);
    });
  }

  Status open(const std::string& name, std::uint32_t mode, const std::string& opts = "") {
    // The parameters start afresh for each open, so a value that an earlier open returned in them
    // can't satisfy a later check.
    params = host::OpenParams{};
    params.mode = mode;
    // A record length no case expects: a test that finds 80 or 32767 here afterwards knows the
    // module stored it.
    params.lrecl = 999;
    params.options = opts.empty() ? nullptr : host.options(opts, PARSE_ADMIT_NBYTE);
    // A handle that is neither null nor valid. The module has to clear it on failure, because a
    // test starting from null couldn't tell a cleared handle from an untouched one.
    f = reinterpret_cast<Ffcb*>(0x1);
    const Status s = yxsopn(&f, ModuleHost::name8(name).c_str(), host.ctx, &params);
    if (s != kOk) {
      EXPECT_EQ(nullptr, f) << "a failed open hands out no handle";
    }
    return s;
  }

  // Reads records until the end; each record, or the failing status, as text.
  std::vector<std::string> read_all(int most = 20) {
    // A failure becomes the last entry, as "status N", so one comparison covers both the records
    // and the way the stream ended. End of data adds nothing. The limit stops a stream that would
    // not end and also lets a test leave one in the middle: read_all(5) makes five reads and no
    // sixth.
    std::vector<std::string> out;
    for (int i = 0; i < most; ++i) {
      void* rec = nullptr;
      std::int64_t len = 0;
      const Status s = yxsread(f, &rec, &len, 0);
      if (s == kEndOfData) break;
      if (s != kOk) {
        out.push_back("status " + std::to_string(static_cast<std::uint32_t>(s)));
        break;
      }
      out.emplace_back(static_cast<const char*>(rec), static_cast<std::size_t>(len));
    }
    return out;
  }

  Status write(const std::string& rec) { return yxswrit(f, rec.data(), static_cast<std::int64_t>(rec.size()), 0, 0, 0); }

  // The record is followed without a null check, so the fileref must be assigned when this is
  // called.
  std::int32_t open_count(const std::string& name) { return host.record(name)->open_count; }

  ModuleHost host;
  Ffcb* f = nullptr;
  host::OpenParams params{};
  std::vector<std::string> assigned_;

  ClientScript::Kind kind_ = ClientScript::kOpenSsh;
  // Staging file contents as each file was removed.
  std::vector<std::string> removed;
  // A countdown, with 0 meaning off. Set to 1, the next staging open brings it to 0 and fails, and
  // later ones go through; set to 2, one open passes first.
  int fail_open_at = 0;   // the nth staging open from now on fails
  // Anything but kOk replaces the result of each staging close until a test sets it back.
  Status close_status = kOk;

 private:
  // The service table holds plain function pointers, which can't carry a fixture, so the hooks
  // reach it through this static. It is set only between SetUp and TearDown.
  static File* current_;
  const host::Services* real_ = nullptr;
  host::Services wrapped_{};
  // A deque, because adding at its end leaves references to earlier elements valid. info_hook
  // hands out pointers into these strings, and a vector could move them when it grows.
  std::deque<std::string> paths_;
  // Keyed by path, so when a number is used again its entry is overwritten and store() writes to
  // the fileref that has the path now.
  std::map<std::string, std::string> names_;  // staging fileref of each path told
  std::map<std::string, int> numbers_;        // the number of each staging fileref assigned
  // A path told before, kept where the host's answer may point at it.
  const std::string& names_path(int n) {
    // Searched from the newest, as the same path text can be in the deque several times once
    // numbers are reused. If none matches, the path is added, so the returned reference always
    // names an element that stays in place.
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it)
      if (*it == stage(n)) return *it;
    paths_.push_back(stage(n));
    return paths_.back();
  }

  static std::int32_t info_hook(std::int64_t w1, const char* name8, host::Context* ctx, std::int32_t which,
                                std::int64_t w5, host::StagingInfo* out) {
    // The real service answers first and fills the whole block. Only a successful describe request
    // is altered, and in it only the path and its length; failures and other requests pass through
    // as they are.
    const Status s = current_->real_->yxrinfo(w1, name8, ctx, which, w5, out);
    if (s != kOk || which != QAVX_STAGING_DESCRIBE) return s;
    File& t = *current_;
    // The name is eight characters, blank padded, with no terminator to rely on, so the length is
    // given. The same eight characters are the key in deassign_hook.
    const std::string name(name8, 8);
    auto it = t.numbers_.find(name);
    if (it == t.numbers_.end()) {
      // Takes the smallest free number: with 1 and 3 assigned the new file gets 2. A sequential
      // MGET therefore sees /stage/1 again for each file once the previous one has been given
      // back, and the scripts can rely on it.
      int n = 1;
      while (std::any_of(t.numbers_.begin(), t.numbers_.end(), [n](const auto& e) { return e.second == n; })) ++n;
      it = t.numbers_.emplace(name, n).first;
      t.paths_.push_back(stage(n));
      t.names_[t.paths_.back()] = name;
    }
    const std::string& path = t.names_path(it->second);
    out->path = path.c_str();
    out->path_len = static_cast<std::int32_t>(path.size());
    return s;
  }
  static std::int32_t open_hook(host::StagingHandle** h, const char* name8, host::Context* ctx,
                                const host::StagingOpenBlock* attrs) {
    File& t = *current_;
    // The injected failure returns before the real service is called, so no handle is created that
    // somebody would have to close.
    if (t.fail_open_at > 0 && --t.fail_open_at == 0) return kInjected;
    return t.real_->yxropen(h, name8, ctx, attrs);
  }
  static std::int32_t close_hook(host::StagingHandle* h) {
    // The real close runs even when a failure is to be reported, so the handle is gone and the
    // TearDown check on open handles stays meaningful.
    const Status s = current_->real_->yxclose(h);
    return current_->close_status != kOk ? current_->close_status : s;
  }
  static std::int32_t deassign_hook(const char* name8, host::Context* ctx) {
    // The content has to be read before the real service removes the file. A staging file that was
    // never written adds an empty string, so removed has one entry for each deassign.
    std::ifstream in(current_->host.rt.files().path_of(name8), std::ios::binary);
    current_->removed.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Giving up the number here makes it free for the next staging file, which may then be told
    // the same path.
    current_->numbers_.erase(std::string(name8, 8));
    return current_->real_->yxrdasg(name8, ctx);
  }
};
File* File::current_ = nullptr;

TEST_F(File, FirstOpenStartsTheClientTheNextReusesIt) {
  assign("f", "/d/x.csv");
  start("/d");
  serve("/d/x.csv", "a\nb\n");
  ASSERT_EQ(kOk, open("f", host::kOpenInput));
  EXPECT_EQ(1, open_count("f"));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), read_all());
  EXPECT_EQ(kOk, yxsclos(f));
  EXPECT_EQ(0, open_count("f"));

  // No second start is scripted. A module that started another client, or changed directory again,
  // would depart from the script, and the command count below would be 2.
  serve("/d/x.csv", "c\n");
  ASSERT_EQ(kOk, open("f", host::kOpenInput));
  EXPECT_EQ((std::vector<std::string>{"c"}), read_all());
  EXPECT_EQ(kOk, yxsclos(f));
  EXPECT_EQ(1u, k().commands().size()) << "one client for both opens";
}

TEST_F(File, EffectiveRecordLengthComesBackInTheOpenParameters) {
  struct Case {
    const char* assign_opts;
    const char* open_opts;
    std::int64_t lrecl;
  };
  // An option of the open wins over one of the fileref: lrecl=80 with lrecl=120 gives 120. With
  // neither, the default depends on the record format, 32767 in the first case and 256 for
  // recfm=f.
  const Case cases[] = {
      {"", "", 32767}, {"lrecl=80", "", 80}, {"lrecl=80", "lrecl=120", 120}, {"recfm=f", "", 256}};
  host.rt.settings.default_lrecl_word = 0x01000000;  // F defaults to 256
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.assign_opts) + " / " + c.open_opts);
    assign("f", "/d/x.csv", c.assign_opts);
    // Assigning the fileref again leaves it without a client, so every pass of the loop scripts a
    // new start.
    start("/d");
    // Neither mode bit: no staging file, nothing sent about the file.
    ASSERT_EQ(kOk, open("f", 0, c.open_opts));
    EXPECT_EQ(c.lrecl, params.lrecl);
    EXPECT_EQ(0u, host.rt.files().assigned());
    EXPECT_EQ(kOk, yxsclos(f));
  }
}

TEST_F(File, MgetListParse) {
  struct Case {
    const char* path;
    std::vector<std::string> names;
  };
  // Blanks separate names outside quotes, and either kind of quote keeps blanks inside a name.
  // Text right after a closing quote is dropped, so 'x'y gives x. The closing parenthesis does not
  // end the list: three is still taken in (one two) three.
  const Case cases[] = {
      {"(one two)", {"one", "two"}},
      {"(one 'two three' four)", {"one", "two three", "four"}},
      {"('x'y)", {"x"}},
      {"(one two) three", {"one", "two", "three"}},
      {"(\"a b\" c)", {"a b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    assign("f", c.path, "mget");
    start();
    // Only the first name is served, since a list is fetched one file at a time and the open needs
    // just the first. An empty file is enough for the open to succeed, and the close comes before
    // any read asks for the second name.
    serve("/home/u/" + c.names[0], "");
    ASSERT_EQ(kOk, open("f", host::kOpenInput));
    std::vector<std::string> got;
    for (NameEntry* e = f->name_first; e != nullptr; e = e->next) got.emplace_back(e->text, e->length);
    EXPECT_EQ(c.names, got);
    EXPECT_EQ(kOk, yxsclos(f));
  }
  // An unclosed quote fails before anything about the files is sent.
  assign("f", "(one 'two", "mget");
  // The client is still started and says where it is; the list is parsed after that, so the start
  // must be in the script although the open fails.
  start();
  EXPECT_EQ(kMgetQuote, open("f", host::kOpenInput));
  EXPECT_EQ(0, open_count("f"));
}

// The root is a directory without asking: nothing is written for it.
TEST_F(File, MgetListPassesOverTheRootWithoutAGet) {
  assign("f", "(/ a)", "mget");
  start();
  serve("/home/u/a", "1\n");
  ASSERT_EQ(kOk, open("f", host::kOpenInput));
  EXPECT_EQ((std::vector<int>{msg::kMgetPassed}), host.numbers());
  EXPECT_EQ((std::vector<std::string>{"1"}), read_all());
  EXPECT_EQ(kOk, yxsclos(f));
}

// Two ways to pass a file over: a is missing when asked for, b is there with 3 bytes but can't be
// opened. Neither is an error alone, but with no file left the open itself fails, and its message
// quotes the list.
TEST_F(File, MgetWhereNoFileCanBeFetched) {
  assign("f", "(a b)", "mget");
  start();
  ClientScript cl = client();
  // Both gets are expected at /stage/1, so the staging number is free again, or still in use for
  // the list, when the second file's turn comes.
  cl.get_missing("/home/u/a", stage());
  // A file passed over: the server is asked whether its directory is still there.
  cl.stat_dir("/home/u");
  cl.checked_get("/home/u/b", stage(), cl.stat_file_reply("/home/u/b", 3),
                 cl.says("remote open \"/home/u/b\": Permission denied"));
  cl.stat_dir("/home/u");
  EXPECT_EQ(kReported, open("f", host::kOpenInput));
  EXPECT_EQ((std::vector<int>{msg::kMgetPassed, msg::kMgetPassed}), host.numbers());
  EXPECT_NE(std::string::npos, host.attached().find("(a b)"));
  EXPECT_EQ(0, open_count("f"));
}

TEST_F(File, MgetStreamDeliversEachFilesFirstRecordAndPassesOverEmptyAndMissingFiles) {
  assign("f", "(a b c d)", "mget");
  start();
  serve("/home/u/a", "1\n2\n");
  ASSERT_EQ(kOk, open("f", host::kOpenInput));
  // Scripted after the open has returned, which shows that the later files are fetched by the
  // reads. The empty file b adds neither a record nor a message, while the missing c adds one
  // message and the check of its directory.
  serve("/home/u/b", "");
  client().get_missing("/home/u/c", stage()).stat_dir("/home/u");
  serve("/home/u/d", "3\n");
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), read_all());
  ASSERT_EQ((std::vector<int>{msg::kMgetPassed}), host.numbers());
  EXPECT_EQ("/home/u/c", host.rt.messages[0].args.at(0));
  EXPECT_EQ(nullptr, f->staging_handle) << "closed at the end of the stream, and forgotten";
  void* rec = nullptr;
  std::int64_t len = 0;
  EXPECT_EQ(kEndOfData, yxsread(f, &rec, &len, 0));
  EXPECT_EQ(kEndOfData, yxsrds(f, &rec, &len, 0));
  EXPECT_EQ(kReported, write("x"));
  EXPECT_EQ(kOk, yxsclos(f));
  EXPECT_EQ(0, open_count("f"));
}

TEST_F(File, MgetSwitchThatFailsEndsTheStreamAndTheCloseReleasesOnce) {
  struct Case {
    const char* name;
    bool reopen_fails;
    Status status;
  };
  const Case cases[] = {{"reopen fails", true, kInjected}, {"fetch fails", false, kReported}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    assign("f", "(a b)", "mget");
    start();
    serve("/home/u/a", "1\n");
    ASSERT_EQ(kOk, open("f", host::kOpenInput));
    if (c.reopen_fails) {
      // Set after the first open, so the count starts with the second file: b is fetched as usual,
      // and opening its staging file is what fails.
      fail_open_at = 1;
      serve("/home/u/b", "2\n");
    } else {
      ClientScript cl = client();
      // The get is written but not answered; the client's last words follow instead, so the
      // failure comes in the middle of the fetch.
      cl.get_written("/home/u/b", stage());
      k().chunk(cl.says("Connection to h closed by remote host."));
    }
    EXPECT_EQ((std::vector<std::string>{"1", "status " + std::to_string(static_cast<std::uint32_t>(c.status))}),
              read_all());
    // Later reads answer the same failure and touch nothing.
    void* rec = nullptr;
    std::int64_t len = 0;
    // Clears what the failing read attached, so the text checked below must come from the repeated
    // read.
    host.rt.take_substitutions();
    EXPECT_EQ(c.status, yxsread(f, &rec, &len, 0));
    if (c.status == kReported) {
      EXPECT_NE(std::string::npos, host.attached().find("MGET stream of F"));
    }
    // The close of a failed input stream still answers kOk. The failure has already been given to
    // the reads, and there is nothing to upload.
    EXPECT_EQ(kOk, yxsclos(f));
    EXPECT_EQ(0, open_count("f"));
    fail_open_at = 0;
  }
}

// MGET over clients played on a remote tree (played_client.h): what the host
// reads, the messages it is given and what the clients were asked, never
// the order of the module's own steps.
struct MgetFile {
  std::string name;
  PlayedClients::Fault fault = PlayedClients::kServed;
  char type = '-';  // a link leads to a file of the same content in /r/t
};
using MgetFiles = std::vector<MgetFile>;

// Starting at 101 keeps every name at three digits, so the order by name is the order of the
// vector: f101.csv, f102.csv up to f112.csv for twelve files.
MgetFiles mget_files(int n) {
  MgetFiles out;
  for (int i = 1; i <= n; ++i) out.push_back({"f" + std::to_string(100 + i) + ".csv"});
  return out;
}
// The files are passed by value and returned, so calls can be nested to mark several. The index
// counts from zero: 2 and 10 are f103.csv and f111.csv.
MgetFiles with(MgetFiles fs, std::size_t at, PlayedClients::Fault fault, char type = '-') {
  fs[at].fault = fault;
  fs[at].type = type;
  return fs;
}
std::string mget_abs(const MgetFile& e) { return "/r/" + e.name; }
// Two records a file, so a stream that moved on after the first would show. For f103.csv that is 9
// bytes and 17 bytes, 26 in all.
std::string mget_content(const std::string& name) { return name + "\nmore of " + name + "\n"; }
// A link counts as delivered, since it leads to a file. Files that are neither delivered nor in
// fails_read (gone, denied or a directory) are the ones passed over with a message.
bool delivered(const MgetFile& e) { return e.fault == PlayedClients::kServed && e.type != 'd'; }
bool fails_read(const MgetFile& e) {
  return e.fault == PlayedClients::kLocalFails || e.fault == PlayedClients::kShort ||
         e.fault == PlayedClients::kClientEnds;
}
// The records of the files delivered before `stop` (a remote name; empty: all).
std::vector<std::string> mget_records(const MgetFiles& fs, const std::string& stop = "") {
  // Nothing of the failing file is expected, not even the part that arrived, as its records must
  // not reach the host before the fetch is known to be complete.
  std::vector<std::string> out;
  for (const MgetFile& e : fs) {
    if (mget_abs(e) == stop || fails_read(e)) break;
    if (delivered(e)) out.insert(out.end(), {e.name, "more of " + e.name});
  }
  return out;
}
void serve_all(PlayedClients& sftp, const MgetFiles& fs, bool list = false) {
  for (const MgetFile& e : fs) {
    // A name of a list that is gone was never there.
    if (list && e.fault == PlayedClients::kGone) continue;
    const std::string target = e.type == 'l' ? "/r/t/" + e.name : "";
    sftp.add(mget_abs(e), {e.type, mget_content(e.name), e.fault, target});
    if (!target.empty()) sftp.add(target, {'-', mget_content(e.name)});
  }
}
std::string status_text(Status s) { return "status " + std::to_string(static_cast<std::uint32_t>(s)); }

// Order and content, the files passed over with their messages, the first
// real failure failing the read, a close or the client's end in the middle,
// links and names of a list checked at their turn: every staging file given
// back, no client left, never more gets in flight than the window holds.
TEST_F(File, MgetOfAPatternFetchesAheadInOrder) {
  using P = PlayedClients;
  struct Case {
    const char* name;
    MgetFiles files;
    int close_after = -1;        // records read before the close; -1: to the end or the failure
    const char* path = nullptr;  // else the pattern of the files
    std::vector<int> logged{};   // besides the passed ones
    int attached = 0;            // the read's failure
  };
  // Gives f104.csv gone, f106.csv a directory and f110.csv denied. The stream passes over these
  // three, with their messages in that order, and delivers the other nine files.
  MgetFiles mixed = mget_files(12);
  mixed[3].fault = P::kGone;
  mixed[5].type = 'd';
  mixed[9].fault = P::kDenied;
  MgetFiles linked = with(with(mget_files(12), 2, P::kServed, 'l'), 10, P::kServed, 'l');
  const Case cases[] = {
      {"all in order, more than a window", mget_files(kMgetWindow * 2 + 3)},
      {"one file", mget_files(1)},
      {"passed over in the middle", mixed},
      {"a get that fails", with(mget_files(12), 4, P::kLocalFails), -1, nullptr, {msg::kClientSaid},
       msg::kLocalWriteFailed},
      {"a file that arrives short", with(mget_files(12), 2, P::kShort), -1, nullptr, {}, msg::kSizeMismatch},
      {"the client ends", with(mget_files(12), 6, P::kClientEnds), -1, nullptr, {}, msg::kStepFailed},
      {"closed in the middle", mget_files(12), 5},
      {"closed after the first record", mget_files(3), 1},
      {"links checked at their turn", linked},
      {"names of a list checked at their turn", with(mget_files(5), 1, P::kGone), -1,
       "(/r/f101.csv /r/f102.csv /r/f103.csv /r/f104.csv /r/f105.csv)"},
  };
  for (auto kind : kBoth) {
    for (bool slow : {false, true}) {
      kind_ = kind;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(kind)) + (slow ? ", slow: " : ": ") + c.name);
        assign("f", c.path != nullptr ? c.path : "/r/*.csv", "mget");
        const auto sftp = played();
        sftp->slow(slow);
        serve_all(*sftp, c.files, c.path != nullptr);
        ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
        // Built as the stream would run: the records up to a failing file, cut where the test
        // closes, then the failing status. Closing after 5 records leaves two files read in full
        // and f103.csv half read.
        std::vector<std::string> expected = mget_records(c.files);
        const bool fails = std::any_of(c.files.begin(), c.files.end(), fails_read);
        if (c.close_after >= 0) expected.resize(static_cast<std::size_t>(c.close_after));
        if (fails) expected.push_back(status_text(kReported));
        EXPECT_EQ(expected, read_all(c.close_after >= 0 ? c.close_after : 100));
        std::vector<std::string> passed, expect_passed;
        std::vector<int> others;
        for (const auto& m : host.rt.messages) {
          if (m.number == msg::kMgetPassed) {
            passed.push_back(m.args.at(0));
          } else {
            others.push_back(m.number);
          }
        }
        for (const MgetFile& e : c.files) {
          // The cases that close early expect no message at all, although the stream may already
          // have been fetching further ahead.
          if (c.close_after < 0 && !delivered(e) && !fails_read(e)) expect_passed.push_back(mget_abs(e));
        }
        EXPECT_EQ(expect_passed, passed);
        EXPECT_EQ(c.logged, others);
        if (fails) {
          const MgetFile& bad = *std::find_if(c.files.begin(), c.files.end(), fails_read);
          const std::string abs = mget_abs(bad), size = std::to_string(mget_content(bad.name).size());
          // Each message takes other arguments: the client's local path when it can't write, the
          // remote path with both sizes when a file is short, the bare name when a step fails. The
          // short f103.csv gives 26 and 13, as half its content arrives.
          const std::vector<std::string> args = c.attached == msg::kLocalWriteFailed ? std::vector<std::string>{sftp->local_of(abs)}
                                                : c.attached == msg::kSizeMismatch
                                                    ? std::vector<std::string>{abs, size, std::to_string(std::stoi(size) / 2)}
                                                    : std::vector<std::string>{bad.name};
          // The attached text includes its terminating null, so one is added to the expected text
          // as well.
          EXPECT_EQ(minihost::format_message(msg::kSet, c.attached, args) + '\0', host.attached());
        }
        EXPECT_LE(sftp->most_in_flight(), kMgetWindow);
        // A full window is demanded only where the first files are all plain and served, and there
        // are more of them than the window holds. The range is cut to the number of files because
        // all_of runs before the size is tested, and would otherwise pass the end of a short list.
        if (std::all_of(c.files.begin(), c.files.begin() + std::min<std::ptrdiff_t>(c.files.size(), kMgetWindow + 1),
                        [](const MgetFile& e) { return e.type == '-' && e.fault == P::kServed; }) &&
            c.files.size() > static_cast<std::size_t>(kMgetWindow)) {
          EXPECT_EQ(kMgetWindow, sftp->most_in_flight()) << "the window's gets written ahead";
        }
        EXPECT_EQ(kOk, yxsclos(f));
        EXPECT_EQ(1, sftp->execs());
        // An ASSERT inside a helper returns from the helper alone; this wrapper stops the test
        // too, so the next case doesn't start on a fileref that is still assigned.
        ASSERT_NO_FATAL_FAILURE(end_played_case());
      }
    }
  }
  // The fileref was deassigned at the end of each case, so TearDown must not try it again.
  assigned_.clear();
}

// PARALLEL=N: as many clients as there are regular files to share, up to N,
// each fetching some; delivery in the listing's order all the same.
TEST_F(File, MgetWithParallelSpreadsItsGetsOverItsClients) {
  struct Case {
    int parallel;
    int files;
    int directories;
    int clients;
  };
  // Directories don't count when clients are shared out: with parallel=8, three files and four
  // directories start three clients, and one file needs no helper at all.
  const Case cases[] = {{2, 20, 0, 2}, {4, 20, 0, 4}, {8, 40, 0, 8}, {8, 3, 4, 3}, {4, 1, 2, 1}};
  for (auto kind : kBoth) {
    for (bool slow : {false, true}) {
      kind_ = kind;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_name(kind)) + (slow ? ", slow" : "") + ": parallel=" +
                     std::to_string(c.parallel) + ", " + std::to_string(c.files) + " files");
        MgetFiles fs = mget_files(c.files + c.directories);
        // Directories take the even places: three files and four directories come out as d f d f d
        // f d. The index stays in range as long as a case has at most one directory more than
        // files.
        for (int i = 0; i < c.directories; ++i) fs[static_cast<std::size_t>(2 * i)].type = 'd';
        assign("f", "/r/*.csv", "mget parallel=" + std::to_string(c.parallel));
        const auto sftp = played();
        sftp->slow(slow);
        serve_all(*sftp, fs);
        ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
        EXPECT_EQ(mget_records(fs), read_all(200));
        EXPECT_EQ(c.clients, sftp->execs());
        const std::vector<int> gets = sftp->gets();
        for (std::size_t i = 0; i < gets.size(); ++i) EXPECT_GT(gets[i], 0) << "client " << i + 1 << " fetched nothing";
        // The bound grows with the number of clients, but doesn't fall below the window of a
        // single client or rise above the number of slots.
        EXPECT_LE(sftp->most_in_flight(), std::min(kMgetSlots, std::max(kMgetWindow, kGetsPerClient * c.clients)));
        EXPECT_EQ(kOk, yxsclos(f));
        // The one process left is the fileref's own client, which outlives the close for the next
        // open and goes with the deassign below.
        EXPECT_EQ(1, k().live_processes()) << "the helpers end with the open";
        EXPECT_EQ(0u, host.rt.files().assigned());
        host.rt.messages.clear();
        ASSERT_EQ(kOk, host.deassign("f"));
        EXPECT_EQ(0, k().live_processes());
        EXPECT_TRUE(k().ok()) << k().report();
        k().forget_script();
      }
    }
  }
  assigned_.clear();
}

// A helper that cannot start fails the open with its messages and what to
// give instead; one lost mid-stream fails the read at that file's turn.
TEST_F(File, MgetWithParallelFailsByItsHelpers) {
  struct Case {
    const char* name;
    int parallel;
    // Process 1 is the fileref's own client, so 2 is the first helper. With parallel=4 the clients
    // are 1 to 4, and the retry of a refused helper is the fifth, which is where again=5 comes
    // from.
    int process;  // the nth client execed
    PlayedClients::Process fault;
    std::vector<int> messages;
    int again = 0;  // a second refusal: the retry, the nth client execed
  };
  const std::vector<int> refused = {msg::kStartFailed, msg::kClientSaid};
  const std::vector<int> twice = {msg::kStartFailed, msg::kClientSaid, msg::kStartFailed, msg::kClientSaid,
                                  msg::kHelpersFewer};
  const Case cases[] = {
      // Refused at the start: tried once more in turn, then the stream goes on with those there are.
      {"no program for the first helper", 3, 2, {.no_program = true}, {}},
      {"the second helper refuses", 4, 3, {.refuses = true}, refused},
      {"the second helper refuses, and so does its retry", 4, 3, {.refuses = true}, twice, 5},
      {"a helper that ends at its second get", 3, 2, {.ends_at_get = 2}, {}},
      {"a helper gone when sent its third get", 3, 3, {.gone_at_get = 3}, {msg::kConnectionLost}},
  };
  for (auto kind : kBoth) {
    kind_ = kind;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.name);
      const MgetFiles fs = mget_files(30);
      assign("f", "/r/*.csv", "mget parallel=" + std::to_string(c.parallel));
      const auto sftp = played();
      serve_all(*sftp, fs);
      sftp->process(c.process, c.fault);
      if (c.again != 0) sftp->process(c.again, c.fault);
      // The two kinds of fault end differently: a helper that can't start leaves a slower but
      // complete stream, while one lost during its gets breaks the stream at a file whose records
      // can no longer be delivered.
      if (c.fault.ends_at_get == 0 && c.fault.gone_at_get == 0) {
        ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
        EXPECT_EQ(mget_records(fs), read_all(200));
        // The number is the same whether the retry succeeds or not, so a helper refused twice is
        // not tried a third time.
        EXPECT_EQ(c.parallel + 1, sftp->execs()) << "one retry of the refused helper";
        EXPECT_EQ(c.messages, host.numbers());
        if (c.again != 0) {
          const auto& last = host.rt.messages.back();
          // The message gives the clients asked for and those there are: 4 and 3.
          EXPECT_EQ((std::vector<std::string>{std::to_string(c.parallel), std::to_string(c.parallel - 1)}), last.args);
        }
        EXPECT_EQ(kOk, yxsclos(f));
      } else {
        ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
        const std::vector<std::string> got = read_all(200);
        const std::string lost = sftp->ended_at();
        ASSERT_FALSE(lost.empty()) << "the helper was never sent that get";
        // Files before the lost one are still delivered in full, even those fetched by the other
        // clients, because the failure waits for its place in the order.
        std::vector<std::string> expected = mget_records(fs, lost);
        expected.push_back(status_text(kReported));
        EXPECT_EQ(expected, got) << "the read fails at the turn of " << lost;
        EXPECT_EQ(c.messages, host.numbers());
        const std::string name = lost.substr(lost.rfind('/') + 1);
        EXPECT_EQ(minihost::format_message(msg::kSet, msg::kStepFailed, {name}) + '\0', host.attached());
        EXPECT_EQ(kOk, yxsclos(f));
      }
      ASSERT_NO_FATAL_FAILURE(end_played_case());
    }
  }
  assigned_.clear();
}

// A directory removed under an MGET: the first file found missing has its
// directory asked, and the stream fails there, naming it, instead of ending
// short with exit 0.
TEST_F(File, MgetWhoseDirectoryIsGoneFails) {
  for (auto kind : kBoth) {
    kind_ = kind;
    for (int parallel : {1, 4}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " parallel=" + std::to_string(parallel));
      const MgetFiles fs = mget_files(20);
      assign("f", "/r/*.csv", "mget parallel=" + std::to_string(parallel));
      const auto sftp = played();
      serve_all(*sftp, fs);
      // The directory goes at the fifth get, when several files may be in flight. How many records
      // still arrive depends on that, so the checks below fix the last entry and the message, not
      // the exact count.
      sftp->remove_at_get(5, "/r");
      ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
      const std::vector<std::string> got = read_all(200);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(status_text(kReported), got.back());
      // Twenty files would give 40 records; fewer entries, the status included, show that the rest
      // was not passed over file by file.
      EXPECT_LT(got.size(), 2 * fs.size()) << "the stream stopped where the directory went";
      EXPECT_NE(std::string::npos, host.attached().find("/r is no longer on the server")) << host.attached();
      EXPECT_EQ(kOk, yxsclos(f));
      ASSERT_NO_FATAL_FAILURE(end_played_case());
    }
  }
  assigned_.clear();
}

TEST_F(File, StreamReadCounts) {
  struct Case {
    const char* open_opts;
    double variable;
    std::int64_t asked;
    Status status;
    std::int64_t delivered;
  };
  // With nonbyte the caller's count decides: 0 means the whole record of 50, 20 gives 20, and 51
  // is too long. With nbyte=n the variable decides and the caller's 7 is ignored: 10.9 is cut to
  // 10, and 0 gives all 50. A refused read leaves the caller's count as it was, 51 or 0.
  const Case cases[] = {
      {"nonbyte", 0, 0, kOk, 50},          {"nonbyte", 0, 20, kOk, 20},
      {"nonbyte", 0, 51, kStreamTooLong, 51}, {"nbyte=n", 10.9, 0, kOk, 10},
      {"nbyte=n", 0, 7, kOk, 50},          {"nbyte=n", 51, 0, kStreamTooLong, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.open_opts) + " " + std::to_string(c.variable) + " " + std::to_string(c.asked));
    host.rt.messages.clear();
    assign("f", "/d/x.bin", "recfm=s lrecl=50");
    start("/d");
    // Four records' worth of data, so the end of the file never shortens a read and the counts
    // come from the rules alone.
    serve("/d/x.bin", std::string(200, 'z'));
    host.rt.set_variable("N", c.variable);
    ASSERT_EQ(kOk, open("f", host::kOpenInput, c.open_opts));
    host::DirectVector* table = nullptr;
    ASSERT_EQ(kOk, yxsamvc(f, &table));
    ASSERT_EQ(&yxsrds, table->read) << "a stream input reads with yxsrds";
    host::ReadFn read = table->read;
    // Not null beforehand, so the null expected after a refused read must have been stored by the
    // read.
    void* rec = reinterpret_cast<void*>(0x1);
    std::int64_t count = c.asked;
    EXPECT_EQ(c.status, read(f, &rec, &count, 0));
    EXPECT_EQ(c.delivered, count);
    if (c.status == kOk) {
      EXPECT_NE(nullptr, rec);
    } else {
      EXPECT_EQ(nullptr, rec);
      ASSERT_EQ((std::vector<int>{msg::kStreamTooLong}), host.numbers());
      EXPECT_EQ("50", host.rt.messages[0].args[1]);
    }
    EXPECT_EQ(kOk, yxsclos(f));
    host::heap_free(table);  // the host's
  }
}

TEST_F(File, StreamInputWithoutAnNbyteVariableIsRefusedAndLeavesNothingOpen) {
  for (const char* opts : {"", "nbyte=nosuch"}) {
    SCOPED_TRACE(opts);
    host.rt.messages.clear();
    assign("f", "/d/x.bin", "recfm=s");
    start("/d");
    // The file is served because the fetch comes before the refusal. The failing open then has to
    // undo what it has done so far, which the two checks at the end look at.
    serve("/d/x.bin", "");
    EXPECT_EQ(kNotDirOrNbyte, open("f", host::kOpenInput, opts));
    EXPECT_EQ((std::vector<int>{msg::kNoNbyte}), host.numbers());
    EXPECT_EQ(0u, host.rt.files().open_handles());
    EXPECT_EQ(0, open_count("f"));
  }
}

TEST_F(File, OutputCloseSendsOnePutThroughEitherHandleLayout) {
  for (bool inner : {false, true}) {
    SCOPED_TRACE(inner ? "inner layout" : "outer layout");
    host.rt.settings.staging_inner_layout = inner;
    // deassign_hook appends to removed, so the second pass would otherwise count two files.
    removed.clear();
    assign("f", "/d/x.csv");
    start("/d");
    ASSERT_EQ(kOk, open("f", host::kOpenOutput));
    EXPECT_TRUE(k().ok()) << "nothing about the file before the close";
    // The empty record must survive as an empty line: r1, an empty record and r3 make 3 + 1 + 3 =
    // 7 bytes, the size the put below is scripted with.
    for (const char* r : {"r1", "", "r3"}) EXPECT_EQ(kOk, write(r));
    client().put(stage(), "/d/x.csv", 7);
    EXPECT_EQ(kOk, yxsclos(f));
    EXPECT_TRUE(k().ok()) << k().report();  // the put, byte for byte
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ("r1\n\nr3\n", removed[0]) << "the staging file went after its upload";
    EXPECT_EQ(0, open_count("f"));
  }
}

TEST_F(File, UploadFailuresAreFailures) {
  // What the server does with the put: answers with an error line, takes fewer bytes without a
  // word, has a directory of that name, or stores the file.
  enum Server { kRefuses, kShort, kDirectory, kTakes };
  struct Case {
    ClientScript::Kind kind;
    const char* remote;
    const char* reply;  // the client's own line, without its ending
    Server server;
    int message;
  };
  const Case cases[] = {
      {ClientScript::kOpenSsh, "x.csv", "dest open \"/d/x.csv\": No such file or directory", kRefuses, msg::kStepFailed},
      {ClientScript::kOpenSsh, "x.csv", "dest open \"/d/x.csv\": Permission denied", kRefuses, msg::kStepFailed},
      {ClientScript::kOpenSsh, "x.csv", "write remote \"/d/x.csv\": Failure", kRefuses, msg::kStepFailed},
      {ClientScript::kPsftp, "x.csv", "/d/x.csv: open for write: permission denied", kRefuses, msg::kStepFailed},
      {ClientScript::kPsftp, "x.csv", "error while writing: failure", kRefuses, msg::kStepFailed},
      {ClientScript::kOpenSsh, "x.csv", "", kShort, msg::kSizeMismatch},
      {ClientScript::kPsftp, "x.csv", "", kShort, msg::kSizeMismatch},
      {ClientScript::kOpenSsh, "outdir", "", kDirectory, msg::kPutOntoDir},
      {ClientScript::kPsftp, "outdir", "", kDirectory, msg::kPutOntoDir},
      // The client's words inside a name are no failure.
      {ClientScript::kOpenSsh, "Permission denied.txt", "", kTakes, 0},
      {ClientScript::kOpenSsh, "failures", "", kTakes, 0},
      {ClientScript::kPsftp, "open for write: failure", "", kTakes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " / " + c.reply);
    kind_ = c.kind;
    const std::string abs = std::string("/d/") + c.remote;
    assign("f", abs);
    start("/d");
    ASSERT_EQ(kOk, open("f", host::kOpenOutput));
    EXPECT_EQ(kOk, write("r"));
    ClientScript cl = client();
    if (c.server == kDirectory) {
      cl.stat_dir(abs);  // nothing is sent
    } else if (c.server == kTakes) {
      cl.put(stage(), abs, 2);
    } else {
      // The first look at the remote name finds nothing, so the put is sent. A short upload gives
      // no error line; it is found by asking for the size afterwards, 1 byte where the record r
      // and its line end make 2.
      cl.stat_missing(abs);
      cl.exchange(cl.put_command(stage(), abs), c.server == kRefuses ? cl.says(c.reply) : "");
      if (c.server == kShort) cl.stat_file(abs, 1);
    }
    // The last cases have error words in the file name itself. They must close with kOk, so a
    // reply can't be judged by finding such words anywhere in it.
    EXPECT_EQ(c.message == 0 ? kOk : kReported, yxsclos(f));
    if (c.message != 0) {
      const std::string text = host.attached();
      const std::vector<std::string> args = c.message == msg::kStepFailed   ? std::vector<std::string>{abs}
                                            : c.message == msg::kSizeMismatch ? std::vector<std::string>{abs, "1", "2"}
                                                                              : std::vector<std::string>{abs};
      EXPECT_EQ(minihost::format_message(msg::kSet, c.message, args) + '\0', text);
    }
    // Released either way: the fileref can go.
    EXPECT_EQ(0, open_count("f"));
    EXPECT_EQ(0u, host.rt.files().assigned());
    host.rt.messages.clear();
  }
}

TEST_F(File, CloseWhenTheConnectionIsLostOrTheClientFallsSilent) {
  struct Case {
    bool silent;
    std::vector<int> messages;
    int attached_message;
  };
  const Case cases[] = {{false, {msg::kClientSaid, msg::kConnectionLost}, msg::kStepFailed}, {true, {}, msg::kStalled}};
  for (const auto& c : cases) {
    host.rt.messages.clear();
    assign("f", "/d/x.csv");
    start("/d");
    ASSERT_EQ(kOk, open("f", host::kOpenOutput));
    ClientScript cl = client();
    // The close asks about the remote file before it sends the put, and the client fails at that
    // first question, so no put is scripted.
    k().expect_write(cl.stat_command("/d/x.csv") + "\n{MARK}\n");
    if (c.silent) {
      k().silent();
      // One millisecond keeps the test from waiting out the normal limit. The setting belongs to
      // the host and not to the case, so it is put back from a default Settings right after the
      // close.
      host.rt.settings.client_stall_timeout_ms = 1;
    } else {
      k().chunk(cl.says("Connection to h closed by remote host."));
    }
    EXPECT_EQ(kReported, yxsclos(f));
    host.rt.settings.client_stall_timeout_ms = minihost::Settings{}.client_stall_timeout_ms;
    EXPECT_EQ(c.messages, host.numbers());
    const std::string text = host.attached();
    EXPECT_EQ(minihost::format_message(msg::kSet, c.attached_message, {c.silent ? "0" : "/d/x.csv"}),
              text.substr(0, text.size() - 1));
    EXPECT_EQ(0, open_count("f"));
    EXPECT_EQ(0, k().live_processes()) << "the client that failed is ended";
  }
}

TEST_F(File, AnIncompleteStagingFileIsNotUploaded) {
  // A record the file refuses (longer than F's record length), or a close
  // that fails: nothing is put, and the open is released all the same.
  for (bool close_fails : {false, true}) {
    // No put is scripted in either pass, so an upload would depart from the script. With lrecl=4,
    // abcd fits and the five characters of abcde don't. A refused write makes the close answer
    // kReported, while a failing staging close hands its own status through.
    SCOPED_TRACE(close_fails ? "close fails" : "write fails");
    assign("f", "/d/x.csv", "recfm=f lrecl=4");
    start("/d");
    ASSERT_EQ(kOk, open("f", host::kOpenOutput));
    EXPECT_EQ(kOk, write("abcd"));
    if (close_fails) {
      close_status = kInjected;
      EXPECT_EQ(kInjected, yxsclos(f));
      close_status = kOk;
    } else {
      EXPECT_NE(kOk, write("abcde"));
      EXPECT_EQ(kReported, yxsclos(f));
      EXPECT_NE(std::string::npos, host.attached().find("Nothing was uploaded for F"));
    }
    EXPECT_EQ(0, open_count("f"));
  }
}

TEST_F(File, ListingOpenHandsOutNamesAndItsCloseReleasesEverything) {
  assign("f", "/d/", "ls");
  start("/d");
  ClientScript cl = client();
  cl.exchange("ls -ln", cl.long_line("a", 1) + cl.long_line("b c", 1));
  ASSERT_EQ(kOk, open("f", host::kOpenInput));
  // The names come from the client's listing and are held by the open itself, so there is no
  // staging file to read from.
  EXPECT_EQ(nullptr, f->staging_handle);
  host::InfoItems* items = nullptr;
  ASSERT_EQ(kOk, yxsins(f, &items));
  EXPECT_EQ("LS generated list of files", std::string(items->head.value, static_cast<std::size_t>(items->head.value_len)));
  EXPECT_EQ(kReported, write("x")) << "a listing has nothing to write to";
  EXPECT_EQ((std::vector<std::string>{"a", "b c"}), read_all());
  EXPECT_EQ(kOk, yxsclos(f));  // the item record the host kept goes too
  EXPECT_EQ(0, open_count("f"));
}

// Both options change how a fileref is read, not how it is written: the output open stages the
// record and the close puts 2 bytes, as for a plain fileref.
TEST_F(File, OutputOpensOfListingAndMgetFilerefsStillUpload) {
  for (const char* opts : {"ls", "mget"}) {
    SCOPED_TRACE(opts);
    assign("f", "/d/x.csv", opts);
    start("/d");
    ASSERT_EQ(kOk, open("f", host::kOpenOutput));
    EXPECT_EQ(kOk, write("r"));
    client().put(stage(), "/d/x.csv", 2);
    EXPECT_EQ(kOk, yxsclos(f));
  }
}

TEST_F(File, BatchModeOpensHaveNoStagingFileAndOutputIsRefused) {
  assign("f", "/d/x.csv", "batchfile='cmds'");
  // Nothing is expected to be written to the client, as its commands come from the batch file. It
  // prints its lines and ends by itself, so the open succeeds with no client left running.
  k().chunk("sftp> get x.csv\n").chunk("Fetching /d/x.csv to x.csv\n").ended();
  ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
  EXPECT_EQ(0u, host.rt.files().assigned());
  EXPECT_TRUE(needs_client(*host.record("f"))) << "the next open runs the batch file again";
  void* rec = nullptr;
  std::int64_t len = 0;
  EXPECT_EQ(kEndOfData, yxsread(f, &rec, &len, 0));
  EXPECT_EQ(kEndOfData, yxsrds(f, &rec, &len, 0));
  EXPECT_EQ(kReported, write("x"));
  EXPECT_EQ(kOk, yxsclos(f));  // no put: the script has none
  EXPECT_EQ(0, open_count("f"));
  // Output is refused before the batch file runs.
  EXPECT_EQ(kReported, open("f", host::kOpenOutput));
  EXPECT_NE(std::string::npos, host.attached().find("batch file"));
  // Still one command after the refused output open, so the refusal came before a second client
  // was started.
  EXPECT_EQ(1u, k().commands().size());
}

TEST_F(File, OpensWithoutAFileAnswerEndOfDataAndRefuseWrites) {
  assign("f", "/d/x.csv");
  start("/d");
  // With neither mode bit the open succeeds but there is nothing to read or write. The reads
  // answer end of data rather than an error, and a write is refused.
  ASSERT_EQ(kOk, open("f", 0));
  void* rec = nullptr;
  std::int64_t len = 0;
  EXPECT_EQ(kEndOfData, yxsread(f, &rec, &len, 0));
  EXPECT_EQ(kEndOfData, yxsrds(f, &rec, &len, 0));
  EXPECT_EQ(kReported, write("x"));
  EXPECT_EQ(kOk, yxsclos(f));
  // A null handle is answered with a status of its own and is not followed, so a caller can tell
  // it from the end of a stream.
  EXPECT_EQ(kNoBlock, yxsread(nullptr, &rec, &len, 0));
  EXPECT_EQ(kNoBlock, yxsrds(nullptr, &rec, &len, 0));
  EXPECT_EQ(kNoBlock, yxsclos(nullptr));
}

TEST_F(File, FailedOpensLeaveTheFilerefAsItWas) {
  assign("f", "/d/x.csv");
  start("/d");
  client().get_missing("/d/x.csv", stage());
  EXPECT_EQ(kReported, open("f", host::kOpenInput));
  EXPECT_NE(std::string::npos, host.attached().find("x.csv"));
  // A path that names no file can be neither read nor written.
  assign("g", "/d/");
  start("/d");
  EXPECT_EQ(kReported, open("g", host::kOpenOutput));
  EXPECT_EQ(kReported, open("g", host::kOpenInput));
  EXPECT_EQ(kNoFileref, open("nosuch", host::kOpenInput));
  // The name comes back in capitals and padded to eight characters, in the form yxsopn was given
  // it.
  EXPECT_EQ("NOSUCH  ", host.attached());
  EXPECT_EQ(0, open_count("f"));
}

TEST_F(File, FileInformation) {
  assign("f", "/d/x.csv", "recfm=f lrecl=80");
  start("/d");
  ASSERT_EQ(kOk, open("f", 0));
  host::FileInfo info{};
  ASSERT_EQ(kOk, yxsinfo(f, nullptr, nullptr, nullptr, nullptr, &info));
  EXPECT_EQ(8u, info.recfm);
  EXPECT_EQ(80, info.lrecl);
  EXPECT_EQ("SFTP    ", std::string(info.engine, 8));
  EXPECT_EQ(host::kKindFile, info.kind);
  EXPECT_EQ("/d/x.csv", std::string(info.path, static_cast<std::size_t>(info.path_len)));
  host::InfoItems* items = nullptr;
  ASSERT_EQ(kOk, yxsins(f, &items));
  EXPECT_EQ("Filename", std::string(items->head.name, static_cast<std::size_t>(items->head.name_len)));
  EXPECT_EQ("/d/x.csv", std::string(items->head.value, static_cast<std::size_t>(items->head.value_len)));
  EXPECT_EQ(2u, items->head.kind);
  EXPECT_EQ(kOk, yxsinf(f, items));
  // Handing the items back must also clear the pointer in the block, or the close would release
  // them a second time. A later call with null has nothing to release and answers kOk.
  EXPECT_EQ(nullptr, f->info_items);
  EXPECT_EQ(kOk, yxsinf(f, nullptr));
  EXPECT_EQ(kNoBlock, yxsinf(nullptr, nullptr));
  EXPECT_EQ(kNoBlock, yxsins(nullptr, &items));
  EXPECT_EQ(kOk, yxsclos(f));

  // By name, for a directory: the kind and the path, nothing else touched.
  assign("d", "/data/dir", "dir");
  host::FileInfo by_name{};
  // Values the module wouldn't choose for this fileref; finding them again proves that a question
  // by name leaves these fields alone.
  by_name.recfm = 77;
  by_name.lrecl = 99;
  ASSERT_EQ(kOk, yxsinfo(nullptr, "d       ", host.ctx, nullptr, nullptr, &by_name));
  EXPECT_EQ(host::kKindDirectory, by_name.kind);
  EXPECT_EQ("/data/dir", std::string(by_name.path, static_cast<std::size_t>(by_name.path_len)));
  EXPECT_EQ(77u, by_name.recfm);
  EXPECT_EQ(99, by_name.lrecl);
  EXPECT_EQ(kNoFileref, yxsinfo(nullptr, "nosuch  ", host.ctx, nullptr, nullptr, &by_name));

  // A DIR fileref's open names its remote file.
  start("/data/dir");
  ASSERT_EQ(kOk, open("d", 0));
  ASSERT_EQ(kOk, yxsins(f, &items));
  EXPECT_EQ(f->remote_name_len, items->head.value_len);
  EXPECT_EQ(kOk, yxsclos(f));
}

// Each allocation from the open to the close refused in turn, for a READ, a
// WRITE, a LIST and an MGET: whatever fails, nothing is held once the
// fileref is deassigned, and the run that reaches no refusal delivers all.
TEST_F(File, ARefusedAllocationAnywhereInAStatementLeavesNothingHeld) {
  using Lines = std::vector<std::string>;
  // Declared outside the cases because the client and its statement must share it: the players
  // made by client_part have to live until the statement is over.
  std::unique_ptr<PlayedClients> sftp;
  auto read_through = [this](const Lines& expected) {
    if (open("f", host::kOpenInput) != kOk) return false;
    const bool all = read_all() == expected;
    // The close stands first in the condition, so it runs even when the records were wrong. The
    // write case does the same, and a failed open returns earlier because there is no handle to
    // close.
    return yxsclos(f) == kOk && all;
  };
  struct Case {
    const char* name;
    const char* path;
    const char* opts;
    std::function<void()> client_part;
    std::function<bool()> statement;  // true when everything arrived
  };
  const Case cases[] = {
      {"READ", "/d/x.csv", "",
       [this] {
         start("/d");
         serve("/d/x.csv", "a\nb\n");
       },
       [&] { return read_through({"a", "b"}); }},
      {"WRITE", "/d/x.csv", "",
       [this] {
         start("/d");
         client().put(stage(), "/d/x.csv", 3);
       },
       [this] {
         if (open("f", host::kOpenOutput) != kOk) return false;
         const bool written = write("r1") == kOk;
         return yxsclos(f) == kOk && written;
       }},
      {"LIST", "/d/", "ls",
       [this] {
         start("/d");
         ClientScript cl = client();
         cl.exchange("ls -ln", cl.long_line("a", 1) + cl.long_line("b c", 1));
       },
       [&] { return read_through({"a", "b c"}); }},
      {"MGET", "(a b)", "mget",
       [this] {
         start();
         serve("/home/u/a", "1\n");
         serve("/home/u/b", "2\n");
       },
       [&] { return read_through({"1", "2"}); }},
      {"MGET of a pattern", "/r/*.csv", "mget",
       [&] {
         sftp = played();
         for (const char* name : {"a.csv", "b.csv", "c.csv"}) sftp->add(std::string("/r/") + name, {'-', name + std::string("\n")});
       },
       [&] { return read_through({"a.csv", "b.csv", "c.csv"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run n refuses the nth allocation. The loop ends at the first run that needs fewer than n, so
    // it covers every allocation without knowing how many there are; the limit of 500 stops one
    // that would never get there.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      ASSERT_LT(nth, 500) << "the statement never ran through";
      k().forget_script();
      sftp.reset();
      assign("f", c.path, c.opts);
      c.client_part();
      // Set after the assign and the scripting, so the count begins with the statement under test.
      host.rt.refuse_allocation(nth);
      const bool delivered = c.statement();
      // Read before the refusal is switched off, which would lose the answer. Switching it off
      // before the deassign keeps the clean-up from being refused.
      const bool refused = !host.rt.refusal_pending();
      host.rt.refuse_allocation(0);
      host.rt.take_substitutions();
      ASSERT_EQ(kOk, host.deassign("f"));
      EXPECT_EQ(0, k().live_processes());
      EXPECT_EQ(0u, host.rt.files().assigned()) << "a staging file was left";
      EXPECT_EQ(0u, host.rt.files().open_handles()) << "a staging file was left open";
      EXPECT_EQ(0, host.live_blocks()) << "storage left";
      // A refused run may stop anywhere and leave part of its script unplayed, so it is judged
      // only by what it leaves behind. The delivery and the script are checked in the run without
      // a refusal.
      if (refused) continue;
      EXPECT_TRUE(delivered);
      EXPECT_TRUE(k().ok()) << k().report();
      // At least three runs must have met a refusal. If the count never reached the module, the
      // first run would pass and the test would prove nothing.
      EXPECT_GT(nth, 3) << "the refusals reached the statement";
      break;
    }
  }
  assigned_.clear();
}

}  // namespace
