// The host kernel's process pipe facility over POSIX: it starts the client
// program with pipes to its standard input and output, its standard error
// merged into the output or in a pipe of its own, and carries bytes.
#pragma once

#include <cstddef>
#include <functional>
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

// SIGKILL to the process group of every client that a kernel of this process
// started and has not reaped yet, so nothing more reaches a server. It neither
// waits nor reaps: a kernel used afterwards finds its clients dead. A client
// whose start is under way meanwhile is not reached, but no client outlives
// the host process, however it ends: each one is listed for a watcher process
// that kills what is left when the host is gone.
// Async-signal-safe: for the host's SIGINT, SIGTERM and SIGHUP handlers.
void end_all_clients();
// For an interrupted host: ends the clients running now and lets those
// started later (a cleanup after the interruption) live until
// end_all_clients. The first call fixes which clients are "running now".
void end_clients_started_before_interrupt();  // not for a signal handler

// The errno of the last client start that failed in this thread (0: none
// failed, or it failed for no system call): the host tells a missing
// program (ENOENT, EACCES) from a descriptor, memory or process limit
// (EMFILE, ENFILE, ENOMEM, EAGAIN), which the module's message cannot.
int last_exec_error();

// Called with the command line of every client this process is about to
// start (qavx -v shows it); an empty function: none.
void on_client_start(std::function<void(std::string_view command)> fn);

// Words of a converted command line: blanks and tabs separate; a double-quoted
// part groups and loses its quotes; nothing else is special.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace minihost
