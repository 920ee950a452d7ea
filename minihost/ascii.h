// Names as the host compares them: ASCII letters upper-cased, every other
// byte as it is.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace minihost {

inline std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The key of a fileref or engine name of 8 bytes.
inline std::string key8(const char* name8) { return upper_ascii(std::string_view(name8, 8)); }

}  // namespace minihost
