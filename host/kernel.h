// The host kernel's process pipe facility, reached through Exported_TKHandle.
// The kernel starts the client program as a child with pipes to its standard
// input and output (and, when asked, its standard error apart) and carries
// bytes both ways.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "status.h"

typedef struct qavx_tk_pool qavx_tk_pool;       /* kernel's; opaque */
typedef struct qavx_tk_journal qavx_tk_journal;    /* kernel's; opaque */
typedef struct qavx_tk_converter qavx_tk_converter;  /* kernel's; opaque */
typedef struct qavx_tk_extension qavx_tk_extension;
typedef struct qavx_tk_process qavx_tk_process;
typedef struct qavx_tk_exec_record qavx_tk_exec_record;

// Pool parameters: all zero.
typedef struct qavx_tk_pool_params qavx_tk_pool_params;
struct qavx_tk_pool_params {
  uint8_t bytes[24];
};
QAVX_LAYOUT(sizeof(qavx_tk_pool_params) == 24);

// Journal parameters: zero except the two words below.
typedef struct qavx_tk_journal_params qavx_tk_journal_params;
struct qavx_tk_journal_params {
  uint64_t reserved0;
  int64_t buffer_size;  // 8096
  uint32_t flags;       // 0x4000000
  uint8_t reserved20[68];
};
QAVX_LAYOUT(sizeof(qavx_tk_journal_params) == 88);
QAVX_LAYOUT(offsetof(qavx_tk_journal_params, buffer_size) == 8 && offsetof(qavx_tk_journal_params, flags) == 16);
#define QAVX_JOURNAL_BUFFER_SIZE INT64_C(8096)
#define QAVX_JOURNAL_FLAGS UINT32_C(0x4000000)

// Exec record: zero except the five fields below.
struct qavx_tk_exec_record {
  uint64_t reserved0;
  const char* command;        // converted command line, NUL-terminated
  uint64_t reserved16;
  const void* environment;    // 64-byte environment record, zero; the kernel adds the host's environment
  uint8_t reserved32[40];
  uint32_t mode;         // 2
  uint32_t channels;     // QAVX_EXEC_CHANNELS_*: where the client's standard error goes
  uint64_t reserved80;
  uint32_t options;      // 0x4000e
  uint8_t reserved92[20];
};
QAVX_LAYOUT(sizeof(qavx_tk_exec_record) == 112);
QAVX_LAYOUT(offsetof(qavx_tk_exec_record, command) == 8 && offsetof(qavx_tk_exec_record, environment) == 24);
QAVX_LAYOUT(offsetof(qavx_tk_exec_record, mode) == 72 && offsetof(qavx_tk_exec_record, options) == 88);
QAVX_LAYOUT(offsetof(qavx_tk_exec_record, channels) == 76);
#define QAVX_EXEC_MODE UINT32_C(2)
// Standard error into the output pipe, interleaved with standard output.
#define QAVX_EXEC_CHANNELS_MERGED UINT32_C(0)
// Standard error into a pipe of its own, read with read_error. A kernel whose
// process ops end before read_error treats this as merged.
#define QAVX_EXEC_CHANNELS_SEPARATE UINT32_C(1)
#define QAVX_EXEC_OPTIONS UINT32_C(0x4000e)
#define QAVX_EXEC_ENVIRONMENT_SIZE 64

#define QAVX_CONVERTER_UTF8 62
#define QAVX_TK_POOL_ALLOC_FLAGS UINT32_C(0x80000000)
#define QAVX_MAX_READ 8192 /* most bytes asked of one read */

// Channels of a process's output, as wait_either reports them.
#define QAVX_CHANNEL_OUT UINT32_C(1) /* standard output */
#define QAVX_CHANNEL_ERR UINT32_C(2) /* standard error, when separate */

// Read flags.
#define QAVX_READ_WAIT 1 /* wait up to the host's client read timeout */
#define QAVX_READ_NOW 0 /* take what is there now; 0 bytes is status 0 */

// Kernel operations. Every slot takes the handle first.
typedef struct qavx_tk_handle qavx_tk_handle;
typedef struct qavx_tk_ops qavx_tk_ops;
struct qavx_tk_ops {
  uint64_t size;  // sizeof(qavx_tk_ops) as the kernel built it
  // New kernel pool (params, 0, "poolName"). Null on failure.
  qavx_tk_pool* (*create_pool)(qavx_tk_handle* tk, const qavx_tk_pool_params* params, int64_t w2, const char* name);
  // New journal (params, 0, "journal"). Null on failure.
  qavx_tk_journal* (*create_journal)(qavx_tk_handle* tk, const qavx_tk_journal_params* params, int64_t w2,
                                     const char* name);
  // Load an extension named by `count` 4-byte characters ("tkels", 5). Null on failure.
  qavx_tk_extension* (*load_extension)(qavx_tk_handle* tk, const uint32_t* name, int32_t count,
                                       qavx_tk_journal* journal);
  // Character converter `id` (62: to the client's character set). Null on failure.
  qavx_tk_converter* (*get_converter)(qavx_tk_handle* tk, int32_t id, int64_t w2, qavx_tk_journal* journal);
  // Storage from a kernel pool; freed with the pool. Null on failure.
  void* (*pool_allocate)(qavx_tk_handle* tk, qavx_tk_pool* pool, uint64_t size, uint32_t flags);
  // Convert `src_len` bytes into `dst` (at most dst_size bytes, NUL-terminated);
  // *out_len is the converted length without the NUL.
  int32_t (*convert)(qavx_tk_handle* tk, qavx_tk_converter* conv, const char* src, int64_t src_len,
                     char* dst, int64_t dst_size, int64_t* out_len, int32_t w7);
  // Release a pool (with all it holds), converter, journal or extension.
  // A process never depends on its journal: releasing the journal first is fine.
  void (*release)(qavx_tk_handle* tk, void* object);
  // Fill `n` bytes from the system's random source. 0 when all were filled.
  // A kernel whose `size` ends before this slot has none.
  int32_t (*random)(qavx_tk_handle* tk, void* buf, int64_t n);
};
QAVX_LAYOUT(offsetof(qavx_tk_ops, release) == 8 * 7);
QAVX_LAYOUT(offsetof(qavx_tk_ops, random) == 8 * 8);

struct qavx_tk_handle {
  const qavx_tk_ops* ops;
};

// Extension "tkels": one entry, called by name.
typedef struct qavx_tk_extension_ops qavx_tk_extension_ops;
struct qavx_tk_extension_ops {
  uint64_t size;
  // (record, "exec", journal, out process, 0): start the program of the exec
  // record. On 0, *process is the running client.
  int32_t (*call)(qavx_tk_extension* ext, qavx_tk_exec_record* record, const char* entry, qavx_tk_journal* journal,
                  qavx_tk_process** process, int64_t w6);
};
struct qavx_tk_extension {
  const qavx_tk_extension_ops* ops;
};

// Process operations.
typedef struct qavx_tk_process_ops qavx_tk_process_ops;
struct qavx_tk_process_ops {
  uint64_t size;
  // Send all `length` bytes to the client's input. 0 when all were written; a
  // closed pipe is a failure status, never a signal. A client that stops
  // reading makes the write answer QAVX_PIPE_TIMEOUT after the host's client read
  // timeout.
  int32_t (*write)(qavx_tk_process* p, const void* bytes, int64_t length, qavx_tk_journal* journal);
  // Read up to `size` (at most QAVX_MAX_READ) bytes of the client's output into
  // `buf`; *count is the number read. QAVX_READ_WAIT waits up to the host's client
  // read timeout (then QAVX_PIPE_TIMEOUT); QAVX_READ_NOW takes what is there. QAVX_PIPE_ENDED
  // at the end of the output.
  int32_t (*read)(qavx_tk_process* p, int32_t flag, void* buf, int64_t size, int64_t* count,
                  qavx_tk_journal* journal);
  // Wait up to `ms` for output: 0 when output is waiting, QAVX_PIPE_TIMEOUT after
  // ms, QAVX_PIPE_ENDED at the end of the output.
  int32_t (*wait)(qavx_tk_process* p, int64_t ms, qavx_tk_journal* journal);
  // End the client: close its input, wait a bounded time, then terminate and reap it.
  int32_t (*end)(qavx_tk_process* p);
  // Free the process object (after end).
  void (*release)(qavx_tk_process* p);
  // Where the client stands in the local file `path` it has open (bytes from
  // the start) in *position: 0, or QAVX_PIPE_TIMEOUT when it does not have
  // the file open or the kernel cannot tell. A kernel whose `size` ends
  // before this slot cannot tell.
  int32_t (*position)(qavx_tk_process* p, const char* path, int64_t* position);
  // As read, on the client's standard error. On a process whose standard
  // error is merged into its output: QAVX_PIPE_ENDED and 0 bytes. On a
  // separate-channel process, read and wait concern standard output only.
  int32_t (*read_error)(qavx_tk_process* p, int32_t flag, void* buf, int64_t size, int64_t* count,
                        qavx_tk_journal* journal);
  // Wait up to `ms` for either pipe, both polled at once, so a client blocked
  // on a full standard error is never left waiting on standard output. 0 with
  // *ready the QAVX_CHANNEL_* bits of each pipe a read will not block on (it
  // holds data or has ended); QAVX_PIPE_TIMEOUT with *ready 0 after ms;
  // QAVX_PIPE_ENDED when both pipes have ended and hold nothing. On a merged
  // process: as wait, with *ready QAVX_CHANNEL_OUT on 0.
  // A kernel whose `size` ends before read_error has no separate channel.
  int32_t (*wait_either)(qavx_tk_process* p, int64_t ms, uint32_t* ready, qavx_tk_journal* journal);
};
QAVX_LAYOUT(offsetof(qavx_tk_process_ops, release) == 40);
QAVX_LAYOUT(offsetof(qavx_tk_process_ops, position) == 48);
QAVX_LAYOUT(offsetof(qavx_tk_process_ops, read_error) == 56);
QAVX_LAYOUT(offsetof(qavx_tk_process_ops, wait_either) == 64);

struct qavx_tk_process {
  const qavx_tk_process_ops* ops;
};

