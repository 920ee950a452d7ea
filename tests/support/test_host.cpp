/*
 * Fakes the host in process: the constructor wires a counting heap, service callbacks and
 * translation tables into one control block, and load() passes that block to the module's entry
 * point. Pool callbacks find their host through the heap's owner pointer, service callbacks
 * through g_current, so the most recently constructed host answers the services.
 */
#include "tests/support/test_host.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/exports.h"

namespace qavx::test {

namespace {
TestHost* g_current = nullptr;

void fold(char* buf, std::int32_t len, int (*f)(int)) {
  // The cast matters: toupper and tolower are undefined for negative char values.
  for (std::int32_t i = 0; i < len; ++i) buf[i] = static_cast<char>(f(static_cast<unsigned char>(buf[i])));
}
}  // namespace

TestHost::TestHost() {
  g_current = this;
  ops_.allocate = &TestHost::allocate;
  ops_.release = &TestHost::release;
  heap_.ops = &ops_;
  heap_.owner = this;

  services_.size = sizeof(services_);
  services_.version = host::kContractVersion;
  services_.yymheap = [] { return static_cast<host::Pool*>(&g_current->heap_); };
  services_.wrmksub = [](std::int32_t n, const host::SubValue* values) -> std::int32_t {
    g_current->substitutions.clear();
    // Cleared above, so this holds the last call's values only; explicit lengths mean no NUL is
    // needed.
    for (std::int32_t i = 0; i < n; ++i) {
      g_current->substitutions.emplace_back(static_cast<const char*>(values[i].address),
                                            static_cast<std::size_t>(values[i].length));
    }
    return 0;
  };
  services_.wzstrup = [](char* b, std::int32_t n) { fold(b, n, ::toupper); };
  services_.wzstrlo = [](char* b, std::int32_t n) { fold(b, n, ::tolower); };
  // The "translation service" of this host reverses case, so a test can tell
  // which path a translation took.
  services_.wzsxcch = [](const char* s, std::int32_t n, char* d, std::int32_t, std::int32_t) -> std::int32_t {
    // 'a' (0x61) becomes 'A' (0x41) and back, but non-letters change too: '1' (0x31) becomes 0x11.
    for (std::int32_t i = 0; i < n; ++i) d[i] = static_cast<char>(s[i] ^ 0x20);
    return 0;
  };
  services_.wzsxrch = services_.wzsxcch;

  // Table 0..3 identity, except: 2 upper-cases, 3 lower-cases, 4 maps to '#'.
  for (int t = 0; t < host::kXlateTables; ++t) {
    for (int c = 0; c < 256; ++c) {
      int v = c;
      if (t == 2) v = std::toupper(c);
      if (t == 3) v = std::tolower(c);
      if (t == 4) v = '#';
      tables_[t][c] = static_cast<std::uint8_t>(v);
    }
  }

  std::memcpy(gcb_.eyecatcher, "QAVXGCB ", 8);
  gcb_.size = sizeof(gcb_);
  gcb_.version = host::kContractVersion;
  gcb_.allocator = &heap_;
  gcb_.services = &services_;
  gcb_.environment = &env_;
  // The block points into this object, so the host must outlive the module's use of it.
  for (int t = 0; t < host::kXlateTables; ++t) gcb_.xlate[t] = tables_[t];
}

TestHost::~TestHost() {
  // A host constructed later may have taken over; leave its registration alone.
  if (g_current == this) g_current = nullptr;
}

void TestHost::load() {
  // Read here, so set translation_active before calling load().
  gcb_.xlate_active = translation_active ? 1 : 0;
  mcn_main(&gcb_, nullptr);
}

void* TestHost::allocate(host::Pool* pool, std::uint64_t size, std::uint32_t) {
  auto* self = static_cast<CountingPool*>(pool)->owner;
  // Counts down to one refusal: at 2, the first call succeeds, the second returns null, and 0 then
  // disables it.
  if (self->refuse_at_ > 0 && --self->refuse_at_ == 0) return nullptr;
  void* p = std::calloc(1, size);
  if (p != nullptr) ++self->live_;
  return p;
}

std::int32_t TestHost::release(host::Pool* pool, void* p, std::uint64_t, std::uint32_t) {
  auto* self = static_cast<CountingPool*>(pool)->owner;
  if (p == nullptr) return 0;
  --self->live_;
  std::free(p);
  return 0;
}

}  // namespace qavx::test
