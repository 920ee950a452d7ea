// The option block: the parsed options of one assign or open statement.
#pragma once

#include <cstdint>

#include "host/names.h"

namespace qavx {

// Option flags, in the option block's and the control block's `flags`.
constexpr std::uint32_t OPT_DEBUG = 0x1;
constexpr std::uint32_t OPT_CD = 0x2;
constexpr std::uint32_t OPT_LS = 0x4;
constexpr std::uint32_t OPT_DIR = 0x8;
constexpr std::uint32_t OPT_NEW = 0x10;
constexpr std::uint32_t OPT_MGET = 0x40;
constexpr std::uint32_t LIST_LONG = 0x100;  // set by the listing itself
constexpr std::uint32_t OPT_FILEEXT = 0x200;
constexpr std::uint32_t OPT_LSA = 0x400;
constexpr std::uint32_t OPT_PATH = 0x800;
constexpr std::uint32_t OPT_BATCH = 0x1000;
// An upload goes to a temporary name beside the target and replaces it only
// once it has fully arrived.
constexpr std::uint32_t OPT_ATOMIC = 0x2000;

// The most clients PARALLEL= may ask for one MGET.
constexpr int kMaxParallel = 8;

constexpr int kNbyteNameSize = 32;

struct NbyteBlock {
  const double* value;       // filled at open: the named variable's value
  std::int32_t marker;       // -1 once NBYTE= is given
  std::int32_t len;
  char name[kNbyteNameSize];  // blank-padded; a first byte of 0 means no name
};
static_assert(sizeof(NbyteBlock) == 48);

constexpr int kUserHostSize = 128;
constexpr int kLsfileSize = 512;
constexpr int kLsfileKept = 255;

struct OptionBlock {
  host::Context* owner;      // its pool holds the block's texts
  std::uint32_t recfm;
  std::int64_t lrecl;
  char* cd_path;             // NUL-terminated, or null
  std::int32_t cd_len;
  std::uint32_t parse_flags;
  std::uint32_t flags;
  char user[kUserHostSize];
  char host[kUserHostSize];
  char lsfile[kLsfileSize];
  std::uint32_t encoding;
  char* options;             // not terminated
  std::int32_t options_len;
  char* optionsx;
  std::int32_t optionsx_len;
  char* client_path;         // not terminated
  std::int32_t client_path_len;
  char* batchfile;           // NUL-terminated, or null
  std::int32_t batchfile_len;
  std::int64_t wait_ms;
  NbyteBlock nbyte;
  std::uint32_t byte_mode;   // 0 after NONBYTE
  std::int64_t parallel;     // PARALLEL=: clients of an MGET, 0 when not given
};

}  // namespace qavx
