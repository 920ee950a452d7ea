// Records the module and the host exchange, byte for byte. The host reads and
// writes these bytes directly, so every layout is pinned by layout checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract.h"

// ---------------------------------------------------------------------------
// Load-time records (static data of the module).

typedef struct qavx_pcn_list qavx_pcn_list;

// Image information, returned by mcn_main.
typedef struct qavx_image_info qavx_image_info;
struct qavx_image_info {
  char eyecatcher[24];          // "QAV_Image_Information=" and two zero bytes
  uint32_t magic;          // 0xB0BDEBED
  uint32_t zero28;
  uint64_t eight;          // 8
  char release_short[6];        // zero-padded
  char release_full[20];
  char build_date[30];
  const qavx_pcn_list* pcns;    // the program-control-node list
  const char* notice;           // NUL-terminated
  char level[8];                // "001", zero-padded
};
QAVX_LAYOUT(sizeof(qavx_image_info) == 120);
QAVX_LAYOUT(offsetof(qavx_image_info, magic) == 24 && offsetof(qavx_image_info, eight) == 32);
QAVX_LAYOUT(offsetof(qavx_image_info, release_short) == 40 && offsetof(qavx_image_info, release_full) == 46);
QAVX_LAYOUT(offsetof(qavx_image_info, build_date) == 66 && offsetof(qavx_image_info, pcns) == 96);
QAVX_LAYOUT(offsetof(qavx_image_info, notice) == 104 && offsetof(qavx_image_info, level) == 112);
// Values the host expects in the image information; their meaning is the host's.
#define QAVX_IMAGE_MAGIC UINT32_C(0xB0BDEBED)
#define QAVX_IMAGE_EIGHT UINT64_C(8)
#define QAVX_IMAGE_EYECATCHER "QAV_Image_Information="
#define QAVX_IMAGE_LEVEL "001"

typedef struct qavx_program_control_node qavx_program_control_node;
// Program-control-node list: one node, then null.
struct qavx_pcn_list {
  const qavx_program_control_node* nodes[2];
};
QAVX_LAYOUT(sizeof(qavx_pcn_list) == 16);

// The factory, as a function type (the module declares it by this type).
typedef void qavx_factory_routine(qavx_amec_block** amec, int32_t* status);
typedef qavx_factory_routine* qavx_factory;

// Program-control node: ten 8-byte fields the host interprets.
struct qavx_program_control_node {
  uint64_t field1;        // 0xFFFFFFFFFFFF0000
  uint64_t field2;        // 1024
  uint64_t field3;        // 1024
  char factory_name[8];        // "qavxbams", no terminator
  uint64_t field5;        // 0
  qavx_factory factory;
  uint64_t field7;        // 2
  uint64_t field8;        // 9683
  uint64_t field9;        // 38906769
  uint64_t field10;       // 15
};
QAVX_LAYOUT(sizeof(qavx_program_control_node) == 80);
QAVX_LAYOUT(offsetof(qavx_program_control_node, factory_name) == 24 && offsetof(qavx_program_control_node, factory) == 40);
// The values of the numeric fields, as the host defines them; the module
// stores them unchanged and never reads them.
#define QAVX_PCN_FIELD1 UINT64_C(0xFFFFFFFFFFFF0000)
#define QAVX_PCN_FIELD2 UINT64_C(1024)
#define QAVX_PCN_FIELD3 UINT64_C(1024)
#define QAVX_PCN_FIELD5 UINT64_C(0)
#define QAVX_PCN_FIELD7 UINT64_C(2)
#define QAVX_PCN_FIELD8 UINT64_C(9683)
#define QAVX_PCN_FIELD9 UINT64_C(38906769)
#define QAVX_PCN_FIELD10 UINT64_C(15)

// Version information copied out by tkvercn1: seventeen 8-byte fields (the
// fourth a build time, the others text addresses), then zero bytes.
typedef struct qavx_version_info qavx_version_info;
struct qavx_version_info {
  const char* texts_before[3];
  uint64_t build_time;
  const char* texts_after[13];
  uint8_t zero[72];
};
QAVX_LAYOUT(sizeof(qavx_version_info) == 208 && offsetof(qavx_version_info, build_time) == 24);
#define QAVX_VERSION_INFO_SIZE 208

// ---------------------------------------------------------------------------
// AMEC block and routine vector. The host's node for the access method has
// this layout too. The vector's slots are in host/routines.h.
typedef void (*qavx_routine)(void);

// Any entry of the routine vector, read without its slot's type.
typedef struct qavx_routine_entry qavx_routine_entry;
struct qavx_routine_entry {
  uint64_t zero;
  qavx_routine routine;
};
QAVX_LAYOUT(sizeof(qavx_routine_entry) == 16);

#define QAVX_VECTOR_ENTRIES 46
#define QAVX_FIRST_EMPTY_ENTRY 38 /* entries 38..45 stay zero */

typedef struct qavx_routine_vector qavx_routine_vector;

struct qavx_amec_block {
  uint8_t zero0[16];
  char eyecatcher[4];          // "AMEC"
  uint8_t zero20[12];
  char am_name[8];             // "QAVXBAMS"
  qavx_routine_vector* vector;
  uint8_t zero48[16];
  void** chain_head;           // head cell of the fileref chain; null until a fileref is assigned
};
QAVX_LAYOUT(sizeof(qavx_amec_block) == 72);
QAVX_LAYOUT(offsetof(qavx_amec_block, eyecatcher) == 16 && offsetof(qavx_amec_block, am_name) == 32);
QAVX_LAYOUT(offsetof(qavx_amec_block, vector) == 40 && offsetof(qavx_amec_block, chain_head) == 64);

// ---------------------------------------------------------------------------
// Open parameters: fourth argument of the open routine.
typedef struct qavx_open_params qavx_open_params;
struct qavx_open_params {
  uint32_t mode;           // 0x1 input, 0x2 output
  uint32_t recfm;          // record-format bits
  int64_t lrecl;           // in: asked; out: effective record length
  void* options;                // open-time option block, or null
  uint32_t extra;          // kept, not interpreted
  uint32_t word28;         // set to 0 by the module
  uint32_t word32;         // set to 0 by the module
  uint32_t reserved36;
};
QAVX_LAYOUT(sizeof(qavx_open_params) == 40);
QAVX_LAYOUT(offsetof(qavx_open_params, lrecl) == 8 && offsetof(qavx_open_params, options) == 16);
QAVX_LAYOUT(offsetof(qavx_open_params, extra) == 24 && offsetof(qavx_open_params, word28) == 28);
QAVX_LAYOUT(offsetof(qavx_open_params, word32) == 32);
#define QAVX_OPEN_INPUT UINT32_C(0x1)
#define QAVX_OPEN_OUTPUT UINT32_C(0x2)

// Record-format bits.
#define QAVX_RECFM_S UINT32_C(0x02)
#define QAVX_RECFM_F UINT32_C(0x08)
#define QAVX_RECFM_V UINT32_C(0x20)

// Staging open block: the attributes given to yxropen.
struct qavx_staging_open_block {
  uint32_t mode;
  uint32_t recfm;
  int64_t lrecl;
  uint64_t zero16;
  uint32_t zero24;
  uint32_t word28;
  uint32_t encoding;       // host encoding identifier, 0 = none
  uint32_t zero36;
};
QAVX_LAYOUT(sizeof(qavx_staging_open_block) == 40);
QAVX_LAYOUT(offsetof(qavx_staging_open_block, lrecl) == 8 && offsetof(qavx_staging_open_block, word28) == 28);
QAVX_LAYOUT(offsetof(qavx_staging_open_block, encoding) == 32);

// Staging file information, filled by yxrinfo.
struct qavx_staging_info {
  const char* path;             // local path, or null
  int32_t path_len;
  uint32_t file_state;          // QAVX_STAGING_UNKNOWN, _MISSING or _PRESENT
  int64_t size;                 // bytes, when present
  uint8_t host_rest[600];
};
QAVX_LAYOUT(sizeof(qavx_staging_info) == 624 && offsetof(qavx_staging_info, path_len) == 8);
QAVX_LAYOUT(offsetof(qavx_staging_info, file_state) == 12 && offsetof(qavx_staging_info, size) == 16);

// What the host knows of the file behind a staging fileref.
#define QAVX_STAGING_UNKNOWN UINT32_C(0) /* a host that does not say */
#define QAVX_STAGING_MISSING UINT32_C(1)
#define QAVX_STAGING_PRESENT UINT32_C(2) /* a regular file of `size` bytes */

// Engine name of a temporary local file.
#define QAVX_TEMP_ENGINE "TEMP    "

// ---------------------------------------------------------------------------
// Staging file handle, from yxropen. Two layouts exist: the operations table
// at 96 (called with the handle), or, when that is null, the inner table at 40
// (called with the inner object at 32).
//
// read (self, &record, &length, flags): 0 with a record (its address and
//   length stored; for a stream read *length is the bytes wanted on entry and
//   the bytes delivered on return), 0x801 at the end of the file, any other
//   status a failure.
// write (self, record, length, flags & 0xff, w5, w6): 0 when written; w5 and
//   w6 are passed on unused.
typedef int32_t (*qavx_staging_read)(void* self, void** record, int64_t* length, uint32_t flags);
typedef int32_t (*qavx_staging_write)(void* self, const void* record, int64_t length,
                                      uint32_t flags, uint64_t w5, uint64_t w6);

typedef struct qavx_staging_ops qavx_staging_ops;
struct qavx_staging_ops {
  void (*host_slots[5])(void);      // host's own
  qavx_staging_read read;             // 40
  qavx_staging_write write;           // 48
};
QAVX_LAYOUT(offsetof(qavx_staging_ops, read) == 40 && offsetof(qavx_staging_ops, write) == 48);

typedef struct qavx_staging_inner_ops qavx_staging_inner_ops;
struct qavx_staging_inner_ops {
  void (*host_slot)(void);
  qavx_staging_read read;             // 8
  qavx_staging_write write;           // 16
};
QAVX_LAYOUT(offsetof(qavx_staging_inner_ops, read) == 8 && offsetof(qavx_staging_inner_ops, write) == 16);

struct qavx_staging_handle {
  uint8_t host0[32];
  void* inner;                  // 32
  const qavx_staging_inner_ops* inner_ops;  // 40
  uint8_t host48[48];
  const qavx_staging_ops* ops;        // 96; null: use inner_ops with inner
};
QAVX_LAYOUT(offsetof(qavx_staging_handle, inner) == 32 && offsetof(qavx_staging_handle, inner_ops) == 40);
QAVX_LAYOUT(offsetof(qavx_staging_handle, ops) == 96 && sizeof(qavx_staging_handle) == 104);

// ---------------------------------------------------------------------------
// File information record (the host's). The module fills the fields named.
typedef struct qavx_file_info qavx_file_info;
struct qavx_file_info {
  const char* path;             // 0: not copied
  int32_t path_len;        // 8
  uint32_t recfm;          // 12: 8 (F) or 32
  int64_t lrecl;           // 16
  char engine[8];               // 24: "SFTP    "
  uint64_t zero32;         // 32
  uint64_t host40;         // 40
  uint64_t kind;           // 48: 2 directory, 4 file, ORed in
  uint64_t host56;
};
QAVX_LAYOUT(sizeof(qavx_file_info) == 64);
QAVX_LAYOUT(offsetof(qavx_file_info, recfm) == 12 && offsetof(qavx_file_info, lrecl) == 16);
QAVX_LAYOUT(offsetof(qavx_file_info, engine) == 24 && offsetof(qavx_file_info, zero32) == 32);
QAVX_LAYOUT(offsetof(qavx_file_info, kind) == 48);
#define QAVX_KIND_DIRECTORY UINT64_C(2)
#define QAVX_KIND_FILE UINT64_C(4)
#define QAVX_ENGINE_NAME "SFTP    "

// Information item record: one named item.
typedef struct qavx_info_items_head qavx_info_items_head;
struct qavx_info_items_head {
  uint8_t zero0[24];
  uint64_t kind;           // 24: 2 file, 1 directory
  uint64_t zero32;
  const char* name;             // 40
  int32_t name_len;        // 48
  uint32_t zero52;
  const char* value;            // 56
  int32_t value_len;       // 64
  uint32_t zero68;
};
QAVX_LAYOUT(offsetof(qavx_info_items_head, kind) == 24 && offsetof(qavx_info_items_head, name) == 40);
QAVX_LAYOUT(offsetof(qavx_info_items_head, name_len) == 48 && offsetof(qavx_info_items_head, value) == 56);
QAVX_LAYOUT(offsetof(qavx_info_items_head, value_len) == 64 && sizeof(qavx_info_items_head) == 72);

typedef struct qavx_info_items qavx_info_items;
struct qavx_info_items {
  qavx_info_items_head head;
  uint8_t rest[424 - sizeof(qavx_info_items_head)];
};
QAVX_LAYOUT(sizeof(qavx_info_items) == 424);

typedef struct qavx_dir_info_items qavx_dir_info_items;
struct qavx_dir_info_items {
  qavx_info_items_head head;
  uint8_t rest[104 - sizeof(qavx_info_items_head)];
};
QAVX_LAYOUT(sizeof(qavx_dir_info_items) == 104);

// Size and time of a remote entry as the server's long listing shows them,
// for a host that asks (qavx_dir_entry_attributes, qavx_file_attributes in
// module.h): beside the information records above, which stay as they are.
// The listings give no seconds and no time zone: `modified` is the time of
// day to the minute for the last six months, the date alone before that.
typedef struct qavx_entry_attributes qavx_entry_attributes;
struct qavx_entry_attributes {
  uint32_t length;              // set by the host: sizeof(qavx_entry_attributes)
  uint32_t known;               // QAVX_ATTR_* bits: which fields the listing gave
  int64_t size;                 // 8: bytes as listed, else -1
  char modified[24];            // 16: ISO 8601, NUL-terminated: "2026-12-18T21:39" or "2019-03-04"
};
QAVX_LAYOUT(sizeof(qavx_entry_attributes) == 40);
QAVX_LAYOUT(offsetof(qavx_entry_attributes, size) == 8 && offsetof(qavx_entry_attributes, modified) == 16);
#define QAVX_ATTR_SIZE UINT32_C(0x1)
#define QAVX_ATTR_MODIFIED UINT32_C(0x2)
#define QAVX_ATTR_TIME_OF_DAY UINT32_C(0x4) /* modified holds hours and minutes */

// ---------------------------------------------------------------------------
// Option tokenizer records (the host's).
#define QAVX_TOKEN_NAME ((int16_t)2)
#define QAVX_TOKEN_QUOTED ((int16_t)3) /* with its quotes */
#define QAVX_TOKEN_NUMBER ((int16_t)4)

struct qavx_scan_state {
  const char* typed_text;       // current token as the user typed it
  int32_t typed_len;
  uint32_t error_mark;     // bit 0 set by the module on a syntax error
  uint64_t host16[2];
};
QAVX_LAYOUT(sizeof(qavx_scan_state) == 32 && offsetof(qavx_scan_state, error_mark) == 12);
#define QAVX_SCAN_ERROR_MARK UINT32_C(0x1)

struct qavx_token_descriptor {
  int16_t kind;
  int16_t length;
  uint32_t reserved4;
  const char* text;             // upper-cased for a name
  qavx_scan_state* scan;
  uint64_t host24[2];
};
QAVX_LAYOUT(sizeof(qavx_token_descriptor) == 40);
QAVX_LAYOUT(offsetof(qavx_token_descriptor, length) == 2 && offsetof(qavx_token_descriptor, text) == 8);
QAVX_LAYOUT(offsetof(qavx_token_descriptor, scan) == 16);

