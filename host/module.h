// Everything the module exports, with C linkage: the entry points a host
// calls by name, the static records it reads, the routines of the vector
// (declared by their slots' types) and the helpers. A host that links the
// module (-lqavxbams) calls mcn_main directly; one that loads it with dlopen
// finds the same names with dlsym.
#pragma once

#include <stdint.h>

#include "contract.h"
#include "records.h"
#include "routines.h"

#if defined(__GNUC__)
#define QAVX_API __attribute__((visibility("default")))
#else
#define QAVX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Module globals, zero until mcn_main runs.
QAVX_API extern void* v_global_gcb_anchor;
QAVX_API extern void* v_global_pidb_anchor;
QAVX_API extern void* Exported_TKHandle;

// Static records, readable before mcn_main.
QAVX_API extern const qavx_image_info vi_mcn;
QAVX_API extern const qavx_pcn_list mcn_pcns;
QAVX_API extern const qavx_program_control_node pcn_QAVXBAMS;

// Entry points. mcn_main is called once, before anything else.
QAVX_API qavx_main_routine mcn_main;
QAVX_API qavx_factory_routine qavxbams;
QAVX_API qavx_version_routine tkvercn1;
QAVX_API void himodcn(void);
QAVX_API qavx_ignoring_routine yxsok;
QAVX_API qavx_ignoring_routine yxsnsup;
QAVX_API qavx_ignoring_routine yxsval;

// Routine-vector entries, by their slots' types.
QAVX_API qavx_assign_routine yxsasgn;
QAVX_API qavx_deassign_routine yxsdasg;
QAVX_API qavx_exists_routine yxsexl;
QAVX_API qavx_exists_routine yxsexp;
QAVX_API qavx_info_routine yxsinfo;
QAVX_API qavx_info_items_routine yxsins;
QAVX_API qavx_info_free_routine yxsinf;
QAVX_API qavx_open_routine yxsopn;
QAVX_API qavx_read_routine yxsread;
QAVX_API qavx_write_routine yxswrit;
QAVX_API qavx_close_routine yxsclos;
QAVX_API qavx_dir_close_routine yxsdcls;
QAVX_API qavx_dir_info_items_routine yxsdins;
QAVX_API qavx_dir_info_free_routine yxsdinf;
QAVX_API qavx_dir_next_routine yxsdnxt;
QAVX_API qavx_dir_open_routine yxsdopn;
QAVX_API qavx_close_routine yxsmcls;
QAVX_API qavx_member_exists_routine yxsmexp;
QAVX_API qavx_member_open_routine yxsmopn;
QAVX_API qavx_parse_routine yxspars;
QAVX_API qavx_direct_vector_routine yxsamvc;
QAVX_API qavx_free_options_routine yxshbfr;

// The text of a message of the module's set (QAVX_MSG_SET), for a host
// without a catalogue of its own: %1, %2, ... mark where the arguments of
// the ypmlog or ypmstr call go, in their order. Null for another set or an
// unknown number. The text is static and never freed.
QAVX_API const char* qavx_message_text(int32_t set, int32_t number);

// Size and time of a remote entry, beside the information records:
// qavx_dir_entry_attributes gives what the listing showed of the entry the
// last dir_next of `dir` returned (no round trip); qavx_file_attributes asks
// the server about a fileref's remote file or directory (one check, the
// client started when the fileref has none; nothing is asked, and known is
// 0, for an LS, LSA or MGET fileref). `out->length` must be set.
// 0; QAVX_NOT_FOUND when the server has no such entry; QAVX_NO_BLOCK without
// a block, a record or an entry; or a failure reported as by the routines.
// A symbolic link the listing shows as one (its own size and time would be
// taken for its target's) has no attributes (known 0).
QAVX_API int32_t qavx_dir_entry_attributes(qavx_dir_block* dir, qavx_entry_attributes* out);
QAVX_API int32_t qavx_file_attributes(const char* name, qavx_context* ctx, qavx_entry_attributes* out);

// Counted-string and pool-call helpers.
QAVX_API int32_t vzatl(int32_t c, const char* p, int64_t n);
QAVX_API int32_t wzstcat(char* dst, int32_t size, int32_t sep, int32_t n, ...);
QAVX_API int32_t wzstcom(const char* a, int32_t alen, const char* b, int32_t blen);
QAVX_API int32_t wzstlen(const char* s);
QAVX_API int32_t wzstndx(const char* s, int32_t slen, const char* pat, int32_t plen);
QAVX_API int32_t wzstpos(const char* s, int32_t n, int32_t c);
QAVX_API int32_t wzstrpq(char* buf, int32_t len);
QAVX_API int32_t wztxxlt(int32_t index, const char* src, char* dst, int32_t len);
QAVX_API void* vmalcp_handler(qavx_pool* pool, uint64_t size, uint32_t flags);
QAVX_API void* vmalloc_handler(qavx_pool* pool, uint64_t size, uint32_t flags);
QAVX_API int32_t vmfree_handler(qavx_pool* pool, void* p, uint64_t word3, uint32_t word4);

#ifdef __cplusplus
}  // extern "C"
#endif
