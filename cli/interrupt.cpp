// Interruption of a job. No handler runs in signal context: the signals are
// blocked in every thread and one thread takes them with sigwait, where any
// work is safe. It ends the clients again and again until the job has gone,
// since a client may be starting at that moment, and ends the process itself
// if the job is stuck where no client is involved (a local pipe, a full
// standard output).
#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "minihost/files.h"
#include "minihost/kernel.h"

namespace qavx::cli::interrupt {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr auto kStep = std::chrono::milliseconds(50);
constexpr auto kGrace = std::chrono::seconds(10);  // for the job to end its assignments
constexpr int kSignalExitBase = 128;
constexpr char kClearLine[] = "\r\033[K";

std::atomic<int> g_signal{0};

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

[[noreturn]] void end_now(int sig) {
  minihost::end_all_clients();
  minihost::remove_staging_directories();
  if (::isatty(STDERR_FILENO) == 1 && ::write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1) < 0) {
    // Nothing more can be said.
  }
  ::_exit(kSignalExitBase + sig);
}

void wait_for_signals(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  g_signal.store(sig);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  const timespec step{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kStep).count()};
  for (;;) {
    // Clients started from now on remove what the ended ones left (an
    // ATOMIC upload's temporary); the deadline bounds them too.
    minihost::end_clients_started_before_interrupt();
    // A second signal, or a job that does not end: no more waiting.
    if (sigtimedwait(&set, nullptr, &step) > 0 || std::chrono::steady_clock::now() >= deadline) end_now(sig);
  }
}

}  // namespace

void watch() {
  const sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(wait_for_signals, set).detach();
}

int signal() { return g_signal.load(std::memory_order_relaxed); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace qavx::cli::interrupt
