// Ties every client's life to the host process. A watcher process in a
// session of its own waits for the host to end (on a process descriptor of
// the host); when the host is gone, however it went (SIGKILL included), the
// watcher kills the process group of every client still listed. The list
// lives in memory shared with the watcher, so listing a client costs a store,
// and the host holds no descriptor for it.
#pragma once

#include <sys/types.h>

namespace minihost::lifeline {

// Makes sure this process has its watcher (a fork of this process inherits
// its parent's list, never its watcher, and gets one of its own). False when
// the watcher cannot be started.
bool ensure_watcher();

struct Table;

// One client's place in the list.
struct Slot {
  Table* table = nullptr;
  int index = -1;
  explicit operator bool() const { return table != nullptr; }
};

// A slot for a client about to be spawned: empty when there is no watcher or
// the list is full, and then no client may be started.
Slot claim();
// The spawned client's pid (its process group and session) into the slot.
void fill(Slot slot, pid_t pid);
// Frees the slot. Called while the client is still unreaped, so a listed pid
// never names a process group other than the client's.
void clear(Slot& slot);

// SIGKILL to the process group of every client listed by this process.
// Async-signal-safe.
void kill_all();

// Starts a new generation of clients and returns it: kill_older than it
// spares the clients claimed from now on (an interrupted job's cleanup).
unsigned next_generation();
// SIGKILL to the clients claimed before `generation`. Async-signal-safe.
void kill_older(unsigned generation);

}  // namespace minihost::lifeline
