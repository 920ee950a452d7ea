// The host kernel's process pipe facility over POSIX: it starts the client
// program with pipes to its standard input and output and carries bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"
#include "minihost/settings.h"

namespace minihost {

namespace host = qavx::host;

class PosixKernel {
 public:
  // Reads settings.client_read_timeout_ms at every waiting read.
  explicit PosixKernel(const Settings& settings);
  // Ends every client still running.
  ~PosixKernel();
  PosixKernel(const PosixKernel&) = delete;
  PosixKernel& operator=(const PosixKernel&) = delete;

  host::TkHandle* handle();
  std::size_t live_processes() const;

  struct Impl;

 private:
  Impl* impl_;
};

// Words of a converted command line: blanks and tabs separate; a double-quoted
// part groups and loses its quotes; nothing else is special.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace minihost
