// Everything the module exports, with C linkage. The linker version script
// (exports.map) keeps every other symbol local.
#pragma once

#include <cstdint>

#include "host/contract.h"
#include "host/records.h"
#include "host/routines.h"

#define QAVX_EXPORT __attribute__((visibility("default")))

extern "C" {

// Module globals, zero until mcn_main runs.
QAVX_EXPORT extern void* v_global_gcb_anchor;
QAVX_EXPORT extern void* v_global_pidb_anchor;
QAVX_EXPORT extern void* Exported_TKHandle;

// Static records.
QAVX_EXPORT extern const qavx::host::ImageInfo vi_mcn;
QAVX_EXPORT extern const qavx::host::PcnList mcn_pcns;
QAVX_EXPORT extern const qavx::host::ProgramControlNode pcn_QAVXBAMS;

QAVX_EXPORT const qavx::host::ImageInfo* mcn_main(qavx::host::Gcb* gcb, void* pidb);
QAVX_EXPORT void qavxbams(qavx::host::AmecBlock** amec, std::int32_t* status);
QAVX_EXPORT std::int32_t tkvercn1(void* buffer);
QAVX_EXPORT void himodcn();
QAVX_EXPORT std::int32_t yxsok();
QAVX_EXPORT std::int32_t yxsnsup();
QAVX_EXPORT std::int32_t yxsval();

// Routine-vector entries.
QAVX_EXPORT std::int32_t yxsasgn(char* name_rec, qavx::host::Context* ctx, const char* am_name, const char* path,
                                 std::int32_t path_len, qavx::OptionBlock* options);
QAVX_EXPORT std::int32_t yxsdasg(char* name_rec, qavx::host::Context* ctx);
QAVX_EXPORT std::int32_t yxspars(void* w1, qavx::host::Context* ctx, void* w3, std::uint32_t flags,
                                 qavx::host::TokenSource* source, std::int32_t* count, qavx::OptionBlock** cell);
QAVX_EXPORT std::int32_t yxsamvc(qavx::Ffcb* ffcb, qavx::host::DirectVector** table);
QAVX_EXPORT std::int32_t yxshbfr(const char* name_rec, qavx::host::Context* ctx, qavx::OptionBlock* options);
QAVX_EXPORT std::int32_t yxsinfo(qavx::Ffcb* ffcb, const char* name, qavx::host::Context* ctx, void* w4, void* w5,
                                 qavx::host::FileInfo* info);
QAVX_EXPORT std::int32_t yxsins(qavx::Ffcb* ffcb, qavx::host::InfoItems** items);
QAVX_EXPORT std::int32_t yxsinf(qavx::Ffcb* ffcb, qavx::host::InfoItems* items);
QAVX_EXPORT std::int32_t yxsopn(qavx::Ffcb** result, const char* name, qavx::host::Context* ctx,
                                qavx::host::OpenParams* params);
QAVX_EXPORT std::int32_t yxsread(qavx::Ffcb* ffcb, void** record, std::int64_t* length, std::uint32_t flags);
QAVX_EXPORT std::int32_t yxswrit(qavx::Ffcb* ffcb, const void* record, std::int64_t length, std::uint32_t flags,
                                 std::uint64_t w5, std::uint64_t w6);
QAVX_EXPORT std::int32_t yxsclos(qavx::Ffcb* ffcb);
QAVX_EXPORT std::int32_t yxsexl(const char* name, qavx::host::Context* ctx);
QAVX_EXPORT std::int32_t yxsexp(const char* name, qavx::host::Context* ctx);
QAVX_EXPORT std::int32_t yxsdopn(qavx::DirBlock** out, const char* name, qavx::host::Context* ctx);
QAVX_EXPORT std::int32_t yxsdnxt(void** cursor, qavx::DirBlock* dir, char* name_buf, std::int32_t* name_len,
                                 char* ext8, std::uint32_t request, qavx::host::FileInfo* info);
QAVX_EXPORT std::int32_t yxsdcls(qavx::DirBlock* dir);
QAVX_EXPORT std::int32_t yxsdins(qavx::DirBlock* dir, qavx::host::DirInfoItems** out);
QAVX_EXPORT std::int32_t yxsdinf(void* w1, qavx::host::DirInfoItems* items);
QAVX_EXPORT std::int32_t yxsmopn(qavx::Ffcb** out, qavx::DirBlock* dir, const char* name, std::int32_t len,
                                 const char* ext8, qavx::host::OpenParams* params);
QAVX_EXPORT std::int32_t yxsmcls(qavx::Ffcb* f);
QAVX_EXPORT std::int32_t yxsmexp(qavx::DirBlock* dir, const char* name, std::int32_t len, const char* ext8);

// Counted-string and pool-call helpers.
QAVX_EXPORT std::int32_t vzatl(std::int32_t c, const char* p, std::int64_t n);
QAVX_EXPORT std::int32_t wzstcat(char* dst, std::int32_t size, std::int32_t sep, std::int32_t n, ...);
QAVX_EXPORT std::int32_t wzstcom(const char* a, std::int32_t alen, const char* b, std::int32_t blen);
QAVX_EXPORT std::int32_t wzstlen(const char* s);
QAVX_EXPORT std::int32_t wzstndx(const char* s, std::int32_t slen, const char* pat, std::int32_t plen);
QAVX_EXPORT std::int32_t wzstpos(const char* s, std::int32_t n, std::int32_t c);
QAVX_EXPORT std::int32_t wzstrpq(char* buf, std::int32_t len);
QAVX_EXPORT std::int32_t wztxxlt(std::int32_t index, const char* src, char* dst, std::int32_t len);
QAVX_EXPORT void* vmalcp_handler(qavx::host::Pool* pool, std::uint64_t size, std::uint32_t flags);
QAVX_EXPORT void* vmalloc_handler(qavx::host::Pool* pool, std::uint64_t size, std::uint32_t flags);
QAVX_EXPORT std::int32_t vmfree_handler(qavx::host::Pool* pool, void* p, std::uint64_t word3,
                                        std::uint32_t word4);

}  // extern "C"

// wztxxlt's translation index that upper-cases.
constexpr std::int32_t kUpperCase = 2;
