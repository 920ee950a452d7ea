// The look-up most routines use to find a fileref record (control/fileref.h).
#pragma once

#include "control/fileref.h"
#include "host/names.h"

namespace qavx {

constexpr char kAmName[9] = "QAVXBAMS";

// Finds the record of an 8-byte fileref name (upper-cased first; one retry
// through the node the host assigned the fileref to). 0x80001004 with the
// upper-cased name attached when there is none.
Status fileref_lookup(const char* name8, host::Context* ctx, host::AmecBlock** node, FilerefRecord** rec);

// The context whose pool holds a record's texts; the host's current context
// stands in for a null one.
host::Context* owning_context(host::Context* ctx);

}  // namespace qavx
