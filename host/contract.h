// The host as the module sees it: the global control block and every host
// service reached through it. The host builds these tables; the module only
// reads them. Layouts are fixed so that a host written in any language can
// fill them; each record carries static_asserts on its size and offsets.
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

#include <cstddef>
#include <cstdint>

namespace qavx {
// Module records the host only passes back and forth.
struct OptionBlock;
struct Ffcb;
struct DirBlock;
}  // namespace qavx

namespace qavx::host {

struct Context;
struct AmecBlock;
struct StagingHandle;
struct StagingInfo;
struct StagingOpenBlock;
struct TokenDescriptor;
struct ScanState;
struct TokenSource;  // the host's cursor over a statement; opaque to the module

#define QAVX_CONTRACT_VERSION 1
constexpr std::uint32_t kContractVersion = QAVX_CONTRACT_VERSION;

// ---------------------------------------------------------------------------
// Pool object. The host's allocator and every memory pool are pool objects.
// Operation 1 allocates, operation 2 releases; slot 0 is the host's own.
struct Pool;
struct PoolOps {
  // 0: reserved for the host; the module never calls it.
  void (*reserved)();
  // 1: allocate `size` bytes; `flags` as below. Returns the storage or null.
  //    Storage of the host allocator is always zero-filled.
  void* (*allocate)(Pool* pool, std::uint64_t size, std::uint32_t flags);
  // 2: release storage this pool gave out. The module passes (p, 0, 4).
  //    Returns 0, or a host status when `p` was not this pool's.
  std::int32_t (*release)(Pool* pool, void* p, std::uint64_t word3, std::uint32_t word4);
};
static_assert(offsetof(PoolOps, allocate) == 8 && offsetof(PoolOps, release) == 16);

struct Pool {
  const PoolOps* ops;
};

// Allocation flags the module passes.
constexpr std::uint32_t kAllocRecord = 6;          // host allocator: zero-filled record
constexpr std::uint32_t kAllocTable = 4;           // host allocator: the per-open record table
constexpr std::uint32_t kAllocText = 0x2004;       // context pool: ordinary storage
constexpr std::uint32_t kAllocTextZeroed = 0x2006; // context pool: zero-filled storage
constexpr std::uint32_t kAllocListEntry = 0;       // name pool: listing entries
// Release words the module passes after the pointer.
constexpr std::uint64_t kReleaseWord3 = 0;
constexpr std::uint32_t kReleaseWord4 = 4;

// ---------------------------------------------------------------------------
// Host context: passed to most routines. The host's own context record may be
// larger; the module relies only on this prefix.
struct Context {
  char eyecatcher[8];         // host's; not read
  std::uint64_t host_word;    // host's; not read
  Pool* pool;                 // memory pool for texts and buffers of records owned by this context
  std::uint64_t reserved;     // host's; not read
  std::uint64_t owner_word;   // copied into a control block at open; never interpreted
};
static_assert(sizeof(Context) == 40);
static_assert(offsetof(Context, pool) == 16 && offsetof(Context, owner_word) == 32);

// ---------------------------------------------------------------------------
// Message arguments and substitution values.
constexpr std::uint32_t kMsgArgText = 1;    // `text`, `length` bytes (NUL-terminated when length < 0)
constexpr std::uint32_t kMsgArgNumber = 2;  // `number`

struct MsgArg {
  std::uint32_t kind;
  std::int32_t length;
  const char* text;
  std::int64_t number;
};
static_assert(sizeof(MsgArg) == 24 && offsetof(MsgArg, text) == 8 && offsetof(MsgArg, number) == 16);

struct SubValue {
  const void* address;
  std::int64_t length;
};
static_assert(sizeof(SubValue) == 16);

// ---------------------------------------------------------------------------
// Host services. One table; the host fills every slot.
struct Services {
  std::uint32_t size;     // sizeof(Services) as the host built it
  std::uint32_t version;  // kContractVersion

  // The pool that releases storage of the host allocator (Gcb::allocator).
  Pool* (*yymheap)();
  // New memory pool: called with (0, 1024, 0). Returns the pool or null.
  Pool* (*ympoolc)(std::int64_t word1, std::int64_t block_size, std::int64_t word3);
  // Delete a pool made by ympoolc, freeing all storage it holds.
  std::int32_t (*wmpoold)(Pool* pool);

  // Issue message `number` of message set `set` with `argc` arguments. Texts are
  // copied; nothing of argv is kept.
  std::int32_t (*ypmlog)(std::int32_t set, std::int32_t number, std::int32_t argc, const MsgArg* argv);
  // Format the message into `buf` (at most `size` bytes, no terminator added).
  // Returns the length placed (0 for an unknown number).
  std::int32_t (*ypmstr)(char* buf, std::int32_t size, std::int32_t set, std::int32_t number,
                         std::int32_t argc, const MsgArg* argv);
  // Attach `n` values to the status the module returns next. The host copies
  // them; a later call replaces an earlier one.
  std::int32_t (*wrmksub)(std::int32_t n, const SubValue* values);

  // Access-method node by its 8-byte name (blank-padded). `ctx` may be null.
  // On 0, *node is the node (laid out as an AmecBlock).
  std::int32_t (*yxam2am)(const char* name8, AmecBlock** node, Context* ctx);
  // The same look-up, used when Environment::use_amscp is nonzero.
  std::int32_t (*yxamscp)(const char* name8, AmecBlock** node, Context* ctx);
  // Node of the access method the host assigned an 8-byte fileref to. On 0,
  // *node is that node (the module's own when the host has no record of it).
  std::int32_t (*yxal2am)(const char* fileref8, Context* ctx, AmecBlock** node);
  // Write a fresh unique fileref name over name8. `chain` is the module's
  // chain head cell (may be null), for the host's information only.
  std::int32_t (*yxaunql)(char* name8, Context* ctx, void* chain);

  // Native local files.
  // Assign a file of engine `engine8` ("TEMP    ": a new empty temporary file)
  // under a host-chosen fileref written to out_name8. The three words are 0.
  std::int32_t (*yxrasgn)(char* out_name8, Context* ctx, const char* engine8, std::int64_t w4,
                          std::int64_t w5, std::int64_t w6);
  // Describe an assigned local fileref into the 624-byte record `out`
  // (called with 0, name, ctx, 1, 0, out).
  std::int32_t (*yxrinfo)(std::int64_t w1, const char* name8, Context* ctx, std::int32_t which,
                          std::int64_t w5, StagingInfo* out);
  // Open an assigned local fileref with the attributes in `attrs`. On 0,
  // *handle is the open file; the module closes it with yxclose.
  std::int32_t (*yxropen)(StagingHandle** handle, const char* name8, Context* ctx,
                          const StagingOpenBlock* attrs);
  // Close a handle from yxropen. The handle is gone afterwards whatever the status.
  std::int32_t (*yxclose)(StagingHandle* handle);
  // Deassign a local fileref; a temporary file is removed.
  std::int32_t (*yxrdasg)(const char* name8, Context* ctx);

  // Option tokenizer.
  // Start a token scan into `desc` (fills desc->scan).
  std::int32_t (*yxatoki)(TokenDescriptor* desc);
  // Next token of `source` into `desc`, moving the source on.
  std::int32_t (*yxatok)(std::uint32_t flags, TokenSource* source, TokenDescriptor* desc);
  // End the scan begun by yxatoki.
  std::int32_t (*yxatokt)(TokenDescriptor* desc);

  // Signed decimal number: called with (text, length, 0, scratch, value).
  std::int32_t (*wzrlchr)(const char* text, std::int32_t length, std::int32_t w3, std::int32_t* scratch,
                          std::int64_t* value);
  // Host encoding identifier of an encoding name (0, name, length, id).
  std::int32_t (*wztxcei)(std::int32_t w1, const char* name, std::int32_t length, std::uint32_t* id);
  // Called before a second client options text is stored.
  std::int32_t (*yhqblot)(Context* ctx, ScanState* scan);
  // Host setting `setting` (4488: default record length in *value and a flag
  // word in *word). `current` is Gcb::current_context. Either out may be left.
  std::int32_t (*yyrn6gf)(std::int32_t setting, std::int32_t w2, std::int64_t* value,
                          std::uint32_t* word, Context* current);
  // Sleep `ms` milliseconds (called with mode 2, 0).
  std::int32_t (*wttimer)(std::int64_t ms, std::int32_t mode, std::int32_t w3);

  // Case folding in place.
  void (*wzstrup)(char* buf, std::int32_t length);
  void (*wzstrlo)(char* buf, std::int32_t length);
  // Character conversion by the host's translation service (src, len, dst, len, 1).
  std::int32_t (*wzsxcch)(const char* src, std::int32_t src_len, char* dst, std::int32_t dst_len,
                          std::int32_t mode);
  std::int32_t (*wzsxrch)(const char* src, std::int32_t src_len, char* dst, std::int32_t dst_len,
                          std::int32_t mode);
};
static_assert(offsetof(Services, yymheap) == 8);
static_assert(offsetof(Services, wzsxrch) == 8 + 8 * 26);
static_assert(sizeof(Services) == 8 + 8 * 27);

// ---------------------------------------------------------------------------
// Environment record.
struct EnvTable {
  std::uint64_t size;  // sizeof(EnvTable) as the host built it
  // Host variable look-up: (name, length, 1, marker, 1, out). Answers 1 or 2
  // for a name it refuses; otherwise *value_address is the address of the
  // variable's value, a double that lives as long as the variable.
  std::int32_t (*lookup_variable)(const char* name, std::int32_t length, std::int32_t w3,
                                  std::int32_t marker, std::int32_t w5, void** value_address);
};
static_assert(offsetof(EnvTable, lookup_variable) == 8);

struct Environment {
  const EnvTable* table;    // null: the host offers no variable look-up
  std::uint32_t use_amscp;  // nonzero: assign finds its node with yxamscp
  std::uint32_t reserved;
};
static_assert(sizeof(Environment) == 16 && offsetof(Environment, use_amscp) == 8);

// ---------------------------------------------------------------------------
// Global control block: the first argument of mcn_main.
constexpr int kXlateTables = 5;

struct Gcb {
  char eyecatcher[8];               // "QAVXGCB "
  std::uint32_t size;               // sizeof(Gcb) as the host built it
  std::uint32_t version;            // kContractVersion
  Pool* allocator;                  // host heap: every record of the module comes from here
  void* tk_handle;                  // kernel handle (TkHandle*); copied by mcn_main
  const Services* services;
  Context* current_context;         // may change between calls; read when needed
  const Environment* environment;
  const std::uint8_t* xlate[kXlateTables];  // 256-byte translation tables
  std::uint32_t xlate_active;       // nonzero: the host's translation service is active
  std::uint32_t reserved;
};
static_assert(offsetof(Gcb, allocator) == 16);
static_assert(offsetof(Gcb, tk_handle) == 24);
static_assert(offsetof(Gcb, services) == 32);
static_assert(offsetof(Gcb, current_context) == 40);
static_assert(offsetof(Gcb, environment) == 48);
static_assert(offsetof(Gcb, xlate) == 56);
static_assert(offsetof(Gcb, xlate_active) == 96);
static_assert(sizeof(Gcb) == 104);

}  // namespace qavx::host
