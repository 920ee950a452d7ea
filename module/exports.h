// Everything the module exports: the C declarations of host/module.h, read
// with the contract's C++ names. The linker version script (exports.map)
// keeps every other symbol local.
#pragma once

#include "host/names.h"
#include "host/module.h"
