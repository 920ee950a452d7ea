// The directory block: the handle of an open remote directory.
#pragma once

#include <cstdint>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"

namespace qavx {

constexpr std::uint32_t DIR_RELIST = 0x1;  // the next call makes a fresh listing

struct DirBlock {
  char fileref[8];           // upper-cased, blank-padded
  FilerefRecord* fileref_rec;
  host::AmecBlock* am_node;
  Ffcb* listing;             // the listing of the current pass, or null
  host::Context* owner;      // every listing FFCB of the block uses it
  std::uint32_t state;
};

// Builds an FFCB for a listing of the fileref (no open request), starting
// its client when needed; recorded as the block's listing for a DIR fileref.
Status makeffcb(Ffcb** out, DirBlock* dir, const char* name8, host::Context* ctx);

}  // namespace qavx
