// The option block: the parsed options of one assign or open statement.
#pragma once

#include <cstdint>

#include "host/names.h"
#include "util/option_table.h"  // the OPT_ flags

namespace qavx {

// The most clients PARALLEL= may ask for one MGET.
constexpr int kMaxParallel = static_cast<int>(kMostClients);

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
