/*
 * Tells patterns simple enough to match here from the rest, and matches a name by pinning the text
 * before the first star to its start, the text after the last to its end, and searching for the
 * pieces between from left to right.
 */
#include "session/wildcard.h"

namespace qavx {

namespace {

bool has_any(std::string_view s, const char* set) { return s.find_first_of(set) != std::string_view::npos; }

// `piece` (no *) at `at` of `name`.
bool piece_at(std::string_view name, std::size_t at, std::string_view piece) {
  if (at + piece.size() > name.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '?' && piece[i] != name[at + i]) return false;
  }
  return true;
}

}  // namespace

bool plain_wildcards(std::string_view abs, std::size_t slash) {
  // With `slash` at npos both parts are the whole of `abs`, so no pattern passes.
  const std::string_view dir = abs.substr(0, slash), base = abs.substr(slash + 1);
  return !base.empty() && base[0] != '.' && has_any(base, "*?") && !has_any(base, "[]{}\\") &&
         !has_any(dir, "*?[]{}\\");
}

// The pieces between the stars have fixed lengths, so taking each leftmost
// is exact.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern.size() == name.size() && piece_at(name, 0, pattern);
  if (!piece_at(name, 0, pattern.substr(0, star))) return false;
  std::size_t at = star;
  pattern.remove_prefix(star + 1);
  for (;;) {
    star = pattern.find('*');
    // The tail may not reuse bytes already matched: ab*ba refuses aba, as `at` is 2 and 2 + 2
    // exceeds 3.
    if (star == std::string_view::npos) {
      // The last piece ends the name.
      return name.size() >= at + pattern.size() && piece_at(name, name.size() - pattern.size(), pattern);
    }
    // Empty for two stars in a row, which matches at once and leaves `at` alone.
    const std::string_view piece = pattern.substr(0, star);
    while (at + piece.size() <= name.size() && !piece_at(name, at, piece)) ++at;
    if (at + piece.size() > name.size()) return false;
    at += piece.size();
    pattern.remove_prefix(star + 1);
  }
}

}  // namespace qavx
