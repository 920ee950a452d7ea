// Signatures of the routines the host reaches through the routine vector and
// through the per-open record table. The host casts a vector entry to the
// type of its slot before calling it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/contract.h"
#include "host/records.h"

namespace qavx::host {

// Slot 0: assign. name_rec begins with the 8-byte fileref name (a generated
// name may be written there); am_name is the 8-byte access-method name.
using AssignFn = std::int32_t (*)(char* name_rec, Context* ctx, const char* am_name, const char* path,
                                  std::int32_t path_len, OptionBlock* options);
// Slot 1: deassign.
using DeassignFn = std::int32_t (*)(char* name_rec, Context* ctx);
// Slots 2, 3: is the fileref assigned; does its remote file exist.
using ExistsFn = std::int32_t (*)(const char* name, Context* ctx);
// Slot 7 and unsupported slots take no arguments they look at.
using IgnoringFn = std::int32_t (*)();
// Slot 8: file information, from an open (ffcb) or by name.
using InfoFn = std::int32_t (*)(Ffcb* ffcb, const char* name, Context* ctx, void* w4, void* w5,
                                FileInfo* info);
// Slot 9: information items of an open.
using InfoItemsFn = std::int32_t (*)(Ffcb* ffcb, InfoItems** items);
// Slot 10: give an item record back.
using InfoFreeFn = std::int32_t (*)(Ffcb* ffcb, InfoItems* items);
// Slot 11: open. *result is the handle of the open.
using OpenFn = std::int32_t (*)(Ffcb** result, const char* name, Context* ctx, OpenParams* params);
// Slot 18 (and yxsrds through the record table): next record, or a run of
// bytes (*length: wanted in, delivered out).
using ReadFn = std::int32_t (*)(Ffcb* ffcb, void** record, std::int64_t* length, std::uint32_t flags);
// Slot 19: write one record.
using WriteFn = std::int32_t (*)(Ffcb* ffcb, const void* record, std::int64_t length, std::uint32_t flags,
                                 std::uint64_t w5, std::uint64_t w6);
// Slots 21, 27: close a file or a member.
using CloseFn = std::int32_t (*)(Ffcb* ffcb);
// Slot 22: directory close.
using DirCloseFn = std::int32_t (*)(DirBlock* dir);
// Slot 23: directory information items.
using DirInfoItemsFn = std::int32_t (*)(DirBlock* dir, DirInfoItems** items);
// Slot 24: give a directory item record back.
using DirInfoFreeFn = std::int32_t (*)(void* w1, DirInfoItems* items);
// Slot 25: next directory entry. cursor is the host's; name_buf must hold 516 bytes.
using DirNextFn = std::int32_t (*)(void** cursor, DirBlock* dir, char* name_buf, std::int32_t* name_len,
                                   char* ext8, std::uint32_t request, FileInfo* info);
// Slot 26: directory open.
using DirOpenFn = std::int32_t (*)(DirBlock** dir, const char* name, Context* ctx);
// Slot 28: does a member exist.
using MemberExistsFn = std::int32_t (*)(DirBlock* dir, const char* member, std::int32_t member_len,
                                        const char* ext8);
// Slot 29: member open.
using MemberOpenFn = std::int32_t (*)(Ffcb** result, DirBlock* dir, const char* member,
                                      std::int32_t member_len, const char* ext8, OpenParams* params);
// Slot 30: parse one option. *cell is null on the first call of a statement.
using ParseFn = std::int32_t (*)(void* w1, Context* ctx, void* w3, std::uint32_t flags, TokenSource* source,
                                 std::int32_t* count, OptionBlock** cell);
// Slot 35: per-open record table. The table belongs to the host: it releases
// it to the host heap (yymheap) once the open is closed.
struct DirectVector;
using DirectVectorFn = std::int32_t (*)(Ffcb* ffcb, DirectVector** table);
// Slot 36: release an option block (ctx may be null).
using FreeOptionsFn = std::int32_t (*)(const char* name_rec, Context* ctx, OptionBlock* options);

// Parse call flags.
constexpr std::uint32_t kParseAdmitNbyte = 0x2;
constexpr std::uint32_t kParseHostKeeps = 0x10;

// Directory next request bits.
constexpr std::uint32_t kNextSplitExt = 0x2;
constexpr std::uint32_t kNextInfo = 0x8;
constexpr std::uint32_t kNextCopyExt = 0x20;

// Per-open record table (152 bytes, only the first seven words set).
struct DirectVector {
  Ffcb* ffcb;
  Routine read;        // ReadFn: stream read for RECFM=S input, else the record read
  Routine write;       // WriteFn
  Routine unused[4];   // unsupported
  std::uint8_t rest[152 - 56];
};
static_assert(sizeof(DirectVector) == 152 && offsetof(DirectVector, unused) == 24);

// Factory and version entry points (exported by name).
using MainFn = const ImageInfo* (*)(Gcb* gcb, void* pidb);
using VersionFn = std::int32_t (*)(void* buffer208);

}  // namespace qavx::host
