#pragma once

#include "control/ffcb.h"

namespace qavx {

// Releases an FFCB and everything it owns; the client session stays.
void term(Ffcb* ffcb);

}  // namespace qavx
