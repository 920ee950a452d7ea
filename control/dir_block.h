// The directory block: the handle of an open remote directory, held by the
// host between the directory routines.
#pragma once

#include <cstdint>

#include "control/ffcb.h"
#include "control/fileref.h"
#include "host/names.h"

namespace qavx {

constexpr std::uint32_t DIR_RELIST = 0x1;  // the next call makes a fresh listing

struct DirBlock {
  char fileref[8];           // upper-cased, blank-padded
  FilerefRecord* fileref_rec;
  host::AmecBlock* am_node;
  Ffcb* listing;             // the listing of the current pass, or null
  host::Context* owner;      // every listing FFCB of the block uses it
  std::uint32_t state;
  NameEntry* returned;       // the entry the last next call gave, while its listing lives
};

}  // namespace qavx
