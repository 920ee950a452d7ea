/*
 * Decides for an exact copy whether the client can work on the local file directly or the bytes
 * must pass through a copy. An ExactTarget makes its staging directory when constructed, the
 * download is written there, and adopt moves it into place; failing that, local() gives a
 * LocalTarget. An ExactSource either names itself as the staging file or is read by copy_into.
 */
#include "cli/exact_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "minihost/staging.h"

namespace qavx::cli {

bool plain_local_path(const std::string& path) {
  constexpr std::size_t kLongest = 1024;  // well within any client's line, with a remote name beside it
  if (path.empty() || path.size() > kLongest || path[0] != '/') return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
  // 0x20, or above 0x7f.
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

ExactTarget::ExactTarget(std::string path) : path_(std::move(path)), target_(resolve_target(path_)) {
  namespace fs = std::filesystem;
  if (target_.replaceable) {
    std::error_code ec;
    fs::path dir = fs::path(target_.path).parent_path();
    dir = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
    // The client is given the staging path: one it may misquote takes the other way.
    if (!ec && plain_local_path(dir.string())) {
      int error = 0;
      beside_ = minihost::staging::make_directory_beside(dir.lexically_normal().string(), &error);
    }
  }
  // Made now, not on first use, so error() can already tell of an unwritable target when the
  // constructor returns.
  if (beside_.empty()) local();
}

ExactTarget::~ExactTarget() {
  if (!beside_.empty()) minihost::staging::remove_directory(beside_);
}

LocalTarget& ExactTarget::local() {
  if (!local_) local_ = std::make_unique<LocalTarget>(path_);
  return *local_;
}

bool ExactTarget::adopt(const std::string& staged) {
  // The mode is set before the rename, so the target's name never shows the new file with its
  // staging mode.
  if (::chmod(staged.c_str(), target_.mode) != 0 || ::rename(staged.c_str(), target_.path.c_str()) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

ExactSource::ExactSource(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!file_) {
    error_ = errno;
    return;
  }
  struct stat st{};
  if (::fstat(file_.get(), &st) != 0) {
    error_ = errno;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
    return;
  }
  // A pipe or a device is no error: itself_ stays empty and copy_into reads it.
  if (!S_ISREG(st.st_mode)) return;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real != nullptr && plain_local_path(real.get())) itself_ = real.get();
}

bool ExactSource::copy_into(int to, const std::function<bool()>& go_on) {
  constexpr std::size_t kPiece = 8 * 1024 * 1024;  // between two looks at go_on
  bool kernel = true;
  std::vector<char> block;
  for (;;) {
    if (!go_on()) return false;
    if (kernel) {
      // With null offsets both descriptors move their own positions, so the read loop below, once
      // it takes over, goes on where the kernel's copy stopped.
      const ssize_t n = ::copy_file_range(file_.get(), nullptr, to, nullptr, kPiece, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      // A pipe, or file systems the kernel cannot copy between: the same by hand.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        error_ = errno;
        return false;
      }
      kernel = false;
      block.resize(LocalSource::kBlock);
    }
    const ssize_t n = ::read(file_.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) return true;
    if ((error_ = write_all(to, block.data(), static_cast<std::size_t>(n))) != 0) return false;
  }
}

}  // namespace qavx::cli
