// Commands as the running client reads them: names quoted by the dialect's
// rules for each command and argument, lines no longer than it reads whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"
#include "session/dialect.h"

namespace qavx {

// One argument of a command.
struct CommandArg {
  std::string_view name;
  Arg arg = Arg::Literal;
};

// Builds `word` and up to two quoted names, then the line end, in f.command.
// A name the client cannot carry, or a line longer than it reads, is refused
// by message before anything is written.
Status build_command(Ffcb& f, Verb verb, std::string_view word, CommandArg first = {}, CommandArg second = {});

// Appends another command line to f.command (one write, several commands).
Status append_command(Ffcb& f, Verb verb, std::string_view word, CommandArg first = {}, CommandArg second = {});

// The absolute remote path of a name: the session's home directory joined to
// it. Empty when it does not fit.
std::string_view absolute_name(const FilerefRecord& rec, std::string_view name, char* buf, std::size_t cap);

// Reports a name that cannot be sent (message 256, the name shown safely).
Status refuse_name(std::string_view name);
// Reports a name the client would print altered (message, shown safely).
Status cannot_confirm(std::string_view name);
// Reports a command line longer than the client reads (message, nothing sent).
Status refuse_long(std::string_view name, std::size_t need, std::size_t limit);

// `digits` hex digits from the kernel's random source; false without one.
bool random_hex(char* out, std::size_t digits);

}  // namespace qavx
