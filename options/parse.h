// What the option parser (yxspars) knows, for the places that must know it too.
#pragma once

#include <cstddef>

namespace qavx {

// The ith option keyword, upper case, in the order the parser compares
// them; null past the last.
const char* option_keyword(std::size_t i);

}  // namespace qavx
