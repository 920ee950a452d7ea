// Native local files of the host: temporary staging files assigned under
// fileref names, their information record, and open handles that read and
// write records by format (V, F, S) with buffered I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/names.h"
#include "minihost/settings.h"

namespace minihost {

namespace host = qavx::host;
using qavx::Status;

// Where the next staging file the module assigns goes, for a transfer the
// host moves as bytes (FileServices::place_next).
enum class Placement {
  // An ordinary staging file, whose path is noted.
  kWatch,
  // A new file in `where`, a private directory beside a download's local
  // target. Its deassign leaves it there: the host renames it into place
  // or removes it with the directory.
  kBeside,
  // The file `where` itself, an upload's source: an output open reads it
  // and nothing writes, truncates or removes it.
  kSource,
};

// What became of the staging file the last place_next placed
// (FileServices::placed): asked after the open, and again after its close.
struct Placed {
  std::string path;             // "" while none was assigned
  int assigned = 0;             // staging files assigned while placing
  bool input_as_bytes = false;  // it was opened for input as RECFM=S without an encoding
  bool released = false;        // the module deassigned it
};

// What the records of a V input open made of its file's lines, told at its
// close: lines cut into several records, and whether the last line lacked
// its line end.
struct ReadShape {
  std::uint64_t split_lines = 0;
  std::uint64_t first_split = 0;  // its line number
  std::size_t lrecl = 0;
  bool unterminated = false;
};

class FileServices {
 public:
  // The services in the host table reach the most recently made instance.
  explicit FileServices(const Settings& settings);
  // Closes every handle still open and removes every file still assigned, and
  // the private directory.
  ~FileServices();
  FileServices(const FileServices&) = delete;
  FileServices& operator=(const FileServices&) = delete;

  // Fills yxrasgn, yxrinfo, yxropen, yxclose and yxrdasg.
  void install(host::Services& services);

  // The private directory (mode 0700) under $TMPDIR (else /tmp), made on
  // first use and named after this process (minihost-PID-..., see
  // staging.h). The first one a process makes in a directory first removes
  // the ones there of this user whose owner process is gone.
  const std::string& directory();
  std::size_t assigned() const;
  // The size the module last said a staging file was about to reach (-1:
  // none yet); safe from any thread.
  static std::int64_t expected_size();
  static void forget_expected_size();
  std::size_t open_handles() const;
  // Local path of an assigned fileref (8 bytes, blank-padded); "" if none.
  std::string path_of(const char* name8) const;

  // The next staging file the module assigns goes where `placement` says,
  // and what becomes of it is noted until the next place_next; later
  // assignments before stop_placing are ordinary staging files, only counted.
  void place_next(Placement placement, std::string where = {});
  void stop_placing();
  Placed placed() const;
  // While on, the close of each V input open keeps what its records made of
  // the lines for take_read_shapes instead of the host's NOTE on split lines
  // (the caller says it in its own words).
  void keep_read_shapes(bool on);
  // The shapes kept since the last call, in the order of their closes.
  std::vector<ReadShape> take_read_shapes();

  // Called with the words of each failure the user can act on (the
  // directory, a file that cannot be made, read or written, a record that
  // cannot be converted, ...) as it happens, once an open handle: the path,
  // the system's error and, where the staging directory is the cause, where
  // it is (TMPDIR).
  void on_failure(std::function<void(const std::string&)> report);
  // What a status of these services means: the words of its latest failure,
  // else its meaning; "" for a status that is not theirs.
  std::string describe(Status status) const;

  struct Impl;

 private:
  Impl* impl_;
};

// Removes the staging directory of every file service of this process, with
// all in it, while the services live on (their files are then gone). For the
// host's SIGINT, SIGTERM and SIGHUP handlers: async-signal-safe.
void remove_staging_directories();

}  // namespace minihost
