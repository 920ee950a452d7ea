#pragma once

#include "control/ffcb.h"
#include "host/names.h"

namespace qavx {

// Merges the open-time and assign-time options into the FFCB and writes the
// client command line into its start command line.
Status yxshbag(Ffcb& ffcb, OptionBlock* open_options);

}  // namespace qavx
