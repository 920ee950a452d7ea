// The fileref record: written by assign and deassign (options/), by the
// session code while a client runs, and by the file and directory routines.
#pragma once

#include <cstdint>

#include "control/option_block.h"
#include "host/names.h"

namespace qavx {

constexpr std::uint32_t FR_DIR_FRESH = 0x000001;
constexpr std::uint32_t FR_CLIENT_GONE = 0x000002;  // its output ended or a write failed: start a new one
// A helper of an MGET open (PARALLEL=), outside the chain of records: no
// other fileref's change would reach a listing it kept.
constexpr std::uint32_t FR_HELPER = 0x000004;
constexpr std::uint32_t FR_FIRST_OPEN = 0x000400;
constexpr std::uint32_t FR_DIRECTORY = 0x100000;

constexpr std::uint64_t kOutBufferSize = 16385;
// The command terminator every record points at; never the pool's.
inline constexpr char kLineEnd[] = "\n";

// The running client as the session code keeps it: how it answers a marker
// (session/reply.h), whether it runs a batch file, what it wrote after the
// last reply's marker (the start of the next reply), and its absolute remote
// working directory, learned after its start.
struct ClientSession {
  std::uint32_t kind;
  std::uint32_t batch;
  std::uint32_t channels;  // how the kernel started it: standard error apart or merged
  std::int32_t carry_len;  // what followed the last marker's answer, per channel
  char carry[8192 + 1];
  std::int32_t err_carry_len;
  char err_carry[8192 + 1];
  std::int32_t cwd_len;
  char cwd[4096];
};

// A directory the client listed whole, kept for the checks of later gets
// (session/kept_listing.cpp): it and every entry live in their own pool.
struct KeptListing;

struct FilerefRecord {
  FilerefRecord* next;
  char fileref[8];
  host::AmecBlock* am_node;
  char* path;                  // NUL-terminated
  std::int32_t path_len;
  char* remote_dir;            // NUL-terminated, or null
  std::int32_t remote_dir_len;
  OptionBlock* options;        // the assign-time block
  std::int32_t open_count;
  host::Context* owner;        // its pool holds the record's texts and buffers
  std::uint32_t state;
  char* base_name;             // NUL-terminated, or null
  std::int32_t base_name_len;
  const char* line_end;        // kLineEnd
  std::int32_t line_end_len;
  host::TkProcess* client;
  host::TkJournal* journal;
  host::TkExtension* tk_ext;
  std::int32_t dir_part_len;
  char* out_upper;             // always null: nothing searches an upper-cased copy now
  char* out_raw;               // the last chunk of client output, as read
  std::uint64_t out_size;      // out_raw's size
  char* client_program;        // not terminated
  std::int32_t client_program_len;
  ClientSession session;       // written by session/ alone
  host::Pool* kept_pool;       // the kept listing's, or null
  KeptListing* kept;           // in kept_pool
};

// Ends the fileref's client session: journal, process (ended, then
// released), extension. Safe to call when none runs. Beside the record
// because deassign (options/) must end the client too, and options/ sits
// below session/.
void end_client_session(FilerefRecord& rec);

// Gives up the kept listing: what the client listed is no evidence for
// another session, nor after a command that changed the server.
void drop_kept_listing(FilerefRecord& rec);
// The same for every fileref beside `any`: a change one client makes is
// unseen by the others' listings.
void drop_kept_listings(FilerefRecord& any);

}  // namespace qavx
