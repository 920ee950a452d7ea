// The listing FFCB of a directory block.
#pragma once

#include "control/dir_block.h"
#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"

namespace qavx {

// A member's extension as the host passes it: eight bytes, blank-padded.
constexpr int kExtSize = 8;

// Builds an FFCB for a listing of the fileref (no open request), starting
// its client when needed; recorded as the block's listing for a DIR fileref.
// `open_mode`: bits of the open's own (OPEN_EXISTENCE) set before the client starts.
Status makeffcb(Ffcb** out, DirBlock* dir, const char* name8, host::Context* ctx, std::uint32_t open_mode = 0);

// The attributes record of an entry from what its listing line showed
// (`size` -1 and `modified` 0 when it showed nothing).
void fill_attributes(host::EntryAttributes* out, std::int64_t size, ListedTime modified);

}  // namespace qavx
