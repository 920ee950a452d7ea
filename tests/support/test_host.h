// A small stand-in host: a counting allocator that can refuse the Nth
// allocation, identity and case tables, and recorded substitutions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/names.h"

namespace qavx::test {

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  host::Gcb* gcb() { return &gcb_; }
  // Runs mcn_main with this host's control block.
  void load();

  // Allocations still held from the host allocator.
  std::int64_t live_allocations() const { return live_; }
  // The nth allocation from now on (1-based) is refused; 0 refuses none.
  void refuse_allocation(int nth) { refuse_at_ = nth; }
  std::vector<std::string> substitutions;  // texts of the last wrmksub
  bool translation_active = false;

 private:
  static void* allocate(host::Pool* pool, std::uint64_t size, std::uint32_t flags);
  static std::int32_t release(host::Pool* pool, void* p, std::uint64_t, std::uint32_t);

  struct CountingPool : host::Pool {
    TestHost* owner;
  };

  host::PoolOps ops_{};
  CountingPool heap_{};
  host::Services services_{};
  host::Environment env_{};
  host::Gcb gcb_{};
  std::uint8_t tables_[host::kXlateTables][256]{};
  std::int64_t live_ = 0;
  int refuse_at_ = 0;
};

}  // namespace qavx::test
