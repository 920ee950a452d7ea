// How qavx words what the module answered: a status by its meaning, with
// the text the module attached to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"

namespace qavx::cli {

// What a status means, from host/status.h; "status XXXXXXXX" when unknown.
std::string status_meaning(Status status);

// A failed routine's status in words, with what the module attached to it
// (the option token, the message, the fileref) where the status has one.
std::string describe(Status status, const std::vector<std::string>& attached);

// A status as eight hex digits.
std::string hex8(Status status);

// A blank- or NUL-padded name without its padding.
std::string trim_blanks(std::string_view s);

}  // namespace qavx::cli
