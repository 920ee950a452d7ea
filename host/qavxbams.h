// The whole host contract of the module: include this one header.
#pragma once

#include "status.h"
#include "contract.h"
#include "records.h"
#include "routines.h"
#include "kernel.h"
#include "messages.h"
#include "module.h"
