// The module's client session against a throwaway sshd on 127.0.0.1 with both
// real clients: start and cd, NEW, downloads and their refusals, and nothing
// left behind. CTest runs every case in a process of its own, in parallel, so
// each process has its own server and the throwaway login user is shared
// under file locks.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/names.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/e2e_host.h"
#include "tests/support/sftpd_server.h"
#include <set>

namespace {

using namespace qavx;
namespace fs = std::filesystem;
using qavx::test::E2eHost;
using qavx::test::SftpdServer;
using Clock = std::chrono::steady_clock;

constexpr char kLoginUser[] = "qavxe2e";  // the login when the tests run as root (root reads everything)
constexpr char kUserMutex[] = "/tmp/qavx-e2e-user.lock";   // held while the user is made or removed
constexpr char kUserUsers[] = "/tmp/qavx-e2e-user.users";  // held shared by every process using it
constexpr char kUserMarker[] = "/tmp/qavx-e2e-user.created";
constexpr auto kLockDeadline = std::chrono::seconds(60);
constexpr auto kExitDeadline = std::chrono::seconds(2);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr int kBigBlocks = 200;

struct ClientCase {
  const char* name;
  const char* path_option;  // "" runs the default program, sftp
  const char* options_key;  // the server's option line for it
  std::uint32_t kind;       // how the module should find it shows readiness
};

const ClientCase kClients[] = {
    {"sftp", "", "SFTP_OPTIONS", CLIENT_ECHOES},
    {"psftp", "path='psftp'", "PSFTP_OPTIONS", CLIENT_PROMPTS},
};

// --- files -----------------------------------------------------------------

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Through rdbuf: a /proc file of a process that ends meanwhile fails the
// read, which a stream iterator would throw for.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 200 MiB of one random block, each copy stamped with its number so a lost,
// doubled or reordered block shows.
bool write_big_file(const fs::path& p) {
  std::vector<char> block(kBlock);
  std::mt19937_64 gen(20240601);
  for (std::size_t i = 0; i < kBlock; i += sizeof(std::uint64_t)) {
    const std::uint64_t v = gen();
    std::memcpy(block.data() + i, &v, sizeof v);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t n = 0; n < kBigBlocks && out; ++n) {
    std::memcpy(block.data(), &n, sizeof n);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

// "" when both files hold the same bytes, else where they first differ.
std::string difference(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto na = fs::file_size(a, ea), nb = fs::file_size(b, eb);
  if (ea || eb) return "cannot size " + a.string() + " or " + b.string();
  if (na != nb) return "sizes " + std::to_string(na) + " and " + std::to_string(nb);
  std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
  std::vector<char> ba(kBlock), bb(kBlock);
  for (std::uint64_t at = 0; at < na; at += kBlock) {
    ia.read(ba.data(), static_cast<std::streamsize>(kBlock));
    ib.read(bb.data(), static_cast<std::streamsize>(kBlock));
    if (ia.gcount() != ib.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(ia.gcount())) != 0)
      return "the block at " + std::to_string(at) + " differs";
  }
  return "";
}

// --- the throwaway login user ------------------------------------------------

class LockFile {
 public:
  explicit LockFile(const char* path) : fd_(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Waits for the lock, within kLockDeadline.
  bool lock(int how) {
    const auto deadline = Clock::now() + kLockDeadline;
    while (fd_ >= 0) {
      if (::flock(fd_, how | LOCK_NB) == 0) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
    return false;
  }
  bool try_lock(int how) { return fd_ >= 0 && ::flock(fd_, how | LOCK_NB) == 0; }
  void unlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
};

// Made if missing; removed by the last process that uses it, and only if a
// test run made it (the marker says so, even after a crash).
class ThrowawayUser {
 public:
  // "" on success, else why not.
  std::string acquire() {
    if (!mutex_.lock(LOCK_EX)) return std::string("cannot lock ") + kUserMutex;
    std::string why;
    if (!users_.lock(LOCK_SH)) {
      why = std::string("cannot lock ") + kUserUsers;
    } else if (::getpwnam(kLoginUser) == nullptr) {
      // A '*' password: without PAM, sshd takes useradd's '!' for a locked account.
      std::string out;
      if (qavx::test::run(std::string("useradd -M -p '*' -s /bin/sh ") + kLoginUser, &out) != 0) {
        why = "useradd failed: " + out;
      } else if (!write_file(kUserMarker, "")) {
        why = std::string("cannot write ") + kUserMarker;
      }
    }
    mutex_.unlock();
    if (why.empty()) held_ = true;
    return why;
  }

  void release() {
    if (!held_ || !mutex_.lock(LOCK_EX)) return;
    held_ = false;
    users_.unlock();
    std::error_code ec;
    if (users_.try_lock(LOCK_EX) && fs::exists(kUserMarker, ec)) {
      std::string out;
      if (qavx::test::run(std::string("userdel ") + kLoginUser, &out) != 0) ADD_FAILURE() << "userdel: " << out;
      fs::remove(kUserMarker, ec);
    }
    users_.unlock();
    mutex_.unlock();
  }

 private:
  LockFile mutex_{kUserMutex};
  LockFile users_{kUserUsers};
  bool held_ = false;
};

// --- the world a test process shares ------------------------------------------

struct World {
  std::string skip;   // why the tests cannot run here
  std::string error;  // why the setting up failed
  SftpdServer server;
  ThrowawayUser user;
  std::string login;
  fs::path tree;    // holds the remote tree and the staging files
  fs::path remote;  // REMOTE: the login user may create levels in it
  fs::path in;      // REMOTE/in: the files to fetch
  fs::path stage;   // local only

  std::string set_up() {
    const bool root = ::geteuid() == 0;
    if (std::string why = server.start(); !why.empty()) return why;
    login = server.value("USER");
    if (root) {
      if (std::string why = user.acquire(); !why.empty()) return why;
      if (std::string why = server.admit_user(kLoginUser); !why.empty()) return why;
      login = kLoginUser;
    }
    char tmpl[] = "/tmp/qavx-e2e-tree-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    tree = tmpl;
    remote = tree / "remote";
    in = remote / "in";
    stage = tree / "stage";
    std::error_code ec;
    fs::create_directories(in, ec);
    fs::create_directories(stage, ec);
    if (ec) return "cannot make the tree in " + tree.string();
    for (const fs::path& d : {tree, remote, in}) ::chmod(d.c_str(), 0755);
    if (root) {
      const passwd* pw = ::getpwnam(kLoginUser);
      if (pw == nullptr || ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot give REMOTE to the login";
    }
    if (!write_file(in / "x.csv", "id,name\n1,alpha\n2,beta\n") ||
        !write_file(in / "not found.csv", "id,state\n7,found after all\n") ||
        !write_file(in / "secret.csv", "id,secret\n1,hidden\n")) {
      return "cannot write the remote files";
    }
    for (const char* name : {"x.csv", "not found.csv"}) ::chmod((in / name).c_str(), 0644);
    // Readable, not searchable; neither.
    for (const char* d : {"noexec", "denied"}) {
      fs::create_directories(remote / d, ec);
      if (ec || !write_file(remote / d / "in.csv", "in\n")) return "cannot make " + std::string(d);
    }
    ::chmod((remote / "noexec").c_str(), 0644);
    ::chmod((remote / "denied").c_str(), 0);
    // Root-owned 0600 keeps the login out; a user other than root needs 0000.
    ::chmod((in / "secret.csv").c_str(), root ? 0600 : 0000);
    return "";
  }

  ~World() {
    server.stop();  // the login's sessions end before the user may go
    user.release();
    std::error_code ec;
    if (!tree.empty()) fs::remove_all(tree, ec);
  }
};

// The processes that carry the server directory in their command line: the
// clients and their ssh (the key path is in the options), not the server.
std::vector<std::string> client_processes(const std::string& dir) {
  std::vector<std::string> found;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    const auto close = stat.rfind(") ");
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    std::string cmd = read_file(e.path() / "cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(dir) != std::string::npos && cmd.find(dir + "/sshd_config") == std::string::npos) {
      found.push_back(pid + ": " + cmd);
    }
  }
  return found;
}

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

struct FfcbDeleter {
  void operator()(Ffcb* f) const {
    if (f != nullptr) term(f);
  }
};
using FfcbPtr = std::unique_ptr<Ffcb, FfcbDeleter>;

std::string step_failed(const std::string& name) {
  return minihost::format_message(msg::kSet, msg::kStepFailed, {name}) + '\0';
}

class SessionE2e : public ::testing::TestWithParam<ClientCase> {
 protected:
  static void SetUpTestSuite() {
    world_ = new World;
    world_->skip = qavx::test::missing_tools();
    if (world_->skip.empty()) world_->error = world_->set_up();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    if (!world_->skip.empty()) GTEST_SKIP() << world_->skip;
    ASSERT_EQ(world_->error, "");
    ASSERT_TRUE(host_.bound) << host_.bind_error;
  }

  void TearDown() override {
    for (const std::string& name : assigned_) EXPECT_EQ(kOk, host_.deassign(name)) << name;
    EXPECT_EQ(0u, host_.kernel.live_processes()) << "a client outlived its fileref";
    if (world_->skip.empty() && world_->error.empty()) {
      // A client's ssh may take a moment to go after the client was reaped.
      std::vector<std::string> left;
      for (const auto until = Clock::now() + kExitDeadline;;) {
        left = client_processes(world_->server.dir());
        if (left.empty() || Clock::now() >= until) break;
        std::this_thread::sleep_for(kPollStep);
      }
      EXPECT_TRUE(left.empty()) << "still running: " << ::testing::PrintToString(left);
    }
    EXPECT_EQ(0, host_.live_blocks()) << "storage left";
  }

  // Options as a user writes them for this client; every wait 1 ms unless
  // the default is wanted.
  std::string options(const std::string& extra, bool default_wait) const {
    const ClientCase& c = GetParam();
    std::string s = "host='" + world_->server.value("HOST") + "' user=" + world_->login + " options='" +
                    world_->server.value(c.options_key) + "'";
    if (*c.path_option != '\0') s += std::string(" ") + c.path_option;
    if (!default_wait) s += " wait_milliseconds=1";
    if (!extra.empty()) s += " " + extra;
    return s;
  }

  // Assigns `name` to `path` and builds the FFCB an open would.
  FfcbPtr open(const std::string& name, const fs::path& path, const std::string& extra = "",
               bool default_wait = false) {
    const Status s = host_.assign(name, path.string(), options(extra, default_wait));
    EXPECT_EQ(kOk, s) << host_.attached();
    if (s != kOk) return nullptr;
    assigned_.push_back(name);
    FfcbPtr f(host_.make_ffcb(name));
    EXPECT_EQ(kOk, host_.last_status);
    return f;
  }

  // What a failure left to read: the attached text.
  std::string why(const Ffcb&) { return "attached: " + host_.attached(); }

  fs::path staging(const std::string& what) const { return world_->stage / (what + "." + GetParam().name); }

  static inline World* world_ = nullptr;
  E2eHost host_;
  std::vector<std::string> assigned_;
};

TEST_P(SessionE2e, ConnectEntersAnExistingDirectory) {
  FfcbPtr f = open("f", world_->in / "x.csv");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
  ASSERT_NE(nullptr, f->fileref_rec->client);
  ASSERT_NE(nullptr, f->fileref_rec->client->known_dialect());
  EXPECT_EQ(GetParam().kind, f->fileref_rec->client->known_dialect()->kind);
}

// One missing level, and two (the clients word these differently).
TEST_P(SessionE2e, MissingDirectoryFailsNamingThePath) {
  for (const fs::path& dir : {fs::path("missing"), fs::path("missing1") / "missing2"}) {
    SCOPED_TRACE(dir);
    const fs::path path = world_->remote / dir / "x.csv";
    FfcbPtr f = open(dir.filename(), path);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(kReported, connect_to_server(*f, host_.ctx)) << why(*f);
    EXPECT_EQ(minihost::format_message(566, msg::kNoRemoteDirectory, {path.parent_path().string()}) + '\0',
              host_.attached());
  }
}

TEST_P(SessionE2e, NewCreatesTheMissingLevels) {
  const fs::path top = world_->remote / "new1";
  std::error_code ec;
  fs::remove_all(top, ec);  // the other client's run may have made it
  ASSERT_FALSE(fs::exists(top));
  FfcbPtr f = open("f", top / "new2" / "x.csv", "new");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
  EXPECT_TRUE(fs::is_directory(top));
  EXPECT_TRUE(fs::is_directory(top / "new2"));
}

TEST_P(SessionE2e, BigFileArrivesWholeWithTheDefaultWait) {
  const fs::path source = world_->in / ("big." + std::string(GetParam().name));
  ASSERT_TRUE(write_big_file(source));
  ::chmod(source.c_str(), 0644);
  FfcbPtr f = open("f", source, "", /*default_wait=*/true);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(kDefaultWaitMs, f->wait_ms);
  const auto t0 = Clock::now();
  ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
  const auto t1 = Clock::now();
  host_.set_staging_path(f.get(), staging("big").string());
  ASSERT_EQ(kOk, getfile(*f)) << why(*f);
  const auto t2 = Clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  RecordProperty("connect_ms", std::to_string(duration_cast<milliseconds>(t1 - t0).count()));
  RecordProperty("get_ms", std::to_string(duration_cast<milliseconds>(t2 - t1).count()));
  EXPECT_EQ("", difference(source, staging("big")));
  std::error_code ec;
  fs::remove(staging("big"), ec);
  fs::remove(source, ec);
}

// Each refusal names the file, and the session still understands the next command.
TEST_P(SessionE2e, RefusedGetNamesTheFileAndTheSessionGoesOn) {
  for (const char* name : {"missing.csv", "secret.csv"}) {
    SCOPED_TRACE(name);
    FfcbPtr f = open(name, world_->in / name);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
    host_.set_staging_path(f.get(), staging(name).string());
    EXPECT_EQ(kReported, getfile(*f));
    const std::string abs = (world_->in / name).string();
    EXPECT_EQ(std::string(name) == "missing.csv" ? minihost::format_message(566, msg::kRemoteMissing, {abs}) + '\0'
                                                  : step_failed(name),
              host_.attached());

    host_.set_remote_name(f.get(), "x.csv");
    ASSERT_EQ(kOk, getfile(*f)) << why(*f);
    EXPECT_EQ(read_file(world_->in / "x.csv"), read_file(staging(name)));
  }
}

// A directory that may not be searched shows nothing of its entries, as
// if they were missing: only a missing directory makes a file missing.
TEST_P(SessionE2e, NothingShownInAnUnsearchableDirectoryIsNoMissingFile) {
  struct Case {
    const char* name;  // the fileref's, each its own
    fs::path path;
    const char* words;  // of the failure
  };
  const Case cases[] = {{"a", world_->remote / "noexec" / "in.csv", "cannot be told"},
                        {"b", world_->remote / "noexec" / "nothere.csv", "cannot be told"},
                        // psftp says denied; OpenSSH's glob says nothing.
                        {"c", world_->remote / "denied" / "in.csv", GetParam().kind == CLIENT_PROMPTS ? "step failed" : "cannot be told"},
                        {"d", world_->remote / "nothere" / "x.csv", "has no file"},
                        {"e", world_->in / "nothere.csv", "has no file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The client stands in a directory it may enter, and is asked of the path.
    FfcbPtr f = open(c.name, world_->in / "x.csv");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
    host_.set_staging_path(f.get(), staging(c.name).string());
    host_.set_remote_name(f.get(), c.path.string());
    EXPECT_EQ(kReported, getfile(*f));
    const std::string attached = host_.attached();
    EXPECT_NE(std::string::npos, attached.find(c.words)) << attached;
  }
}

TEST_P(SessionE2e, BlankInTheNameIsNoFailure) {
  FfcbPtr f = open("f", world_->in / "not found.csv");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
  host_.set_staging_path(f.get(), staging("blank").string());
  ASSERT_EQ(kOk, getfile(*f)) << why(*f);
  EXPECT_EQ(read_file(world_->in / "not found.csv"), read_file(staging("blank")));
}

TEST_P(SessionE2e, ACycleLeavesNoProcessNorDescriptor) {
  const int before = qavx::test::open_fds();
  {
    FfcbPtr f = open("f", world_->in / "x.csv");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
    host_.set_staging_path(f.get(), staging("cycle").string());
    ASSERT_EQ(kOk, getfile(*f)) << why(*f);
  }
  EXPECT_EQ(kOk, host_.deassign("f"));
  assigned_.clear();
  EXPECT_EQ(0u, host_.kernel.live_processes());
  EXPECT_EQ(before, qavx::test::open_fds());
}

// --- listings -----------------------------------------------------------------

constexpr int kManyNames = 5000;

// REMOTE/many: 5,000 files whose names are awkward for a listing.
fs::path many_names_dir(const fs::path& remote) {
  const fs::path dir = remote / "many";
  if (fs::exists(dir / "z-last.csv")) return dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  const char* special[] = {"Q1 report.csv", "not found.csv", "caf\xC3\xA9.csv", "No such file or directory.txt",
                           "b..c.csv", ".hidden"};
  for (const char* n : special) write_file(dir / n, "x\n");
  for (int i = 0; i < kManyNames - 7; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "entry-%05d-with-a-longer-name-%d.dat", i, i * 7919 % 1000);
    write_file(dir / name, "x\n");
  }
  write_file(dir / "z-last.csv", "x\n");
  return dir;
}

std::set<std::string> listed(const Ffcb& f) {
  std::set<std::string> out;
  for (const NameEntry* e = f.name_first; e != nullptr; e = e->next) out.emplace(e->text, e->length);
  return out;
}

TEST_P(SessionE2e, ListingReturnsEveryName) {
  const fs::path dir = many_names_dir(world_->remote);
  FfcbPtr f = open("f", dir / "x", "ls");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
  ASSERT_EQ(kOk, dols(*f)) << why(*f);
  const std::set<std::string> names = listed(*f);
  EXPECT_EQ(static_cast<std::size_t>(kManyNames - 1), names.size()) << [&] {
    std::string missing;
    int shown = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n[0] != '.' && names.count(n) == 0 && ++shown <= 12) missing += "\n  missing: " + n;
    }
    return missing;
  }();  // the dot name is dropped under LS
  for (const char* n : {"Q1 report.csv", "not found.csv", "caf\xC3\xA9.csv", "No such file or directory.txt",
                        "b..c.csv", "z-last.csv"}) {
    EXPECT_EQ(1u, names.count(n)) << n;
  }
  EXPECT_EQ(0u, names.count(".hidden"));
}

TEST_P(SessionE2e, MgetPassesOverWhatCannotBeFetched) {
  const fs::path dir = world_->remote / ("mget-" + std::string(GetParam().name));
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  for (const char* n : {"a.csv", "b.csv", "c.csv", "d.csv"}) {
    write_file(dir / n, std::string(n) + "\n");
    ::chmod((dir / n).c_str(), 0644);
  }
  ::chmod((dir / "b.csv").c_str(), ::geteuid() == 0 ? 0600 : 0000);
  if (::geteuid() == 0 && ::getpwnam(kLoginUser) != nullptr) {
    // Owned by root, so the login cannot read it.
    ::chown((dir / "b.csv").c_str(), 0, 0);
  }
  FfcbPtr f = open("f", dir / "*.csv", "mget");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(kOk, connect_to_server(*f, host_.ctx)) << why(*f);
  ASSERT_EQ(kOk, dols(*f)) << why(*f);
  EXPECT_EQ((std::set<std::string>{"a.csv", "b.csv", "c.csv", "d.csv"}), listed(*f));
  fs::remove(dir / "c.csv");  // gone between the listing and its fetch
  // Each file fetched ahead lands in a staging file of its own, the current one the FFCB's.
  std::vector<std::string> fetched;
  for (;;) {
    const Status s = mget_next_file(*f);
    if (s == kEndOfData) break;
    const std::string name(f->remote_name, f->remote_name_len);
    if (s == kMgetSkipped) continue;
    ASSERT_EQ(kOk, s) << why(*f);
    EXPECT_EQ(name + "\n", read_file(std::string(staging_path(f->staging)))) << name;
    fetched.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"a.csv", "d.csv"}), fetched);
}

INSTANTIATE_TEST_SUITE_P(E2e, SessionE2e, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
