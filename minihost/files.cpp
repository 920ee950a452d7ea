// Native local files: temporary staging files in a private directory, and
// record handles over them in the two layouts a host may hand out.
#include "minihost/files.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "minihost/encodings.h"
#include "minihost/staging.h"

namespace minihost {

using qavx::Status;
using qavx::to_status;

namespace {

// Failure statuses of the native file services.
constexpr Status kFilesNoService = to_status(0x80C00001);    // no FileServices is live
constexpr Status kFilesBadEngine = to_status(0x80C00002);    // yxrasgn: engine other than "TEMP    "
constexpr Status kFilesNoDirectory = to_status(0x80C00003);  // the private directory cannot be made
constexpr Status kFilesCreate = to_status(0x80C00004);       // the temporary file cannot be created
constexpr Status kFilesNoFileref = to_status(0x80C00005);    // the name is not assigned here
constexpr Status kFilesBadArgument = to_status(0x80C00006);  // null pointer, no mode bit, bad length
constexpr Status kFilesOpen = to_status(0x80C00007);         // the file cannot be opened
constexpr Status kFilesBadEncoding = to_status(0x80C00008);  // unknown encoding id, or iconv refuses it
constexpr Status kFilesBadHandle = to_status(0x80C00009);    // not a handle (or inner object) open here
constexpr Status kFilesNotInput = to_status(0x80C0000A);     // read of a handle opened for output only
constexpr Status kFilesNotOutput = to_status(0x80C0000B);    // write of a handle opened for input only
constexpr Status kFilesRead = to_status(0x80C0000C);         // read(2) or lseek(2) failed
constexpr Status kFilesWrite = to_status(0x80C0000D);        // write(2) failed (disk full); sticky
constexpr Status kFilesClose = to_status(0x80C0000E);        // close(2) failed
constexpr Status kFilesConvert = to_status(0x80C0000F);      // invalid or incomplete character
constexpr Status kFilesTooLong = to_status(0x80C00010);      // F write longer than the record length
constexpr Status kFilesPadding = to_status(0x80C00011);      // F write: blanks cannot fill the record exactly
constexpr Status kFilesInternal = to_status(0x80C00012);     // unexpected exception inside a service
constexpr Status kFilesNotStaged = to_status(0x80C00013);    // input open: nothing has made the file

constexpr std::size_t kBlock = 64 * 1024;
// Reads gather more: a record must lie whole in the buffer, so what is left
// of the block is moved down before each refill, and a larger block moves
// that rest less often.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::int64_t kDefaultLrecl = 32767;
constexpr std::int64_t kMaxLrecl = 0x7fffffff;
constexpr mode_t kFileMode = 0600;
// What the client uploads is made as the user's own files are (0644 under the
// usual umask), since OpenSSH gives a new remote file the local file's mode;
// the directory around it stays private.
constexpr mode_t kUploadMode = 0666;
constexpr mode_t kOwnerReadWrite = 0600;
constexpr char kTempNamePrefix[] = "#T";
constexpr int kTempNameDigits = 6;

enum class Format { kV, kF, kS };
enum class LastOp { kNone, kRead, kWrite };

std::string key_of(const char* name8) {
  std::string k(name8, 8);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now and reports whether close succeeded (EINTR still closes on Linux).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_ = -1;
};

class Iconv {
 public:
  Iconv() = default;
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// Converts `n` bytes, appending to `out` from `out_len` on. With `partial_ok`
// an incomplete character at the end stays unconverted (`used` tells how much
// was taken); a null `src` emits the encoder's return to its initial state.
Status convert(iconv_t cd, const char* src, std::size_t n, bool partial_ok, std::vector<char>& out,
               std::size_t& out_len, std::size_t& used) {
  char* in = const_cast<char*>(src);
  std::size_t in_left = n;
  if (out.size() < out_len + n * 4 + 16) out.resize(out_len + n * 4 + 16);
  for (;;) {
    char* o = out.data() + out_len;
    std::size_t o_left = out.size() - out_len;
    const std::size_t r = src == nullptr ? iconv(cd, nullptr, nullptr, &o, &o_left)
                                         : iconv(cd, &in, &in_left, &o, &o_left);
    out_len = static_cast<std::size_t>(o - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (errno == EINVAL && partial_ok && in_left < n) break;
    return kFilesConvert;
  }
  used = n - in_left;
  return qavx::kOk;
}

// What a character looks like in the encoding once any mark at the start of a
// stream (a byte-order mark) is behind: the second of two conversions.
std::string encoded_unit(const std::string& encoding, const char* utf8) {
  Iconv cd(encoding.c_str(), "UTF-8");
  if (!cd.ok()) return {};
  std::vector<char> out;
  std::size_t len = 0, used = 0;
  for (int i = 0; i < 2; ++i) {
    len = 0;
    if (convert(cd.get(), utf8, std::strlen(utf8), false, out, len, used) != qavx::kOk) return {};
  }
  return std::string(out.data(), len);
}

// `error` gets the system's error of a failure.
Status write_all(int fd, const char* p, std::size_t n, int& error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return kFilesWrite;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return qavx::kOk;
}

// Bytes that are always written before they are read: taken without
// zero-filling, which cost more than all else of a small file's open.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t n) : data_(std::make_unique_for_overwrite<char[]>(n)), size_(n) {}
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  char& operator[](std::size_t i) { return data_[i]; }
  void swap(Buffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Buffers of the usual sizes that closed handles left, for the next opens.
class Spares {
 public:
  Buffer take(std::size_t n) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size() == n) {
        Buffer b = std::move(*it);
        kept_.erase(it);
        return b;
      }
    }
    return Buffer(n);
  }
  void give(Buffer&& b) {
    if (b.size() != kBlock && b.size() != kReadBlock) return;
    const auto same = std::count_if(kept_.begin(), kept_.end(), [&](const Buffer& k) { return k.size() == b.size(); });
    if (same < kSparesEach) kept_.push_back(std::move(b));
  }

 private:
  static constexpr std::ptrdiff_t kSparesEach = 4;  // handles open at once, commonly
  std::vector<Buffer> kept_;
};

// Writes full buffers of one file while the caller fills the next: the
// copy into the file overlaps with making the records. A failure is kept
// and handed to the caller at its next buffer or when it drains.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~BackgroundWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Takes the first `n` bytes of `block`, which gets an empty buffer back
  // (one already written), once the buffer before is written.
  Status put(Buffer& block, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (result_ != qavx::kOk) return result_;
    block.swap(job_);
    job_len_ = n;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return qavx::kOk;
  }

  // Waits until everything handed over is written.
  Status drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return result_;
  }

  // The buffer it holds, once what it holds is written.
  Buffer release() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return std::move(job_);
  }

  // The system's error of the failure, once one was handed back.
  int error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      int error = 0;
      const Status s = write_all(fd_, job_.data(), job_len_, error);
      lock.lock();
      if (result_ == qavx::kOk) {
        result_ = s;
        error_ = error;
      }
      busy_ = false;
      changed_.notify_all();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Buffer job_;
  std::size_t job_len_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  Status result_ = qavx::kOk;
  int error_ = 0;
  std::thread thread_;  // last: it starts once the rest is made
};

struct OpenFile;

// What the inner layout's operations receive: distinct from the handle, so a
// caller that passes the wrong one is told so.
struct InnerObject {
  OpenFile* file;
};

struct OpenFile {
  host::StagingHandle handle{};
  InnerObject inner{this};
  std::string key;
  std::string path;
  std::string encoding;  // its name; empty: none
  UniqueFd fd;
  bool can_read = false;
  bool can_write = false;
  Format format = Format::kV;
  std::size_t lrecl = kDefaultLrecl;
  // V lines longer than the record length come out as several records.
  std::uint64_t lines_done = 0;
  std::uint64_t split_lines = 0;
  std::uint64_t first_split = 0;  // its line number
  bool in_cut = false;
  std::unique_ptr<Iconv> decoder;  // file encoding to UTF-8
  std::unique_ptr<Iconv> encoder;  // UTF-8 to file encoding
  std::string terminator = "\n";   // as it appears in the file
  std::string blank = " ";
  bool plain_lines = false;        // V input with no conversion: read_buffered_line applies
  bool plain_lines_out = false;    // the same for output: write_buffered_line

  Spares* spares = nullptr;  // the services'
  // Reading: raw bytes in [in_pos, in_end) of `in`, converted records in `record`.
  Buffer in;
  std::size_t in_pos = 0, in_end = 0;
  bool eof = false;
  std::vector<char> record;

  // Writing: `out_len` bytes buffered; `pending` an incomplete UTF-8 tail of a stream write.
  Buffer out;
  std::size_t out_len = 0;
  std::vector<char> scratch;
  std::string pending;
  bool wrote = false;
  Status failure = qavx::kOk;
  int error = 0;          // the system's error of the latest failure
  bool reported = false;  // one message a handle
  LastOp last = LastOp::kNone;
  std::unique_ptr<BackgroundWriter> writer;  // after fd: it goes first

  // Makes `want` bytes available unless the file ends first.
  Status fill(std::size_t want) {
    if (in_end - in_pos >= want || eof) return qavx::kOk;
    if (in_pos > 0) {
      std::memmove(in.data(), in.data() + in_pos, in_end - in_pos);
      in_end -= in_pos;
      in_pos = 0;
    }
    if (in.size() < want) {
      Buffer larger = spares->take(std::max(kReadBlock, (want + kBlock - 1) / kBlock * kBlock));
      if (in_end > 0) std::memcpy(larger.data(), in.data(), in_end);
      spares->give(std::move(in));
      in = std::move(larger);
    }
    while (in_end < want && !eof) {
      const ssize_t n = ::read(fd.get(), in.data() + in_end, in.size() - in_end);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return kFilesRead;
      }
      if (n == 0) {
        eof = true;
      } else {
        in_end += static_cast<std::size_t>(n);
      }
    }
    return qavx::kOk;
  }

  // Hands the buffer to the background writer (made at the first full
  // buffer, so a small file makes none); `drain` when the data must be in
  // the file before going on.
  Status flush(bool drain_after = false) {
    if (out_len > 0) {
      const std::size_t n = out_len;
      out_len = 0;
      if (failure != qavx::kOk) return failure;
      if (writer == nullptr && !drain_after) {
        try {
          writer = std::make_unique<BackgroundWriter>(fd.get());
        } catch (...) {
          // No thread: the buffer is written here.
        }
      }
      if (writer != nullptr) {
        failure = writer->put(out, n);
        if (failure != qavx::kOk) error = writer->error();
        take_out();
      } else {
        failure = write_all(fd.get(), out.data(), n, error);
      }
    }
    if (drain_after && writer != nullptr && failure == qavx::kOk) {
      failure = writer->drain();
      if (failure != qavx::kOk) error = writer->error();
    }
    return failure;
  }

  // A write buffer of the usual size, at the first record and after each handover.
  void take_out() {
    if (out.size() < kBlock) out = spares->take(kBlock);
  }

  Status emit(const char* p, std::size_t n) {
    if (n == 0) return failure;
    wrote = true;
    take_out();
    if (out_len + n > out.size()) {
      if (Status s = flush(); s != qavx::kOk) return s;
    }
    if (n >= out.size()) {
      if (Status s = flush(true); s != qavx::kOk) return s;
      failure = write_all(fd.get(), p, n, error);
      return failure;
    }
    std::memcpy(out.data() + out_len, p, n);
    out_len += n;
    return failure;
  }

  // A read-write handle moves between reading and writing the way stdio does:
  // unread buffered bytes are given back, unwritten ones flushed.
  Status switch_to(LastOp op) {
    if (op == LastOp::kWrite && last == LastOp::kRead) {
      const auto back = static_cast<off_t>(in_end - in_pos);
      if (back > 0 && ::lseek(fd.get(), -back, SEEK_CUR) < 0) {
        error = errno;
        return kFilesRead;
      }
      in_pos = in_end = 0;
      eof = false;
    } else if (op == LastOp::kRead && last == LastOp::kWrite) {
      if (Status s = flush(true); s != qavx::kOk) return s;
    }
    last = op;
    return qavx::kOk;
  }

  // Where the next record ends: its raw length, the bytes to skip after it
  // (the line end), and whether a character may be carried to the next record.
  Status next_piece(std::size_t want, std::size_t& n, std::size_t& skip, bool& cut) {
    skip = 0;
    if (format == Format::kV) {
      const std::size_t t = terminator.size();
      const std::size_t span = lrecl + t;
      if (Status s = fill(span); s != qavx::kOk) return s;
      const std::size_t avail = in_end - in_pos;
      if (avail == 0) return qavx::kEndOfData;
      const char* base = in.data() + in_pos;
      const std::size_t limit = std::min(avail, span);
      std::size_t found = limit;
      if (t == 1) {
        const void* hit = std::memchr(base, terminator[0], limit);
        if (hit != nullptr) found = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      } else {
        // Multi-byte line ends count only on character boundaries.
        for (std::size_t i = 0; i + t <= limit; i += t) {
          if (std::memcmp(base + i, terminator.data(), t) == 0) {
            found = i;
            break;
          }
        }
      }
      if (found < limit) {
        n = found;
        skip = t;
        cut = false;
        in_cut = false;
        ++lines_done;
      } else if (avail > lrecl) {
        n = lrecl;
        cut = true;
        if (!in_cut) {
          ++split_lines;
          if (first_split == 0) first_split = lines_done + 1;
        }
        in_cut = true;
      } else {
        n = avail;  // the last line, without a line end
        cut = false;
        in_cut = false;
      }
      return qavx::kOk;
    }
    if (Status s = fill(want); s != qavx::kOk) return s;
    const std::size_t avail = in_end - in_pos;
    if (avail == 0) return qavx::kEndOfData;
    n = std::min(avail, want);
    cut = !(eof && n == avail);
    return qavx::kOk;
  }

  // The common record of a plain V read: a whole line already in the
  // buffer. False when the general path must decide (no line end in reach,
  // a refill, a conversion, the end).
  bool read_buffered_line(void** rec, std::int64_t* length) {
    if (!plain_lines || last != LastOp::kRead) return false;
    const std::size_t avail = in_end - in_pos;
    const std::size_t span = lrecl + 1;
    if (avail == 0 || (avail < span && !eof)) return false;
    const char* base = in.data() + in_pos;
    const void* hit = std::memchr(base, terminator[0], std::min(avail, span));
    if (hit == nullptr) return false;
    const auto n = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    in_pos += n + 1;
    ++lines_done;
    in_cut = false;
    *rec = const_cast<char*>(base);
    *length = static_cast<std::int64_t>(n);
    return true;
  }

  Status read(void** rec, std::int64_t* length) {
    if (rec == nullptr || length == nullptr) return kFilesBadArgument;
    if (!can_read) return kFilesNotInput;
    if (Status s = switch_to(LastOp::kRead); s != qavx::kOk) return s;
    std::size_t want = lrecl;
    if (format == Format::kS && *length > 0 && static_cast<std::uint64_t>(*length) < lrecl) {
      want = static_cast<std::size_t>(*length);
    }
    std::size_t n = 0, skip = 0;
    bool cut = false;
    if (Status s = next_piece(want, n, skip, cut); s != qavx::kOk) return s;
    const char* raw = in.data() + in_pos;
    if (decoder == nullptr) {
      in_pos += n + skip;
      *rec = const_cast<char*>(raw);
      *length = static_cast<std::int64_t>(n);
      return qavx::kOk;
    }
    std::size_t len = 0, used = 0;
    if (Status s = convert(decoder->get(), raw, n, cut, record, len, used); s != qavx::kOk) return s;
    in_pos += used == n ? n + skip : used;  // an incomplete character starts the next piece
    *rec = record.data();
    *length = static_cast<std::int64_t>(len);
    return qavx::kOk;
  }

  // The common record of a plain V write: it and its line end fit the
  // buffer. False when the general path must decide.
  bool write_buffered_line(const char* p, std::size_t n) {
    if (!plain_lines_out || last != LastOp::kWrite || failure != qavx::kOk || out_len + n >= out.size()) return false;
    if (n > 0) std::memcpy(out.data() + out_len, p, n);
    out[out_len + n] = '\n';
    out_len += n + 1;
    wrote = true;
    return true;
  }

  Status write(const void* rec, std::int64_t length) {
    if (!can_write) return kFilesNotOutput;
    if (length < 0 || (length > 0 && rec == nullptr)) return kFilesBadArgument;
    if (failure != qavx::kOk) return failure;
    if (Status s = switch_to(LastOp::kWrite); s != qavx::kOk) return s;
    const char* p = static_cast<const char*>(rec);
    auto n = static_cast<std::size_t>(length);

    if (write_buffered_line(p, n)) return qavx::kOk;
    if (encoder != nullptr) {
      std::size_t len = 0, used = 0;
      if (format == Format::kS) {
        // A stream may cut a character in two: keep its start for the next write.
        pending.append(p, n);
        if (Status s = convert(encoder->get(), pending.data(), pending.size(), true, scratch, len, used);
            s != qavx::kOk) {
          return s;
        }
        pending.erase(0, used);
      } else {
        if (Status s = convert(encoder->get(), p, n, false, scratch, len, used); s != qavx::kOk) return s;
        if (format == Format::kV) {
          if (Status s = convert(encoder->get(), "\n", 1, false, scratch, len, used); s != qavx::kOk) return s;
        }
      }
      p = scratch.data();
      n = len;
    }

    if (format == Format::kF) {
      if (n > lrecl) return kFilesTooLong;
      const std::size_t gap = lrecl - n;
      if (gap % blank.size() != 0) return kFilesPadding;
      if (Status s = emit(p, n); s != qavx::kOk) return s;
      return pad(gap);
    }
    if (Status s = emit(p, n); s != qavx::kOk) return s;
    if (format == Format::kV && encoder == nullptr) return emit("\n", 1);
    return failure;
  }

  // Fills `gap` bytes (a whole number of blanks) straight into the buffer.
  Status pad(std::size_t gap) {
    if (gap == 0) return failure;
    wrote = true;
    take_out();
    const std::size_t b = blank.size();
    while (gap > 0) {
      if (out.size() - out_len < b) {
        if (Status s = flush(); s != qavx::kOk) return s;
      }
      const std::size_t k = std::min(gap, (out.size() - out_len) / b * b);
      char* dst = out.data() + out_len;
      if (b == 1) {
        std::memset(dst, blank[0], k);
      } else {
        for (std::size_t i = 0; i < k; i += b) std::memcpy(dst + i, blank.data(), b);
      }
      out_len += k;
      gap -= k;
    }
    return failure;
  }

  // Flushes and closes; the first failure wins. The descriptor is closed whatever happens.
  Status finish() {
    Status status = qavx::kOk;
    if (can_write) {
      if (encoder != nullptr && !pending.empty()) status = kFilesConvert;
      if (encoder != nullptr && wrote) {
        std::size_t len = 0, used = 0;
        if (convert(encoder->get(), nullptr, 0, false, scratch, len, used) == qavx::kOk) {
          const Status s = emit(scratch.data(), len);
          if (status == qavx::kOk) status = s;
        }
      }
      const Status s = flush(true);
      if (status == qavx::kOk) status = s;
    }
    if (writer != nullptr) spares->give(writer->release());
    writer.reset();
    spares->give(std::move(in));
    spares->give(std::move(out));
    if (!fd.close() && status == qavx::kOk) {
      error = errno;
      status = kFilesClose;
    }
    return status;
  }
};

struct Assigned {
  std::string path;
};

bool failed(Status s) { return (static_cast<std::uint32_t>(s) & 0x80000000u) != 0; }

std::string system_error(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

// Where a failure is the staging directory's (full, read-only, ...), the user
// must know where that is.
std::string in_staging_directory() { return "; the staging directory is in " + staging::base_description(); }

enum class Op { kRead, kWrite, kClose };

// A record-level failure of a handle in words; "" for one that needs none.
std::string failure_words(const OpenFile& f, Status s, Op op) {
  const std::string file = "the staging file " + f.path;
  switch (static_cast<std::uint32_t>(s)) {
    case static_cast<std::uint32_t>(kFilesRead):
      return "A record of " + file + " cannot be read: " + system_error(f.error) + ".";
    case static_cast<std::uint32_t>(kFilesWrite):
      return "A record cannot be written to " + file + ": " + system_error(f.error) + in_staging_directory() + ".";
    case static_cast<std::uint32_t>(kFilesClose):
      return "The end of " + file + " cannot be written: " + system_error(f.error) + in_staging_directory() + ".";
    case static_cast<std::uint32_t>(kFilesConvert):
      if (op == Op::kRead)
        return "A record of " + file + " is not text of the encoding " + f.encoding +
               ": a byte sequence there is no character of it, or is cut short.";
      return "A record cannot be converted to the encoding " + f.encoding + " for " + file +
             ": it holds a character that the encoding does not have, or one that is cut short.";
    case static_cast<std::uint32_t>(kFilesTooLong):
      return "A record is longer than the record length " + std::to_string(f.lrecl) + " of " + file + " (RECFM=F).";
    case static_cast<std::uint32_t>(kFilesPadding):
      return "A record of " + file + " cannot be padded to the record length " + std::to_string(f.lrecl) +
             " with whole blanks of the encoding " + f.encoding + " (RECFM=F).";
    default: return {};
  }
}

// What each status of these services means.
const char* meaning(Status s) {
  switch (static_cast<std::uint32_t>(s)) {
    case static_cast<std::uint32_t>(kFilesNoService): return "the host's native file services are not running";
    case static_cast<std::uint32_t>(kFilesBadEngine): return "a native file was asked of an engine other than TEMP";
    case static_cast<std::uint32_t>(kFilesNoDirectory): return "the staging directory cannot be made";
    case static_cast<std::uint32_t>(kFilesCreate): return "a staging file cannot be made";
    case static_cast<std::uint32_t>(kFilesNoFileref): return "no staging file is assigned under that name";
    case static_cast<std::uint32_t>(kFilesBadArgument): return "a native file service was called wrongly";
    case static_cast<std::uint32_t>(kFilesOpen): return "a staging file cannot be opened";
    case static_cast<std::uint32_t>(kFilesBadEncoding): return "the encoding cannot be used for a staging file";
    case static_cast<std::uint32_t>(kFilesBadHandle): return "not a staging file handle open here";
    case static_cast<std::uint32_t>(kFilesNotInput): return "a staging file opened for output only was read";
    case static_cast<std::uint32_t>(kFilesNotOutput): return "a staging file opened for input only was written";
    case static_cast<std::uint32_t>(kFilesRead): return "a staging file cannot be read";
    case static_cast<std::uint32_t>(kFilesWrite): return "a staging file cannot be written";
    case static_cast<std::uint32_t>(kFilesClose): return "a staging file cannot be closed";
    case static_cast<std::uint32_t>(kFilesConvert): return "a record cannot be converted: invalid or incomplete character";
    case static_cast<std::uint32_t>(kFilesTooLong): return "a record is longer than the record length";
    case static_cast<std::uint32_t>(kFilesPadding): return "a record cannot be padded with whole blanks";
    case static_cast<std::uint32_t>(kFilesInternal): return "a native file service failed unexpectedly";
    case static_cast<std::uint32_t>(kFilesNotStaged): return "a staging file to read does not exist: nothing made it";
    default: return nullptr;
  }
}

}  // namespace

struct FileServices::Impl {
  const Settings* settings = nullptr;
  std::string directory;
  std::string directory_error;  // why the last try to make it failed
  std::map<std::string, std::unique_ptr<Assigned>> files;
  Spares spares;  // before `open`: closing what is open gives to it
  std::map<OpenFile*, std::unique_ptr<OpenFile>> open;
  // Every address a read or write may be called with: a handle, or an inner object.
  std::unordered_map<const void*, OpenFile*> selves;
  mutable const void* last_self = nullptr;
  mutable bool last_inner = false;
  mutable OpenFile* last_file = nullptr;
  std::function<void(const std::string&)> report;
  std::map<Status, std::string> details;  // the words of the latest failure of each status

  // A failure the user can act on: kept for describe and reported at once.
  Status fail(Status s, const std::string& words) {
    details[s] = words;
    if (report) report(words);
    return s;
  }

  // A handle's failure, once a handle.
  Status note(OpenFile& f, Status s, Op op) {
    if (!failed(s) || f.reported) return s;
    const std::string words = failure_words(f, s, op);
    if (words.empty()) return s;
    f.reported = true;
    return fail(s, words);
  }

  const std::string& ensure_directory() {
    if (directory.empty()) directory = staging::make_directory(&directory_error);
    return directory;
  }

  Assigned* find(const char* name8) const {
    if (name8 == nullptr) return nullptr;
    auto it = files.find(key_of(name8));
    return it == files.end() ? nullptr : it->second.get();
  }

  // Every record read and write starts here: the last handle found is
  // remembered, so a loop over one file does no look-up.
  OpenFile* file_of(const void* self, bool inner) const {
    if (self == last_self && inner == last_inner && last_file != nullptr) return last_file;
    auto it = selves.find(self);
    if (it == selves.end()) return nullptr;
    OpenFile* f = it->second;
    const void* expected = inner ? static_cast<const void*>(&f->inner) : static_cast<const void*>(&f->handle);
    if (self != expected) return nullptr;
    last_self = self;
    last_inner = inner;
    last_file = f;
    return f;
  }

  Status close_file(OpenFile* f, bool report_failure = true) {
    if (last_file == f) last_file = nullptr;
    if (f->split_lines > 0 && report) {
      // Nothing else changes: the records are delivered as they were cut.
      report(std::to_string(f->split_lines) + (f->split_lines == 1 ? " line was" : " lines were") +
             " longer than the record length " + std::to_string(f->lrecl) + " and split into records of at most " +
             std::to_string(f->lrecl) + " bytes; the first is line " + std::to_string(f->first_split) + ".");
    }
    const Status s = report_failure ? note(*f, f->finish(), Op::kClose) : f->finish();
    selves.erase(&f->handle);
    selves.erase(&f->inner);
    open.erase(f);
    return s;
  }

  Status assign(char* out_name8, const char* engine8) {
    if (out_name8 == nullptr || engine8 == nullptr) return kFilesBadArgument;
    if (key_of(engine8) != std::string_view(host::kTempEngine, 8)) return kFilesBadEngine;
    if (ensure_directory().empty()) return fail(kFilesNoDirectory, directory_error);

    // Process-wide, so a name never comes back while an older one may be remembered.
    static std::uint64_t counter = 0;
    constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name;
    do {
      std::uint64_t v = ++counter;
      std::string digits(kTempNameDigits, '0');
      for (std::size_t i = digits.size(); i-- > 0 && v > 0; v /= 36) digits[i] = kDigits[v % 36];
      name = std::string(kTempNamePrefix) + digits;
    } while (files.count(name) != 0);

    std::string file = name.substr(1);
    for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string path = directory + "/" + file;
    // Made once to know the name is free and the directory writable, then
    // removed: the name is the reservation, and the file is made by its first
    // writer. A client that opens an existing file truncates it, and on ext4
    // the close of a truncated file writes it out to disk, which a file that
    // is removed after one use never needs (and its removal then waits).
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    int error = fd.get() < 0 ? errno : 0;
    if (fd.get() >= 0) {
      if (!fd.close()) error = errno;
      if (::unlink(path.c_str()) != 0 && error == 0) error = errno;
    }
    if (error != 0)
      return fail(kFilesCreate,
                  "The staging file " + path + " cannot be made: " + system_error(error) + in_staging_directory() + ".");
    auto a = std::make_unique<Assigned>();
    a->path = path;
    files.emplace(name, std::move(a));
    std::memcpy(out_name8, name.data(), 8);
    return qavx::kOk;
  }

  Status info(const char* name8, host::StagingInfo* out) const {
    if (out == nullptr) return kFilesBadArgument;
    const Assigned* a = find(name8);
    if (a == nullptr) return kFilesNoFileref;
    out->path = a->path.c_str();
    out->path_len = static_cast<std::int32_t>(a->path.size());
    // Asked after the client wrote the file or after its handle closed, so
    // no writer thread holds bytes of it.
    struct stat st {};
    if (::lstat(a->path.c_str(), &st) != 0) {
      out->file_state = host::kStagingMissing;
      out->size = 0;
    } else {
      out->file_state = S_ISREG(st.st_mode) ? host::kStagingPresent : host::kStagingMissing;
      out->size = static_cast<std::int64_t>(st.st_size);
    }
    return qavx::kOk;
  }

  Status open_file(host::StagingHandle** handle, const char* name8, const host::StagingOpenBlock* attrs) {
    if (handle == nullptr || attrs == nullptr) return kFilesBadArgument;
    const Assigned* a = find(name8);
    if (a == nullptr) return kFilesNoFileref;
    // Other mode bits (the module's own marks) are not ours to judge.
    const bool in = (attrs->mode & host::kOpenInput) != 0;
    const bool out = (attrs->mode & host::kOpenOutput) != 0;
    if (!in && !out) return kFilesBadArgument;
    if (attrs->lrecl > kMaxLrecl) return kFilesBadArgument;

    auto f = std::make_unique<OpenFile>();
    f->key = key_of(name8);
    f->path = a->path;
    f->spares = &spares;
    f->can_read = in;
    f->can_write = out;
    f->lrecl = static_cast<std::size_t>(attrs->lrecl <= 0 ? kDefaultLrecl : attrs->lrecl);
    f->format = (attrs->recfm & host::kRecfmS) != 0   ? Format::kS
                : (attrs->recfm & host::kRecfmF) != 0 ? Format::kF
                                                      : Format::kV;
    if (attrs->encoding != 0) {
      const std::string enc = encoding_name(attrs->encoding);
      f->encoding = enc;
      const auto refused = [&] {
        return fail(kFilesBadEncoding, "The encoding " + (enc.empty() ? "number " + std::to_string(attrs->encoding) : enc) +
                                           " cannot be used: the system has no conversion between it and UTF-8.");
      };
      if (enc.empty()) return refused();
      if (in) {
        f->decoder = std::make_unique<Iconv>("UTF-8", enc.c_str());
        if (!f->decoder->ok()) return refused();
      }
      if (out) {
        f->encoder = std::make_unique<Iconv>(enc.c_str(), "UTF-8");
        if (!f->encoder->ok()) return refused();
      }
      f->terminator = encoded_unit(enc, "\n");
      f->blank = encoded_unit(enc, " ");
      if (f->terminator.empty() || f->blank.empty()) return refused();
    }

    f->plain_lines = in && f->format == Format::kV && f->decoder == nullptr && f->terminator == "\n";
    f->plain_lines_out = out && f->format == Format::kV && f->encoder == nullptr;

    UniqueFd fd;
    if (in && !out) {
      // Input never makes the file: a download that did not happen is not an empty file.
      fd = UniqueFd(::open(a->path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0 && errno == ENOENT)
        return fail(kFilesNotStaged, "The staging file " + a->path + " does not exist: no download made it.");
      if (fd.get() < 0)
        return fail(kFilesOpen, "The staging file " + a->path + " cannot be opened for reading: " + system_error(errno) + ".");
    } else {
      // Output starts in a new file, made with the upload mode: an older one
      // goes (a truncated file would be written out to disk at its close on
      // ext4, see assign, and would keep its old mode).
      const int flags = O_CLOEXEC | O_CREAT | (in ? O_RDWR : O_WRONLY | O_EXCL);
      fd = UniqueFd(::open(a->path.c_str(), flags, kUploadMode));
      if (fd.get() < 0 && errno == EEXIST && ::unlink(a->path.c_str()) == 0)
        fd = UniqueFd(::open(a->path.c_str(), flags, kUploadMode));
      // A umask that takes the owner's own access away would leave the client
      // unable to read what it must upload.
      struct stat st{};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 ||
          ((st.st_mode & kOwnerReadWrite) != kOwnerReadWrite &&
           ::fchmod(fd.get(), (st.st_mode & 07777) | kOwnerReadWrite) != 0))
        return fail(kFilesOpen, "The staging file " + a->path + " cannot be made for writing: " + system_error(errno) +
                                    in_staging_directory() + ".");
    }
    f->fd = std::move(fd);

    OpenFile* raw = f.get();
    if (settings->staging_inner_layout) {
      static constexpr host::StagingInnerOps kInnerOps = {nullptr, &read_op<true>, &write_op<true>};
      raw->handle.inner = &raw->inner;
      raw->handle.inner_ops = &kInnerOps;
      raw->handle.ops = nullptr;
      selves.emplace(&raw->inner, raw);
    } else {
      static constexpr host::StagingOps kOps = {{}, &read_op<false>, &write_op<false>};
      raw->handle.ops = &kOps;
    }
    selves.emplace(&raw->handle, raw);
    open.emplace(raw, std::move(f));
    *handle = &raw->handle;
    return qavx::kOk;
  }

  Status close_handle(host::StagingHandle* handle) {
    OpenFile* f = file_of(handle, false);
    if (f == nullptr) return kFilesBadHandle;
    return close_file(f);
  }

  Status deassign(const char* name8) {
    auto it = name8 == nullptr ? files.end() : files.find(key_of(name8));
    if (it == files.end()) return kFilesNoFileref;
    std::vector<OpenFile*> victims;
    for (auto& [f, owned] : open) {
      if (f->key == it->first) victims.push_back(f);
    }
    // The file goes away, so what a last flush would have said no longer matters.
    for (OpenFile* f : victims) close_file(f, false);
    ::unlink(it->second->path.c_str());
    files.erase(it);
    return qavx::kOk;
  }

  template <bool Inner>
  static std::int32_t read_op(void* self, void** record, std::int64_t* length, std::uint32_t flags);
  template <bool Inner>
  static std::int32_t write_op(void* self, const void* record, std::int64_t length, std::uint32_t flags,
                               std::uint64_t w5, std::uint64_t w6);
};

namespace {

FileServices::Impl* g_files = nullptr;

// No exception may cross into the caller of a service.
template <typename Fn>
std::int32_t guarded(Fn&& fn) {
  if (g_files == nullptr) return kFilesNoService;
  try {
    return fn(*g_files);
  } catch (const std::bad_alloc&) {
    return qavx::kNoStorage;
  } catch (...) {
    return kFilesInternal;
  }
}

std::int32_t svc_yxrasgn(char* out_name8, host::Context*, const char* engine8, std::int64_t, std::int64_t,
                         std::int64_t) {
  return guarded([&](FileServices::Impl& fs) { return fs.assign(out_name8, engine8); });
}

std::atomic<std::int64_t> g_expected{-1};

std::int32_t svc_yxrinfo(std::int64_t, const char* name8, host::Context*, std::int32_t which, std::int64_t,
                         host::StagingInfo* out) {
  if (which == QAVX_STAGING_EXPECT) {
    // Kept for whoever shows progress; the file itself is not touched.
    if (out == nullptr) return kFilesBadArgument;
    g_expected.store(out->size);
    return qavx::kOk;
  }
  return guarded([&](FileServices::Impl& fs) { return fs.info(name8, out); });
}

std::int32_t svc_yxropen(host::StagingHandle** handle, const char* name8, host::Context*,
                         const host::StagingOpenBlock* attrs) {
  return guarded([&](FileServices::Impl& fs) { return fs.open_file(handle, name8, attrs); });
}

std::int32_t svc_yxclose(host::StagingHandle* handle) {
  return guarded([&](FileServices::Impl& fs) { return fs.close_handle(handle); });
}

std::int32_t svc_yxrdasg(const char* name8, host::Context*) {
  return guarded([&](FileServices::Impl& fs) { return fs.deassign(name8); });
}

}  // namespace

template <bool Inner>
std::int32_t FileServices::Impl::read_op(void* self, void** record, std::int64_t* length, std::uint32_t) {
  // Most calls of a read loop take a line from the buffer of the handle read last.
  if (g_files != nullptr && record != nullptr && length != nullptr && self == g_files->last_self &&
      Inner == g_files->last_inner && g_files->last_file != nullptr &&
      g_files->last_file->read_buffered_line(record, length)) {
    return qavx::kOk;
  }
  return guarded([&](FileServices::Impl& fs) {
    OpenFile* f = fs.file_of(self, Inner);
    return f == nullptr ? kFilesBadHandle : fs.note(*f, f->read(record, length), Op::kRead);
  });
}

template <bool Inner>
std::int32_t FileServices::Impl::write_op(void* self, const void* record, std::int64_t length, std::uint32_t,
                                          std::uint64_t, std::uint64_t) {
  if (g_files != nullptr && length >= 0 && (record != nullptr || length == 0) && self == g_files->last_self &&
      Inner == g_files->last_inner && g_files->last_file != nullptr &&
      g_files->last_file->write_buffered_line(static_cast<const char*>(record), static_cast<std::size_t>(length))) {
    return qavx::kOk;
  }
  return guarded([&](FileServices::Impl& fs) {
    OpenFile* f = fs.file_of(self, Inner);
    return f == nullptr ? kFilesBadHandle : fs.note(*f, f->write(record, length), Op::kWrite);
  });
}

FileServices::FileServices(const Settings& settings) : impl_(new Impl) {
  impl_->settings = &settings;
  g_files = impl_;
}

FileServices::~FileServices() {
  while (!impl_->open.empty()) impl_->close_file(impl_->open.begin()->first, false);
  for (const auto& [name, a] : impl_->files) ::unlink(a->path.c_str());
  // The directory is private: whatever a client left in it goes too.
  staging::remove_directory(impl_->directory);
  if (g_files == impl_) g_files = nullptr;
  delete impl_;
}

void FileServices::install(host::Services& services) {
  services.yxrasgn = &svc_yxrasgn;
  services.yxrinfo = &svc_yxrinfo;
  services.yxropen = &svc_yxropen;
  services.yxclose = &svc_yxclose;
  services.yxrdasg = &svc_yxrdasg;
}

void remove_staging_directories() { staging::remove_listed(); }

const std::string& FileServices::directory() { return impl_->ensure_directory(); }

void FileServices::on_failure(std::function<void(const std::string&)> report) { impl_->report = std::move(report); }

std::string FileServices::describe(Status status) const {
  auto it = impl_->details.find(status);
  if (it != impl_->details.end()) return it->second;
  const char* m = meaning(status);
  return m == nullptr ? std::string() : m;
}

std::size_t FileServices::assigned() const { return impl_->files.size(); }

std::int64_t FileServices::expected_size() { return g_expected.load(); }

void FileServices::forget_expected_size() { g_expected.store(-1); }

std::size_t FileServices::open_handles() const { return impl_->open.size(); }

std::string FileServices::path_of(const char* name8) const {
  const Assigned* a = impl_->find(name8);
  return a == nullptr ? std::string() : a->path;
}

}  // namespace minihost
