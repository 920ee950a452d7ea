// The host kernel's process pipe facility, reached through Exported_TKHandle.
// The kernel starts the client program as a child with pipes to its standard
// input and output and carries bytes both ways.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/status.h"

namespace qavx::host {

struct TkPool;       // kernel's; opaque
struct TkJournal;    // kernel's; opaque
struct TkConverter;  // kernel's; opaque
struct TkExtension;
struct TkProcess;
struct TkExecRecord;

// Pool parameters: all zero.
struct TkPoolParams {
  std::uint8_t bytes[24];
};
static_assert(sizeof(TkPoolParams) == 24);

// Journal parameters: zero except the two words below.
struct TkJournalParams {
  std::uint64_t reserved0;
  std::int64_t buffer_size;  // 8096
  std::uint32_t flags;       // 0x4000000
  std::uint8_t reserved20[68];
};
static_assert(sizeof(TkJournalParams) == 88);
static_assert(offsetof(TkJournalParams, buffer_size) == 8 && offsetof(TkJournalParams, flags) == 16);
constexpr std::int64_t kJournalBufferSize = 8096;
constexpr std::uint32_t kJournalFlags = 0x4000000;

// Exec record: zero except the four fields below.
struct TkExecRecord {
  std::uint64_t reserved0;
  const char* command;        // converted command line, NUL-terminated
  std::uint64_t reserved16;
  const void* environment;    // 64-byte environment record, zero; the kernel adds the host's environment
  std::uint8_t reserved32[40];
  std::uint32_t mode;         // 2
  std::uint32_t reserved76;
  std::uint64_t reserved80;
  std::uint32_t options;      // 0x4000e
  std::uint8_t reserved92[20];
};
static_assert(sizeof(TkExecRecord) == 112);
static_assert(offsetof(TkExecRecord, command) == 8 && offsetof(TkExecRecord, environment) == 24);
static_assert(offsetof(TkExecRecord, mode) == 72 && offsetof(TkExecRecord, options) == 88);
constexpr std::uint32_t kExecMode = 2;
constexpr std::uint32_t kExecOptions = 0x4000e;
constexpr std::size_t kExecEnvironmentSize = 64;

constexpr std::int32_t kConverterUtf8 = 62;
constexpr std::uint32_t kTkPoolAllocFlags = 0x80000000;
constexpr std::int32_t kMaxRead = 8192;  // most bytes asked of one read

// Read flags.
constexpr std::int32_t kReadWait = 1;  // wait up to the host's client read timeout
constexpr std::int32_t kReadNow = 0;   // take what is there now; 0 bytes is status 0

// Kernel operations. Every slot takes the handle first.
struct TkHandle;
struct TkOps {
  std::uint64_t size;  // sizeof(TkOps) as the kernel built it
  // New kernel pool (params, 0, "poolName"). Null on failure.
  TkPool* (*create_pool)(TkHandle* tk, const TkPoolParams* params, std::int64_t w2, const char* name);
  // New journal (params, 0, "journal"). Null on failure.
  TkJournal* (*create_journal)(TkHandle* tk, const TkJournalParams* params, std::int64_t w2,
                               const char* name);
  // Load an extension named by `count` 4-byte characters ("tkels", 5). Null on failure.
  TkExtension* (*load_extension)(TkHandle* tk, const std::uint32_t* name, std::int32_t count,
                                 TkJournal* journal);
  // Character converter `id` (62: to the client's character set). Null on failure.
  TkConverter* (*get_converter)(TkHandle* tk, std::int32_t id, std::int64_t w2, TkJournal* journal);
  // Storage from a kernel pool; freed with the pool. Null on failure.
  void* (*pool_allocate)(TkHandle* tk, TkPool* pool, std::uint64_t size, std::uint32_t flags);
  // Convert `src_len` bytes into `dst` (at most dst_size bytes, NUL-terminated);
  // *out_len is the converted length without the NUL.
  std::int32_t (*convert)(TkHandle* tk, TkConverter* conv, const char* src, std::int64_t src_len,
                          char* dst, std::int64_t dst_size, std::int64_t* out_len, std::int32_t w7);
  // Release a pool (with all it holds), converter, journal or extension.
  // A process never depends on its journal: releasing the journal first is fine.
  void (*release)(TkHandle* tk, void* object);
  // Fill `n` bytes from the system's random source. 0 when all were filled.
  // A kernel whose `size` ends before this slot has none.
  std::int32_t (*random)(TkHandle* tk, void* buf, std::int64_t n);
};
static_assert(offsetof(TkOps, release) == 8 * 7);
static_assert(offsetof(TkOps, random) == 8 * 8);

struct TkHandle {
  const TkOps* ops;
};

// Extension "tkels": one entry, called by name.
struct TkExtensionOps {
  std::uint64_t size;
  // (record, "exec", journal, out process, 0): start the program of the exec
  // record. On 0, *process is the running client.
  std::int32_t (*call)(TkExtension* ext, TkExecRecord* record, const char* entry, TkJournal* journal,
                       TkProcess** process, std::int64_t w6);
};
struct TkExtension {
  const TkExtensionOps* ops;
};

// Process operations.
struct TkProcessOps {
  std::uint64_t size;
  // Send all `length` bytes to the client's input. 0 when all were written; a
  // closed pipe is a failure status, never a signal. A client that stops
  // reading makes the write answer kPipeTimeout after the host's client read
  // timeout.
  std::int32_t (*write)(TkProcess* p, const void* bytes, std::int64_t length, TkJournal* journal);
  // Read up to `size` (at most kMaxRead) bytes of the client's output into
  // `buf`; *count is the number read. kReadWait waits up to the host's client
  // read timeout (then kPipeTimeout); kReadNow takes what is there. kPipeEnded
  // at the end of the output.
  std::int32_t (*read)(TkProcess* p, std::int32_t flag, void* buf, std::int64_t size, std::int64_t* count,
                       TkJournal* journal);
  // Wait up to `ms` for output: 0 when output is waiting, kPipeTimeout after
  // ms, kPipeEnded at the end of the output.
  std::int32_t (*wait)(TkProcess* p, std::int64_t ms, TkJournal* journal);
  // End the client: close its input, wait a bounded time, then terminate and reap it.
  std::int32_t (*end)(TkProcess* p);
  // Free the process object (after end).
  void (*release)(TkProcess* p);
};
static_assert(offsetof(TkProcessOps, release) == 40);

struct TkProcess {
  const TkProcessOps* ops;
};

}  // namespace qavx::host
