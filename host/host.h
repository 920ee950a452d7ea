// Thin module-side wrappers over the host tables, so that module code reads
// like the host's own routine names. Each is one line over the tables.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/names.h"
// Every routine is declared here by its slot's type, so each definition is
// checked against its slot.
#include "host/exports.h"

namespace qavx::host {

// Follows the anchor afresh on each call with no null test, so the anchor must be set before any
// wrapper that goes through gcb() or svc() is used.
inline const Gcb& gcb() { return *static_cast<const Gcb*>(v_global_gcb_anchor); }
inline const Services& svc() { return *gcb().services; }
inline TkHandle* tk() { return static_cast<TkHandle*>(Exported_TKHandle); }

// --- storage ---------------------------------------------------------------
inline Pool* yymheap() { return svc().yymheap(); }
// A zero-filled record from the host allocator.
inline void* heap_alloc(std::uint64_t size, std::uint32_t flags = kAllocRecord) {
  return vmalcp_handler(gcb().allocator, size, flags);
}
// Runs no constructor: the zero bytes from the host allocator are the record's initial state, so T
// must be usable when all zero. Answers null when the allocation fails.
template <typename T>
inline T* heap_new() {
  return static_cast<T*>(heap_alloc(sizeof(T)));
}
// Releases through the pool that yymheap() answers, not through gcb().allocator, as the contract
// asks. No destructor runs; a null pointer is ignored.
inline void heap_free(void* p) {
  if (p != nullptr) vmfree_handler(yymheap(), p, kReleaseWord3, kReleaseWord4);
}
inline void* pool_alloc(Pool* pool, std::uint64_t size, std::uint32_t flags = kAllocText) {
  return vmalcp_handler(pool, size, flags);
}
// `pool` must be the one that gave out `p`.
inline void pool_free(Pool* pool, void* p) {
  if (p != nullptr) vmfree_handler(pool, p, kReleaseWord3, kReleaseWord4);
}
// A NUL-terminated copy of `len` bytes in `pool`, or null.
inline char* pool_copy(Pool* pool, const char* text, std::int32_t len) {
  // The length is widened before 1 is added, so the largest 32-bit length does not overflow. `len`
  // must not be negative. For "abc" with length 3, four bytes are allocated and p[3] is the
  // terminator.
  auto* p = static_cast<char*>(pool_alloc(pool, static_cast<std::uint64_t>(len) + 1));
  if (p == nullptr) return nullptr;
  // With length 0 the copy is skipped, so `text` may then be null and the result is an empty
  // string.
  if (len > 0) std::memcpy(p, text, static_cast<std::size_t>(len));
  p[len] = '\0';
  return p;
}
inline Pool* ympoolc() { return svc().ympoolc(0, 1024, 0); }
// Storage still held from the pool goes with it, so no pointer from pool_alloc or pool_copy on
// this pool may be used afterwards.
inline std::int32_t wmpoold(Pool* pool) { return svc().wmpoold(pool); }

// --- messages --------------------------------------------------------------
inline MsgArg msg_arg(std::string_view text) {
  // The length travels with the text, so the view needs no terminator, but its bytes must stay
  // alive until the host call returns.
  return {kMsgArgText, static_cast<std::int32_t>(text.size()), text.data(), 0};
}
// The negative length makes the host look for the terminating NUL.
inline MsgArg msg_arg(const char* text) { return {kMsgArgText, -1, text, 0}; }
// Takes char and bool too, so a single character is sent as its number, not as text.
template <std::integral T>
inline MsgArg msg_arg(T number) {
  return {kMsgArgNumber, 0, nullptr, static_cast<std::int64_t>(number)};
}

template <typename... Args>
inline std::int32_t ypmlog(std::int32_t set, std::int32_t number, Args... args) {
  // The extra element keeps the array from having size zero when there are no arguments; it is not
  // counted in the argc passed on.
  const MsgArg argv[sizeof...(Args) + 1] = {msg_arg(args)...};
  return svc().ypmlog(set, number, static_cast<std::int32_t>(sizeof...(Args)), argv);
}

template <typename... Args>
inline std::int32_t ypmstr(char* buf, std::int32_t size, std::int32_t set, std::int32_t number,
                           Args... args) {
  const MsgArg argv[sizeof...(Args) + 1] = {msg_arg(args)...};
  return svc().ypmstr(buf, size, set, number, static_cast<std::int32_t>(sizeof...(Args)), argv);
}

template <typename T>
inline std::uintptr_t to_word(T* p) { return reinterpret_cast<std::uintptr_t>(p); }
// Goes through a signed 64-bit value so that a negative length keeps its sign when wrmksub turns
// the word back: -1 stays -1.
template <std::integral T>
inline std::uintptr_t to_word(T v) { return static_cast<std::uintptr_t>(static_cast<std::int64_t>(v)); }

// wrmksub(n, address, length, address, length, ...)
template <typename... Args>
inline std::int32_t wrmksub(std::int32_t n, Args... pairs) {
  static_assert(sizeof...(Args) % 2 == 0, "wrmksub takes address/length pairs");
  // Pointers and lengths share one array of words, to be paired up below. For (1, text, 6) it
  // starts with text, 6, which becomes values[0] = {text, 6}.
  const std::uintptr_t flat[sizeof...(Args) + 2] = {to_word(pairs)...};
  SubValue values[sizeof...(Args) / 2 + 1] = {};
  for (std::size_t i = 0; i < sizeof...(Args) / 2; ++i) {
    values[i].address = reinterpret_cast<const void*>(flat[2 * i]);
    values[i].length = static_cast<std::int64_t>(flat[2 * i + 1]);
  }
  // `n` is not checked against the pairs given; it must not exceed their number, or the host reads
  // past the values supplied.
  return svc().wrmksub(n, values);
}

// Format message `number` into a 255-byte text, attach it to the status and
// answer kReported: the module's standard way to fail with a message.
template <typename... Args>
inline Status fail_with(std::int32_t number, Args... args) {
  // One byte more than the 255 offered to ypmstr, which adds no terminator. The clamps below keep
  // the index within 0 to 255 whatever length comes back.
  char text[256];
  std::int32_t len = ypmstr(text, 255, msg::kSet, number, args...);
  if (len < 0) len = 0;
  if (len > 255) len = 255;
  text[len] = '\0';
  // The length counts the NUL, so an unknown message number still attaches one byte. The buffer
  // may be local because the host copies the values. A later wrmksub would replace this text, so
  // callers should return the status straight away.
  wrmksub(1, text, len + 1);
  return kReported;
}

// --- access methods and filerefs -------------------------------------------
inline std::int32_t yxam2am(const char* name8, AmecBlock** node, Context* ctx) {
  return svc().yxam2am(name8, node, ctx);
}
inline std::int32_t yxamscp(const char* name8, AmecBlock** node, Context* ctx) {
  return svc().yxamscp(name8, node, ctx);
}
// The context comes before the node here, the reverse of yxam2am and yxamscp.
inline std::int32_t yxal2am(const char* fileref8, Context* ctx, AmecBlock** node) {
  return svc().yxal2am(fileref8, ctx, node);
}
inline std::int32_t yxaunql(char* name8, Context* ctx, void* chain) {
  return svc().yxaunql(name8, ctx, chain);
}

// --- native local files ----------------------------------------------------
inline std::int32_t yxrasgn(char* out_name8, Context* ctx, const char* engine8) {
  return svc().yxrasgn(out_name8, ctx, engine8, 0, 0, 0);
}
inline std::int32_t yxrinfo(const char* name8, Context* ctx, StagingInfo* out) {
  return svc().yxrinfo(0, name8, ctx, QAVX_STAGING_DESCRIBE, 0, out);
}
// Tells the host the size a staging file is about to reach.
inline std::int32_t yxrexpect(const char* name8, Context* ctx, std::int64_t size) {
  // Shares its slot with yxrinfo, but the record is input here: only the size is filled in and the
  // rest stays zero.
  StagingInfo info{};
  info.size = size;
  return svc().yxrinfo(0, name8, ctx, QAVX_STAGING_EXPECT, 0, &info);
}
inline std::int32_t yxropen(StagingHandle** handle, const char* name8, Context* ctx,
                            const StagingOpenBlock* attrs) {
  return svc().yxropen(handle, name8, ctx, attrs);
}
inline std::int32_t yxclose(StagingHandle* handle) { return svc().yxclose(handle); }
inline std::int32_t yxrdasg(const char* name8, Context* ctx) { return svc().yxrdasg(name8, ctx); }

// Staging handle operations, through whichever table the handle carries.
inline std::int32_t staging_read(StagingHandle* h, void** record, std::int64_t* length, std::uint32_t flags) {
  // A handle with its own table is passed itself; otherwise the call goes to the inner handle with
  // the inner table, which must then be set.
  if (h->ops != nullptr) return h->ops->read(h, record, length, flags);
  return h->inner_ops->read(h->inner, record, length, flags);
}
inline std::int32_t staging_write(StagingHandle* h, const void* record, std::int64_t length,
                                  std::uint32_t flags, std::uint64_t w5, std::uint64_t w6) {
  // Only the low byte of the flags reaches the host, so 0x104 is passed as 0x04; staging_read
  // passes its flags whole.
  if (h->ops != nullptr) return h->ops->write(h, record, length, flags & 0xff, w5, w6);
  return h->inner_ops->write(h->inner, record, length, flags & 0xff, w5, w6);
}

// --- tokenizer, conversions, settings, timer -------------------------------
inline std::int32_t yxatoki(TokenDescriptor* d) { return svc().yxatoki(d); }
inline std::int32_t yxatok(std::uint32_t flags, TokenSource* src, TokenDescriptor* d) {
  return svc().yxatok(flags, src, d);
}
inline std::int32_t yxatokt(TokenDescriptor* d) { return svc().yxatokt(d); }
inline std::int32_t wzrlchr(const char* text, std::int32_t len, std::int64_t* value) {
  // The slot wants a scratch word; its content is dropped.
  std::int32_t scratch = 0;
  return svc().wzrlchr(text, len, 0, &scratch, value);
}
inline std::int32_t wztxcei(const char* name, std::int32_t len, std::uint32_t* id) {
  return svc().wztxcei(0, name, len, id);
}
inline std::int32_t yhqblot(Context* ctx, ScanState* scan) { return svc().yhqblot(ctx, scan); }
inline std::int32_t yyrn6gf(std::int32_t setting, std::int64_t* value, std::uint32_t* word) {
  // The context is fetched at the time of the call because the host may change it between calls.
  return svc().yyrn6gf(setting, 0, value, word, gcb().current_context);
}
inline std::int32_t wttimer(std::int64_t ms) { return svc().wttimer(ms, 2, 0); }

// The host's variable look-up, or null when the host offers none.
using LookupVariableFn = decltype(EnvTable::lookup_variable);
// Both the environment and its table may be absent, so callers must test the result before calling
// it.
inline LookupVariableFn variable_lookup() {
  const Environment* env = gcb().environment;
  return (env != nullptr && env->table != nullptr) ? env->table->lookup_variable : nullptr;
}
// Without an environment record the answer is false, which means the ordinary yxam2am look-up.
inline bool use_amscp() {
  const Environment* env = gcb().environment;
  return env != nullptr && env->use_amscp != 0;
}

}  // namespace qavx::host
