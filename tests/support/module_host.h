// The unit tests' host: the scripted kernel plays the client.
#pragma once

#include "tests/support/host_driver.h"
#include "tests/support/scripted_kernel.h"

namespace qavx::test {

using ModuleHost = HostDriver<ScriptedKernel>;

}  // namespace qavx::test
