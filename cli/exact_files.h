// The local files of the exact copies (GET, PUT and their like): a
// download's target it is staged beside and renamed over, an upload's source
// that is its own staging file, and where neither can be, the way through a
// copy.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/local_files.h"
#include "util/unique_fd.h"

namespace qavx::cli {

// Whether a path can be handed to any client as it is, and its messages
// about it matched: printable ASCII without a quote or a backslash.
bool plain_local_path(const std::string& path);

// A download's local file for a copy of the bytes as they are. The client
// writes the file itself, into a private directory beside the target
// (.qavx-get-..., on the target's file system), and adopt() renames it into
// place, so no byte is copied again. Where that cannot be (not a regular
// file, a directory that takes no new directory, a mount point, a path no
// client could be given), the bytes go through a LocalTarget.
class ExactTarget {
 public:
  explicit ExactTarget(std::string path);
  // Removes the private directory and all in it.
  ~ExactTarget();
  ExactTarget(const ExactTarget&) = delete;
  ExactTarget& operator=(const ExactTarget&) = delete;

  // The errno of the first failure; 0 while none.
  int error() const { return local_ ? local_->error() : error_; }
  // The private directory beside the target; "" when there is none.
  const std::string& beside() const { return beside_; }
  // The target the bytes are written to otherwise, made on first use.
  LocalTarget& local();
  // Gives the staged file the target's mode and renames it over the
  // target; false with error() set.
  bool adopt(const std::string& staged);

 private:
  std::string path_;
  ResolvedTarget target_;
  std::string beside_;
  std::unique_ptr<LocalTarget> local_;
  int error_ = 0;
};

// An upload's local file for a copy of the bytes as they are: a regular
// file under a plain path is staged as itself (the client reads it where it
// is); any other is copied into the staging file by the kernel.
class ExactSource {
 public:
  explicit ExactSource(const std::string& path);
  int error() const { return error_; }
  // The file's absolute path when it is its own staging file, else "".
  const std::string& itself() const { return itself_; }
  // Copies the whole file into `to` (copy_file_range where the kernel can,
  // else reads and writes); `go_on` is asked between pieces. False with
  // error() set (0 when `go_on` said stop).
  bool copy_into(int to, const std::function<bool()>& go_on);

 private:
  UniqueFd file_;
  std::string itself_;
  int error_ = 0;
};

}  // namespace qavx::cli
