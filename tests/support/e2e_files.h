// Local files that the remote side of an end-to-end test must not be able
// to use, whoever the test runs as.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qavx::test {

// A LIST INFO line without its last two columns, the size and the time,
// which hold no tab: "name<TAB>kind", the name tabs and all.
inline std::string name_and_kind(const std::string& line) {
  std::size_t cut = line.size();
  for (int i = 0; i < 2; ++i) {
    if (cut == 0 || (cut = line.rfind('\t', cut - 1)) == std::string::npos) return line;
  }
  return line.substr(0, cut);
}

// A directory that refuses new files even to root: immutable when the
// caller may set that, else without write permission.
inline bool make_read_only(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

inline void make_writable(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  ::chmod(dir.c_str(), 0755);
}

}  // namespace qavx::test
