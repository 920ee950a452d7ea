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
#include <set>
#include <string>
#include <vector>

#include "file/file.h"
#include "host/messages.h"
#include "minihost/files.h"
#include "session/reply.h"
#include "session/session.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using namespace qavx::test;

constexpr Status kInjected = to_status(0x80C1F0AA);

// The staging paths the client is told: /stage/N, the smallest number no
// other staging file assigned at the time has; a file keeps its number.
std::string stage(int n = 1) { return "/stage/" + std::to_string(n); }

class File : public ::testing::Test {
 protected:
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

  void assign(const std::string& name, const std::string& path, const std::string& opts = "") {
    ASSERT_EQ(kOk, host.assign(name, path, std::string(kOpts) + " " + opts));
    if (std::find(assigned_.begin(), assigned_.end(), name) == assigned_.end()) assigned_.push_back(name);
  }

  ClientScript client() { return ClientScript(k(), kind_); }

  // The client starts and enters `dir` (none: it says where it is).
  void start(const std::string& dir = "") {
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
    ClientScript cl = client();
    cl.checked_get(abs, stage(n), cl.stat_file_reply(abs, static_cast<std::int64_t>(content.size())),
                   cl.fetching(abs, stage(n)), [this, n, content] { arrive(n, content); });
  }
  // The client writes `content` into the staging file it was told as /stage/n.
  void arrive(int n, const std::string& content) {
    const auto it = names_.find(stage(n));
    ASSERT_NE(names_.end(), it) << "no staging file " << n;
    std::ofstream(host.rt.files().path_of(it->second.c_str()), std::ios::binary | std::ios::trunc) << content;
  }

  Status open(const std::string& name, std::uint32_t mode, const std::string& opts = "") {
    params = host::OpenParams{};
    params.mode = mode;
    params.lrecl = 999;
    params.options = opts.empty() ? nullptr : host.options(opts, PARSE_ADMIT_NBYTE);
    f = reinterpret_cast<Ffcb*>(0x1);
    const Status s = yxsopn(&f, ModuleHost::name8(name).c_str(), host.ctx, &params);
    if (s != kOk) {
      EXPECT_EQ(nullptr, f) << "a failed open hands out no handle";
    }
    return s;
  }

  // Reads records until the end; each record, or the failing status, as text.
  std::vector<std::string> read_all(int most = 20) {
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

  std::int32_t open_count(const std::string& name) { return host.record(name)->open_count; }

  ModuleHost host;
  Ffcb* f = nullptr;
  host::OpenParams params{};
  std::vector<std::string> assigned_;

  ClientScript::Kind kind_ = ClientScript::kOpenSsh;
  // Staging file contents as each file was removed.
  std::vector<std::string> removed;
  int fail_open_at = 0;   // the nth staging open from now on fails
  Status close_status = kOk;

 private:
  static File* current_;
  const host::Services* real_ = nullptr;
  host::Services wrapped_{};
  std::deque<std::string> paths_;
  std::map<std::string, std::string> names_;  // staging fileref of each path told
  std::map<std::string, int> numbers_;        // the number of each staging fileref assigned
  // A path told before, kept where the host's answer may point at it.
  const std::string& names_path(int n) {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it)
      if (*it == stage(n)) return *it;
    paths_.push_back(stage(n));
    return paths_.back();
  }

  static std::int32_t info_hook(std::int64_t w1, const char* name8, host::Context* ctx, std::int32_t which,
                                std::int64_t w5, host::StagingInfo* out) {
    const Status s = current_->real_->yxrinfo(w1, name8, ctx, which, w5, out);
    if (s != kOk || which != QAVX_STAGING_DESCRIBE) return s;
    File& t = *current_;
    const std::string name(name8, 8);
    auto it = t.numbers_.find(name);
    if (it == t.numbers_.end()) {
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
    if (t.fail_open_at > 0 && --t.fail_open_at == 0) return kInjected;
    return t.real_->yxropen(h, name8, ctx, attrs);
  }
  static std::int32_t close_hook(host::StagingHandle* h) {
    const Status s = current_->real_->yxclose(h);
    return current_->close_status != kOk ? current_->close_status : s;
  }
  static std::int32_t deassign_hook(const char* name8, host::Context* ctx) {
    std::ifstream in(current_->host.rt.files().path_of(name8), std::ios::binary);
    current_->removed.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  const Case cases[] = {
      {"", "", 32767}, {"lrecl=80", "", 80}, {"lrecl=80", "lrecl=120", 120}, {"recfm=f", "", 256}};
  host.rt.settings.default_lrecl_word = 0x01000000;  // F defaults to 256
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.assign_opts) + " / " + c.open_opts);
    assign("f", "/d/x.csv", c.assign_opts);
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
    serve("/home/u/" + c.names[0], "");
    ASSERT_EQ(kOk, open("f", host::kOpenInput));
    std::vector<std::string> got;
    for (NameEntry* e = f->name_first; e != nullptr; e = e->next) got.emplace_back(e->text, e->length);
    EXPECT_EQ(c.names, got);
    EXPECT_EQ(kOk, yxsclos(f));
  }
  // An unclosed quote fails before anything about the files is sent.
  assign("f", "(one 'two", "mget");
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

TEST_F(File, MgetWhereNoFileCanBeFetched) {
  assign("f", "(a b)", "mget");
  start();
  ClientScript cl = client();
  cl.get_missing("/home/u/a", stage());
  cl.checked_get("/home/u/b", stage(), cl.stat_file_reply("/home/u/b", 3),
                 cl.says("remote open \"/home/u/b\": Permission denied"));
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
  serve("/home/u/b", "");
  client().get_missing("/home/u/c", stage());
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
      fail_open_at = 1;
      serve("/home/u/b", "2\n");
    } else {
      ClientScript cl = client();
      cl.get_written("/home/u/b", stage());
      k().chunk(cl.says("Connection to h closed by remote host."));
    }
    EXPECT_EQ((std::vector<std::string>{"1", "status " + std::to_string(static_cast<std::uint32_t>(c.status))}),
              read_all());
    // Later reads answer the same failure and touch nothing.
    void* rec = nullptr;
    std::int64_t len = 0;
    host.rt.take_substitutions();
    EXPECT_EQ(c.status, yxsread(f, &rec, &len, 0));
    if (c.status == kReported) {
      EXPECT_NE(std::string::npos, host.attached().find("MGET stream of F"));
    }
    EXPECT_EQ(kOk, yxsclos(f));
    EXPECT_EQ(0, open_count("f"));
    fail_open_at = 0;
  }
}

// An MGET of a pattern as the module runs it, played into the script: the
// gets of up to kMgetWindow files are written before the first reply is
// read, each into a staging file of its own (the smallest /stage/N free),
// and each reply ends at its own marker, however many were written after
// it. The play stops where the stream does: at its end, at a failure (the
// replies still owed are read first), at the client's end, or at a close
// after `close_after` records (the close reads what is owed).
class MgetPlay {
 public:
  // kLink: listed as a link, so checked at its turn, with nothing written after it.
  enum How { kServed, kGone, kDenied, kDirectory, kLocalFails, kShort, kClientEnds, kLink };
  struct Entry {
    std::string name;
    How how = kServed;
    bool operator==(const Entry&) const = default;
  };

  MgetPlay(ClientScript cl, std::vector<Entry> entries, std::function<void(int, const std::string&)> arrive)
      : cl_(std::move(cl)), es_(std::move(entries)), arrive_(std::move(arrive)) {}

  static std::string content(const Entry& e) { return e.name + "\n"; }
  static std::string abs(const Entry& e) { return "/r/" + e.name; }
  static std::int64_t listed_size(const Entry& e) {
    return static_cast<std::int64_t>(content(e).size()) + (e.how == kShort ? 3 : 0);
  }

  // The listing of the pattern, then the open's first file and every switch.
  void play(int close_after = -1) {
    std::string lines = cl_.psftp() ? cl_.listing_heading("/r") : "";
    for (const Entry& e : es_) {
      lines += cl_.long_line((cl_.psftp() ? "" : "/r/") + e.name, e.how == kDirectory ? 4096 : listed_size(e),
                             e.how == kDirectory ? 'd' : e.how == kLink ? 'l' : '-');
    }
    // OpenSSH's pattern is matched against the directory's listing.
    cl_.exchange(cl_.psftp() ? "ls \"/r/*.csv\"" : "ls -ln /r", lines);
    cl_.suspects("/r", "", true);
    live_ = {1};  // the open's own staging file
    held_ = 1;
    int delivered = 0;
    for (;;) {
      const Outcome o = next_file();
      if (o == Outcome::kSkipped) continue;
      if (o != Outcome::kDelivered) return;
      if (++delivered == close_after) {
        read_owed();
        return;
      }
      live_.erase(held_);  // used up: given back before the next get is written
      held_ = 0;
    }
  }

 private:
  enum class Outcome { kDelivered, kSkipped, kEnd, kFailed };
  struct Slot {
    std::size_t entry;
    int number;  // 0: no staging file, nothing written
    int mark;
  };

  std::string get_command(const Slot& s) const { return cl_.get_command(abs(es_[s.entry]), stage(s.number)); }

  void write(Slot& s) {
    const Entry& e = es_[s.entry];
    ScriptedKernel& k = cl_.kernel();
    k.expect_write(get_command(s) + "\n");
    if (e.how == kServed || e.how == kShort) {
      k.then([arrive = arrive_, n = s.number, c = content(e)] { arrive(n, c); });
    }
    k.expect_write(cl_.marker_line());
    s.mark = marks_++;
  }

  std::string reply(const Slot& s) const {
    const Entry& e = es_[s.entry];
    const std::string a = abs(e), local = stage(s.number);
    std::string lines;
    switch (e.how) {
      case kGone: lines = cl_.get_missing_reply(a); break;
      case kDenied:
        lines = cl_.says(cl_.psftp() ? a + ": open for read: permission denied" : "remote open \"" + a + "\": Permission denied");
        break;
      case kLocalFails:
        lines = cl_.fetching(a, local) +
                cl_.says(cl_.psftp() ? "error while writing local file" : "write local \"" + local + "\": No space left on device");
        break;
      default: lines = cl_.fetching(a, local);
    }
    return cl_.echo(get_command(s)) + lines + cl_.answer_to(marks_ - 1 - s.mark);
  }

  void read_owed() {
    for (const Slot& s : window_) {
      if (s.number > 0) cl_.kernel().chunk(reply(s));
    }
  }

  Outcome next_file() {
    int spare = held_;
    held_ = 0;
    while (window_.size() < static_cast<std::size_t>(kMgetWindow) && next_ < es_.size()) {
      if (!window_.empty() && es_[window_.back().entry].how == kLink) break;
      Slot s{next_++, 0, -1};
      if (es_[s.entry].how != kDirectory) {
        s.number = spare;
        if (s.number == 0) {
          s.number = 1;
          while (live_.count(s.number) != 0) ++s.number;
          live_.insert(s.number);
        }
        spare = 0;
        if (es_[s.entry].how != kLink) write(s);
      }
      window_.push_back(s);
    }
    if (spare != 0) live_.erase(spare);
    if (window_.empty()) return Outcome::kEnd;
    const Slot s = window_.front();
    window_.pop_front();
    held_ = s.number;
    const Entry& e = es_[s.entry];
    if (e.how == kDirectory) return Outcome::kSkipped;
    if (e.how == kLink) {
      // The server's check of what it leads to, and the get, as for one file.
      const std::string a = abs(e), local = stage(s.number);
      cl_.checked_get(a, local, cl_.stat_file_reply(a, listed_size(e)), cl_.fetching(a, local),
                      [arrive = arrive_, n = s.number, c = content(e)] { arrive(n, c); });
      return Outcome::kDelivered;
    }
    if (e.how == kClientEnds) {
      cl_.kernel().chunk(cl_.echo(get_command(s))).ended();
      return Outcome::kFailed;
    }
    cl_.kernel().chunk(reply(s));
    switch (e.how) {
      case kGone:
      case kDenied: return Outcome::kSkipped;
      case kLocalFails:
        read_owed();
        return Outcome::kFailed;
      case kShort:
        // The server is asked again only once every reply owed is read.
        read_owed();
        cl_.stat_file(abs(e), listed_size(e));
        return Outcome::kFailed;
      default: return Outcome::kDelivered;
    }
  }

  ClientScript cl_;
  std::vector<Entry> es_;
  std::function<void(int, const std::string&)> arrive_;
  std::set<int> live_;
  int held_ = 0;
  int marks_ = 0;
  std::size_t next_ = 0;
  std::deque<Slot> window_;
};

// Order, the files passed over with their messages, the first real failure
// failing the read, and a close or the client's end in the middle: in every
// case each staging file of the window is given back (TearDown checks).
TEST_F(File, MgetOfAPatternFetchesAheadInOrder) {
  using E = MgetPlay::Entry;
  const auto files = [](int n, int from = 1) {
    std::vector<E> out;
    for (int i = from; i < from + n; ++i) out.push_back({"f" + std::to_string(100 + i) + ".csv"});
    return out;
  };
  const auto with = [&](std::vector<E> es, std::size_t at, MgetPlay::How how) {
    es[at].how = how;
    return es;
  };
  struct Case {
    const char* name;
    std::vector<E> entries;
    int close_after;            // -1: read to the end or the failure
    std::vector<int> messages;  // besides those of a failure
    int delivered;
    bool fails;
  };
  std::vector<E> mixed = files(12);
  mixed[3].how = MgetPlay::kGone;       // gone since the listing
  mixed[5].how = MgetPlay::kDirectory;  // passed over without a get
  mixed[9].how = MgetPlay::kDenied;
  std::vector<E> linked = files(12);
  linked[2].how = linked[10].how = MgetPlay::kLink;
  const Case cases[] = {
      {"all in order, more than a window", files(kMgetWindow * 2 + 3), -1, {}, kMgetWindow * 2 + 3, false},
      {"one file", files(1), -1, {}, 1, false},
      {"passed over in the middle", mixed, -1, {msg::kMgetPassed, msg::kMgetPassed, msg::kMgetPassed}, 9, false},
      {"a get that fails", with(files(12), 4, MgetPlay::kLocalFails), -1, {}, 4, true},
      {"a file that arrives short", with(files(12), 2, MgetPlay::kShort), -1, {}, 2, true},
      {"the client ends", with(files(12), 6, MgetPlay::kClientEnds), -1, {}, 6, true},
      {"closed in the middle", files(12), 3, {}, 3, false},
      {"closed after the first record", files(3), 1, {}, 1, false},
      {"links checked at their turn", linked, -1, {}, 12, false},
  };
  for (auto kind : kBoth) {
    kind_ = kind;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.name);
      // psftp's check of a link follows it by cd: its own test's business.
      if (kind == ClientScript::kPsftp && c.entries == linked) continue;
      assign("f", "/r/*.csv", "mget");
      start("/r");
      MgetPlay(client(), c.entries, [this](int n, const std::string& text) { arrive(n, text); }).play(c.close_after);
      ASSERT_EQ(kOk, open("f", host::kOpenInput)) << host.attached();
      std::vector<std::string> expected;
      for (const E& e : c.entries) {
        if (static_cast<int>(expected.size()) == c.delivered) break;
        if (e.how == MgetPlay::kServed || e.how == MgetPlay::kLink) expected.push_back(e.name);
      }
      std::vector<std::string> got = read_all(c.close_after >= 0 ? c.close_after : 100);
      if (c.fails) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ("status " + std::to_string(static_cast<std::uint32_t>(kReported)), got.back());
        got.pop_back();
      }
      EXPECT_EQ(expected, got);
      if (!c.fails) {
        EXPECT_EQ(c.messages, host.numbers());
        std::vector<std::string> passed;
        for (const auto& m : host.rt.messages) passed.push_back(m.args.at(0));
        std::vector<std::string> expect_passed;
        for (const E& e : c.entries) {
          if (e.how != MgetPlay::kServed && e.how != MgetPlay::kLink) expect_passed.push_back(MgetPlay::abs(e));
        }
        EXPECT_EQ(expect_passed, passed);
      }
      EXPECT_EQ(kOk, yxsclos(f));
      EXPECT_EQ(0u, host.rt.files().assigned()) << "a staging file of the window was left";
      EXPECT_TRUE(k().ok()) << k().report();
      EXPECT_EQ(0, open_count("f"));
      host.rt.messages.clear();
      host.rt.take_substitutions();
      ASSERT_EQ(kOk, host.deassign("f"));
      k().forget_script();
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
    serve("/d/x.bin", std::string(200, 'z'));
    host.rt.set_variable("N", c.variable);
    ASSERT_EQ(kOk, open("f", host::kOpenInput, c.open_opts));
    host::DirectVector* table = nullptr;
    ASSERT_EQ(kOk, yxsamvc(f, &table));
    ASSERT_EQ(&yxsrds, table->read) << "a stream input reads with yxsrds";
    host::ReadFn read = table->read;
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
    removed.clear();
    assign("f", "/d/x.csv");
    start("/d");
    ASSERT_EQ(kOk, open("f", host::kOpenOutput));
    EXPECT_TRUE(k().ok()) << "nothing about the file before the close";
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
      cl.stat_missing(abs);
      cl.exchange(cl.put_command(stage(), abs), c.server == kRefuses ? cl.says(c.reply) : "");
      if (c.server == kShort) cl.stat_file(abs, 1);
    }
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
    k().expect_write(cl.stat_command("/d/x.csv") + "\n{MARK}\n");
    if (c.silent) {
      k().silent();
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
  EXPECT_EQ(nullptr, f->staging_handle);
  host::InfoItems* items = nullptr;
  ASSERT_EQ(kOk, yxsins(f, &items));
  EXPECT_EQ("LS generated list of files", std::string(items->head.value, static_cast<std::size_t>(items->head.value_len)));
  EXPECT_EQ(kReported, write("x")) << "a listing has nothing to write to";
  EXPECT_EQ((std::vector<std::string>{"a", "b c"}), read_all());
  EXPECT_EQ(kOk, yxsclos(f));  // the item record the host kept goes too
  EXPECT_EQ(0, open_count("f"));
}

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
  EXPECT_EQ(1u, k().commands().size());
}

TEST_F(File, OpensWithoutAFileAnswerEndOfDataAndRefuseWrites) {
  assign("f", "/d/x.csv");
  start("/d");
  ASSERT_EQ(kOk, open("f", 0));
  void* rec = nullptr;
  std::int64_t len = 0;
  EXPECT_EQ(kEndOfData, yxsread(f, &rec, &len, 0));
  EXPECT_EQ(kEndOfData, yxsrds(f, &rec, &len, 0));
  EXPECT_EQ(kReported, write("x"));
  EXPECT_EQ(kOk, yxsclos(f));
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
  EXPECT_EQ(nullptr, f->info_items);
  EXPECT_EQ(kOk, yxsinf(f, nullptr));
  EXPECT_EQ(kNoBlock, yxsinf(nullptr, nullptr));
  EXPECT_EQ(kNoBlock, yxsins(nullptr, &items));
  EXPECT_EQ(kOk, yxsclos(f));

  // By name, for a directory: the kind and the path, nothing else touched.
  assign("d", "/data/dir", "dir");
  host::FileInfo by_name{};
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
  auto read_through = [this](const Lines& expected) {
    if (open("f", host::kOpenInput) != kOk) return false;
    const bool all = read_all() == expected;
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
       [this] {
         start("/r");
         MgetPlay(client(), {{"a.csv"}, {"b.csv"}, {"c.csv"}},
                  [this](int n, const std::string& text) { arrive(n, text); })
             .play();
       },
       [&] { return read_through({"a.csv", "b.csv", "c.csv"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      ASSERT_LT(nth, 500) << "the statement never ran through";
      k().forget_script();
      assign("f", c.path, c.opts);
      c.client_part();
      host.rt.refuse_allocation(nth);
      const bool delivered = c.statement();
      const bool refused = !host.rt.refusal_pending();
      host.rt.refuse_allocation(0);
      host.rt.take_substitutions();
      ASSERT_EQ(kOk, host.deassign("f"));
      EXPECT_EQ(0, k().live_processes());
      EXPECT_EQ(0u, host.rt.files().assigned()) << "a staging file was left";
      EXPECT_EQ(0u, host.rt.files().open_handles()) << "a staging file was left open";
      EXPECT_EQ(0, host.live_blocks()) << "storage left";
      if (refused) continue;
      EXPECT_TRUE(delivered);
      EXPECT_TRUE(k().ok()) << k().report();
      EXPECT_GT(nth, 3) << "the refusals reached the statement";
      break;
    }
  }
  assigned_.clear();
}

}  // namespace
