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

// Entry points, and the routine-vector entries by their slots' types.
QAVX_EXPORT qavx::host::MainRoutine mcn_main;
QAVX_EXPORT qavx::host::FactoryRoutine qavxbams;
QAVX_EXPORT qavx::host::VersionRoutine tkvercn1;
QAVX_EXPORT void himodcn();
QAVX_EXPORT qavx::host::IgnoringRoutine yxsok;
QAVX_EXPORT qavx::host::IgnoringRoutine yxsnsup;
QAVX_EXPORT qavx::host::IgnoringRoutine yxsval;

QAVX_EXPORT qavx::host::AssignRoutine yxsasgn;
QAVX_EXPORT qavx::host::DeassignRoutine yxsdasg;
QAVX_EXPORT qavx::host::ExistsRoutine yxsexl;
QAVX_EXPORT qavx::host::ExistsRoutine yxsexp;
QAVX_EXPORT qavx::host::InfoRoutine yxsinfo;
QAVX_EXPORT qavx::host::InfoItemsRoutine yxsins;
QAVX_EXPORT qavx::host::InfoFreeRoutine yxsinf;
QAVX_EXPORT qavx::host::OpenRoutine yxsopn;
QAVX_EXPORT qavx::host::ReadRoutine yxsread;
QAVX_EXPORT qavx::host::WriteRoutine yxswrit;
QAVX_EXPORT qavx::host::CloseRoutine yxsclos;
QAVX_EXPORT qavx::host::DirCloseRoutine yxsdcls;
QAVX_EXPORT qavx::host::DirInfoItemsRoutine yxsdins;
QAVX_EXPORT qavx::host::DirInfoFreeRoutine yxsdinf;
QAVX_EXPORT qavx::host::DirNextRoutine yxsdnxt;
QAVX_EXPORT qavx::host::DirOpenRoutine yxsdopn;
QAVX_EXPORT qavx::host::CloseRoutine yxsmcls;
QAVX_EXPORT qavx::host::MemberExistsRoutine yxsmexp;
QAVX_EXPORT qavx::host::MemberOpenRoutine yxsmopn;
QAVX_EXPORT qavx::host::ParseRoutine yxspars;
QAVX_EXPORT qavx::host::DirectVectorRoutine yxsamvc;
QAVX_EXPORT qavx::host::FreeOptionsRoutine yxshbfr;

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
