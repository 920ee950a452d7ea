#include "cli/local_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>


namespace qavx::cli {

LocalSource::LocalSource(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!file_) {
    error_ = errno;
    return;
  }
  struct stat st{};
  seekable_ = ::fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode) && ::lseek(file_.get(), 0, SEEK_CUR) == 0;
  if (seekable_) stamp_ = st;
  block_.resize(kBlock);
}

bool LocalSource::next(std::string_view* block, std::size_t limit) {
  *block = {};
  if (error_ != 0) return false;
  const int fd = spool_ && pass_ > 0 ? spool_.get() : file_.get();
  std::size_t want = limit == 0 ? block_.size() : std::min(limit, block_.size());
  if (pass_ > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, first_size_ - seen_));
  std::size_t got = 0;
  // A short read is no end: a block is full unless the file has ended.
  while (got < want) {
    const ssize_t n = ::read(fd, block_.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  seen_ += got;
  if (pass_ == 0) {
    first_size_ = seen_;
    if (!seekable_ && got > 0 && !spool(block_.data(), got)) return false;
  } else if (got < want) {
    changed_ = true;  // shorter than in the first pass
  }
  *block = std::string_view(block_.data(), got);
  return true;
}

bool LocalSource::rewind() {
  if (error_ != 0) return false;
  ++pass_;
  seen_ = 0;
  const int fd = seekable_ ? file_.get() : spool_.get();
  if (fd < 0) {
    // Nothing was copied: a first pass of an empty pipe.
    return first_size_ == 0;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error_ = errno;
    return false;
  }
  if (seekable_) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size != stamp_.st_size || st.st_mtim.tv_sec != stamp_.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != stamp_.st_mtim.tv_nsec) {
      changed_ = true;
      return false;
    }
  }
  return true;
}

bool LocalSource::spool(const char* p, std::size_t n) {
  if (!spool_) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / "qavx-write-XXXXXX").string();
    UniqueFd fd(::mkstemp(name.data()));
    if (!fd) {
      error_ = errno;
      return false;
    }
    ::unlink(name.c_str());
    spool_ = std::move(fd);
  }
  error_ = write_all(spool_.get(), p, n);
  return error_ == 0;
}

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as a file the READ would create
constexpr mode_t kDefaultUmask = 022;
constexpr mode_t kModeBits = 07777;

// This process's umask, read where asking cannot change it. Nothing in qavx
// changes it, so it is read once.
mode_t current_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return kDefaultUmask;
  }();
  return mask;
}

}  // namespace

ResolvedTarget resolve_target(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  ResolvedTarget r;
  // A link is followed, as writing through it would: its target is replaced.
  fs::path target = fs::is_symlink(path, ec) ? fs::weakly_canonical(path, ec) : fs::path(path);
  if (ec) target = path;
  r.path = target.string();
  r.exists = ::stat(r.path.c_str(), &r.st) == 0;
  r.replaceable = !r.exists;
  if (r.exists && S_ISREG(r.st.st_mode)) {
    // A file mounted over its name cannot be renamed over: its directory is another file system.
    const fs::path dir = target.parent_path();
    struct stat d{};
    r.replaceable = ::stat(dir.empty() ? "." : dir.c_str(), &d) == 0 && d.st_dev == r.st.st_dev;
  }
  r.mode = r.exists ? (r.st.st_mode & kModeBits) : (kNewFileMode & ~current_umask());
  return r;
}

LocalTarget::LocalTarget(std::string path) : path_(std::move(path)) {
  namespace fs = std::filesystem;
  const ResolvedTarget target = resolve_target(path_);
  if (target.replaceable) {
    const fs::path t(target.path);
    fs::path dir = t.parent_path();
    std::string name = ((dir.empty() ? fs::path(".") : dir) / ("." + t.filename().string() + ".qavx-XXXXXX")).string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd) {
      if (::fchmod(fd.get(), target.mode) == 0 && fd.close()) {
        temporary_ = name;
        path_ = target.path;
      } else {
        ::unlink(name.c_str());
      }
    }
  }
  // The temporary is new and empty: opened without O_TRUNC, which would
  // make ext4 write it out at its close (its guard for files replaced by
  // truncation), a wait on the disk for every small READ.
  if (!temporary_.empty()) {
    file_.open(temporary_, std::ios::binary | std::ios::in | std::ios::out);
  } else {
    file_.open(path_, std::ios::binary | std::ios::trunc);
  }
  if (!file_) error_ = errno != 0 ? errno : EIO;
}

LocalTarget::~LocalTarget() {
  if (temporary_.empty()) return;
  file_.close();
  ::unlink(temporary_.c_str());
}

bool LocalTarget::commit() {
  file_.close();
  if (!file_) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  if (temporary_.empty()) return true;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    return false;
  }
  temporary_.clear();
  return true;
}

namespace {

// Walks the source line by line: `line(length)` gets the length of each
// line, the last one's too (it may lack its line feed), and ends the walk by
// returning false. A line is measured to its end, across blocks. False when
// the source cannot be read.
template <class OnLine>
bool line_lengths(LocalSource& src, OnLine line) {
  std::uint64_t current = 0;
  std::string_view block;
  for (;;) {
    if (!src.next(&block)) return false;
    if (block.empty()) break;
    while (!block.empty()) {
      const void* nl = std::memchr(block.data(), '\n', block.size());
      if (nl == nullptr) {
        current += block.size();
        break;
      }
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
      if (!line(current + n)) return true;
      current = 0;
      block.remove_prefix(n + 1);
    }
  }
  line(current);
  return true;
}

}  // namespace

bool longest_line(LocalSource& src, std::uint64_t* longest) {
  return line_lengths(src, [&](std::uint64_t n) {
    *longest = std::max(*longest, n);
    return true;
  });
}

bool find_long_line(LocalSource& src, std::int64_t lrecl, LongLine* found) {
  std::uint64_t number = 0;
  const auto limit = static_cast<std::uint64_t>(lrecl);
  return line_lengths(src, [&](std::uint64_t n) {
    ++number;
    if (lrecl <= 0 || n <= limit) return true;
    *found = {number, n};
    return false;
  });
}

Sending send_lines(LocalSource& src, std::int64_t lrecl, const PutRecord& put, LineShapes* shapes) {
  // A line across two blocks is put together here; the first pass bounds it.
  std::string carry;
  std::int64_t line = 0;
  auto seen = [&](const char* p, std::size_t n) {
    ++line;
    if (shapes != nullptr && n > 0 && p[n - 1] == '\r' && shapes->cr_lines++ == 0) shapes->first_cr = line;
  };
  const auto limit = static_cast<std::size_t>(lrecl);
  std::string_view data;
  for (;;) {
    if (!src.next(&data) || src.changed()) return Sending::kAbandoned;
    if (data.empty()) break;
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      const std::size_t n =
          nl == nullptr ? data.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
      if (lrecl > 0 && carry.size() + n > limit) return Sending::kAbandoned;
      if (nl == nullptr) {
        carry.append(data);
        break;
      }
      bool put_ok = false;
      if (carry.empty()) {
        seen(data.data(), n);
        put_ok = put(data.data(), n);
      } else {
        carry.append(data.data(), n);
        seen(carry.data(), carry.size());
        put_ok = put(carry.data(), carry.size());
        carry.clear();
      }
      if (!put_ok) return Sending::kRefused;
      data.remove_prefix(n + 1);
    }
  }
  if (!carry.empty()) {
    seen(carry.data(), carry.size());
    if (shapes != nullptr) shapes->unterminated = true;
    if (!put(carry.data(), carry.size())) return Sending::kRefused;
  }
  return Sending::kDone;
}

Sending send_runs(LocalSource& src, std::int64_t lrecl, const PutRecord& put) {
  const std::size_t room = LocalSource::kBlock;
  const std::size_t run = lrecl > 0 ? std::min(static_cast<std::size_t>(lrecl), room) : room;
  std::string_view data;
  for (;;) {
    // Whole runs a block, so that only the file's last run is short.
    if (!src.next(&data, room / run * run)) return Sending::kAbandoned;
    if (data.empty()) return Sending::kDone;
    for (std::size_t at = 0; at < data.size(); at += run)
      if (!put(data.data() + at, std::min(run, data.size() - at))) return Sending::kRefused;
  }
}

BlockWriter::BlockWriter(std::ostream& sink, bool threaded)
    : sink_(sink),
      writer_(
          [this](const char* p, std::size_t n) {
            errno = 0;
            sink_.write(p, static_cast<std::streamsize>(n));
            if (sink_) return 0;
            const int e = errno != 0 ? errno : EIO;
            int none = 0;
            error_.compare_exchange_strong(none, e);
            return e;
          },
          threaded) {
  threaded_ = threaded;
  // Not zeroed: a small READ touches one page of it, not a quarter of a MiB.
  blocks_[0] = std::make_unique_for_overwrite<char[]>(kBlock);
}

bool BlockWriter::add(const char* p, std::size_t n, bool line_feed) {
  const std::size_t need = n + (line_feed ? 1 : 0);
  if (used_ + need > kBlock) {
    if (!hand_over()) return false;
    if (need > kBlock) {
      // Longer than a block: it goes out as it is, after what came before.
      return writer_.write(p, n) == 0 && (!line_feed || writer_.write("\n", 1) == 0);
    }
  }
  char* dst = blocks_[current_].get() + used_;
  if (n > 0) std::memcpy(dst, p, n);
  if (line_feed) dst[n] = '\n';
  used_ += need;
  return true;
}

bool BlockWriter::finish() {
  // The last block from here: a thread for it alone would only be waited for.
  if (used_ > 0 && writer_.write(blocks_[current_].get(), used_) != 0) return false;
  used_ = 0;
  return writer_.drain() == 0;
}

bool BlockWriter::hand_over() {
  if (used_ == 0) return writer_.drain() == 0;
  const int error = writer_.put(blocks_[current_].get(), used_);
  used_ = 0;
  if (error != 0) return false;
  if (threaded_ && blocks_[1] == nullptr) {
    // The second block once the output is more than one.
    try {
      blocks_[1] = std::make_unique_for_overwrite<char[]>(kBlock);
    } catch (...) {
      threaded_ = false;  // one block: each waits until the one before is written
    }
  }
  if (blocks_[1] == nullptr) return writer_.drain() == 0;
  current_ ^= 1;
  return true;
}

}  // namespace qavx::cli
