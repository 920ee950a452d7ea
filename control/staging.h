// Staging files, for every open (a file's, a member's, each file of an MGET
// stream): assigned by the host, described, opened and given back here.
#pragma once

#include <cstdint>

#include "control/ffcb.h"
#include "host/names.h"

namespace qavx {

// A new staging file into `s`, whatever it held before given back: the
// host's fileref and the local path the client is told. On a failure `s`
// holds none.
Status assign_staging(const Ffcb& f, StagingFile& s);

// Gives `s` back to the host; it holds none afterwards.
void release_staging(const Ffcb& f, StagingFile& s);

// `from`'s file into `to` (what `to` held given back); `from` holds none.
void move_staging(const Ffcb& f, StagingFile& to, StagingFile& from);

// What the host says of `s`: its state and size, or kStagingUnknown and -1
// where none is held (a path given without a staging fileref).
Status staging_state(const Ffcb& f, const StagingFile& s, std::uint32_t* state, std::int64_t* size);
// The bytes in `s` now, for a transfer's progress: -1 where none is held, 0
// where the host cannot say.
std::int64_t staged_bytes(const Ffcb& f, const StagingFile& s);

// Tells the host the size `s` is about to reach (a get's), so that it may
// show how far it has come.
void expect_staging(const Ffcb& f, const StagingFile& s, std::int64_t size);

// The FFCB's staging file opened with the open's attributes (staging_open),
// and closed again: the host's answer to the close (0 when none was open);
// the handle is gone whatever it says.
Status open_staging(Ffcb& f);
Status close_staging(Ffcb& f);

}  // namespace qavx
