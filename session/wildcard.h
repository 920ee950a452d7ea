// The plain wildcards (* and ?) of an MGET pattern, matched by the module
// against its directory's listing where the client would look each match up.
#pragma once

#include <cstddef>
#include <string_view>

namespace qavx {

// A pattern of plain wildcards after a directory without any (its last
// slash at `slash`), that names no dot entry: what the client's own
// matching gives is plain here.
bool plain_wildcards(std::string_view abs, std::size_t slash);

// The whole of `name` against a pattern of * and ?, ? standing for any one byte.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace qavx
