// Encoding names the host knows (those iconv can convert to and from UTF-8),
// mapped to stable identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace minihost {

// 0 when iconv does not know the name. The same name (in any letter case)
// always gives the same id, in every run.
std::uint32_t encoding_id(std::string_view name);
// The iconv name of an id from encoding_id, or "" for an unknown id.
std::string encoding_name(std::uint32_t id);

}  // namespace minihost
