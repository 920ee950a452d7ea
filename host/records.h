// Records the module and the host exchange, byte for byte. The host reads and
// writes these bytes directly, so every layout is pinned by static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qavx::host {

// ---------------------------------------------------------------------------
// Load-time records (static data of the module).

// Image information, returned by mcn_main.
struct ImageInfo {
  char eyecatcher[24];          // "QAV_Image_Information=" and two zero bytes
  std::uint32_t magic;          // 0xB0BDEBED
  std::uint32_t zero28;
  std::uint64_t eight;          // 8
  char release_short[6];        // zero-padded
  char release_full[20];
  char build_date[30];
  const void* pcns;             // the program-control-node list
  const char* notice;           // NUL-terminated
  char level[8];                // "001", zero-padded
};
static_assert(sizeof(ImageInfo) == 120);
static_assert(offsetof(ImageInfo, magic) == 24 && offsetof(ImageInfo, eight) == 32);
static_assert(offsetof(ImageInfo, release_short) == 40 && offsetof(ImageInfo, release_full) == 46);
static_assert(offsetof(ImageInfo, build_date) == 66 && offsetof(ImageInfo, pcns) == 96);
static_assert(offsetof(ImageInfo, notice) == 104 && offsetof(ImageInfo, level) == 112);
// Values the host expects in the image information; their meaning is the host's.
constexpr std::uint32_t kImageMagic = 0xB0BDEBED;
constexpr std::uint64_t kImageEight = 8;
#define QAVX_IMAGE_EYECATCHER "QAV_Image_Information="
#define QAVX_IMAGE_LEVEL "001"

struct ProgramControlNode;
// Program-control-node list: one node, then null.
struct PcnList {
  const ProgramControlNode* nodes[2];
};
static_assert(sizeof(PcnList) == 16);

struct AmecBlock;
using FactoryRoutine = void(AmecBlock** amec, std::int32_t* status);
using Factory = FactoryRoutine*;

// Program-control node: ten 8-byte fields the host interprets.
struct ProgramControlNode {
  std::uint64_t field1;        // 0xFFFFFFFFFFFF0000
  std::uint64_t field2;        // 1024
  std::uint64_t field3;        // 1024
  char factory_name[8];        // "qavxbams", no terminator
  std::uint64_t field5;        // 0
  Factory factory;
  std::uint64_t field7;        // 2
  std::uint64_t field8;        // 9683
  std::uint64_t field9;        // 38906769
  std::uint64_t field10;       // 15
};
static_assert(sizeof(ProgramControlNode) == 80);
static_assert(offsetof(ProgramControlNode, factory_name) == 24 && offsetof(ProgramControlNode, factory) == 40);
// The values of the numeric fields, as the host defines them; the module
// stores them unchanged and never reads them.
constexpr std::uint64_t kPcnField1 = 0xFFFFFFFFFFFF0000;
constexpr std::uint64_t kPcnField2 = 1024;
constexpr std::uint64_t kPcnField3 = 1024;
constexpr std::uint64_t kPcnField5 = 0;
constexpr std::uint64_t kPcnField7 = 2;
constexpr std::uint64_t kPcnField8 = 9683;
constexpr std::uint64_t kPcnField9 = 38906769;
constexpr std::uint64_t kPcnField10 = 15;

// Version information copied out by tkvercn1: seventeen 8-byte fields (the
// fourth a build time, the others text addresses), then zero bytes.
struct VersionInfo {
  const char* texts_before[3];
  std::uint64_t build_time;
  const char* texts_after[13];
  std::uint8_t zero[72];
};
static_assert(sizeof(VersionInfo) == 208 && offsetof(VersionInfo, build_time) == 24);
constexpr std::size_t kVersionInfoSize = 208;

// ---------------------------------------------------------------------------
// AMEC block and routine vector. The host's node for the access method has
// this layout too. The vector's slots are in host/routines.h.
using Routine = void (*)();

// Any entry of the routine vector, read without its slot's type.
struct RoutineEntry {
  std::uint64_t zero;
  Routine routine;
};
static_assert(sizeof(RoutineEntry) == 16);

constexpr int kVectorEntries = 46;
constexpr int kFirstEmptyEntry = 38;  // entries 38..45 stay zero

struct RoutineVector;

struct AmecBlock {
  std::uint8_t zero0[16];
  char eyecatcher[4];          // "AMEC"
  std::uint8_t zero20[12];
  char am_name[8];             // "QAVXBAMS"
  RoutineVector* vector;
  std::uint8_t zero48[16];
  void** chain_head;           // head cell of the fileref chain; null until a fileref is assigned
};
static_assert(sizeof(AmecBlock) == 72);
static_assert(offsetof(AmecBlock, eyecatcher) == 16 && offsetof(AmecBlock, am_name) == 32);
static_assert(offsetof(AmecBlock, vector) == 40 && offsetof(AmecBlock, chain_head) == 64);

// ---------------------------------------------------------------------------
// Open parameters: fourth argument of the open routine.
struct OpenParams {
  std::uint32_t mode;           // 0x1 input, 0x2 output
  std::uint32_t recfm;          // record-format bits
  std::int64_t lrecl;           // in: asked; out: effective record length
  void* options;                // open-time option block, or null
  std::uint32_t extra;          // kept, not interpreted
  std::uint32_t word28;         // set to 0 by the module
  std::uint32_t word32;         // set to 0 by the module
  std::uint32_t reserved36;
};
static_assert(sizeof(OpenParams) == 40);
static_assert(offsetof(OpenParams, lrecl) == 8 && offsetof(OpenParams, options) == 16);
static_assert(offsetof(OpenParams, extra) == 24 && offsetof(OpenParams, word28) == 28);
static_assert(offsetof(OpenParams, word32) == 32);
constexpr std::uint32_t kOpenInput = 0x1;
constexpr std::uint32_t kOpenOutput = 0x2;

// Record-format bits.
constexpr std::uint32_t kRecfmS = 0x02;
constexpr std::uint32_t kRecfmF = 0x08;
constexpr std::uint32_t kRecfmV = 0x20;

// Staging open block: the attributes given to yxropen.
struct StagingOpenBlock {
  std::uint32_t mode;
  std::uint32_t recfm;
  std::int64_t lrecl;
  std::uint64_t zero16;
  std::uint32_t zero24;
  std::uint32_t word28;
  std::uint32_t encoding;       // host encoding identifier, 0 = none
  std::uint32_t zero36;
};
static_assert(sizeof(StagingOpenBlock) == 40);
static_assert(offsetof(StagingOpenBlock, lrecl) == 8 && offsetof(StagingOpenBlock, word28) == 28);
static_assert(offsetof(StagingOpenBlock, encoding) == 32);

// Staging file information, filled by yxrinfo.
struct StagingInfo {
  const char* path;             // local path, or null
  std::int32_t path_len;
  std::uint8_t host_rest[612];
};
static_assert(sizeof(StagingInfo) == 624 && offsetof(StagingInfo, path_len) == 8);

// Engine name of a temporary local file.
constexpr char kTempEngine[9] = "TEMP    ";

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
using StagingRead = std::int32_t (*)(void* self, void** record, std::int64_t* length, std::uint32_t flags);
using StagingWrite = std::int32_t (*)(void* self, const void* record, std::int64_t length,
                                      std::uint32_t flags, std::uint64_t w5, std::uint64_t w6);

struct StagingOps {
  void (*host_slots[5])();      // host's own
  StagingRead read;             // 40
  StagingWrite write;           // 48
};
static_assert(offsetof(StagingOps, read) == 40 && offsetof(StagingOps, write) == 48);

struct StagingInnerOps {
  void (*host_slot)();
  StagingRead read;             // 8
  StagingWrite write;           // 16
};
static_assert(offsetof(StagingInnerOps, read) == 8 && offsetof(StagingInnerOps, write) == 16);

struct StagingHandle {
  std::uint8_t host0[32];
  void* inner;                  // 32
  const StagingInnerOps* inner_ops;  // 40
  std::uint8_t host48[48];
  const StagingOps* ops;        // 96; null: use inner_ops with inner
};
static_assert(offsetof(StagingHandle, inner) == 32 && offsetof(StagingHandle, inner_ops) == 40);
static_assert(offsetof(StagingHandle, ops) == 96 && sizeof(StagingHandle) == 104);

// ---------------------------------------------------------------------------
// File information record (the host's). The module fills the fields named.
struct FileInfo {
  const char* path;             // 0: not copied
  std::int32_t path_len;        // 8
  std::uint32_t recfm;          // 12: 8 (F) or 32
  std::int64_t lrecl;           // 16
  char engine[8];               // 24: "SFTP    "
  std::uint64_t zero32;         // 32
  std::uint64_t host40;         // 40
  std::uint64_t kind;           // 48: 2 directory, 4 file, ORed in
  std::uint64_t host56;
};
static_assert(sizeof(FileInfo) == 64);
static_assert(offsetof(FileInfo, recfm) == 12 && offsetof(FileInfo, lrecl) == 16);
static_assert(offsetof(FileInfo, engine) == 24 && offsetof(FileInfo, zero32) == 32);
static_assert(offsetof(FileInfo, kind) == 48);
constexpr std::uint64_t kKindDirectory = 2;
constexpr std::uint64_t kKindFile = 4;
constexpr char kEngineName[9] = "SFTP    ";

// Information item record: one named item.
struct InfoItemsHead {
  std::uint8_t zero0[24];
  std::uint64_t kind;           // 24: 2 file, 1 directory
  std::uint64_t zero32;
  const char* name;             // 40
  std::int32_t name_len;        // 48
  std::uint32_t zero52;
  const char* value;            // 56
  std::int32_t value_len;       // 64
  std::uint32_t zero68;
};
static_assert(offsetof(InfoItemsHead, kind) == 24 && offsetof(InfoItemsHead, name) == 40);
static_assert(offsetof(InfoItemsHead, name_len) == 48 && offsetof(InfoItemsHead, value) == 56);
static_assert(offsetof(InfoItemsHead, value_len) == 64 && sizeof(InfoItemsHead) == 72);

struct InfoItems {
  InfoItemsHead head;
  std::uint8_t rest[424 - sizeof(InfoItemsHead)];
};
static_assert(sizeof(InfoItems) == 424);

struct DirInfoItems {
  InfoItemsHead head;
  std::uint8_t rest[104 - sizeof(InfoItemsHead)];
};
static_assert(sizeof(DirInfoItems) == 104);

// ---------------------------------------------------------------------------
// Option tokenizer records (the host's).
constexpr std::int16_t kTokenName = 2;
constexpr std::int16_t kTokenQuoted = 3;   // with its quotes
constexpr std::int16_t kTokenNumber = 4;

struct ScanState {
  const char* typed_text;       // current token as the user typed it
  std::int32_t typed_len;
  std::uint32_t error_mark;     // bit 0 set by the module on a syntax error
  std::uint64_t host16[2];
};
static_assert(sizeof(ScanState) == 32 && offsetof(ScanState, error_mark) == 12);
constexpr std::uint32_t kScanErrorMark = 0x1;

struct TokenDescriptor {
  std::int16_t kind;
  std::int16_t length;
  std::uint32_t reserved4;
  const char* text;             // upper-cased for a name
  ScanState* scan;
  std::uint64_t host24[2];
};
static_assert(sizeof(TokenDescriptor) == 40);
static_assert(offsetof(TokenDescriptor, length) == 2 && offsetof(TokenDescriptor, text) == 8);
static_assert(offsetof(TokenDescriptor, scan) == 16);

}  // namespace qavx::host
