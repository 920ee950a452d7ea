// Native local files of the host: temporary staging files assigned under
// fileref names, their information record, and open handles that read and
// write records by format (V, F, S) with buffered I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/names.h"
#include "minihost/settings.h"

namespace minihost {

namespace host = qavx::host;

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

  // The private directory (mode 0700) under $TMPDIR (else /tmp), made on first use.
  const std::string& directory();
  std::size_t assigned() const;
  std::size_t open_handles() const;
  // Local path of an assigned fileref (8 bytes, blank-padded); "" if none.
  std::string path_of(const char* name8) const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace minihost
