// The start of a client: its pipes (standard error merged into the output
// or in a pipe of its own), spawned in a session of its own with the host's
// environment and the client locale, and listed for the watcher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "minihost/kernel_internal.h"

extern char** environ;

namespace minihost {

using namespace tk;

namespace {

constexpr char kLocaleVariable[] = "LC_ALL=C.UTF-8";
constexpr int kLowestPipeFd = 3;  // above the child's standard descriptors
// Room for the client's words while the host is busy elsewhere: its standard
// error is non-blocking once ssh has set it so, and a write into a full pipe
// would lose them. Best effort: the system may allow less.
constexpr int kErrorPipeBytes = 1 << 20;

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

// A client's pipes: the parent's ends and the child's. A grandchild that
// inherits standard error (sftp's ssh) sets it non-blocking; were it shared
// with standard output, the client's writes would then fail with EAGAIN
// whenever the pipe is full and its output would be lost. So standard error
// never shares an open file description with standard output: merged, it
// goes into the same pipe through a description of its own; separate, into
// a pipe of its own, made large.
struct ChildPipes {
  Pipe in;
  Pipe out;
  Pipe err;            // when separate
  UniqueFd err_write;  // the child's standard error
};

bool open_pipes(bool separate, ChildPipes* p) {
  if (!make_pipe(p->in) || !make_pipe(p->out)) return false;
  if (!set_nonblocking(p->in.write.get()) || !set_nonblocking(p->out.read.get())) return false;
  if (separate) {
    if (!make_pipe(p->err) || !set_nonblocking(p->err.read.get())) return false;
    ::fcntl(p->err.write.get(), F_SETPIPE_SZ, kErrorPipeBytes);
    p->err_write = std::move(p->err.write);
    return true;
  }
  char self_path[64];
  std::snprintf(self_path, sizeof self_path, "/proc/self/fd/%d", p->out.write.get());
  p->err_write = UniqueFd(::open(self_path, O_WRONLY | O_CLOEXEC));
  return p->err_write && raise_fd(p->err_write);
}

// A session of its own, whose group end signals, with the default signal
// dispositions and nothing blocked.
bool set_attributes(SpawnAttr& attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  return posix_spawnattr_setflags(&attr.attr, flags) == 0 && posix_spawnattr_setsigdefault(&attr.attr, &all) == 0 &&
         posix_spawnattr_setsigmask(&attr.attr, &none) == 0;
}

// The child's standard descriptors are its pipes, and it keeps no other.
bool set_actions(SpawnActions& actions, const ChildPipes& p) {
  auto* fa = &actions.actions;
  if (posix_spawn_file_actions_adddup2(fa, p.in.read.get(), STDIN_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(fa, p.out.write.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(fa, p.err_write.get(), STDERR_FILENO) != 0)
    return false;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Also closes what another thread opened without close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1) != 0) return false;
#endif
  return true;
}

}  // namespace

std::int32_t PosixKernel::Impl::start(const host::TkExecRecord* record, host::TkProcess** out, int* spawn_error) {
  errno = 0;
  if (!record || !record->command || record->mode != host::kExecMode ||
      record->options != host::kExecOptions ||
      (record->channels != host::kExecChannelsMerged && record->channels != host::kExecChannelsSeparate))
    return kTkBadArgument;
  std::vector<std::string> words = split_command_line(record->command);
  if (words.empty()) return kTkExecFailed;

  ChildPipes pipes;
  SpawnAttr attr;
  SpawnActions actions;
  if (!open_pipes(record->channels == host::kExecChannelsSeparate, &pipes) || !attr.ok || !actions.ok ||
      !set_attributes(attr) || !set_actions(actions, pipes))
    return kTkExecFailed;
  std::vector<std::string> env = child_environment();
  std::vector<char*> argv = c_strings(words);
  std::vector<char*> envp = c_strings(env);

  std::unique_ptr<Process> proc = admit();
  if (!proc) return kTkExecFailed;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions.actions, &attr.attr, argv.data(), envp.data());
  if (rc != 0) {
    *spawn_error = rc;
    dismiss(proc.get());
    return kTkExecFailed;
  }
  lifeline::fill(proc->slot, pid);
  proc->pid = pid;
  proc->input = std::move(pipes.in.write);
  proc->output.fd = std::move(pipes.out.read);
  proc->error.fd = std::move(pipes.err.read);
  *out = &proc.release()->base;
  return qavx::kOk;
}

std::unique_ptr<Process> PosixKernel::Impl::admit() {
  auto proc = std::make_unique<Process>();
  proc->base.ops = &kProcessOps;
  proc->impl = this;
  proc->slot = lifeline::claim();
  if (!proc->slot) return nullptr;
  // Counted before the child exists, so live never undercounts.
  std::lock_guard lock(mutex);
  processes.insert(proc.get());
  ++live;
  return proc;
}

void PosixKernel::Impl::dismiss(Process* proc) {
  lifeline::clear(proc->slot);
  std::lock_guard lock(mutex);
  processes.erase(proc);
  --live;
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
