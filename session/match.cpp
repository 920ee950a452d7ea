#include "session/match.h"

#include <cstring>

namespace qavx {

namespace {

// One run of the template between two holes that take any text, with the
// names put in their places.
class Piece {
 public:
  bool add(std::string_view s) {
    if (s.size() > sizeof buf_ - len_) return false;
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return true;
  }
  std::string_view view() const { return {buf_, len_}; }
  void clear() { len_ = 0; }

 private:
  // A command line and two names fit with room to spare.
  char buf_[3 * 8192];
  std::size_t len_ = 0;
};

// Splits the template at its next hole that takes any text: the literal run
// before it goes into `piece`. False when the run does not fit.
bool next_piece(std::string_view& pat, std::string_view remote, std::string_view local, Piece& piece,
                bool* star_after) {
  piece.clear();
  *star_after = false;
  while (!pat.empty()) {
    const std::size_t pct = pat.find('%');
    if (pct == std::string_view::npos || pct + 1 >= pat.size()) {
      if (!piece.add(pat)) return false;
      pat = {};
      return true;
    }
    if (!piece.add(pat.substr(0, pct))) return false;
    const char k = pat[pct + 1];
    pat.remove_prefix(pct + 2);
    if (k == '*' || (k == 'N' && remote.empty()) || (k == 'L' && local.empty())) {
      *star_after = true;
      return true;
    }
    if (k == 'N') {
      if (!piece.add(remote)) return false;
    } else if (k == 'L') {
      if (!piece.add(local)) return false;
    } else if (!piece.add(std::string_view(&pat.data()[-2], 2))) {
      return false;  // a percent sign that is no hole stands for itself
    }
  }
  return true;
}

}  // namespace

bool match_text(std::string_view line, std::string_view pattern, std::string_view remote, std::string_view local) {
  Piece piece;
  bool star = false;
  // The first run is anchored at the start.
  if (!next_piece(pattern, remote, local, piece, &star)) return false;
  std::string_view head = piece.view();
  if (line.substr(0, head.size()) != head) return false;
  line.remove_prefix(head.size());
  if (!star) return line.empty();
  for (;;) {
    if (!next_piece(pattern, remote, local, piece, &star)) return false;
    const std::string_view p = piece.view();
    if (!star) {
      // The last run is anchored at the end.
      return line.size() >= p.size() && line.substr(line.size() - p.size()) == p;
    }
    if (p.empty()) continue;
    // glibc's memmem is linear in the haystack and the needle.
    const void* at = memmem(line.data(), line.size(), p.data(), p.size());
    if (at == nullptr) return false;
    line.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(at) - line.data()) + p.size());
  }
}

}  // namespace qavx
