// The host's option tokenizer. A token is a quoted string ('...' or "...", a
// doubled quote inside standing for one), the "=" sign, a ";", or a run of
// characters other than blanks, "=", ";" and quotes. Such a run is a number
// when it is an optional sign followed by digits only, else a name, so
// 127.0.0.1, /data/in, utf-8, -v and 10.9 are names and -80 is a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"

namespace minihost {

constexpr std::int16_t kTokenEnd = 0;        // past the last token of a source
constexpr std::int16_t kTokenSymbol = 1;     // "=" (and ";" inside tokenize's output)
constexpr std::int16_t kTokenName = qavx::host::kTokenName;
constexpr std::int16_t kTokenQuoted = qavx::host::kTokenQuoted;
constexpr std::int16_t kTokenNumber = qavx::host::kTokenNumber;

struct Token {
  std::int16_t kind = kTokenEnd;
  std::string typed;   // as the user typed it (quotes included)
  std::string upper;   // names upper-cased; other kinds as typed
  std::size_t offset = 0;  // byte offset in the text
};

// The longest token the scan takes, quotes included.
constexpr std::size_t kMaxTokenBytes = 32767;

// Tokens of a whole text. On an unclosed quote, fills *error and returns the
// tokens before it.
std::vector<Token> tokenize(std::string_view text, std::string* error);

}  // namespace minihost

namespace qavx::host {
// The cursor the host hands to the option parser: at the option's first
// token, bounded by `end`. yxatok moves `pos`.
struct TokenSource {
  const minihost::Token* pos;
  const minihost::Token* end;
};
}  // namespace qavx::host
