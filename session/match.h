// Whole-line match of a client's text template, in time linear in the line.
//
// A template is literal text with three holes: %N (the remote name as the
// client prints it), %L (the local name, or a second remote name) and %*
// (any text, empty included). An empty %N or %L stands for any text.
#pragma once

#include <string_view>

namespace qavx {

// True when all of `line` is an instance of `pattern`. The literal pieces
// between the holes that take any text are found leftmost first, which is
// exact for such patterns and needs no backtracking.
bool match_text(std::string_view line, std::string_view pattern, std::string_view remote = {},
                std::string_view local = {});

}  // namespace qavx
