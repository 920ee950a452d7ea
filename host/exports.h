// Everything the module exports: the C declarations of host/module.h, read
// with the contract's C++ names. The linker version script (exports.map)
// keeps every other symbol local.
#pragma once

#include "host/names.h"
#include "host/module.h"

namespace qavx {
// wztxxlt's translation index that upper-cases.
constexpr std::int32_t kUpperCase = 2;
}  // namespace qavx
