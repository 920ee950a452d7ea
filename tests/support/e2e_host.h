// The end-to-end tests' host: the real POSIX kernel and real sleeps; the
// scripted kernel is not linked.
#pragma once

#include "minihost/kernel.h"
#include "tests/support/host_driver.h"

namespace qavx::test {

using E2eHost = HostDriver<minihost::PosixKernel>;

}  // namespace qavx::test
