#pragma once

#include "host/records.h"

namespace qavx {

// Fills entries 0..37 of a zero-filled vector; 38..45 stay zero.
void fill_vector(host::RoutineVector& vector);

}  // namespace qavx
