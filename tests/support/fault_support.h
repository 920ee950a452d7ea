// What the fault tests do to the world around the module: find and signal
// this process's own children and a test server's processes, keep a few
// cores busy, make a server stall now and then, and mount a small tmpfs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc.h"

namespace qavx::test {

// Children of this process running `comm` and not yet dead.
inline std::vector<pid_t> live_children_named(const std::string& comm) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& p : proc_table()) {
    if (p.ppid == self && p.runs(comm) && p.state != 'Z') found.push_back(p.pid);
  }
  return found;
}

// Everything below `root` (not root itself), zombies left out.
inline std::vector<pid_t> descendants(pid_t root) {
  const auto table = proc_table();
  std::set<pid_t> below{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if (p.state != 'Z' && below.count(p.ppid) != 0 && below.insert(p.pid).second) grew = true;
    }
  }
  below.erase(root);
  return {below.begin(), below.end()};
}

// The words of a process's command line; empty once it is gone.
inline std::vector<std::string> command_words(pid_t pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
  return words;
}

// This process's open descriptors and what each one is, for a failure's report.
inline std::string descriptor_list() {
  std::string list;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    list += "  " + it->path().filename().string() + " -> " + (link_ec ? "?" : target.string()) + "\n";
  }
  return list;
}

// A loopback port nothing listens on right now.
inline int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A few children that spin until this object goes (or this process dies),
// so the clients and the server compete for the processors.
class BusyLoad {
 public:
  explicit BusyLoad(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Stops the processes `targets` names, lets them run for a moment, stops
// them again, until this object goes; every one it stopped is continued.
class Stutter {
 public:
  Stutter(std::function<std::vector<pid_t>()> targets, std::chrono::milliseconds stopped,
          std::chrono::milliseconds running)
      : targets_(std::move(targets)), stopped_(stopped), running_(running), thread_([this] { loop(); }) {}
  ~Stutter() {
    done_ = true;
    thread_.join();
  }
  Stutter(const Stutter&) = delete;
  Stutter& operator=(const Stutter&) = delete;
  int pauses() const { return pauses_; }

 private:
  void loop() {
    while (!done_) {
      const std::vector<pid_t> now = targets_();
      for (pid_t pid : now) ::kill(pid, SIGSTOP);
      if (!now.empty()) ++pauses_;
      std::this_thread::sleep_for(stopped_);
      for (pid_t pid : now) ::kill(pid, SIGCONT);
      std::this_thread::sleep_for(running_);
    }
  }

  std::function<std::vector<pid_t>()> targets_;
  std::chrono::milliseconds stopped_, running_;
  std::atomic<bool> done_{false};
  std::atomic<int> pauses_{0};
  std::thread thread_;
};

// A tmpfs of `bytes` on an empty directory; unmounted when this goes.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
    const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace qavx::test
