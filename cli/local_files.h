// Local file input and output of the transfers of records: the two-pass
// reader a WRITE takes its lines from and the senders over it, the target a
// READ writes under a temporary name and renames into place, and the block
// writer a READ gives its records to. The exact copies' local files are in
// exact_files.h.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/background_writer.h"
#include "util/unique_fd.h"

namespace qavx::cli {

// A WRITE's local file, read front to back in bounded blocks as often as the
// statement needs: once to check the lines, once to write them. A file that
// cannot seek (a pipe) is copied aside during the first pass.
class LocalSource {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  explicit LocalSource(const std::string& path);
  // The errno of the first failure; 0 while none.
  int error() const { return error_; }
  // Bytes of the first pass.
  std::uint64_t size() const { return first_size_; }

  // Blocks of at most `limit` bytes (0: a whole block); an empty block at the end.
  bool next(std::string_view* block, std::size_t limit = 0);
  // Back to the start; false when the file cannot be read again unchanged.
  bool rewind();
  // The file was seen to change between the passes.
  bool changed() const { return changed_; }

 private:
  bool spool(const char* p, std::size_t n);

  UniqueFd file_;
  UniqueFd spool_;
  bool seekable_ = false;
  struct stat stamp_{};
  std::vector<char> block_;
  int pass_ = 0;
  std::uint64_t seen_ = 0;
  std::uint64_t first_size_ = 0;
  bool changed_ = false;
  int error_ = 0;
};

// Where the first line longer than the record length is, found in one pass.
struct LongLine {
  std::uint64_t number = 0;  // 1-based; 0: every line fits
  std::uint64_t length = 0;
};

// The first pass of a WRITE of records: the length of its longest line.
bool longest_line(LocalSource& src, std::uint64_t* longest);
// Which line is longer than `lrecl` (nothing will be written).
bool find_long_line(LocalSource& src, std::int64_t lrecl, LongLine* found);

// A READ's local file, written under a temporary name beside it and renamed
// over it only once the READ has succeeded: a failed READ leaves the file as
// it was and nothing beside it. A target that is not a regular file (a
// device, a pipe), or whose directory takes no new file, is written in place.
class LocalTarget {
 public:
  explicit LocalTarget(std::string path);
  // Removes the temporary file unless commit() renamed it.
  ~LocalTarget();
  LocalTarget(const LocalTarget&) = delete;
  LocalTarget& operator=(const LocalTarget&) = delete;

  // The errno of the first failure; 0 while none.
  int error() const { return error_; }
  std::ostream& stream() { return file_; }
  // Closes the file and puts it in place; false with error() set.
  bool commit();

 private:
  std::string path_;
  std::string temporary_;  // "" when written in place
  std::ofstream file_;
  int error_ = 0;
};

// A local target resolved as writing through it would: a link is followed.
struct ResolvedTarget {
  std::string path;
  bool exists = false;
  struct stat st{};
  // A rename in its directory may put a new file in its place: it is a
  // regular file, or not there yet, and not a mount point of its own.
  bool replaceable = false;
  // The mode a file put in its place gets: the old one's, else 0666 less the umask.
  mode_t mode = 0;
};
ResolvedTarget resolve_target(const std::string& path);

// How sending a local file as records went.
enum class Sending {
  kDone,       // every record was put
  kRefused,    // put refused one; nothing more was put
  kAbandoned,  // the file could not be read to its end, or is no longer what was checked
};
using PutRecord = std::function<bool(const char* data, std::size_t n)>;
// What a file's lines hold that records may not give back as they were.
struct LineShapes {
  bool unterminated = false;     // the last line has no line feed
  std::int64_t cr_lines = 0;     // lines that end in a carriage return (CRLF)
  std::int64_t first_cr = 0;     // the first of them, from 1
};
// Each line of the file, without its line feed, one record; the first pass
// has bounded every line by `lrecl` (0: no bound). `shapes`, when given,
// learns what the lines held.
Sending send_lines(LocalSource& src, std::int64_t lrecl, const PutRecord& put, LineShapes* shapes = nullptr);
// The file's bytes in runs of at most `lrecl` (0: a block).
Sending send_runs(LocalSource& src, std::int64_t lrecl, const PutRecord& put);

// A READ's output: records are gathered into blocks, and a full block is
// written by a thread of its own while the next one fills, so that copying
// the data into the file overlaps with reading the records. The thread
// starts with the first full block: a small READ writes once, from here.
// Only a sink nothing else writes may have the thread: standard error is
// tied to standard output, and the module's messages go there meanwhile.
class BlockWriter {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  BlockWriter(std::ostream& sink, bool threaded);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // One record and, for a record format, its line feed; false once a write failed.
  bool add(const char* p, std::size_t n, bool line_feed);
  // Writes the rest and waits for the thread; false if any write failed.
  bool finish();
  // The errno of the first write that failed; 0 while none.
  int error() const { return error_.load(); }

 private:
  bool hand_over();

  std::ostream& sink_;
  std::unique_ptr<char[]> blocks_[2];  // the second once a thread may write the first
  bool threaded_ = false;
  int current_ = 0;
  std::size_t used_ = 0;
  std::atomic<int> error_{0};
  BackgroundWriter writer_;  // after the blocks: it goes first
};

}  // namespace qavx::cli
