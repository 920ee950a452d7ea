// The dialect of a running client, chosen at its start.
#include "session/dialect.h"

namespace qavx {

namespace {

// The one list of clients. A start tries them in this order, so a client
// whose answer to the start could be read as another's comes first.
constexpr const Dialect* kDialects[] = {&kOpenSsh, &kPsftp};

}  // namespace

std::span<const Dialect* const> dialects() { return kDialects; }

const Dialect* dialect_by_kind(std::uint32_t kind) {
  for (const Dialect* d : kDialects) {
    if (kind != CLIENT_UNKNOWN && d->kind == kind) return d;
  }
  return nullptr;
}

// Searches from the end: "a-b*" gives 2, and an empty base gives npos.
std::size_t plain_at(std::string_view base) {
  for (std::size_t i = base.size(); i-- > 0;) {
    const char c = base[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_') return i;
  }
  return std::string_view::npos;
}

}  // namespace qavx
