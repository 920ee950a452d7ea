// Byte rules for what goes into a client's command line or a command to it,
// applied alike by the option parser and the session code.
#pragma once

#include <cstddef>
#include <string_view>

namespace qavx {

// A byte that no name or word given to a client may hold: the C0 controls and DEL.
constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// "-b" as a word (after the start or a blank, before the end, a blank or a
// NUL): the client runs a batch file and ends.
constexpr bool names_batch_option(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '-' || text[i + 1] != 'b' || (i > 0 && text[i - 1] != ' ')) continue;
    if (i + 2 == text.size() || text[i + 2] == ' ' || text[i + 2] == '\0') return true;
  }
  return false;
}

}  // namespace qavx
