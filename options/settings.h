#pragma once

#include "control/ffcb.h"
#include "host/names.h"

namespace qavx {

// Merges the open-time and assign-time options into the FFCB and writes the
// client command line into its command buffer.
Status yxshbag(Ffcb& ffcb, OptionBlock* open_options);

}  // namespace qavx
