// The routines the host reaches through the routine vector and through the
// per-open record table: their types, and the vector itself, slot by slot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract.h"
#include "records.h"

// Each slot's routine has a function type (the *_routine names), so that the
// module declares its routines by their slot's type: a definition that
// drifts from its slot does not compile. A slot holds a pointer to one.
//
// Slot 0: assign. name_rec begins with the 8-byte fileref name (a generated
// name may be written there); am_name is the 8-byte access-method name.
typedef int32_t qavx_assign_routine(char* name_rec, qavx_context* ctx, const char* am_name, const char* path,
                                    int32_t path_len, qavx_option_block* options);
// Slot 1: deassign.
typedef int32_t qavx_deassign_routine(char* name_rec, qavx_context* ctx);
// Slots 2, 3: is the fileref assigned; does its remote file exist.
typedef int32_t qavx_exists_routine(const char* name, qavx_context* ctx);
// Slot 7 and unsupported slots take no arguments they look at.
typedef int32_t qavx_ignoring_routine(void);
// Slot 8: file information, from an open (ffcb) or by name.
typedef int32_t qavx_info_routine(qavx_ffcb* ffcb, const char* name, qavx_context* ctx, void* w4, void* w5,
                                  qavx_file_info* info);
// Slot 9: information items of an open.
typedef int32_t qavx_info_items_routine(qavx_ffcb* ffcb, qavx_info_items** items);
// Slot 10: give an item record back.
typedef int32_t qavx_info_free_routine(qavx_ffcb* ffcb, qavx_info_items* items);
// Slot 11: open. *result is the handle of the open.
typedef int32_t qavx_open_routine(qavx_ffcb** result, const char* name, qavx_context* ctx,
                                  qavx_open_params* params);
// Slot 18 (and the stream read through the record table): next record, or a
// run of bytes (*length: wanted in, delivered out).
typedef int32_t qavx_read_routine(qavx_ffcb* ffcb, void** record, int64_t* length, uint32_t flags);
// Slot 19: write one record.
typedef int32_t qavx_write_routine(qavx_ffcb* ffcb, const void* record, int64_t length, uint32_t flags,
                                   uint64_t w5, uint64_t w6);
// Slots 21, 27: close a file or a member.
typedef int32_t qavx_close_routine(qavx_ffcb* ffcb);
// Slot 22: directory close.
typedef int32_t qavx_dir_close_routine(qavx_dir_block* dir);
// Slot 23: directory information items.
typedef int32_t qavx_dir_info_items_routine(qavx_dir_block* dir, qavx_dir_info_items** items);
// Slot 24: give a directory item record back.
typedef int32_t qavx_dir_info_free_routine(void* w1, qavx_dir_info_items* items);
// Slot 25: next directory entry. cursor is the host's; name_buf must hold 516 bytes.
typedef int32_t qavx_dir_next_routine(void** cursor, qavx_dir_block* dir, char* name_buf, int32_t* name_len,
                                      char* ext8, uint32_t request, qavx_file_info* info);
// Slot 26: directory open.
typedef int32_t qavx_dir_open_routine(qavx_dir_block** dir, const char* name, qavx_context* ctx);
// Slot 28: does a member exist.
typedef int32_t qavx_member_exists_routine(qavx_dir_block* dir, const char* member, int32_t member_len,
                                           const char* ext8);
// Slot 29: member open.
typedef int32_t qavx_member_open_routine(qavx_ffcb** result, qavx_dir_block* dir, const char* member,
                                         int32_t member_len, const char* ext8, qavx_open_params* params);
// Slot 30: parse one option. *cell is null on the first call of a statement.
typedef int32_t qavx_parse_routine(void* w1, qavx_context* ctx, void* w3, uint32_t flags,
                                   qavx_token_source* source, int32_t* count, qavx_option_block** cell);
// Slot 35: per-open record table. The table belongs to the host: it releases
// it to the host heap (yymheap) once the open is closed.
typedef struct qavx_direct_vector qavx_direct_vector;
typedef int32_t qavx_direct_vector_routine(qavx_ffcb* ffcb, qavx_direct_vector** table);
// Slot 36: release an option block (ctx may be null).
typedef int32_t qavx_free_options_routine(const char* name_rec, qavx_context* ctx, qavx_option_block* options);

// ---------------------------------------------------------------------------
// The routine vector: 46 entries of 16 bytes, each a zero word and then the
// routine, named and typed slot by slot. A slot's number is its entry's
// place; the module fills the vector by these names.
typedef struct qavx_unsupported_entry qavx_unsupported_entry;
struct qavx_unsupported_entry {
  uint64_t zero;
  qavx_ignoring_routine* routine;  // the module's "not supported" routine
};
typedef struct qavx_empty_entry qavx_empty_entry;
struct qavx_empty_entry {
  uint64_t zero;
  qavx_routine routine;            // null
};
QAVX_LAYOUT(sizeof(qavx_unsupported_entry) == 16 && sizeof(qavx_empty_entry) == 16);

struct qavx_routine_vector {
  uint64_t zero0;  qavx_assign_routine* assign;                  // 0
  uint64_t zero1;  qavx_deassign_routine* deassign;              // 1
  uint64_t zero2;  qavx_exists_routine* exists_fileref;          // 2
  uint64_t zero3;  qavx_exists_routine* exists_file;             // 3
  qavx_unsupported_entry unsupported4[3];                        // 4..6
  uint64_t zero7;  qavx_ignoring_routine* validate;              // 7
  uint64_t zero8;  qavx_info_routine* info;                      // 8
  uint64_t zero9;  qavx_info_items_routine* info_items;          // 9
  uint64_t zero10; qavx_info_free_routine* info_free;            // 10
  uint64_t zero11; qavx_open_routine* open;                      // 11
  qavx_unsupported_entry unsupported12[6];                       // 12..17
  uint64_t zero18; qavx_read_routine* read;                      // 18
  uint64_t zero19; qavx_write_routine* write;                    // 19
  qavx_unsupported_entry unsupported20[1];                       // 20
  uint64_t zero21; qavx_close_routine* close;                    // 21
  uint64_t zero22; qavx_dir_close_routine* dir_close;            // 22
  uint64_t zero23; qavx_dir_info_items_routine* dir_info_items;  // 23
  uint64_t zero24; qavx_dir_info_free_routine* dir_info_free;    // 24
  uint64_t zero25; qavx_dir_next_routine* dir_next;              // 25
  uint64_t zero26; qavx_dir_open_routine* dir_open;              // 26
  uint64_t zero27; qavx_close_routine* member_close;             // 27
  uint64_t zero28; qavx_member_exists_routine* member_exists;    // 28
  uint64_t zero29; qavx_member_open_routine* member_open;        // 29
  uint64_t zero30; qavx_parse_routine* parse;                    // 30
  qavx_unsupported_entry unsupported31[4];                       // 31..34
  uint64_t zero35; qavx_direct_vector_routine* direct_vector;    // 35
  uint64_t zero36; qavx_free_options_routine* free_options;      // 36
  qavx_unsupported_entry unsupported37[1];                       // 37
  qavx_empty_entry empty[QAVX_VECTOR_ENTRIES - QAVX_FIRST_EMPTY_ENTRY];  // 38..45: all zero
};
QAVX_LAYOUT(sizeof(qavx_routine_vector) == 16 * QAVX_VECTOR_ENTRIES);

// The number of the slot named `field`, from its entry's place.
#define QAVX_SLOT(field) ((int)(offsetof(qavx_routine_vector, field) / sizeof(qavx_routine_entry)))

// The slot order the host relies on.
QAVX_LAYOUT(QAVX_SLOT(assign) == 0 && QAVX_SLOT(deassign) == 1 && QAVX_SLOT(exists_fileref) == 2);
QAVX_LAYOUT(QAVX_SLOT(exists_file) == 3 && QAVX_SLOT(unsupported4) == 4 && QAVX_SLOT(validate) == 7);
QAVX_LAYOUT(QAVX_SLOT(info) == 8 && QAVX_SLOT(info_items) == 9 && QAVX_SLOT(info_free) == 10);
QAVX_LAYOUT(QAVX_SLOT(open) == 11 && QAVX_SLOT(unsupported12) == 12 && QAVX_SLOT(read) == 18);
QAVX_LAYOUT(QAVX_SLOT(write) == 19 && QAVX_SLOT(unsupported20) == 20 && QAVX_SLOT(close) == 21);
QAVX_LAYOUT(QAVX_SLOT(dir_close) == 22 && QAVX_SLOT(dir_info_items) == 23 && QAVX_SLOT(dir_info_free) == 24);
QAVX_LAYOUT(QAVX_SLOT(dir_next) == 25 && QAVX_SLOT(dir_open) == 26 && QAVX_SLOT(member_close) == 27);
QAVX_LAYOUT(QAVX_SLOT(member_exists) == 28 && QAVX_SLOT(member_open) == 29 && QAVX_SLOT(parse) == 30);
QAVX_LAYOUT(QAVX_SLOT(unsupported31) == 31 && QAVX_SLOT(direct_vector) == 35);
QAVX_LAYOUT(QAVX_SLOT(free_options) == 36 && QAVX_SLOT(unsupported37) == 37);
QAVX_LAYOUT(QAVX_SLOT(empty) == QAVX_FIRST_EMPTY_ENTRY);

// Parse call flags.
#define QAVX_PARSE_ADMIT_NBYTE UINT32_C(0x2)  /* NBYTE= is accepted (an open's options) */
#define QAVX_PARSE_HOST_KEEPS UINT32_C(0x10)  /* the host releases the block; the module never does */

// Directory next request bits.
#define QAVX_NEXT_SPLIT_EXT UINT32_C(0x2)
#define QAVX_NEXT_INFO UINT32_C(0x8)
#define QAVX_NEXT_COPY_EXT UINT32_C(0x20)

// Per-open record table (152 bytes, only the first seven words set).
struct qavx_direct_vector {
  qavx_ffcb* ffcb;
  qavx_read_routine* read;             // the stream read for RECFM=S input, else the record read
  qavx_write_routine* write;
  qavx_ignoring_routine* unused[4];    // the vector's unsupported entries 12, 13, 15 and 17
  uint8_t rest[152 - 56];
};
QAVX_LAYOUT(sizeof(qavx_direct_vector) == 152 && offsetof(qavx_direct_vector, unused) == 24);

// Entry points exported by name.
typedef const qavx_image_info* qavx_main_routine(qavx_gcb* gcb, void* pidb);
typedef int32_t qavx_version_routine(void* buffer208);
