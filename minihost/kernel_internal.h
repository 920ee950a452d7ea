// What the kernel's files share: the tag of every object it hands out, its
// table of them, and one running client with the parent's ends of its pipes.
// For kernel.cpp (the tables and objects), process.cpp (a client's I/O and
// end) and spawn.cpp (a client's start) only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "host/names.h"
#include "minihost/kernel.h"
#include "minihost/lifeline.h"
#include "minihost/settings.h"
#include "util/unique_fd.h"

// Its own namespace: other files of the library may use the same names.
namespace minihost::tk {

using qavx::Status;
using qavx::to_status;
using qavx::UniqueFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Failures of this kernel; a caller can only rely on them being nonzero.
constexpr Status kTkBadArgument = to_status(0x803fc101);
constexpr Status kTkNoRoom = to_status(0x803fc102);
constexpr Status kTkExecFailed = to_status(0x803fc103);
constexpr Status kTkUnknownEntry = to_status(0x803fc104);
constexpr Status kTkWriteFailed = to_status(0x803fc105);
constexpr Status kTkReadFailed = to_status(0x803fc106);
constexpr Status kTkEndFailed = to_status(0x803fc107);

constexpr std::uint32_t kObjectMagic = 0x544b4f42;  // "TKOB"

enum class Kind : std::uint32_t { pool = 1, journal, converter, extension, process };

struct Tag {
  std::uint32_t magic = kObjectMagic;
  Kind kind;
};

struct Process;

}  // namespace minihost::tk

namespace minihost {

struct PosixKernel::Impl {
  struct Handle {
    host::TkHandle tk;
    Impl* impl;
  };

  explicit Impl(const Settings& s);
  ~Impl();

  const Settings& settings;
  Handle handle;
  mutable std::mutex mutex;
  std::unordered_map<const void*, tk::Kind> objects;
  std::unordered_set<tk::Process*> processes;
  std::size_t live = 0;

  template <typename T>
  T* adopt(std::unique_ptr<T> object) {
    std::lock_guard lock(mutex);
    objects.emplace(object.get(), object->tag.kind);
    return object.release();
  }
  bool holds(const void* object, tk::Kind kind) const {
    std::lock_guard lock(mutex);
    auto it = objects.find(object);
    return it != objects.end() && it->second == kind;
  }
  // Forgets the object; its kind, or nothing if it is not ours.
  std::optional<tk::Kind> forget(const void* object) {
    std::lock_guard lock(mutex);
    auto it = objects.find(object);
    if (it == objects.end()) return std::nullopt;
    tk::Kind k = it->second;
    objects.erase(it);
    return k;
  }
  void count_reaped() {
    std::lock_guard lock(mutex);
    --live;
  }

  std::int32_t exec(const host::TkExecRecord* record, host::TkProcess** out);
  // The client of the record, started (spawn.cpp); a failed spawn's error
  // goes to *spawn_error.
  std::int32_t start(const host::TkExecRecord* record, host::TkProcess** out, int* spawn_error);
  // A client about to be spawned, listed for the watcher and counted; null
  // when the watcher's list has no room. dismiss undoes it for a spawn that failed.
  std::unique_ptr<tk::Process> admit();
  void dismiss(tk::Process* proc);
};

}  // namespace minihost

namespace minihost::tk {

// The parent's reading end of one of the client's output pipes.
struct Channel {
  UniqueFd fd;
  bool ended = false;
  bool live() const { return fd && !ended; }
};

// One running client and the parent's ends of its pipes.
struct Process {
  host::TkProcess base;
  Tag tag{.kind = Kind::process};
  PosixKernel::Impl* impl;
  pid_t pid = -1;
  lifeline::Slot slot;  // listed while unreaped: the host's death ends the client
  UniqueFd input;   // client's standard input
  Channel output;   // client's standard output, and its error when merged
  Channel error;    // client's standard error when separate; never open when merged
  bool reaped = false;
  bool ended = false;
  UniqueFd exit_fd;  // a pidfd of the client, opened when end first waits for its exit
  Status end_status = qavx::kOk;

  std::int32_t write(const void* bytes, std::int64_t length);
  std::int32_t read(Channel& ch, std::int32_t flag, void* buf, std::int64_t size, std::int64_t* count);
  std::int32_t wait(std::int64_t ms);
  std::int32_t wait_either(std::int64_t ms, std::uint32_t* ready);
  std::int32_t end();

 private:
  enum class Exit { running, zombie, gone };
  Exit exit_state();
  bool reap();
  bool wait_exit(milliseconds grace);
  void drain_output(Clock::time_point until);
};

// What every client handed out carries as its operations.
extern const host::TkProcessOps kProcessOps;

}  // namespace minihost::tk
