// The dialect of a running client, chosen at its start.
#include "session/dialect.h"

namespace qavx {

const Dialect* dialect_by_kind(std::uint32_t kind) {
  if (kind == CLIENT_ECHOES) return &kOpenSsh;
  if (kind == CLIENT_PROMPTS) return &kPsftp;
  return nullptr;
}

std::size_t plain_at(std::string_view base) {
  for (std::size_t i = base.size(); i-- > 0;) {
    const char c = base[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_') return i;
  }
  return std::string_view::npos;
}

}  // namespace qavx
