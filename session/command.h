// Commands as the running client reads them: names quoted by the dialect's
// rules for each command and argument, lines no longer than it reads whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"
#include "session/client.h"
#include "session/dialect.h"

namespace qavx {

// One argument of a command.
struct CommandArg {
  std::string_view name;
  Arg arg = Arg::Literal;
};

// Builds `word` and up to two names quoted for client `c`, then the line
// end, into `out`. A name the client cannot carry, or a line longer than it
// reads, is refused by message before anything is written.
Status build_command(const Client& c, CommandLine& out, Verb verb, std::string_view word, CommandArg first = {},
                     CommandArg second = {});

// Appends another command line to `out` (one write, several commands).
Status append_command(const Client& c, CommandLine& out, Verb verb, std::string_view word, CommandArg first = {},
                      CommandArg second = {});

// The absolute remote path of a name: the session's home directory joined to
// it. Empty when it does not fit.
std::string_view absolute_name(const Client& c, std::string_view name, char* buf, std::size_t cap);

// The name by which a command with `room` bytes to spare reaches `abs`: the
// path itself, or its last part when the path would not fit the client's
// line and lies in the session's working directory, unless the client would
// take that for a pattern of other paths too (then the path, for the line's
// limit to refuse).
std::string_view reachable(const Client& c, std::string_view abs, std::size_t room, Verb verb = Verb::Get);

// Whether a name relative to the client's working directory reaches that
// path alone in `verb`.
bool relative_exact(const Client& c, Verb verb);

// Reports a name that cannot be sent (message 256, the name shown safely).
Status refuse_name(std::string_view name);
// Reports a name the client would print altered (message, shown safely).
Status cannot_confirm(std::string_view name);
// Reports a command line longer than the client reads (message, nothing sent).
Status refuse_long(std::string_view name, std::size_t need, std::size_t limit);

// `digits` hex digits from the kernel's random source; false without one.
bool random_hex(char* out, std::size_t digits);

}  // namespace qavx
