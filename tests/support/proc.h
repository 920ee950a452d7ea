// This process's view of /proc for the tests: what a process table says,
// read so that a process ending meanwhile costs nothing but its line.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qavx::test {

// A small file of /proc read with plain reads: its process may go while it
// is read, and a stream would throw then (from any thread).
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;

  // Whether it runs `program`: a client release built beside the system's
  // may be a script that execs the real binary as PROGRAM.real.
  bool runs(const std::string& program) const { return comm == program || comm == program + ".real"; }
};

// Every process /proc shows now; those that go while it is read are left out.
inline std::vector<ProcEntry> proc_table() {
  std::vector<ProcEntry> table;
  std::error_code ec;
  // Non-throwing steps: processes come and go while /proc is read.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    // The command name may hold blanks and parentheses: it ends at the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    long ppid = 0;
    fields >> p.state >> ppid;
    p.ppid = static_cast<pid_t>(ppid);
    table.push_back(p);
  }
  return table;
}

// Children of this process, zombies included.
inline int child_count() {
  int n = 0;
  const pid_t self = ::getpid();
  for (const auto& p : proc_table()) n += p.ppid == self ? 1 : 0;
  return n;
}

}  // namespace qavx::test
