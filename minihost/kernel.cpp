#include "minihost/kernel.h"

#include "minihost/lifeline.h"
#include "util/open_file_position.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <cstdio>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

extern char** environ;

namespace minihost {

namespace {

using qavx::Status;
using qavx::to_status;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Failures of this kernel; a caller can only rely on them being nonzero.
constexpr Status kTkBadArgument = to_status(0x803fc101);
constexpr Status kTkNoRoom = to_status(0x803fc102);
constexpr Status kTkExecFailed = to_status(0x803fc103);
constexpr Status kTkUnknownEntry = to_status(0x803fc104);
constexpr Status kTkWriteFailed = to_status(0x803fc105);
constexpr Status kTkReadFailed = to_status(0x803fc106);
constexpr Status kTkEndFailed = to_status(0x803fc107);

constexpr std::uint32_t kObjectMagic = 0x544b4f42;  // "TKOB"
constexpr char kExtensionName[] = "tkels";
constexpr std::int32_t kExtensionNameLength = 5;
constexpr char kExecEntry[] = "exec";
constexpr char kLocaleVariable[] = "LC_ALL=C.UTF-8";

// How end lets a client go: first on its own, then asked, then forced. Every
// command has had its answer by the time a client is ended, so one that
// still runs half a second after its input closed is stuck (a connect that
// hangs, a timed-out transfer): the graces are short, so that a timeout ends
// the client within a second of its value.
constexpr milliseconds kExitGrace{500};
constexpr milliseconds kTermGrace{500};
constexpr milliseconds kKillGrace{5000};
constexpr milliseconds kEndPollStep{10};
// Keeps deadlines far from clock overflow.
constexpr std::int64_t kLongestWaitMs = std::int64_t{1} << 40;
constexpr int kLowestPipeFd = 3;  // above the child's standard descriptors
// Room for the client's words while the host is busy elsewhere: its standard
// error is non-blocking once ssh has set it so, and a write into a full pipe
// would lose them. Best effort: the system may allow less.
constexpr int kErrorPipeBytes = 1 << 20;

enum class Kind : std::uint32_t { pool = 1, journal, converter, extension, process };

struct Tag {
  std::uint32_t magic = kObjectMagic;
  Kind kind;
};

using qavx::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor at or above kLowestPipeFd so the child's dup2 calls
// cannot overwrite one pipe end with another.
bool raise_fd(UniqueFd& fd) {
  if (fd.get() >= kLowestPipeFd) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kLowestPipeFd);
  if (moved < 0) return false;
  fd = UniqueFd(moved);
  return true;
}

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return raise_fd(p.read) && raise_fd(p.write);
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Clock::time_point deadline_after(std::int64_t ms) {
  return Clock::now() + milliseconds(std::clamp<std::int64_t>(ms, 0, kLongestWaitMs));
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Polls the descriptors until the deadline: the number ready, 0 on timeout,
// -1 on error.
int poll_all_until(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    int n = ::poll(fds, count, ms_until(deadline));
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return -1;
    if (n == 0 && Clock::now() >= deadline) return 0;
  }
}

// Polls one descriptor until the deadline: its revents, 0 on timeout, -1 on error.
int poll_until(int fd, short events, Clock::time_point deadline) {
  pollfd pfd{fd, events, 0};
  int n = poll_all_until(&pfd, 1, deadline);
  return n > 0 ? pfd.revents : n;
}

void sleep_for(milliseconds step) {
  timespec ts{0, static_cast<long>(std::chrono::nanoseconds(step).count())};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Keeps a write to a closed pipe from signalling the host: SIGPIPE is blocked
// in this thread only and a SIGPIPE the write raised is consumed. No handler
// is installed, so the host's own disposition stays untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Already pending means already blocked: leave it to its owner.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) return;
    active_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!active_) return;
    int saved = errno;
    if (got_epipe_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void saw_epipe() { got_epipe_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool active_ = false;
  bool got_epipe_ = false;
};

// The host's environment with the client locale forced.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back(kLocaleVariable);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok = posix_spawnattr_init(&attr) == 0;
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok = posix_spawn_file_actions_init(&actions) == 0;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// Kept private to this file: other files of the library may use the same names.
struct Pool {
  Tag tag{.kind = Kind::pool};
  std::vector<std::unique_ptr<std::byte[]>> blocks;
};
struct Journal {
  Tag tag{.kind = Kind::journal};
};
struct Converter {
  Tag tag{.kind = Kind::converter};
};
struct Extension {
  host::TkExtension base;
  Tag tag{.kind = Kind::extension};
  PosixKernel::Impl* impl;
};
struct Process;

}  // namespace

struct PosixKernel::Impl {
  struct Handle {
    host::TkHandle tk;
    Impl* impl;
  };

  explicit Impl(const Settings& s);
  ~Impl();

  const Settings& settings;
  Handle handle;
  mutable std::mutex mutex;
  std::unordered_map<const void*, Kind> objects;
  std::unordered_set<Process*> processes;
  std::size_t live = 0;

  template <typename T>
  T* adopt(std::unique_ptr<T> object) {
    std::lock_guard lock(mutex);
    objects.emplace(object.get(), object->tag.kind);
    return object.release();
  }
  bool holds(const void* object, Kind kind) const {
    std::lock_guard lock(mutex);
    auto it = objects.find(object);
    return it != objects.end() && it->second == kind;
  }
  // Forgets the object; its kind, or nothing if it is not ours.
  std::optional<Kind> forget(const void* object) {
    std::lock_guard lock(mutex);
    auto it = objects.find(object);
    if (it == objects.end()) return std::nullopt;
    Kind k = it->second;
    objects.erase(it);
    return k;
  }
  void count_reaped() {
    std::lock_guard lock(mutex);
    --live;
  }

  std::int32_t exec(const host::TkExecRecord* record, host::TkProcess** out);
  std::int32_t start(const host::TkExecRecord* record, host::TkProcess** out);
};

namespace {

void delete_object(void* object, Kind kind);

// The parent's reading end of one of the client's output pipes.
struct Channel {
  UniqueFd fd;
  bool ended = false;
  bool live() const { return fd && !ended; }
};

// One running client and the parent's ends of its pipes.
struct Process {
  host::TkProcess base;
  Tag tag{.kind = Kind::process};
  PosixKernel::Impl* impl;
  pid_t pid = -1;
  lifeline::Slot slot;  // listed while unreaped: the host's death ends the client
  UniqueFd input;   // client's standard input
  Channel output;   // client's standard output, and its error when merged
  Channel error;    // client's standard error when separate; never open when merged
  bool reaped = false;
  bool ended = false;
  UniqueFd exit_fd;  // a pidfd of the client, opened when end first waits for its exit
  Status end_status = qavx::kOk;

  std::int32_t write(const void* bytes, std::int64_t length);
  std::int32_t read(Channel& ch, std::int32_t flag, void* buf, std::int64_t size, std::int64_t* count);
  std::int32_t wait(std::int64_t ms);
  std::int32_t wait_either(std::int64_t ms, std::uint32_t* ready);
  std::int32_t end();

 private:
  enum class Exit { running, zombie, gone };
  Exit exit_state();
  bool reap();
  bool wait_exit(milliseconds grace);
  void drain_output(Clock::time_point until);
};

Process* as_process(host::TkProcess* p) {
  auto* proc = reinterpret_cast<Process*>(p);
  if (!proc || proc->tag.magic != kObjectMagic || proc->tag.kind != Kind::process) return nullptr;
  return proc;
}

std::int32_t process_write(host::TkProcess* p, const void* bytes, std::int64_t length,
                           host::TkJournal*) {
  Process* proc = as_process(p);
  return proc ? proc->write(bytes, length) : kTkBadArgument;
}

std::int32_t process_read(host::TkProcess* p, std::int32_t flag, void* buf, std::int64_t size,
                          std::int64_t* count, host::TkJournal*) {
  Process* proc = as_process(p);
  if (!proc) {
    if (count) *count = 0;
    return kTkBadArgument;
  }
  return proc->read(proc->output, flag, buf, size, count);
}

std::int32_t process_read_error(host::TkProcess* p, std::int32_t flag, void* buf, std::int64_t size,
                                std::int64_t* count, host::TkJournal*) {
  Process* proc = as_process(p);
  if (!proc) {
    if (count) *count = 0;
    return kTkBadArgument;
  }
  return proc->read(proc->error, flag, buf, size, count);
}

std::int32_t process_wait_either(host::TkProcess* p, std::int64_t ms, std::uint32_t* ready, host::TkJournal*) {
  if (ready) *ready = 0;
  Process* proc = as_process(p);
  return proc && ready ? proc->wait_either(ms, ready) : kTkBadArgument;
}

std::int32_t process_wait(host::TkProcess* p, std::int64_t ms, host::TkJournal*) {
  Process* proc = as_process(p);
  return proc ? proc->wait(ms) : kTkBadArgument;
}

std::int32_t process_end(host::TkProcess* p) {
  Process* proc = as_process(p);
  return proc ? proc->end() : kTkBadArgument;
}

void process_release(host::TkProcess* p) {
  Process* proc = as_process(p);
  if (!proc) return;
  PosixKernel::Impl* impl = proc->impl;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->processes.erase(proc) == 0) return;
  }
  proc->end();
  delete proc;
}

std::int32_t process_position(host::TkProcess* p, const char* path, std::int64_t* position) {
  Process* proc = as_process(p);
  if (!proc || !path || !position || proc->pid <= 0) return kTkBadArgument;
  std::string found;
  const bool known = qavx::open_file_position(
      proc->pid, [path](const std::string& target) { return target == path; }, &found, position);
  return known ? qavx::kOk : qavx::kPipeTimeout;
}

constexpr host::TkProcessOps kProcessOps{
    sizeof(host::TkProcessOps), &process_write, &process_read, &process_wait, &process_end,
    &process_release,           &process_position, &process_read_error, &process_wait_either,
};

}  // namespace

std::int32_t Process::write(const void* bytes, std::int64_t length) {
  if (length < 0 || (length > 0 && !bytes)) return kTkBadArgument;
  if (!input) return kTkWriteFailed;
  const auto* p = static_cast<const char*>(bytes);
  std::int64_t done = 0;
  // A client that takes no input is a client that does not answer.
  const auto deadline = deadline_after(impl->settings.client_read_timeout_ms);
  while (done < length) {
    ssize_t n;
    int err;
    {
      SigpipeGuard guard;
      n = ::write(input.get(), p + done, static_cast<std::size_t>(length - done));
      err = errno;
      if (n < 0 && err == EPIPE) guard.saw_epipe();
    }
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      int r = poll_until(input.get(), POLLOUT, deadline);
      if (r == 0) return qavx::kPipeTimeout;
      if (r < 0) return kTkWriteFailed;
      continue;  // POLLERR shows up as EPIPE on the next write
    }
    return kTkWriteFailed;
  }
  return qavx::kOk;
}

std::int32_t Process::read(Channel& ch, std::int32_t flag, void* buf, std::int64_t size, std::int64_t* count) {
  if (count) *count = 0;
  if (!count || size < 0 || (size > 0 && !buf) || (flag != host::kReadWait && flag != host::kReadNow))
    return kTkBadArgument;
  if (!ch.live()) return qavx::kPipeEnded;
  if (size == 0) return qavx::kOk;
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size, host::kMaxRead));
  const auto deadline =
      deadline_after(flag == host::kReadWait ? impl->settings.client_read_timeout_ms : 0);
  for (;;) {
    ssize_t n = ::read(ch.fd.get(), buf, want);
    if (n > 0) {
      *count = n;
      return qavx::kOk;
    }
    if (n == 0) {
      ch.ended = true;
      return qavx::kPipeEnded;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kTkReadFailed;
    if (flag == host::kReadNow) return qavx::kOk;
    int r = poll_until(ch.fd.get(), POLLIN, deadline);
    if (r == 0) return qavx::kPipeTimeout;
    if (r < 0) return kTkReadFailed;
  }
}

std::int32_t Process::wait(std::int64_t ms) {
  if (!output.live()) return qavx::kPipeEnded;
  int r = poll_until(output.fd.get(), POLLIN, deadline_after(ms));
  if (r == 0) return qavx::kPipeTimeout;
  if (r < 0) return kTkReadFailed;
  if (r & POLLIN) return qavx::kOk;
  // Hang-up without data: every writer is gone and nothing is left.
  output.ended = true;
  return qavx::kPipeEnded;
}

std::int32_t Process::wait_either(std::int64_t ms, std::uint32_t* ready) {
  *ready = 0;
  if (!error.fd) {
    const std::int32_t r = wait(ms);
    if (r == qavx::kOk) *ready = host::kChannelOut;
    return r;
  }
  // Both at once: a client blocked on one full pipe writes nothing to the other.
  struct Polled {
    Channel* ch;
    std::uint32_t bit;
  };
  Polled polled[2];
  pollfd fds[2];
  nfds_t count = 0;
  for (Polled p : {Polled{&output, host::kChannelOut}, Polled{&error, host::kChannelErr}}) {
    if (!p.ch->live()) continue;
    polled[count] = p;
    fds[count] = pollfd{p.ch->fd.get(), POLLIN, 0};
    ++count;
  }
  if (count == 0) return qavx::kPipeEnded;
  const int n = poll_all_until(fds, count, deadline_after(ms));
  if (n == 0) return qavx::kPipeTimeout;
  if (n < 0) return kTkReadFailed;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // A hang-up without data is reported once; from then on only the other pipe is waited for.
    if (!(fds[i].revents & POLLIN)) polled[i].ch->ended = true;
    *ready |= polled[i].bit;
  }
  return qavx::kOk;
}

Process::Exit Process::exit_state() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid ? Exit::zombie : Exit::running;
    if (errno != EINTR) return Exit::gone;  // reaped behind our back (SIGCHLD ignored)
  }
}

bool Process::reap() {
  if (reaped) return true;
  Exit state = exit_state();
  if (state == Exit::running) return false;
  if (state == Exit::zombie) {
    // The unreaped leader still holds its pid as the group id, so this reaches
    // only what the client left behind, never a newcomer with a reused pid.
    ::kill(-pid, SIGKILL);
    lifeline::clear(slot);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  lifeline::clear(slot);
  reaped = true;
  impl->count_reaped();
  return true;
}

void Process::drain_output(Clock::time_point until) {
  Channel* live[2];
  pollfd fds[2];
  nfds_t count = 0;
  for (Channel* ch : {&output, &error}) {
    if (!ch->live()) continue;
    live[count] = ch;
    fds[count] = pollfd{ch->fd.get(), POLLIN, 0};
    ++count;
  }
  if (count > 0) {
    const int r = poll_all_until(fds, count, std::min(until, Clock::now() + kEndPollStep));
    bool open = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (r > 0 && fds[i].revents != 0) {
        // One read a step, so a chatty client cannot hold end here.
        char sink[host::kMaxRead];
        if (::read(fds[i].fd, sink, sizeof sink) == 0) live[i]->ended = true;
      }
      open = open || !live[i]->ended;
    }
    if (r >= 0 && open) return;
  }
  // Nothing more to read: wait for the exit itself, not a whole step after it.
  if (!exit_fd) exit_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_fd || poll_until(exit_fd.get(), POLLIN, std::min(until, Clock::now() + kEndPollStep)) < 0)
    sleep_for(kEndPollStep);
}

bool Process::wait_exit(milliseconds grace) {
  const auto until = Clock::now() + grace;
  while (!reap()) {
    if (Clock::now() >= until) return false;
    // Keeps a client that writes while quitting from stalling on a full pipe.
    drain_output(until);
  }
  return true;
}

std::int32_t Process::end() {
  if (ended) return end_status;
  ended = true;
  input.reset();
  if (!wait_exit(kExitGrace)) {
    ::kill(-pid, SIGTERM);
    if (!wait_exit(kTermGrace)) {
      ::kill(-pid, SIGKILL);
      wait_exit(kKillGrace);
    }
  }
  output.fd.reset();
  error.fd.reset();
  // Still unreaped: the destructor tries again.
  if (!reaped) {
    ended = false;
    end_status = kTkEndFailed;
  }
  return end_status;
}

namespace {

PosixKernel::Impl* impl_of(host::TkHandle* tk) {
  return tk ? reinterpret_cast<PosixKernel::Impl::Handle*>(tk)->impl : nullptr;
}

host::TkPool* create_pool(host::TkHandle* tk, const host::TkPoolParams* params, std::int64_t,
                          const char*) {
  auto* impl = impl_of(tk);
  if (!impl || !params) return nullptr;
  if (std::any_of(std::begin(params->bytes), std::end(params->bytes), [](auto b) { return b != 0; }))
    return nullptr;
  try {
    return reinterpret_cast<host::TkPool*>(impl->adopt(std::make_unique<Pool>()));
  } catch (...) {
    return nullptr;
  }
}

host::TkJournal* create_journal(host::TkHandle* tk, const host::TkJournalParams* params,
                                std::int64_t, const char*) {
  auto* impl = impl_of(tk);
  if (!impl || !params || params->buffer_size != host::kJournalBufferSize ||
      params->flags != host::kJournalFlags)
    return nullptr;
  try {
    return reinterpret_cast<host::TkJournal*>(impl->adopt(std::make_unique<Journal>()));
  } catch (...) {
    return nullptr;
  }
}

std::int32_t extension_call(host::TkExtension* ext, host::TkExecRecord* record, const char* entry,
                            host::TkJournal*, host::TkProcess** process, std::int64_t) {
  if (process) *process = nullptr;
  auto* e = reinterpret_cast<Extension*>(ext);
  if (!e || e->tag.magic != kObjectMagic || e->tag.kind != Kind::extension ||
      !e->impl->holds(e, Kind::extension) || !process)
    return kTkBadArgument;
  if (!entry || std::strcmp(entry, kExecEntry) != 0) return kTkUnknownEntry;
  try {
    return e->impl->exec(record, process);
  } catch (...) {
    return kTkExecFailed;
  }
}

constexpr host::TkExtensionOps kExtensionOps{sizeof(host::TkExtensionOps), &extension_call};

host::TkExtension* load_extension(host::TkHandle* tk, const std::uint32_t* name, std::int32_t count,
                                  host::TkJournal*) {
  auto* impl = impl_of(tk);
  if (!impl || !name || count != kExtensionNameLength) return nullptr;
  for (std::int32_t i = 0; i < count; ++i) {
    if (name[i] != static_cast<unsigned char>(kExtensionName[i])) return nullptr;
  }
  try {
    auto ext = std::make_unique<Extension>();
    ext->base.ops = &kExtensionOps;
    ext->impl = impl;
    return &impl->adopt(std::move(ext))->base;
  } catch (...) {
    return nullptr;
  }
}

host::TkConverter* get_converter(host::TkHandle* tk, std::int32_t id, std::int64_t, host::TkJournal*) {
  auto* impl = impl_of(tk);
  if (!impl || id != host::kConverterUtf8) return nullptr;
  try {
    return reinterpret_cast<host::TkConverter*>(impl->adopt(std::make_unique<Converter>()));
  } catch (...) {
    return nullptr;
  }
}

void* pool_allocate(host::TkHandle* tk, host::TkPool* pool, std::uint64_t size, std::uint32_t flags) {
  auto* impl = impl_of(tk);
  if (!impl || flags != host::kTkPoolAllocFlags || !impl->holds(pool, Kind::pool)) return nullptr;
  try {
    // Zeroed, and never a null answer for a zero size.
    auto block = std::make_unique<std::byte[]>(std::max<std::uint64_t>(size, 1));
    auto* p = reinterpret_cast<Pool*>(pool);
    std::lock_guard lock(impl->mutex);
    p->blocks.push_back(std::move(block));
    return p->blocks.back().get();
  } catch (...) {
    return nullptr;
  }
}

std::int32_t convert(host::TkHandle* tk, host::TkConverter* conv, const char* src, std::int64_t src_len,
                     char* dst, std::int64_t dst_size, std::int64_t* out_len, std::int32_t) {
  if (out_len) *out_len = 0;
  auto* impl = impl_of(tk);
  if (!impl || !impl->holds(conv, Kind::converter) || src_len < 0 || (src_len > 0 && !src) || !dst ||
      dst_size <= 0)
    return kTkBadArgument;
  // The host's text is UTF-8 already: the conversion is a copy.
  if (src_len >= dst_size) {
    dst[0] = '\0';
    return kTkNoRoom;
  }
  if (src_len > 0) std::memmove(dst, src, static_cast<std::size_t>(src_len));
  dst[src_len] = '\0';
  if (out_len) *out_len = src_len;
  return qavx::kOk;
}

void release(host::TkHandle* tk, void* object) {
  auto* impl = impl_of(tk);
  if (!impl || !object) return;
  if (auto kind = impl->forget(object)) delete_object(object, *kind);
}

std::int32_t fill_random(host::TkHandle*, void* buf, std::int64_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, static_cast<std::size_t>(n), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kTkBadArgument;
    }
    p += got;
    n -= got;
  }
  return qavx::kOk;
}

constexpr host::TkOps kTkOps{
    sizeof(host::TkOps), &create_pool, &create_journal, &load_extension, &get_converter,
    &pool_allocate,      &convert,     &release,        &fill_random,
};

template <typename T>
void delete_checked(void* object, Kind kind) {
  auto* o = static_cast<T*>(object);
  if (o->tag.magic == kObjectMagic && o->tag.kind == kind) delete o;
}

void delete_object(void* object, Kind kind) {
  switch (kind) {
    case Kind::pool: delete_checked<Pool>(object, kind); break;
    case Kind::journal: delete_checked<Journal>(object, kind); break;
    case Kind::converter: delete_checked<Converter>(object, kind); break;
    case Kind::extension: delete_checked<Extension>(object, kind); break;
    case Kind::process: break;
  }
}

}  // namespace

PosixKernel::Impl::Impl(const Settings& s) : settings(s), handle{{&kTkOps}, this} {}

PosixKernel::Impl::~Impl() {
  for (Process* p : processes) {
    p->end();
    delete p;
  }
  for (auto& [object, kind] : objects) delete_object(const_cast<void*>(object), kind);
}

namespace {
thread_local int t_exec_error = 0;
std::function<void(std::string_view)> g_on_start;
}  // namespace

int last_exec_error() { return t_exec_error; }

void on_client_start(std::function<void(std::string_view command)> fn) { g_on_start = std::move(fn); }

std::int32_t PosixKernel::Impl::exec(const host::TkExecRecord* record, host::TkProcess** out) {
  t_exec_error = 0;
  if (g_on_start && record != nullptr && record->command != nullptr) g_on_start(record->command);
  const std::int32_t s = start(record, out);
  if (s != qavx::kOk && t_exec_error == 0) t_exec_error = errno;
  return s;
}

std::int32_t PosixKernel::Impl::start(const host::TkExecRecord* record, host::TkProcess** out) {
  errno = 0;
  if (!record || !record->command || record->mode != host::kExecMode ||
      record->options != host::kExecOptions ||
      (record->channels != host::kExecChannelsMerged && record->channels != host::kExecChannelsSeparate))
    return kTkBadArgument;
  const bool separate = record->channels == host::kExecChannelsSeparate;
  std::vector<std::string> words = split_command_line(record->command);
  if (words.empty()) return kTkExecFailed;

  Pipe in, outp;
  if (!make_pipe(in) || !make_pipe(outp)) return kTkExecFailed;
  if (!set_nonblocking(in.write.get()) || !set_nonblocking(outp.read.get())) return kTkExecFailed;

  SpawnAttr attr;
  SpawnActions actions;
  if (!attr.ok || !actions.ok) return kTkExecFailed;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (posix_spawnattr_setflags(&attr.attr, flags) != 0 ||
      posix_spawnattr_setsigdefault(&attr.attr, &all) != 0 ||
      posix_spawnattr_setsigmask(&attr.attr, &none) != 0)
    return kTkExecFailed;
  // A grandchild that inherits standard error (sftp's ssh) sets it
  // non-blocking; were it shared with standard output, the client's writes
  // would then fail with EAGAIN whenever the pipe is full and its output would
  // be lost. So standard error never shares an open file description with
  // standard output: merged, it goes into the same pipe through a description
  // of its own; separate, into a pipe of its own, made large.
  Pipe errp;
  UniqueFd err_write;
  if (separate) {
    if (!make_pipe(errp) || !set_nonblocking(errp.read.get())) return kTkExecFailed;
    ::fcntl(errp.write.get(), F_SETPIPE_SZ, kErrorPipeBytes);
    err_write = std::move(errp.write);
  } else {
    char self_path[64];
    std::snprintf(self_path, sizeof self_path, "/proc/self/fd/%d", outp.write.get());
    err_write = UniqueFd(::open(self_path, O_WRONLY | O_CLOEXEC));
    if (!err_write || !raise_fd(err_write)) return kTkExecFailed;
  }
  auto* fa = &actions.actions;
  if (posix_spawn_file_actions_adddup2(fa, in.read.get(), STDIN_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(fa, outp.write.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(fa, err_write.get(), STDERR_FILENO) != 0)
    return kTkExecFailed;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Also closes what another thread opened without close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1) != 0) return kTkExecFailed;
#endif

  std::vector<std::string> env = child_environment();
  std::vector<char*> argv = c_strings(words);
  std::vector<char*> envp = c_strings(env);

  auto proc = std::make_unique<Process>();
  proc->base.ops = &kProcessOps;
  proc->impl = this;
  proc->slot = lifeline::claim();
  if (!proc->slot) return kTkExecFailed;
  {
    // Counted before the child exists, so live never undercounts.
    std::lock_guard lock(mutex);
    processes.insert(proc.get());
    ++live;
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) {
    t_exec_error = rc;
    lifeline::clear(proc->slot);
    std::lock_guard lock(mutex);
    processes.erase(proc.get());
    --live;
    return kTkExecFailed;
  }
  lifeline::fill(proc->slot, pid);
  proc->pid = pid;
  proc->input = std::move(in.write);
  proc->output.fd = std::move(outp.read);
  proc->error.fd = std::move(errp.read);
  *out = &proc.release()->base;
  return qavx::kOk;
}

// Started before the host grows: the watcher is a fork, and what the host
// changes afterwards is copied for it.
PosixKernel::PosixKernel(const Settings& settings) : impl_(new Impl(settings)) { lifeline::ensure_watcher(); }

PosixKernel::~PosixKernel() { delete impl_; }

host::TkHandle* PosixKernel::handle() { return &impl_->handle.tk; }

std::size_t PosixKernel::live_processes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live;
}

void end_all_clients() { lifeline::kill_all(); }

void end_clients_started_before_interrupt() {
  static const unsigned cut = lifeline::next_generation();
  lifeline::kill_older(cut);
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;  // "" is an empty word
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace minihost
