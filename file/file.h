// Remote file access: the marks an open keeps beside the host's mode bits,
// and the steps of an open that file and member opens and closes share (the
// staging file, the upload, the release).
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "control/staging.h"
#include "host/names.h"

namespace qavx {

// Marks in the FFCB's open_mode, above the host's bits; never given to the host.
constexpr std::uint32_t OPEN_COUNTED = 0x01000000;  // raised the fileref's open_count
constexpr std::uint32_t OPEN_LISTING = 0x02000000;  // took the listing path: reads hand out names
constexpr std::uint32_t OPEN_MGET = 0x04000000;     // took the MGET path
constexpr std::uint32_t OPEN_STAGED = 0x08000000;   // one remote file in a staging file of its own
constexpr std::uint32_t OPEN_ENDED = 0x10000000;    // the MGET stream ended; client_status keeps how
constexpr std::uint32_t OPEN_WRITE_FAILED = 0x20000000;  // a record did not reach the staging file
constexpr std::uint32_t kOpenMarks =
    OPEN_COUNTED | OPEN_LISTING | OPEN_MGET | OPEN_STAGED | OPEN_ENDED | OPEN_WRITE_FAILED;

// Has the client put the closed staging file to remote_name and waits until
// the client is ready again. 0, or 0x80000805 with the text attached.
Status put_staging_file(Ffcb& f);

// Ends an open: its staging file closed, then put when `upload` (unless a
// record failed or the close did), then everything released, always.
Status finish_open(Ffcb* f, bool upload);

// The staging file of an open, assigned with the attributes it is opened
// with (open_staging, control/staging.h).
Status prepare_staging(Ffcb& f);

// Gives up an open: the staging file closed if still open, open_count
// lowered if the open raised it, the item record and the FFCB released.
void release_open(Ffcb* f);

}  // namespace qavx

// The stream read, reached only through the per-open record table.
extern "C" std::int32_t yxsrds(qavx::Ffcb* ffcb, void** record, std::int64_t* count, std::uint32_t flags);
