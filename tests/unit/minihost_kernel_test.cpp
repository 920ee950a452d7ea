/*
 * Exercises PosixKernel with real child processes, mostly small shell commands, and checks what
 * each call answers and what remains afterwards in /proc. The KernelTest fixture builds a kernel,
 * a journal and an extension for each test; commands start through the extension's call and come
 * back as a process whose function table waits, reads, writes, ends and releases. A process must
 * be released, or the kernel destroyed, before its descriptors and pid can be expected to
 * disappear. Polling loops carry a deadline so that a stalled child becomes a failed check. The
 * last test kills a whole host process from a separate harness.
 */
#include "minihost/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using minihost::end_all_clients;
using minihost::PosixKernel;
using minihost::Settings;
using minihost::split_command_line;
namespace host = qavx::host;
using Clock = std::chrono::steady_clock;

// Shorter than kOverallDeadline, so a single waiting read that stalls answers kPipeTimeout before
// the loop around it gives up.
constexpr std::int64_t kTestReadTimeoutMs = 5000;
constexpr auto kOverallDeadline = std::chrono::seconds(15);
// One 32-bit unit per character and no terminator, which is why callers pass the length 5
// separately.
constexpr std::uint32_t kTkels[] = {'t', 'k', 'e', 'l', 's'};

// The directory iterator holds a descriptor of its own that is counted too. That is the same on
// each call, so compare two results and do not read one as an absolute number.
int open_fds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gone, or a zombie left to a reaper that is not ours.
bool process_gone(pid_t pid, bool allow_zombie) {
  // Signal 0 only asks whether the pid exists. A zombie still exists, so with allow_zombie false a
  // true result proves that the process was reaped.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  if (!allow_zombie) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The process may vanish between the kill check and this read; then there is no line, and it
  // counts as gone.
  if (!std::getline(stat, line)) return true;
  // The command name sits in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. In "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
  auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

// SIGKILL is delivered at once but acted on a moment later.
bool eventually_gone(pid_t pid) {
  // Zombies count as gone here because these pids are often grandchildren, which the test process
  // cannot reap itself.
  const auto deadline = Clock::now() + kOverallDeadline;
  while (!process_gone(pid, true)) {
    if (Clock::now() >= deadline) return false;
    ::usleep(10 * 1000);
  }
  return true;
}

// Parsing stops at the first word that is not a number, and empty text gives an empty vector, so
// callers check the size before they index.
std::vector<pid_t> pids_in(const std::string& text) {
  std::istringstream in(text);
  std::vector<pid_t> pids;
  for (long v; in >> v;) pids.push_back(static_cast<pid_t>(v));
  return pids;
}

// Only double quotes group words. They may open in the middle of a word, an empty pair makes an
// empty word, and an unclosed one runs to the end of the line. Single quotes, backslashes and
// shell operators are ordinary characters; a backslash does not even escape a closing double
// quote.
TEST(SplitCommandLine, Table) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"sftp -b - user@host", {"sftp", "-b", "-", "user@host"}},
      {"a\tb \t c", {"a", "b", "c"}},
      {"  lead trail  ", {"lead", "trail"}},
      {"echo a;b $(x) | c", {"echo", "a;b", "$(x)", "|", "c"}},
      {"'a b' c\\ d", {"'a", "b'", "c\\", "d"}},
      {"x \"two  words\" y", {"x", "two  words", "y"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"\"\" a", {"", "a"}},
      {"\"it's\\\"", {"it's\\"}},
      {"\"open end", {"open end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << "line: " << c.line;
}

// Each test gets a fresh kernel. A test may clear journal or reset kernel itself, and TearDown
// copes with both.
class KernelTest : public ::testing::Test {
 protected:
  KernelTest() { settings.client_read_timeout_ms = kTestReadTimeoutMs; }

  void SetUp() override {
    // The child must get LC_ALL=C.UTF-8 whatever the host has.
    const char* old = std::getenv("LC_ALL");
    // The optional keeps "unset" apart from "set but empty", so TearDown can restore exactly what
    // was there.
    saved_lc_all_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LC_ALL", "POSIX", 1);
    ::setenv("QAVX_KERNEL_PROBE", "kept", 1);
    // Built only after the environment is prepared, so neither the constructor nor a later start
    // can see the old LC_ALL.
    kernel.emplace(settings);
    tk = kernel->handle();
    host::TkJournalParams jp{};
    jp.buffer_size = host::kJournalBufferSize;
    jp.flags = host::kJournalFlags;
    journal = tk->ops->create_journal(tk, &jp, 0, "journal");
    ext = tk->ops->load_extension(tk, kTkels, 5, journal);
    ASSERT_NE(journal, nullptr);
    ASSERT_NE(ext, nullptr);
  }

  void TearDown() override {
    // A test that reset the kernel has already released these objects, and tk points into the
    // destroyed kernel, so nothing may be called through it. A journal cleared to null is fine,
    // since release ignores null.
    if (kernel) {
      tk->ops->release(tk, ext);
      tk->ops->release(tk, journal);
    }
    if (saved_lc_all_) {
      ::setenv("LC_ALL", saved_lc_all_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
    ::unsetenv("QAVX_KERNEL_PROBE");
  }

  // Returns the raw status without checking it, so that the failure tests can share it with start.
  qavx::Status exec(const std::string& command, host::TkProcess** p, const char* entry = "exec",
                    std::uint32_t channels = host::kExecChannelsMerged) {
    // The record, the environment block and the command pointer live only until this function
    // returns; the started process is used long after that.
    host::TkExecRecord rec{};
    std::uint8_t env[host::kExecEnvironmentSize]{};
    rec.command = command.c_str();
    rec.environment = env;
    rec.mode = host::kExecMode;
    rec.channels = channels;
    rec.options = host::kExecOptions;
    return ext->ops->call(ext, &rec, entry, journal, p, 0);
  }

  // A function that returns a value cannot use ASSERT, so a failed start is recorded and null
  // comes back. Callers must check for null before they use the process.
  host::TkProcess* start(const std::string& command, std::uint32_t channels = host::kExecChannelsMerged) {
    host::TkProcess* p = nullptr;
    EXPECT_EQ(exec(command, &p, "exec", channels), qavx::kOk) << command;
    return p;
  }

  struct Channels {
    std::string out, err;
    bool ended = false;  // wait_either said both pipes ended
  };

  // Both pipes until both end, each read only when wait_either names it:
  // a named pipe must give bytes or its end at once.
  static Channels read_both(host::TkProcess* p) {
    Channels got;
    const auto deadline = Clock::now() + kOverallDeadline;
    char buf[host::kMaxRead];
    while (Clock::now() < deadline) {
      // Preset to all ones, so the checks for 0 below prove that wait_either writes the mask on a
      // timeout and at the end as well.
      std::uint32_t ready = ~0u;
      const qavx::Status w = p->ops->wait_either(p, 100, &ready, nullptr);
      // A timeout only means 100 ms of silence, so the loop tries again until the deadline; just
      // kPipeEnded sets ended.
      if (w == qavx::kPipeEnded || w == qavx::kPipeTimeout) {
        EXPECT_EQ(ready, 0u);
        if (w == qavx::kPipeEnded) got.ended = true;
        if (got.ended) break;
        continue;
      }
      EXPECT_EQ(w, qavx::kOk);
      EXPECT_NE(ready, 0u);
      EXPECT_EQ(ready & ~(host::kChannelOut | host::kChannelErr), 0u);
      // An unexpected status leaves the loop, or the same failure would be reported over and over
      // until the deadline.
      if (w != qavx::kOk) break;
      // One answer may name both channels, so each bit is tested separately.
      for (const auto bit : {host::kChannelOut, host::kChannelErr}) {
        if (!(ready & bit)) continue;
        std::int64_t n = -1;
        auto op = bit == host::kChannelOut ? p->ops->read : p->ops->read_error;
        // A read that does not wait is the strict check here: kOk with 0 bytes would mean that
        // wait_either named a pipe with nothing to give.
        const qavx::Status r = op(p, host::kReadNow, buf, sizeof buf, &n, nullptr);
        EXPECT_TRUE(r == qavx::kPipeEnded || (r == qavx::kOk && n > 0)) << "ready " << bit << ": " << r << " " << n;
        if (r == qavx::kOk) (bit == host::kChannelOut ? got.out : got.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    return got;
  }

  // Output until `needle` shows up, the output ends or the deadline passes.
  static std::string read_until(host::TkProcess* p, const std::string& needle) {
    // The search covers all text gathered so far, because a needle can be split over two reads.
    // The result may run past the needle when more output arrived with it.
    std::string out;
    const auto deadline = Clock::now() + kOverallDeadline;
    char buf[host::kMaxRead];
    // An empty needle would be found at once in any string, so it is tested first and means "read
    // to the end".
    while (Clock::now() < deadline && (needle.empty() || out.find(needle) == std::string::npos)) {
      qavx::Status w = p->ops->wait(p, 100, nullptr);
      if (w == qavx::kPipeEnded) break;
      // A timeout, or any other status except the end, is retried until the deadline.
      if (w != qavx::kOk) continue;
      std::int64_t n = 0;
      if (p->ops->read(p, host::kReadNow, buf, sizeof buf, &n, nullptr) != qavx::kOk) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Also returns when the deadline passes, so a caller that cares about the end has to check it
  // separately.
  static std::string read_all(host::TkProcess* p) { return read_until(p, ""); }

  // Expects no live process afterwards, so it fits only the last one. A test with two processes
  // must end and release the other by hand first.
  void finish(host::TkProcess* p) {
    EXPECT_EQ(p->ops->end(p), qavx::kOk);
    p->ops->release(p);
    EXPECT_EQ(kernel->live_processes(), 0u);
  }

  // Declared before kernel and so destroyed after it. The kernel keeps consulting this object: a
  // test changes the timeout after construction and expects the next read to obey it.
  Settings settings;
  // Optional so that it can be built after the environment is set, and destroyed early by the test
  // that lets go of a process that way.
  std::optional<PosixKernel> kernel;
  host::TkHandle* tk = nullptr;
  host::TkJournal* journal = nullptr;
  host::TkExtension* ext = nullptr;

 private:
  std::optional<std::string> saved_lc_all_;
};

// Covers the argument checks of the object calls: wrong parameters give null, and an object of the
// wrong kind gives an error status.
TEST_F(KernelTest, ObjectsAreCheckedAndReleased) {
  host::TkPoolParams pp{};
  host::TkPool* pool = tk->ops->create_pool(tk, &pp, 0, "poolName");
  ASSERT_NE(pool, nullptr);
  auto* block = static_cast<unsigned char*>(tk->ops->pool_allocate(tk, pool, 64, host::kTkPoolAllocFlags));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  // Writes the whole block after checking that it is zeroed, so a memory checker would catch an
  // allocation shorter than the 64 bytes asked for.
  std::memset(block, 0xab, 64);
  EXPECT_NE(tk->ops->pool_allocate(tk, pool, 0, host::kTkPoolAllocFlags), nullptr);
  // A single nonzero parameter byte is enough for create_pool to refuse.
  pp.bytes[3] = 1;
  EXPECT_EQ(tk->ops->create_pool(tk, &pp, 0, "poolName"), nullptr);

  host::TkJournalParams jp{};
  jp.buffer_size = host::kJournalBufferSize;
  EXPECT_EQ(tk->ops->create_journal(tk, &jp, 0, "journal"), nullptr) << "flags missing";

  const std::uint32_t wrong[] = {'t', 'k', 'e', 'l', 'x'};
  EXPECT_EQ(tk->ops->load_extension(tk, wrong, 5, journal), nullptr);
  // The characters match but the length says 4, so the name is "tkel" and must not be accepted as
  // a prefix.
  EXPECT_EQ(tk->ops->load_extension(tk, kTkels, 4, journal), nullptr);
  EXPECT_EQ(tk->ops->get_converter(tk, host::kConverterUtf8 + 1, 0, journal), nullptr);
  host::TkConverter* conv = tk->ops->get_converter(tk, host::kConverterUtf8, 0, journal);
  ASSERT_NE(conv, nullptr);
  // A pool is not a converter.
  char dst[8];
  std::int64_t len = -1;
  EXPECT_NE(tk->ops->convert(tk, reinterpret_cast<host::TkConverter*>(pool), "a", 1, dst, 8, &len, 0), 0);

  // Pool storage goes with the pool (the leak checker sees the rest); unknown
  // and null objects are ignored.
  tk->ops->release(tk, pool);
  tk->ops->release(tk, conv);
  int not_ours = 0;
  // The address of a local variable stands for a pointer that the kernel never handed out; release
  // must not treat it as an object.
  tk->ops->release(tk, &not_ours);
  tk->ops->release(tk, nullptr);
}

// The destination needs the source bytes plus a terminating NUL, while the reported length leaves
// the NUL out. The second case has 4 bytes and fits in 5; "abcd" has 4 bytes and is refused in 4.
// An empty source still needs 1 byte.
TEST_F(KernelTest, ConvertCopiesWhenItFits) {
  host::TkConverter* conv = tk->ops->get_converter(tk, host::kConverterUtf8, 0, journal);
  ASSERT_NE(conv, nullptr);
  struct Case {
    std::string src;
    std::int64_t dst_size;
    bool fits;
  };
  const Case cases[] = {
      {"pwd", 16, true},
      {"ab\xc3\xa9", 5, true},  // exactly room for the NUL
      {"abcd", 4, false},
      {"", 1, true},
      {"x", 0, false},
  };
  for (const auto& c : cases) {
    char dst[16];
    // The filler is not zero, so the string comparison below passes only if convert wrote the
    // terminator itself.
    std::memset(dst, '#', sizeof dst);
    std::int64_t len = -1;
    qavx::Status st = tk->ops->convert(tk, conv, c.src.data(), static_cast<std::int64_t>(c.src.size()),
                                       dst, c.dst_size, &len, 0);
    if (c.fits) {
      EXPECT_EQ(st, qavx::kOk) << c.src;
      EXPECT_EQ(len, static_cast<std::int64_t>(c.src.size()));
      EXPECT_EQ(std::string(dst), c.src);
    } else {
      EXPECT_NE(st, qavx::kOk) << c.src;
      EXPECT_EQ(len, 0);
    }
  }
  tk->ops->release(tk, conv);
}

// Each case must fail in the call itself, not as a process that starts and exits at once, and must
// leave no process or descriptor behind.
TEST_F(KernelTest, ExecFailuresAnswerAStatus) {
  struct Case {
    const char* command;
    const char* entry;
    std::uint32_t channels = host::kExecChannelsMerged;
  };
  const Case cases[] = {
      {"qavx-no-such-program-here --flag", "exec"},
      {"qavx-no-such-program-here --flag", "exec", host::kExecChannelsSeparate},
      {"/nonexistent/dir/prog", "exec"},
      {"", "exec"},
      {" \t ", "exec"},
      {"cat", "spawn"},
      {"cat", "exe"},
      {"cat", "exec", host::kExecChannelsSeparate + 1},
  };
  const int fds = open_fds();
  for (const auto& c : cases) {
    // Starts as a non-null pointer that is never dereferenced, so the null check below proves that
    // a failed call clears the result.
    host::TkProcess* p = reinterpret_cast<host::TkProcess*>(this);
    EXPECT_NE(exec(c.command, &p, c.entry, c.channels), qavx::kOk)
        << c.command << " / " << c.entry << " / " << c.channels;
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(kernel->live_processes(), 0u);
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(KernelTest, CatEchoesWhatIsWritten) {
  host::TkProcess* p = start("cat");
  ASSERT_NE(p, nullptr);
  // The process does not depend on its journal.
  tk->ops->release(tk, journal);
  journal = nullptr;
  EXPECT_EQ(kernel->live_processes(), 1u);
  char buf[16];
  std::int64_t n = -1;
  // A read that does not wait answers kOk with 0 bytes while the process is alive but silent; that
  // is different from kPipeEnded.
  EXPECT_EQ(p->ops->read(p, host::kReadNow, buf, sizeof buf, &n, nullptr), qavx::kOk);
  EXPECT_EQ(n, 0);
  const std::string line = "hello \"$(id)\" | ;\n";
  ASSERT_EQ(p->ops->write(p, line.data(), static_cast<std::int64_t>(line.size()), nullptr), qavx::kOk);
  std::string got;
  // The line is 18 bytes and the buffer holds 16, so at least two reads are needed; cat may also
  // deliver it in smaller pieces.
  while (got.size() < line.size()) {
    ASSERT_EQ(p->ops->read(p, host::kReadWait, buf, sizeof buf, &n, nullptr), qavx::kOk);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, line);
  finish(p);
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits
// only.
struct OutputCase {
  const char* name;
  const char* command;
  const char* output;
};

class ChildOutput : public KernelTest, public ::testing::WithParamInterface<OutputCase> {};

// Small reads until the end: no read may return more than it was asked.
TEST_P(ChildOutput, ReachesTheHostExactly) {
  host::TkProcess* p = start(GetParam().command);
  ASSERT_NE(p, nullptr);
  constexpr std::int64_t kChunk = 5;
  std::string out;
  qavx::Status st = qavx::kOk;
  const auto deadline = Clock::now() + kOverallDeadline;
  while (st == qavx::kOk && Clock::now() < deadline) {
    // The 8 spare bytes hold filler. A read of 5 that wrote too much would overwrite the '#' at
    // index 5.
    char buf[kChunk + 8];
    std::memset(buf, '#', sizeof buf);
    std::int64_t n = -1;
    st = p->ops->read(p, host::kReadWait, buf, kChunk, &n, nullptr);
    ASSERT_LE(n, kChunk);
    ASSERT_EQ(buf[kChunk], '#');
    // The last round answers kPipeEnded and must have set n to 0. If n kept its preset -1, the
    // cast would turn it into a huge length.
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(st, qavx::kPipeEnded);
  EXPECT_EQ(out, GetParam().output);
  // Ended stays ended.
  std::int64_t n = -1;
  char buf[4];
  EXPECT_EQ(p->ops->read(p, host::kReadNow, buf, sizeof buf, &n, nullptr), qavx::kPipeEnded);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p->ops->wait(p, 0, nullptr), qavx::kPipeEnded);
  finish(p);
}

// The first and fourth commands get a shell because they name sh; the others run directly, so
// $(id), the semicolon and the bar arrive as plain text. In the third, printf repeats its format
// for each argument, which shows that "a  b" stayed one word and that c|d was not split.
INSTANTIATE_TEST_SUITE_P(
    Kernel, ChildOutput,
    ::testing::Values(
        OutputCase{"StandardErrorJoinsOutput", "sh -c \"echo out; echo err >&2\"", "out\nerr\n"},
        OutputCase{"NoShellExpansion", "printf %s\\n '$(id)';x", "'$(id)';x\n"},
        OutputCase{"QuotedWordsStayWhole", "printf [%s]  \"a  b\" c|d", "[a  b][c|d]"},
        OutputCase{"HostEnvironmentWithUtf8Locale", "sh -c \"echo $QAVX_KERNEL_PROBE; env | grep ^LC_ALL=\"",
                   "kept\nLC_ALL=C.UTF-8\n"},
        OutputCase{"EmptyOutput", "true", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A host thread with a blocked signal, an ignored one and a descriptor
// without close-on-exec.
class UncleanHostThread {
 public:
  UncleanHostThread() {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // Keeps the previous mask so that the destructor can put it back; the test thread goes on to
    // run other tests.
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &old_usr1_);
    // Returns the lowest free descriptor from 100 up, with close-on-exec cleared. A child that
    // inherited it would list it in its fd directory.
    leaked_ = ::fcntl(STDOUT_FILENO, F_DUPFD, 100);
  }
  ~UncleanHostThread() {
    if (leaked_ >= 0) ::close(leaked_);
    sigaction(SIGUSR1, &old_usr1_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  int leaked() const { return leaked_; }

 private:
  sigset_t old_mask_;
  struct sigaction old_usr1_ {};
  int leaked_ = -1;
};

// The child starts clean whatever the host thread has: own session without a
// terminal, no blocked or ignored signals, only descriptors 0, 1 and 2.
// A grandchild that makes its inherited standard error non-blocking (sftp's
// ssh does) must not make the client's standard output so: its writes would
// fail whenever the pipe is full and output would be lost.
TEST_F(KernelTest, StandardErrorHasAFileDescriptionOfItsOwn) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to set the flag";
  // O_NONBLOCK belongs to the open file description, which duplicated descriptors share. The
  // script sets it on descriptor 2 and prints whether descriptor 1 has it too, so "0" proves that
  // the two are separate, in merged mode as well.
  for (const auto channels : {host::kExecChannelsMerged, host::kExecChannelsSeparate}) {
    host::TkProcess* p = start(
        "/usr/bin/python3 -c \"import fcntl,os;fcntl.fcntl(2,fcntl.F_SETFL,fcntl.fcntl(2,fcntl.F_GETFL)|os.O_NONBLOCK);"
        "print(fcntl.fcntl(1,fcntl.F_GETFL)&os.O_NONBLOCK)\"",
        channels);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ("0\n", read_all(p)) << "channels " << channels;
    finish(p);
  }
}

// Merged, as before: wait_either is wait on the one pipe and there is no
// error channel to read.
TEST_F(KernelTest, MergedProcessHasNoErrorChannel) {
  host::TkProcess* p = start("sh -c \"echo err >&2; read x; echo out\"");
  ASSERT_NE(p, nullptr);
  // Checks that the function table is long enough to contain wait_either before the pointer is
  // fetched from it.
  ASSERT_GE(p->ops->size, offsetof(host::TkProcessOps, wait_either) + sizeof(void*));
  std::uint32_t ready = ~0u;
  ASSERT_EQ(p->ops->wait_either(p, kTestReadTimeoutMs, &ready, nullptr), qavx::kOk);
  EXPECT_EQ(ready, host::kChannelOut);
  char buf[16];
  std::int64_t n = -1;
  EXPECT_EQ(p->ops->read_error(p, host::kReadWait, buf, sizeof buf, &n, nullptr), qavx::kPipeEnded);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(read_until(p, "err\n"), "err\n");
  // The shell is blocked in read at this point, so neither output nor an end can arrive until the
  // newline is written below.
  EXPECT_EQ(p->ops->wait_either(p, 50, &ready, nullptr), qavx::kPipeTimeout);
  EXPECT_EQ(ready, 0u);
  ASSERT_EQ(p->ops->write(p, "\n", 1, nullptr), qavx::kOk);
  EXPECT_EQ(read_all(p), "out\n");
  EXPECT_EQ(p->ops->wait_either(p, 0, &ready, nullptr), qavx::kPipeEnded);
  EXPECT_EQ(ready, 0u);
  finish(p);
}

// Separate: read and wait are standard output's alone, read_error standard
// error's; each keeps its own order whatever the interleaving.
TEST_F(KernelTest, SeparateChannelsEachKeepTheirOrder) {
  // Taken before the start and compared after finish, so a leaked descriptor for the second pipe
  // would show.
  const int fds = open_fds();
  host::TkProcess* p = start("sh -c \"echo e0 >&2; read x; for i in $(seq 1 300); do echo o$i; echo e$i >&2; done\"",
                             host::kExecChannelsSeparate);
  ASSERT_NE(p, nullptr);
  std::uint32_t ready = 0;
  // Only e0 has been written so far and the shell waits for input, so exactly the error bit must
  // be set.
  ASSERT_EQ(p->ops->wait_either(p, kTestReadTimeoutMs, &ready, nullptr), qavx::kOk);
  EXPECT_EQ(ready, host::kChannelErr);
  EXPECT_EQ(p->ops->wait(p, 50, nullptr), qavx::kPipeTimeout) << "standard error is not output";
  char buf[16];
  std::int64_t n = -1;
  EXPECT_EQ(p->ops->read(p, host::kReadNow, buf, sizeof buf, &n, nullptr), qavx::kOk);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(p->ops->read_error(p, host::kReadWait, buf, sizeof buf, &n, nullptr), qavx::kOk);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "e0\n");
  EXPECT_EQ(p->ops->read_error(p, host::kReadNow, buf, sizeof buf, &n, nullptr), qavx::kOk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p->ops->wait_either(p, 50, &ready, nullptr), qavx::kPipeTimeout);
  EXPECT_EQ(ready, 0u);

  ASSERT_EQ(p->ops->write(p, "\n", 1, nullptr), qavx::kOk);
  const Channels got = read_both(p);
  std::string out, err;
  // Rebuilds what each channel must hold by itself: 300 lines, 1392 bytes. Only the order within a
  // channel is compared, since the order between two pipes is not defined.
  for (int i = 1; i <= 300; ++i) {
    out += "o" + std::to_string(i) + "\n";
    err += "e" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(got.out, out);
  EXPECT_EQ(got.err, err);
  EXPECT_TRUE(got.ended);
  // Ended stays ended, on every call.
  EXPECT_EQ(p->ops->wait_either(p, 0, &ready, nullptr), qavx::kPipeEnded);
  EXPECT_EQ(p->ops->wait(p, 0, nullptr), qavx::kPipeEnded);
  EXPECT_EQ(p->ops->read(p, host::kReadWait, buf, sizeof buf, &n, nullptr), qavx::kPipeEnded);
  EXPECT_EQ(p->ops->read_error(p, host::kReadWait, buf, sizeof buf, &n, nullptr), qavx::kPipeEnded);
  finish(p);
  EXPECT_EQ(open_fds(), fds);
}

// Far more standard error than any pipe holds, with output on either side of
// it: a client blocked on its full standard error says nothing on its output,
// so waiting on the output alone would stall it; and each end is told while
// the other pipe still has data.
TEST_F(KernelTest, FloodOfStandardErrorDoesNotStallTheClient) {
  // 4194304 bytes, 64 times the usual Linux pipe capacity of 64 KiB, so the client cannot get past
  // it unless someone keeps reading.
  constexpr int kFloodBytes = 4 << 20;
  const std::string flood = "head -c " + std::to_string(kFloodBytes) + " /dev/zero >&2";
  // "exec 2>&-" closes the shell's standard error while "last" is still to be printed, so the
  // error pipe ends before the output pipe does.
  host::TkProcess* p = start("sh -c \"echo before; " + flood + "; echo after; exec 2>&-; " + flood +
                                 " 2>/dev/null; echo last\"",
                             host::kExecChannelsSeparate);
  ASSERT_NE(p, nullptr);
  const Channels got = read_both(p);
  EXPECT_EQ(got.out, "before\nafter\nlast\n");
  EXPECT_EQ(got.err.size(), static_cast<std::size_t>(kFloodBytes));
  // /dev/zero gives only NUL bytes, so any other byte would be a message that slipped into the
  // stream.
  EXPECT_EQ(got.err.find_first_not_of('\0'), std::string::npos);
  EXPECT_TRUE(got.ended);
  finish(p);
}

// end reads both pipes while the client quits: one that fills its standard
// error on the way out still finishes on its own, before any signal.
TEST_F(KernelTest, EndDrainsStandardErrorToo) {
  // The pid keeps parallel runs apart, and removing the file first stops a leftover from an
  // earlier run from passing the check.
  const auto done = std::filesystem::temp_directory_path() / ("qavx-kernel-done-" + std::to_string(::getpid()));
  std::filesystem::remove(done);
  // read returns once end closes the input, and that starts the flood. The ignored SIGTERM is
  // inherited by head, so only SIGKILL could cut it short, and the file appears only if head
  // finished. Nothing here reads the pipes, so the draining has to happen inside end.
  host::TkProcess* p = start("sh -c \"trap '' TERM; read x; head -c 4194304 /dev/zero >&2; echo ok > " +
                                 done.string() + "\"",
                             host::kExecChannelsSeparate);
  ASSERT_NE(p, nullptr);
  finish(p);
  EXPECT_TRUE(std::filesystem::exists(done)) << "the client did not get past its standard error";
  std::filesystem::remove(done);
}

TEST_F(KernelTest, ChildStartsInItsOwnCleanSession) {
  std::string session_out, signals_out;
  {
    // Lives only in this block, so the thread's signals and descriptors are restored before the
    // results are examined, even when an ASSERT returns early.
    UncleanHostThread unclean;
    ASSERT_GE(unclean.leaked(), 100);
    // $$ is the shell's own pid even inside the commands it runs, so this lists the descriptors of
    // the shell and not those of ls.
    host::TkProcess* p = start("sh -c \"cat /proc/$$/stat; ls /proc/$$/fd\"");
    // The program reads its own mask: a shell blocks signals while it waits.
    host::TkProcess* q = start("grep -E ^Sig(Blk|Ign): /proc/self/status");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    session_out = read_all(p);
    signals_out = read_all(q);
    // Ended by hand because q is still live; finish would see a live count of 1 here.
    EXPECT_EQ(p->ops->end(p), qavx::kOk);
    p->ops->release(p);
    finish(q);
  }

  std::istringstream out(session_out);
  std::string stat;
  ASSERT_TRUE(std::getline(out, stat));
  // Skips the pid and the parenthesised name, so the fields start with the state, then parent,
  // process group, session and terminal.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // atol stops at the space after the first field, which is the pid. A session leader has its
  // process group and session equal to that pid.
  const long pid = std::atol(stat.c_str());
  EXPECT_EQ(ppid, ::getpid());
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0) << "controlling terminal";
  std::vector<std::string> fds;
  for (std::string line; std::getline(out, line);) fds.push_back(line);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  std::istringstream sig(signals_out);
  std::string line;
  ASSERT_TRUE(std::getline(sig, line));
  EXPECT_EQ(line, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(std::getline(sig, line));
  ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
  // glibc's spawn leaves its own two internal signals (32, 33) ignored.
  constexpr unsigned long long kGlibcInternal = 3ull << 31;
  // Signal s is bit s-1 in this mask, so signals 32 and 33 are bits 31 and 32, or 0x180000000. An
  // inherited ignored SIGUSR1, number 10 on x86, would leave 0x200 and fail. The "SigIgn:" label
  // and its tab take 8 characters.
  EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & ~kGlibcInternal, 0u) << line;
}

TEST_F(KernelTest, WaitingReadTimesOutWithTheCurrentSetting) {
  host::TkProcess* p = start("cat");
  ASSERT_NE(p, nullptr);
  settings.client_read_timeout_ms = 50;  // read at each call, not at construction
  char buf[8];
  std::int64_t n = -1;
  EXPECT_EQ(p->ops->read(p, host::kReadWait, buf, sizeof buf, &n, nullptr), qavx::kPipeTimeout);
  EXPECT_EQ(n, 0);
  finish(p);
}

TEST_F(KernelTest, WaitAnswersTimeoutOutputAndEnd) {
  // The shell stays silent until a line is written, so the test decides when each of the three
  // answers is due.
  host::TkProcess* p = start("sh -c \"read x; echo got$x\"");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ops->wait(p, 50, nullptr), qavx::kPipeTimeout);
  ASSERT_EQ(p->ops->write(p, "1\n", 2, nullptr), qavx::kOk);
  EXPECT_EQ(p->ops->wait(p, kTestReadTimeoutMs, nullptr), qavx::kOk);
  EXPECT_EQ(p->ops->wait(p, 0, nullptr), qavx::kOk) << "wait must not take the output";
  EXPECT_EQ(read_until(p, "\n"), "got1\n");
  EXPECT_EQ(p->ops->wait(p, kTestReadTimeoutMs, nullptr), qavx::kPipeEnded);
  finish(p);
}

TEST_F(KernelTest, WriteToExitedChildFailsWithoutSignal) {
  host::TkProcess* p = start("true");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(read_all(p), "");
  EXPECT_EQ(p->ops->wait(p, 0, nullptr), qavx::kPipeEnded);
  // The kernel may drop the input pipe's reader just after the output's:
  // writes land in the pipe until then. Reaching the checks at all means no
  // SIGPIPE killed the test.
  qavx::Status st = qavx::kOk;
  const auto deadline = Clock::now() + kOverallDeadline;
  while (st == qavx::kOk && Clock::now() < deadline) {
    st = p->ops->write(p, "x\n", 2, nullptr);
    if (st == qavx::kOk) ::usleep(1000);
  }
  EXPECT_NE(st, qavx::kOk);
  sigset_t pending, mask;
  // Looks for a SIGPIPE that was held back during the write but left pending; it would strike as
  // soon as it was unblocked.
  sigpending(&pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "mask not restored";
  EXPECT_EQ(p->ops->end(p), qavx::kOk);
  // The process object stays usable between end and release: a write must still answer with an
  // error status.
  EXPECT_NE(p->ops->write(p, "x\n", 2, nullptr), qavx::kOk) << "input closed by end";
  p->ops->release(p);
}

// The ways a process can be given up. Each must leave the child reaped and the descriptor count
// where it started.
enum class LetGo { end_then_release, release_only, kernel_destroyed };

class ProcessLetGo : public KernelTest, public ::testing::WithParamInterface<LetGo> {};

TEST_P(ProcessLetGo, ReapsTheChildAndClosesItsPipes) {
  const int fds = open_fds();
  // exec replaces the shell by cat under the same pid, so the printed number is that of the direct
  // child, the one to be reaped.
  host::TkProcess* p = start("sh -c \"echo $$; exec cat\"");
  ASSERT_NE(p, nullptr);
  auto pids = pids_in(read_until(p, "\n"));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(kernel->live_processes(), 1u);
  switch (GetParam()) {
    case LetGo::end_then_release:
      EXPECT_EQ(p->ops->end(p), qavx::kOk);
      EXPECT_EQ(p->ops->end(p), qavx::kOk) << "a second end is harmless";
      p->ops->release(p);
      break;
    case LetGo::release_only: p->ops->release(p); break;
    case LetGo::kernel_destroyed:
      // The extension and journal are released first because TearDown skips them once the kernel
      // is gone. The process is deliberately not released: the kernel's destructor has to end it.
      tk->ops->release(tk, ext);
      tk->ops->release(tk, journal);
      kernel.reset();
      break;
  }
  if (kernel) {
    EXPECT_EQ(kernel->live_processes(), 0u);
  }
  // False means that a zombie fails the check, so the child must have been waited for.
  EXPECT_TRUE(process_gone(pids[0], false)) << "not reaped";
  EXPECT_EQ(open_fds(), fds);
}

INSTANTIATE_TEST_SUITE_P(Kernel, ProcessLetGo,
                         ::testing::Values(LetGo::end_then_release, LetGo::release_only,
                                           LetGo::kernel_destroyed));

// Ignores both its closed input and SIGTERM, and so does its own child.
TEST_F(KernelTest, StubbornChildIsStillEnded) {
  // Prints the pids of the shell and of its sleep. An ignored signal stays ignored in child
  // processes, so SIGTERM moves neither of them.
  host::TkProcess* p = start("sh -c \"trap '' TERM; sleep 30 & echo $$ $!; wait\"");
  ASSERT_NE(p, nullptr);
  std::string line = read_until(p, "\n");
  auto pids = pids_in(line);
  ASSERT_EQ(pids.size(), 2u) << line;
  finish(p);
  EXPECT_TRUE(process_gone(pids[0], false)) << "shell not reaped";
  // With the shell dead, the sleep is reparented and some other process reaps it, hence the more
  // patient check.
  EXPECT_TRUE(eventually_gone(pids[1])) << "its child survived";
}

TEST_F(KernelTest, EndAllClientsKillsEveryClientGroupAtOnce) {
  std::vector<pid_t> pids;
  host::TkProcess* procs[2];
  // A reference to the array element, so that the started processes are kept for the second loop.
  for (auto*& p : procs) {
    p = start("sh -c \"trap '' TERM; sleep 30 & echo $$ $!; wait\"");
    ASSERT_NE(p, nullptr);
    auto line = pids_in(read_until(p, "\n"));
    ASSERT_EQ(line.size(), 2u);
    pids.insert(pids.end(), line.begin(), line.end());
  }
  const auto before = Clock::now();
  end_all_clients();
  for (pid_t pid : pids) EXPECT_TRUE(eventually_gone(pid)) << pid;
  // At once: no grace for a client that ignores its closed input and SIGTERM.
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1500));
  for (auto* p : procs) {
    // Killing the clients does not free their objects. The output reads as ended, and each process
    // still has to be ended and released as usual.
    EXPECT_EQ(p->ops->wait(p, kTestReadTimeoutMs, nullptr), qavx::kPipeEnded);
    EXPECT_EQ(p->ops->end(p), qavx::kOk);
    p->ops->release(p);
  }
  EXPECT_EQ(kernel->live_processes(), 0u);
}

// Children of `parent` as /proc shows them.
int children_of(pid_t parent) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    n += ppid == parent ? 1 : 0;
  }
  return n;
}

// What the harness reports through its exit status.
enum HarnessExit : int {
  kAllGone = 0,
  // The values below continue with 11, 12 and 13, so the number in a failed check tells which
  // stage went wrong.
  kHostFailed = 10,   // the host could not start its client
  kNoReport,          // the host's report did not arrive
  kSurvivors,         // something the host left outlived the deadline
  kWatcherIsAChild,   // the host had a child besides its client
};

// A host (a fork that starts a client through the kernel: a shell and its own
// child) killed outright leaves nothing behind. The harness is a subreaper, so
// everything the host leaves is reparented to it and can be waited for.
[[noreturn]] void run_harness() {
  ::alarm(60);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int report[2];
  if (::pipe(report) != 0) ::_exit(kHostFailed);
  const pid_t host_pid = ::fork();
  if (host_pid == 0) {
    ::close(report[0]);
    Settings settings;
    settings.client_read_timeout_ms = kTestReadTimeoutMs;
    PosixKernel kernel(settings);
    host::TkHandle* tk = kernel.handle();
    host::TkJournalParams jp{};
    jp.buffer_size = host::kJournalBufferSize;
    jp.flags = host::kJournalFlags;
    host::TkJournal* journal = tk->ops->create_journal(tk, &jp, 0, "journal");
    host::TkExtension* ext = tk->ops->load_extension(tk, kTkels, 5, journal);
    if (ext == nullptr) ::_exit(kHostFailed);
    host::TkExecRecord rec{};
    std::uint8_t env[host::kExecEnvironmentSize]{};
    // The sleep lasts far longer than the 10 seconds the harness allows, so it cannot pass by
    // simply running out.
    const std::string command = "sh -c \"sleep 60 & echo $$ $!; wait\"";
    rec.command = command.c_str();
    rec.environment = env;
    rec.mode = host::kExecMode;
    rec.options = host::kExecOptions;
    host::TkProcess* p = nullptr;
    if (ext->ops->call(ext, &rec, "exec", journal, &p, 0) != qavx::kOk) ::_exit(kHostFailed);
    std::string line;
    char buf[256];
    std::int64_t n = 0;
    while (line.find('\n') == std::string::npos &&
           p->ops->read(p, host::kReadWait, buf, sizeof buf, &n, nullptr) == qavx::kOk)
      line.append(buf, static_cast<std::size_t>(n));
    // Counted by the host itself as the third number of the report. The shell is its child and the
    // sleep is the shell's, so 1 is expected; a watcher started as a direct child would make it 2.
    line += std::to_string(children_of(::getpid())) + "\n";
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(kHostFailed);
    // The host never leaves this loop by itself, so SIGKILL ends it with no destructor run and no
    // chance to clean up.
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string text;
  char buf[256];
  // The report is two lines, the pids and then the count. If the host exits early, the read
  // returns 0, because the parent has closed its own copy of the write end.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    if (std::count(text.begin(), text.end(), '\n') >= 2) break;
  }
  const std::vector<pid_t> got = pids_in(text);
  ::kill(host_pid, SIGKILL);
  if (got.size() != 3) ::_exit(kNoReport);
  // Reaps the host, its clients and the watcher as they go.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // A positive result means that one process was reaped, so the loop asks again at once. 0 means
  // that some are alive but none has exited, and ECHILD that nothing is left, which is the success
  // being waited for.
  for (;;) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) break;
    if (r == 0) {
      // The leftovers are killed before reporting so that a failed run does not leave them behind.
      if (Clock::now() >= deadline) {
        ::kill(got[0], SIGKILL);
        ::kill(got[1], SIGKILL);
        ::_exit(kSurvivors);
      }
      ::usleep(5 * 1000);
    }
  }
  ::_exit(got[2] == 1 ? kAllGone : kWatcherIsAChild);
}

TEST(KernelLifeline, HostKilledOutrightLeavesNoClient) {
  const pid_t harness = ::fork();
  ASSERT_GE(harness, 0);
  // Runs in a fork because the harness becomes a subreaper and waits for any child, which would
  // disturb the test process. run_harness does not return, so the fork never reaches the checks
  // below.
  if (harness == 0) run_harness();
  int status = 0;
  ASSERT_EQ(::waitpid(harness, &status, 0), harness);
  // If the harness hangs, its alarm kills it, and that shows up here as a signal instead of
  // blocking the whole test run.
  ASSERT_TRUE(WIFEXITED(status)) << "harness ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kAllGone);
}

}  // namespace
