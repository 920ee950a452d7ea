#pragma once

#include "host/names.h"

namespace qavx {

// Fills entries 0..37 of a zero-filled vector; its zero words and entries
// 38..45 stay as they are.
void fill_vector(host::RoutineVector& vector);

}  // namespace qavx
