#include "minihost/lifeline.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

namespace minihost::lifeline {

// Far more clients than one host runs at once; a full list refuses a start.
constexpr int kSlots = 16384;
constexpr pid_t kClaimed = -1;  // spawn under way: no pid yet
constexpr char kWatcherName[] = "minihost-watch";
constexpr long kPollStepNs = 100 * 1000 * 1000;

struct Table {
  std::atomic<pid_t> pid[kSlots];
  std::atomic<unsigned> born[kSlots];  // the generation that claimed the slot
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "shared with another process and read in signal handlers");

namespace {

struct State {
  std::mutex mutex;                // one start at a time
  std::atomic<pid_t> owner{0};     // the process this watcher and table belong to
  std::atomic<Table*> table{nullptr};
  std::atomic<int> hint{0};
  std::atomic<unsigned> generation{0};
  bool atfork_set = false;
};

State g_state;

void kill_listed(Table* t, unsigned before = ~0u) {
  for (int i = 0; i < kSlots; ++i) {
    const pid_t p = t->pid[i].load();
    if (p > 0 && t->born[i].load() < before) ::kill(-p, SIGKILL);
  }
}

// The watcher: nothing of the host but the list and, where the system has
// them, a descriptor that becomes readable when the host has ended.
[[noreturn]] void watch(int host_fd, pid_t host, Table* table) {
  if (host_fd >= 0 && host_fd != STDIN_FILENO) {
    if (::dup2(host_fd, STDIN_FILENO) < 0) ::_exit(1);
    host_fd = STDIN_FILENO;
  }
  ::close_range(host_fd >= 0 ? STDIN_FILENO + 1 : STDIN_FILENO, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Pins no mount the host may want to take away.
  if (::chdir("/") != 0) {
  }
  ::prctl(PR_SET_NAME, kWatcherName, 0, 0, 0);
  while (host_fd >= 0) {
    pollfd pfd{host_fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) host_fd = -1;
  }
  // Without a process descriptor the host is asked after, now and then.
  if (host_fd < 0) {
    while (::kill(host, 0) == 0 || errno == EPERM) {
      timespec step{0, kPollStepNs};
      ::nanosleep(&step, nullptr);
    }
  }
  kill_listed(table);
  ::_exit(0);
}

// A fork keeps no claim on its parent's list: it starts a watcher and list of
// its own. Async-signal-safe, as a handler run after fork must be.
void after_fork_in_child() {
  g_state.owner.store(0);
  g_state.table.store(nullptr);
}

// A slot copied into a fork names its parent's list, which the fork leaves alone.
bool ours(Slot slot) { return slot && slot.table == g_state.table.load(); }

// The watcher of `self`'s clients in `table`. Two forks: the watcher is
// nobody's child here, so the host's child counts and waits never see it,
// and in a session of its own no terminal signal reaches it.
bool start_watcher(pid_t self, Table* table) {
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Opened while the host is still this process's parent, so it names the host.
    const int host_fd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
    if (::getppid() != self) ::_exit(1);
    ::setsid();
    const pid_t watcher = ::fork();
    if (watcher == 0) watch(host_fd, self, table);
    ::_exit(watcher > 0 ? 0 : 1);
  }
  if (middle < 0) return false;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
  }
  // ECHILD: the host ignores SIGCHLD, and the outcome is not known.
  return r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

bool ensure_watcher() {
  const pid_t self = ::getpid();
  if (g_state.owner.load() == self) return true;
  std::lock_guard lock(g_state.mutex);
  if (g_state.owner.load() == self) return true;
  if (!g_state.atfork_set) {
    if (::pthread_atfork(nullptr, nullptr, &after_fork_in_child) != 0) return false;
    g_state.atfork_set = true;
  }
  // A table inherited from a parent stays mapped: a copied process object
  // may still point into it.
  void* mem = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  auto* table = new (mem) Table{};
  if (!start_watcher(self, table)) {
    ::munmap(mem, sizeof(Table));
    return false;
  }
  g_state.table.store(table);
  g_state.owner.store(self);
  return true;
}

Slot claim() {
  if (!ensure_watcher()) return {};
  Table* t = g_state.table.load();
  if (t == nullptr) return {};
  const int start = g_state.hint.load(std::memory_order_relaxed);
  for (int i = 0; i < kSlots; ++i) {
    const int k = (start + i) % kSlots;
    pid_t expected = 0;
    if (t->pid[k].compare_exchange_strong(expected, kClaimed)) {
      t->born[k].store(g_state.generation.load());
      g_state.hint.store((k + 1) % kSlots, std::memory_order_relaxed);
      return Slot{t, k};
    }
  }
  return {};
}

void fill(Slot slot, pid_t pid) {
  if (ours(slot)) slot.table->pid[slot.index].store(pid);
}

void clear(Slot& slot) {
  if (ours(slot)) slot.table->pid[slot.index].store(0);
  slot = {};
}

void kill_all() {
  const int saved = errno;
  Table* t = g_state.table.load();
  if (t != nullptr && g_state.owner.load() == ::getpid()) kill_listed(t);
  errno = saved;
}

unsigned next_generation() { return g_state.generation.fetch_add(1) + 1; }

void kill_older(unsigned generation) {
  const int saved = errno;
  Table* t = g_state.table.load();
  if (t != nullptr && g_state.owner.load() == ::getpid()) kill_listed(t, generation);
  errno = saved;
}

}  // namespace minihost::lifeline
