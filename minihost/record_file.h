// The record codec of a native local file: records of one format (V, F, S)
// and encoding read from and written to one descriptor, through buffers that
// closed files hand on to the next. The file services (files.cpp) keep the
// registry of names and handles over it.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/names.h"
#include "util/background_writer.h"
#include "util/unique_fd.h"

namespace minihost {

using qavx::Status;
using qavx::to_status;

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

enum class Format { kV, kF, kS };
enum class LastOp { kNone, kRead, kWrite };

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

// Buffers of the usual sizes that closed files left, for the next opens.
class Spares {
 public:
  Buffer take(std::size_t n);
  void give(Buffer&& b);

 private:
  static constexpr std::ptrdiff_t kSparesEach = 4;  // handles open at once, commonly
  std::vector<Buffer> kept_;
};

// One open file's records. The reads and writes of plain V lines, nearly
// every call of a transfer, are taken here without a call out of line.
struct RecordFile {
  std::string encoding;  // its name; empty: none
  qavx::UniqueFd fd;
  bool can_read = false;
  bool can_write = false;
  Format format = Format::kV;
  std::size_t lrecl = kDefaultLrecl;
  // V lines longer than the record length come out as several records.
  std::uint64_t lines_done = 0;
  std::uint64_t split_lines = 0;
  std::uint64_t first_split = 0;  // its line number
  bool in_cut = false;
  bool unterminated = false;  // the last line had no line end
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
  Buffer in_flight;  // the block the writer holds
  std::size_t out_len = 0;
  std::vector<char> scratch;
  std::string pending;
  bool wrote = false;
  Status failure = qavx::kOk;
  int error = 0;          // the system's error of the latest failure
  bool reported = false;  // one message a handle
  LastOp last = LastOp::kNone;
  std::unique_ptr<qavx::BackgroundWriter> writer;  // after fd and the buffers: it goes first

  // Its direction, layout and encoding ("": none, bytes as they are); false
  // when the system has no conversion between the encoding and UTF-8.
  bool configure(bool input, bool output, std::size_t record_length, std::uint32_t recfm, const std::string& enc);

  Status read(void** rec, std::int64_t* length);
  Status write(const void* rec, std::int64_t length);
  // Flushes and closes; the first failure wins. The descriptor is closed whatever happens.
  Status finish();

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

 private:
  Status fill(std::size_t want);
  Status flush(bool drain_after = false);
  void write_failed(int system_error);
  void take_out();
  Status emit(const char* p, std::size_t n);
  Status switch_to(LastOp op);
  Status next_piece(std::size_t want, std::size_t& n, std::size_t& skip, bool& cut);
  Status next_line(std::size_t& n, std::size_t& skip, bool& cut);
  // Where the first line end in the `limit` bytes at `base` begins; `limit` for none.
  std::size_t line_end(const char* base, std::size_t limit) const;
  Status pad(std::size_t gap);
};

}  // namespace minihost
