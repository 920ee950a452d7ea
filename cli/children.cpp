// This process's children and what they read, as /proc shows them: the
// clients the kernel started are qavx's only children.
#include "cli/children.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/open_file_position.h"
#include "util/unique_fd.h"

namespace qavx::cli {

namespace {

// A small /proc file, read with plain reads: its process may go meanwhile.
std::string read_small(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_small("/proc/" + name + "/stat");
    // The command name may hold blanks and parentheses: it ends at the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After ") " come the state, one letter, and the parent.
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == self) children.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return children;
}

bool child_reading(const std::string& dir, Reading* reading) {
  if (dir.empty()) return false;
  const std::string prefix = dir + "/";
  const auto under_dir = [&prefix](const std::string& target) { return target.compare(0, prefix.size(), prefix) == 0; };
  for (const pid_t pid : child_processes()) {
    std::string path;
    std::int64_t position = 0;
    if (!open_file_position(pid, under_dir, &path, &position)) continue;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    reading->position = position;
    reading->size = st.st_size;
    return true;
  }
  return false;
}

}  // namespace qavx::cli
