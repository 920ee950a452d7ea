// The file control block: the record behind every open the module serves.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/names.h"
#include "control/option_block.h"

namespace qavx {

struct FilerefRecord;
struct MgetWindow;

constexpr int kNameTextSize = 516;
// A time as a long listing shows it, packed into one word (a listing of
// 100,000 names keeps one a name): year << 20 | month << 16 | day << 11 |
// hour << 6 | minute, the hour kDateOnly when the listing gave the date
// alone; 0 when it gave none.
using ListedTime = std::uint32_t;
constexpr std::uint32_t kDateOnly = 31;

// One name of a listing or an MGET list; all entries live in the FFCB's name pool.
// Only the module reads an entry; it is allocated as long as its name.
struct NameEntry {
  NameEntry* next;
  std::int32_t length;
  char type;                 // as a long listing showed it ('-', 'd', ...), or 0
  char suspect;              // while a listing runs: its print may have lost bytes
  std::int64_t size;         // the size that listing showed (of any kind of entry), or -1
  ListedTime modified;       // its time, or 0
  char text[kNameTextSize];
};

// A staging file: the local file a transfer fills or reads, assigned by the
// host under a fileref of its own (control/staging.h). All zero, as a new
// record is, while none is held.
struct StagingFile {
  char fileref[8];
  char* path;  // in the owner's pool; NUL-terminated
  std::int32_t path_len;
};

inline bool staging_held(const StagingFile& s) { return s.fileref[0] != '\0'; }
inline std::string_view staging_path(const StagingFile& s) {
  return {s.path == nullptr ? "" : s.path, static_cast<std::size_t>(s.path_len)};
}

constexpr int kCommandSize = 4096;
constexpr std::uint32_t OPEN_ENCODING_GIVEN = 0x800000;
// The open only asks whether the fileref's file exists: a directory the
// server confirms missing is the answer "no", not a failure.
constexpr std::uint32_t OPEN_EXISTENCE = 0x400000;

struct Ffcb {
  char fileref[8];                 // upper-cased, blank-padded
  host::AmecBlock* am_node;
  std::uint32_t open_mode;         // host::kOpenInput / kOpenOutput, OPEN_ENCODING_GIVEN
  std::uint32_t recfm;
  std::int64_t lrecl;
  std::int64_t lrecl_result;
  std::uint32_t open_extra;
  std::int64_t lrecl_file;
  std::uint32_t flags;
  char host[kUserHostSize];
  char user[kUserHostSize];
  FilerefRecord* fileref_rec;
  OptionBlock* open_options;
  OptionBlock* assign_options;
  void* direct_vector;             // the per-open record table; the host's
  std::uint64_t owner_word;
  host::Context* owner;            // its pool holds the FFCB's texts
  const char* lsfile;              // borrowed from an option block
  std::int32_t lsfile_len;
  NameEntry* name_next;
  host::Pool* name_pool;
  NameEntry* name_first;
  char* name_chunk;                // the rest of the name pool's current block
  std::size_t name_chunk_left;
  char* path;
  std::int32_t path_len;
  std::uint32_t options_kept;      // the open-time block's parse_flags
  std::uint32_t encoding;
  std::uint32_t byte_mode;
  char* client_options;
  std::int32_t client_options_len;
  char* client_optionsx;
  std::int32_t client_optionsx_len;
  // The client's command line, as the open's settings built it: every
  // client of the open starts from it, a cleanup's restart too.
  char start_command[kCommandSize];
  std::int32_t start_command_len;
  host::StagingHandle* staging_handle;
  StagingFile staging;             // the one the open reads or writes now
  host::StagingOpenBlock* staging_open;
  char* remote_name;
  std::int32_t remote_name_len;
  std::int32_t client_status;
  host::InfoItems* info_items;
  NbyteBlock nbyte;
  std::int64_t wait_ms;            // WAIT_MILLISECONDS=; a name kept, nothing waits by it
  MgetWindow* mget_window;         // an MGET open's gets in flight, or null
  std::int32_t parallel;           // clients an MGET may fetch with, 1 and up
};

constexpr std::int64_t kDefaultWaitMs = 1500;

// The FFCB every open starts from: the fileref's identity and record, the
// default wait and, unless a member names itself (`names` false), copies of
// the fileref's path and remote name in the owner's pool. Null: no storage.
Ffcb* new_ffcb(FilerefRecord& rec, host::AmecBlock* node, host::Context* owner, bool names = true);

// The one view of the names an open is about: the remote name (a member's,
// or the fileref's last part) and the fileref's whole path.
inline std::string_view remote_of(const Ffcb& f) {
  return {f.remote_name == nullptr ? "" : f.remote_name, static_cast<std::size_t>(f.remote_name_len)};
}
inline std::string_view path_of(const Ffcb& f) {
  return {f.path == nullptr ? "" : f.path, static_cast<std::size_t>(f.path_len)};
}

inline bool staging_assigned(const Ffcb& f) { return staging_held(f.staging); }

// The fileref name of an open without its trailing blanks, for messages.
std::string_view shown_fileref(const Ffcb& f);

}  // namespace qavx
