// The fileref record: written by assign and deassign (options/), by the
// session code while a client runs, and by the file and directory routines.
#pragma once

#include <cstdint>

#include "control/option_block.h"
#include "host/names.h"

namespace qavx {

// Set with FR_DIRECTORY, cleared by the first member open; a name kept,
// asked by nothing.
constexpr std::uint32_t FR_DIR_FRESH = 0x000001;
constexpr std::uint32_t FR_FIRST_OPEN = 0x000400;
constexpr std::uint32_t FR_DIRECTORY = 0x100000;

// The command terminator every record points at; never the pool's.
inline constexpr char kLineEnd[] = "\n";

// The running client (session/client.h): its process, what its start
// learned, what followed its last reply and its working directory. The
// session room makes and ends it; deassign (options/) only ends it, through
// the ender its maker left beside it.
class Client;
using ClientEnder = void (*)(Client*);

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
  Client* client;              // the fileref's own client, or null
  ClientEnder end_client;      // ends `client`; set with it
  std::int32_t dir_part_len;
  char* client_program;        // not terminated
  std::int32_t client_program_len;
  host::Pool* kept_pool;       // the kept listing's, or null
  KeptListing* kept;           // in kept_pool
};

// Ends the fileref's client and gives its kept listing up. Safe to call
// when none runs. Beside the record because deassign (options/) must end
// the client too, and options/ sits below session/.
void end_client_session(FilerefRecord& rec);

// Gives up the kept listing: what the client listed is no evidence for
// another session, nor after a command that changed the server.
void drop_kept_listing(FilerefRecord& rec);
// The same for every fileref beside `any`: a change one client makes is
// unseen by the others' listings.
void drop_kept_listings(FilerefRecord& any);

}  // namespace qavx
