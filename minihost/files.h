// Native local files of the host: temporary staging files assigned under
// fileref names, their information record, and open handles that read and
// write records by format (V, F, S) with buffered I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/names.h"
#include "minihost/settings.h"

namespace minihost {

namespace host = qavx::host;
using qavx::Status;

// A staging file that the host moves itself, for a transfer of bytes as they
// are: where the next staging file the module assigns goes. Armed before an
// open (FileServices::arm), read after it; later assignments while it is
// armed are ordinary staging files, only counted.
struct StagingPlan {
  enum class Kind {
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
  Kind kind = Kind::kWatch;
  std::string where;
  // Filled by the services.
  std::string path;             // the first staging file's; "" while none
  int assigned = 0;             // staging files assigned while armed
  bool input_as_bytes = false;  // the first was opened for input as RECFM=S without an encoding
  bool released = false;        // the module deassigned the first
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

  // The next staging file the module assigns is placed by `plan`; null
  // disarms. The plan stays with its file until the file's deassign.
  void arm(std::shared_ptr<StagingPlan> plan);
  // While set, the close of each V input open tells `sink` its shape instead
  // of the host's NOTE on split lines (the caller says it in its own words).
  void on_read_shape(std::function<void(const ReadShape&)> sink);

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
