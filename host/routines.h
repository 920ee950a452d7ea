// The routines the host reaches through the routine vector and through the
// per-open record table: their types, and the vector itself, slot by slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/contract.h"
#include "host/records.h"

namespace qavx::host {

// Each slot's routine has a function type (the *Routine names) so that the
// module declares its routines by their slot's type: a definition that
// drifts from its slot does not compile. The *Fn names are their pointers.
//
// Slot 0: assign. name_rec begins with the 8-byte fileref name (a generated
// name may be written there); am_name is the 8-byte access-method name.
using AssignRoutine = std::int32_t(char* name_rec, Context* ctx, const char* am_name, const char* path,
                                   std::int32_t path_len, OptionBlock* options);
// Slot 1: deassign.
using DeassignRoutine = std::int32_t(char* name_rec, Context* ctx);
// Slots 2, 3: is the fileref assigned; does its remote file exist.
using ExistsRoutine = std::int32_t(const char* name, Context* ctx);
// Slot 7 and unsupported slots take no arguments they look at.
using IgnoringRoutine = std::int32_t();
// Slot 8: file information, from an open (ffcb) or by name.
using InfoRoutine = std::int32_t(Ffcb* ffcb, const char* name, Context* ctx, void* w4, void* w5, FileInfo* info);
// Slot 9: information items of an open.
using InfoItemsRoutine = std::int32_t(Ffcb* ffcb, InfoItems** items);
// Slot 10: give an item record back.
using InfoFreeRoutine = std::int32_t(Ffcb* ffcb, InfoItems* items);
// Slot 11: open. *result is the handle of the open.
using OpenRoutine = std::int32_t(Ffcb** result, const char* name, Context* ctx, OpenParams* params);
// Slot 18 (and the stream read through the record table): next record, or a
// run of bytes (*length: wanted in, delivered out).
using ReadRoutine = std::int32_t(Ffcb* ffcb, void** record, std::int64_t* length, std::uint32_t flags);
// Slot 19: write one record.
using WriteRoutine = std::int32_t(Ffcb* ffcb, const void* record, std::int64_t length, std::uint32_t flags,
                                  std::uint64_t w5, std::uint64_t w6);
// Slots 21, 27: close a file or a member.
using CloseRoutine = std::int32_t(Ffcb* ffcb);
// Slot 22: directory close.
using DirCloseRoutine = std::int32_t(DirBlock* dir);
// Slot 23: directory information items.
using DirInfoItemsRoutine = std::int32_t(DirBlock* dir, DirInfoItems** items);
// Slot 24: give a directory item record back.
using DirInfoFreeRoutine = std::int32_t(void* w1, DirInfoItems* items);
// Slot 25: next directory entry. cursor is the host's; name_buf must hold 516 bytes.
using DirNextRoutine = std::int32_t(void** cursor, DirBlock* dir, char* name_buf, std::int32_t* name_len,
                                    char* ext8, std::uint32_t request, FileInfo* info);
// Slot 26: directory open.
using DirOpenRoutine = std::int32_t(DirBlock** dir, const char* name, Context* ctx);
// Slot 28: does a member exist.
using MemberExistsRoutine = std::int32_t(DirBlock* dir, const char* member, std::int32_t member_len,
                                         const char* ext8);
// Slot 29: member open.
using MemberOpenRoutine = std::int32_t(Ffcb** result, DirBlock* dir, const char* member, std::int32_t member_len,
                                       const char* ext8, OpenParams* params);
// Slot 30: parse one option. *cell is null on the first call of a statement.
using ParseRoutine = std::int32_t(void* w1, Context* ctx, void* w3, std::uint32_t flags, TokenSource* source,
                                  std::int32_t* count, OptionBlock** cell);
// Slot 35: per-open record table. The table belongs to the host: it releases
// it to the host heap (yymheap) once the open is closed.
struct DirectVector;
using DirectVectorRoutine = std::int32_t(Ffcb* ffcb, DirectVector** table);
// Slot 36: release an option block (ctx may be null).
using FreeOptionsRoutine = std::int32_t(const char* name_rec, Context* ctx, OptionBlock* options);

using AssignFn = AssignRoutine*;
using DeassignFn = DeassignRoutine*;
using ExistsFn = ExistsRoutine*;
using IgnoringFn = IgnoringRoutine*;
using InfoFn = InfoRoutine*;
using InfoItemsFn = InfoItemsRoutine*;
using InfoFreeFn = InfoFreeRoutine*;
using OpenFn = OpenRoutine*;
using ReadFn = ReadRoutine*;
using WriteFn = WriteRoutine*;
using CloseFn = CloseRoutine*;
using DirCloseFn = DirCloseRoutine*;
using DirInfoItemsFn = DirInfoItemsRoutine*;
using DirInfoFreeFn = DirInfoFreeRoutine*;
using DirNextFn = DirNextRoutine*;
using DirOpenFn = DirOpenRoutine*;
using MemberExistsFn = MemberExistsRoutine*;
using MemberOpenFn = MemberOpenRoutine*;
using ParseFn = ParseRoutine*;
using DirectVectorFn = DirectVectorRoutine*;
using FreeOptionsFn = FreeOptionsRoutine*;

// ---------------------------------------------------------------------------
// The routine vector: 46 entries of 16 bytes, each a zero word and then the
// routine, named and typed slot by slot. A slot's number is its entry's
// position; the module fills the vector by these names.
struct UnsupportedEntry {
  std::uint64_t zero;
  IgnoringFn routine;          // the module's "not supported" routine
};
struct EmptyEntry {
  std::uint64_t zero;
  Routine routine;             // null
};
static_assert(sizeof(UnsupportedEntry) == 16 && sizeof(EmptyEntry) == 16);

struct RoutineVector {
  std::uint64_t zero0;  AssignFn assign;                  // 0
  std::uint64_t zero1;  DeassignFn deassign;              // 1
  std::uint64_t zero2;  ExistsFn exists_fileref;          // 2
  std::uint64_t zero3;  ExistsFn exists_file;             // 3
  UnsupportedEntry unsupported4[3];                       // 4..6
  std::uint64_t zero7;  IgnoringFn validate;              // 7
  std::uint64_t zero8;  InfoFn info;                      // 8
  std::uint64_t zero9;  InfoItemsFn info_items;           // 9
  std::uint64_t zero10; InfoFreeFn info_free;             // 10
  std::uint64_t zero11; OpenFn open;                      // 11
  UnsupportedEntry unsupported12[6];                      // 12..17
  std::uint64_t zero18; ReadFn read;                      // 18
  std::uint64_t zero19; WriteFn write;                    // 19
  UnsupportedEntry unsupported20[1];                      // 20
  std::uint64_t zero21; CloseFn close;                    // 21
  std::uint64_t zero22; DirCloseFn dir_close;             // 22
  std::uint64_t zero23; DirInfoItemsFn dir_info_items;    // 23
  std::uint64_t zero24; DirInfoFreeFn dir_info_free;      // 24
  std::uint64_t zero25; DirNextFn dir_next;               // 25
  std::uint64_t zero26; DirOpenFn dir_open;               // 26
  std::uint64_t zero27; CloseFn member_close;             // 27
  std::uint64_t zero28; MemberExistsFn member_exists;     // 28
  std::uint64_t zero29; MemberOpenFn member_open;         // 29
  std::uint64_t zero30; ParseFn parse;                    // 30
  UnsupportedEntry unsupported31[4];                      // 31..34
  std::uint64_t zero35; DirectVectorFn direct_vector;     // 35
  std::uint64_t zero36; FreeOptionsFn free_options;       // 36
  UnsupportedEntry unsupported37[1];                      // 37
  EmptyEntry empty[kVectorEntries - kFirstEmptyEntry];    // 38..45: all zero
};
static_assert(sizeof(RoutineVector) == 16 * kVectorEntries);

// Slot numbers, from the entries' places.
#define QAVX_SLOT_OF(field) static_cast<int>(offsetof(RoutineVector, field) / sizeof(RoutineEntry))
namespace slot {
constexpr int kAssign = QAVX_SLOT_OF(assign), kDeassign = QAVX_SLOT_OF(deassign),
              kExistsFileref = QAVX_SLOT_OF(exists_fileref), kExistsFile = QAVX_SLOT_OF(exists_file),
              kValidate = QAVX_SLOT_OF(validate), kInfo = QAVX_SLOT_OF(info), kInfoItems = QAVX_SLOT_OF(info_items),
              kInfoFree = QAVX_SLOT_OF(info_free), kOpen = QAVX_SLOT_OF(open), kRead = QAVX_SLOT_OF(read),
              kWrite = QAVX_SLOT_OF(write), kClose = QAVX_SLOT_OF(close), kDirClose = QAVX_SLOT_OF(dir_close),
              kDirInfoItems = QAVX_SLOT_OF(dir_info_items), kDirInfoFree = QAVX_SLOT_OF(dir_info_free),
              kDirNext = QAVX_SLOT_OF(dir_next), kDirOpen = QAVX_SLOT_OF(dir_open),
              kMemberClose = QAVX_SLOT_OF(member_close), kMemberExists = QAVX_SLOT_OF(member_exists),
              kMemberOpen = QAVX_SLOT_OF(member_open), kParse = QAVX_SLOT_OF(parse),
              kDirectVector = QAVX_SLOT_OF(direct_vector), kFreeOptions = QAVX_SLOT_OF(free_options);
}  // namespace slot
#undef QAVX_SLOT_OF

// The slot order the host relies on.
static_assert(slot::kAssign == 0 && slot::kDeassign == 1 && slot::kExistsFileref == 2 && slot::kExistsFile == 3);
static_assert(offsetof(RoutineVector, unsupported4) == 16 * 4 && slot::kValidate == 7 && slot::kInfo == 8);
static_assert(slot::kInfoItems == 9 && slot::kInfoFree == 10 && slot::kOpen == 11);
static_assert(offsetof(RoutineVector, unsupported12) == 16 * 12 && slot::kRead == 18 && slot::kWrite == 19);
static_assert(offsetof(RoutineVector, unsupported20) == 16 * 20 && slot::kClose == 21 && slot::kDirClose == 22);
static_assert(slot::kDirInfoItems == 23 && slot::kDirInfoFree == 24 && slot::kDirNext == 25 && slot::kDirOpen == 26);
static_assert(slot::kMemberClose == 27 && slot::kMemberExists == 28 && slot::kMemberOpen == 29 && slot::kParse == 30);
static_assert(offsetof(RoutineVector, unsupported31) == 16 * 31 && slot::kDirectVector == 35);
static_assert(slot::kFreeOptions == 36 && offsetof(RoutineVector, unsupported37) == 16 * 37);
static_assert(offsetof(RoutineVector, empty) == 16 * kFirstEmptyEntry);

}  // namespace qavx::host

namespace qavx {
// Parse call flags.
constexpr std::uint32_t PARSE_ADMIT_NBYTE = 0x2;  // NBYTE= is accepted (an open's options)
constexpr std::uint32_t PARSE_HOST_KEEPS = 0x10;  // the host releases the block; the module never does
}  // namespace qavx

namespace qavx::host {

// Directory next request bits.
constexpr std::uint32_t kNextSplitExt = 0x2;
constexpr std::uint32_t kNextInfo = 0x8;
constexpr std::uint32_t kNextCopyExt = 0x20;

// Per-open record table (152 bytes, only the first seven words set).
struct DirectVector {
  Ffcb* ffcb;
  ReadFn read;         // the stream read for RECFM=S input, else the record read
  WriteFn write;
  IgnoringFn unused[4];  // the vector's unsupported entries 12, 13, 15 and 17
  std::uint8_t rest[152 - 56];
};
static_assert(sizeof(DirectVector) == 152 && offsetof(DirectVector, unused) == 24);

// Entry points exported by name.
using MainRoutine = const ImageInfo*(Gcb* gcb, void* pidb);
using VersionRoutine = std::int32_t(void* buffer208);
using MainFn = MainRoutine*;
using VersionFn = VersionRoutine*;

}  // namespace qavx::host
