// One running client of the kernel: writes to its input, reads of its
// output and error with deadlines, waits for either, and its end, first on
// its own, then asked, then forced.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "minihost/kernel_internal.h"
#include "util/open_file_position.h"

namespace minihost::tk {

namespace {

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

std::int32_t read_channel(host::TkProcess* p, Channel Process::*channel, std::int32_t flag, void* buf,
                          std::int64_t size, std::int64_t* count) {
  Process* proc = as_process(p);
  if (!proc) {
    if (count) *count = 0;
    return kTkBadArgument;
  }
  return proc->read(proc->*channel, flag, buf, size, count);
}

std::int32_t process_read(host::TkProcess* p, std::int32_t flag, void* buf, std::int64_t size,
                          std::int64_t* count, host::TkJournal*) {
  return read_channel(p, &Process::output, flag, buf, size, count);
}

std::int32_t process_read_error(host::TkProcess* p, std::int32_t flag, void* buf, std::int64_t size,
                                std::int64_t* count, host::TkJournal*) {
  return read_channel(p, &Process::error, flag, buf, size, count);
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

}  // namespace

const host::TkProcessOps kProcessOps{
    sizeof(host::TkProcessOps), &process_write, &process_read, &process_wait, &process_end,
    &process_release,           &process_position, &process_read_error, &process_wait_either,
};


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

}  // namespace minihost::tk
