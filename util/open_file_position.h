// Where a process stands in a file it has open, as Linux shows it under
// /proc: the host's kernel watches a client's upload with it, qavx's
// progress line too.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/unique_fd.h"

namespace qavx {

// The first file `pid` has open whose path `match` accepts: its path and
// position. False when there is none, or /proc cannot tell (the process may
// end meanwhile: every read is allowed to fail).
template <typename Match>
bool open_file_position(pid_t pid, Match match, std::string* path, std::int64_t* position) {
  constexpr char kPosField[] = "pos:";
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const std::string target = std::filesystem::read_symlink(it->path(), e);
    if (e || !match(target)) continue;
    UniqueFd fd(::open((base + "/fdinfo/" + it->path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[256];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    const std::string info(buf, static_cast<std::size_t>(n));
    const std::size_t at = info.find(kPosField);
    if (at == std::string::npos) continue;
    *position = std::strtoll(info.c_str() + at + sizeof kPosField - 1, nullptr, 10);
    *path = target;
    return true;
  }
  return false;
}

}  // namespace qavx
