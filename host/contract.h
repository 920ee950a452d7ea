// The host as the module sees it: the global control block and every host
// service reached through it. The host builds these tables; the module only
// reads them. Layouts are fixed so that a host written in any language can
// fill them; each record carries layout checks on its size and offsets.
//
// Ownership rules that hold throughout:
// - Storage the host hands out (allocator, pools) is released by the module
//   through the same pool it came from; the host never frees it behind the
//   module's back, except that deleting a pool frees everything it holds.
// - An out-argument is written by the host only on success unless a slot says
//   otherwise; after a failure the module does not read it.
// - Every routine returns a 32-bit status (0 = success) unless a slot says it
//   returns a pointer or a length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "status.h"

// Records passed back and forth by address and never looked into by the
// other side: the module's option block, control block and directory block,
// and the host's token source. A program that defines them under names of its
// own declares these four names itself and defines QAVX_OPAQUE_DECLARED first
// (the module's C++ code does).
#ifndef QAVX_OPAQUE_DECLARED
typedef struct qavx_option_block qavx_option_block;
typedef struct qavx_ffcb qavx_ffcb;
typedef struct qavx_dir_block qavx_dir_block;
typedef struct qavx_token_source qavx_token_source;  /* the host's cursor over a statement */
#endif

typedef struct qavx_context qavx_context;
typedef struct qavx_amec_block qavx_amec_block;
typedef struct qavx_staging_handle qavx_staging_handle;
typedef struct qavx_staging_info qavx_staging_info;
typedef struct qavx_staging_open_block qavx_staging_open_block;
typedef struct qavx_token_descriptor qavx_token_descriptor;
typedef struct qavx_scan_state qavx_scan_state;

#define QAVX_CONTRACT_VERSION 1

// ---------------------------------------------------------------------------
// Pool object. The host's allocator and every memory pool are pool objects.
// Operation 1 allocates, operation 2 releases; slot 0 is the host's own.
typedef struct qavx_pool qavx_pool;
typedef struct qavx_pool_ops qavx_pool_ops;
struct qavx_pool_ops {
  // 0: reserved for the host; the module never calls it.
  void (*reserved)(void);
  // 1: allocate `size` bytes; `flags` as below. Returns the storage or null.
  //    Storage of the host allocator is always zero-filled.
  void* (*allocate)(qavx_pool* pool, uint64_t size, uint32_t flags);
  // 2: release storage this pool gave out. The module passes (p, 0, 4).
  //    Returns 0, or a host status when `p` was not this pool's.
  int32_t (*release)(qavx_pool* pool, void* p, uint64_t word3, uint32_t word4);
};
QAVX_LAYOUT(offsetof(qavx_pool_ops, allocate) == 8 && offsetof(qavx_pool_ops, release) == 16);

struct qavx_pool {
  const qavx_pool_ops* ops;
};

// Allocation flags the module passes.
#define QAVX_ALLOC_RECORD UINT32_C(6) /* host allocator: zero-filled record */
#define QAVX_ALLOC_TABLE UINT32_C(4) /* host allocator: the per-open record table */
#define QAVX_ALLOC_TEXT UINT32_C(0x2004) /* context pool: ordinary storage */
#define QAVX_ALLOC_TEXT_ZEROED UINT32_C(0x2006) /* context pool: zero-filled storage */
#define QAVX_ALLOC_LIST_ENTRY UINT32_C(0) /* name pool: listing entries */
// Release words the module passes after the pointer.
#define QAVX_RELEASE_WORD3 UINT64_C(0)
#define QAVX_RELEASE_WORD4 UINT32_C(4)

// ---------------------------------------------------------------------------
// Host context: passed to most routines. The host's own context record may be
// larger; the module relies only on this prefix.
struct qavx_context {
  char eyecatcher[8];         // host's; not read
  uint64_t host_word;    // host's; not read
  qavx_pool* pool;                 // memory pool for texts and buffers of records owned by this context
  uint64_t reserved;     // host's; not read
  uint64_t owner_word;   // copied into a control block at open; never interpreted
};
QAVX_LAYOUT(sizeof(qavx_context) == 40);
QAVX_LAYOUT(offsetof(qavx_context, pool) == 16 && offsetof(qavx_context, owner_word) == 32);

// ---------------------------------------------------------------------------
// Message arguments and substitution values.
#define QAVX_MSG_ARG_TEXT UINT32_C(1) /* `text`, `length` bytes (NUL-terminated when length < 0) */
#define QAVX_MSG_ARG_NUMBER UINT32_C(2) /* `number` */

typedef struct qavx_msg_arg qavx_msg_arg;
struct qavx_msg_arg {
  uint32_t kind;
  int32_t length;
  const char* text;
  int64_t number;
};
QAVX_LAYOUT(sizeof(qavx_msg_arg) == 24 && offsetof(qavx_msg_arg, text) == 8 && offsetof(qavx_msg_arg, number) == 16);

typedef struct qavx_sub_value qavx_sub_value;
struct qavx_sub_value {
  const void* address;
  int64_t length;
};
QAVX_LAYOUT(sizeof(qavx_sub_value) == 16);

// ---------------------------------------------------------------------------
// Host services. One table; the host fills every slot.
typedef // yxrinfo's `which`.
#define QAVX_STAGING_DESCRIBE 1
#define QAVX_STAGING_EXPECT 2

// Host settings the module asks for.
#define QAVX_SETTING_DEFAULT_LRECL 4488
#define QAVX_SETTING_START_TIMEOUT 4489 /* ms a starting client may take to become ready */
#define QAVX_SETTING_STALL_TIMEOUT 4490 /* ms a command may go on without any progress */

struct qavx_services qavx_services;
struct qavx_services {
  uint32_t size;     // sizeof(qavx_services) as the host built it
  uint32_t version;  // QAVX_CONTRACT_VERSION

  // The pool that releases storage of the host allocator (qavx_gcb.allocator).
  qavx_pool* (*yymheap)(void);
  // New memory pool: called with (0, 1024, 0). Returns the pool or null.
  qavx_pool* (*ympoolc)(int64_t word1, int64_t block_size, int64_t word3);
  // Delete a pool made by ympoolc, freeing all storage it holds.
  int32_t (*wmpoold)(qavx_pool* pool);

  // Issue message `number` of message set `set` with `argc` arguments. Texts are
  // copied; nothing of argv is kept.
  int32_t (*ypmlog)(int32_t set, int32_t number, int32_t argc, const qavx_msg_arg* argv);
  // Format the message into `buf` (at most `size` bytes, no terminator added).
  // Returns the length placed (0 for an unknown number).
  int32_t (*ypmstr)(char* buf, int32_t size, int32_t set, int32_t number,
                    int32_t argc, const qavx_msg_arg* argv);
  // Attach `n` values to the status the module returns next. The host copies
  // them; a later call replaces an earlier one.
  int32_t (*wrmksub)(int32_t n, const qavx_sub_value* values);

  // Access-method node by its 8-byte name (blank-padded). `ctx` may be null.
  // On 0, *node is the node (laid out as a qavx_amec_block).
  int32_t (*yxam2am)(const char* name8, qavx_amec_block** node, qavx_context* ctx);
  // The same look-up, used when qavx_environment.use_amscp is nonzero.
  int32_t (*yxamscp)(const char* name8, qavx_amec_block** node, qavx_context* ctx);
  // Node of the access method the host assigned an 8-byte fileref to. On 0,
  // *node is that node (the module's own when the host has no record of it).
  int32_t (*yxal2am)(const char* fileref8, qavx_context* ctx, qavx_amec_block** node);
  // Write a fresh unique fileref name over name8. `chain` is the module's
  // chain head cell (may be null), for the host's information only.
  int32_t (*yxaunql)(char* name8, qavx_context* ctx, void* chain);

  // Native local files.
  // Assign a file of engine `engine8` ("TEMP    ": a new empty temporary file)
  // under a host-chosen fileref written to out_name8. The three words are 0.
  int32_t (*yxrasgn)(char* out_name8, qavx_context* ctx, const char* engine8, int64_t w4,
                     int64_t w5, int64_t w6);
  // Describe an assigned local fileref into the 624-byte record `out`
  // (called with 0, name, ctx, QAVX_STAGING_DESCRIBE, 0, out). With
  // QAVX_STAGING_EXPECT the module tells the host instead the size the file
  // is about to reach (out->size), for a progress display; a host may ignore it.
  int32_t (*yxrinfo)(int64_t w1, const char* name8, qavx_context* ctx, int32_t which,
                     int64_t w5, qavx_staging_info* out);
  // Open an assigned local fileref with the attributes in `attrs`. On 0,
  // *handle is the open file; the module closes it with yxclose.
  int32_t (*yxropen)(qavx_staging_handle** handle, const char* name8, qavx_context* ctx,
                     const qavx_staging_open_block* attrs);
  // Close a handle from yxropen. The handle is gone afterwards whatever the status.
  int32_t (*yxclose)(qavx_staging_handle* handle);
  // Deassign a local fileref; a temporary file is removed.
  int32_t (*yxrdasg)(const char* name8, qavx_context* ctx);

  // Option tokenizer.
  // Start a token scan into `desc` (fills desc->scan).
  int32_t (*yxatoki)(qavx_token_descriptor* desc);
  // Next token of `source` into `desc`, moving the source on.
  int32_t (*yxatok)(uint32_t flags, qavx_token_source* source, qavx_token_descriptor* desc);
  // End the scan begun by yxatoki.
  int32_t (*yxatokt)(qavx_token_descriptor* desc);

  // Signed decimal number: called with (text, length, 0, scratch, value).
  int32_t (*wzrlchr)(const char* text, int32_t length, int32_t w3, int32_t* scratch,
                     int64_t* value);
  // Host encoding identifier of an encoding name (0, name, length, id).
  int32_t (*wztxcei)(int32_t w1, const char* name, int32_t length, uint32_t* id);
  // Called before a second client options text is stored.
  int32_t (*yhqblot)(qavx_context* ctx, qavx_scan_state* scan);
  // Host setting `setting` (4488: default record length in *value and a flag
  // word in *word; 4489, 4490: the client timeouts below, in ms, in *value).
  // `current` is qavx_gcb.current_context. Either out may be left.
  int32_t (*yyrn6gf)(int32_t setting, int32_t w2, int64_t* value,
                     uint32_t* word, qavx_context* current);
  // Sleep `ms` milliseconds (called with mode 2, 0).
  int32_t (*wttimer)(int64_t ms, int32_t mode, int32_t w3);

  // Case folding in place.
  void (*wzstrup)(char* buf, int32_t length);
  void (*wzstrlo)(char* buf, int32_t length);
  // Character conversion by the host's translation service (src, len, dst, len, 1).
  int32_t (*wzsxcch)(const char* src, int32_t src_len, char* dst, int32_t dst_len,
                     int32_t mode);
  int32_t (*wzsxrch)(const char* src, int32_t src_len, char* dst, int32_t dst_len,
                     int32_t mode);
};
QAVX_LAYOUT(offsetof(qavx_services, yymheap) == 8);
QAVX_LAYOUT(offsetof(qavx_services, wzsxrch) == 8 + 8 * 26);
QAVX_LAYOUT(sizeof(qavx_services) == 8 + 8 * 27);

// ---------------------------------------------------------------------------
// Environment record.
typedef struct qavx_env_table qavx_env_table;
struct qavx_env_table {
  uint64_t size;  // sizeof(qavx_env_table) as the host built it
  // Host variable look-up: (name, length, 1, marker, 1, out). Answers 1 or 2
  // for a name it refuses; otherwise *value_address is the address of the
  // variable's value, a double that lives as long as the variable.
  int32_t (*lookup_variable)(const char* name, int32_t length, int32_t w3,
                             int32_t marker, int32_t w5, void** value_address);
};
QAVX_LAYOUT(offsetof(qavx_env_table, lookup_variable) == 8);

typedef struct qavx_environment qavx_environment;
struct qavx_environment {
  const qavx_env_table* table;    // null: the host offers no variable look-up
  uint32_t use_amscp;  // nonzero: assign finds its node with yxamscp
  uint32_t reserved;
};
QAVX_LAYOUT(sizeof(qavx_environment) == 16 && offsetof(qavx_environment, use_amscp) == 8);

// ---------------------------------------------------------------------------
// Global control block: the first argument of mcn_main.
#define QAVX_XLATE_TABLES 5

typedef struct qavx_gcb qavx_gcb;
struct qavx_gcb {
  char eyecatcher[8];               // "QAVXGCB "
  uint32_t size;               // sizeof(qavx_gcb) as the host built it
  uint32_t version;            // QAVX_CONTRACT_VERSION
  qavx_pool* allocator;                  // host heap: every record of the module comes from here
  void* tk_handle;                  // kernel handle (qavx_tk_handle*); copied by mcn_main
  const qavx_services* services;
  qavx_context* current_context;         // may change between calls; read when needed
  const qavx_environment* environment;
  const uint8_t* xlate[QAVX_XLATE_TABLES];  // 256-byte translation tables
  uint32_t xlate_active;       // nonzero: the host's translation service is active
  uint32_t reserved;
};
QAVX_LAYOUT(offsetof(qavx_gcb, allocator) == 16);
QAVX_LAYOUT(offsetof(qavx_gcb, tk_handle) == 24);
QAVX_LAYOUT(offsetof(qavx_gcb, services) == 32);
QAVX_LAYOUT(offsetof(qavx_gcb, current_context) == 40);
QAVX_LAYOUT(offsetof(qavx_gcb, environment) == 48);
QAVX_LAYOUT(offsetof(qavx_gcb, xlate) == 56);
QAVX_LAYOUT(offsetof(qavx_gcb, xlate_active) == 96);
QAVX_LAYOUT(sizeof(qavx_gcb) == 104);

