// How qavx words what the module answered: a status by its meaning, with
// the text the module attached to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"
#include "minihost/runtime.h"

namespace qavx::cli {

// What begins qavx's lines on standard error: one that reports a failure, one that notes.
constexpr char kErrorPrefix[] = "qavx: ERROR: ";
constexpr char kNotePrefix[] = "qavx: NOTE: ";
// What the user loses (a file passed over, a name left out, something left
// on the server): said even under -q.
constexpr char kWarningPrefix[] = "qavx: WARNING: ";

// What a status means, from host/status.h; "status XXXXXXXX" when unknown.
std::string status_meaning(Status status);

// A failed routine's status in words, with what the module attached to it
// (the option token, the message, the fileref) where the status has one.
// A message the host knows the arguments of is worded afresh from them, its
// long arguments shortened (see message_text).
std::string describe(Status status, const std::vector<std::string>& attached,
                     const minihost::LoggedMessage* message = nullptr);

// A message at most `width` bytes long where it can be: its longest text
// arguments (a path, a name) lose their middle to "...", so that the words
// after them still show.
constexpr std::size_t kMessageWidth = 255;
std::string message_text(const minihost::LoggedMessage& message, std::size_t width = kMessageWidth);

// `text` at most `width` bytes, its middle replaced by "..." if it was longer.
std::string shorten_middle(std::string_view text, std::size_t width);

// A status as eight hex digits.
std::string hex8(Status status);

// A blank- or NUL-padded name without its padding.
std::string trim_blanks(std::string_view s);

}  // namespace qavx::cli
