// Interruption of a job: SIGINT, SIGTERM and SIGHUP end every client qavx
// started, so that a module call waiting on one returns at once; the job
// then runs nothing more, ends its assignments (the staging files go with
// them) and qavx exits with 128 + the signal.
#pragma once

namespace qavx::cli::interrupt {

// Blocks the three signals in the calling thread, and so in every thread
// started from it afterwards, and starts the thread that waits for them.
// Call it first, before any other thread exists.
void watch();

// The signal that interrupted the job; 0 while none has.
int signal();

// The name of one of the three signals, e.g. "SIGINT".
const char* signal_name(int sig);

}  // namespace qavx::cli::interrupt
