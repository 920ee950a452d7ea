// This process's children and what they read, as /proc shows them: the
// clients the kernel started are qavx's only children.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qavx::cli {

// Every child of this process now; those that end meanwhile may be missing.
std::vector<pid_t> child_processes();

// Where a child is in a file under `dir` it has open: the first one found.
struct Reading {
  std::int64_t position = 0;
  std::int64_t size = 0;
};
bool child_reading(const std::string& dir, Reading* reading);

}  // namespace qavx::cli
