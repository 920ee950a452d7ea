// Why a job failed, as qavx's exit status says it: one cause per failure,
// from the module's status and message number, or from qavx's own check.
// The tables are the only place a cause is decided; --help, the README and
// the manual page list kCauses.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "host/names.h"

namespace qavx::cli {

// The exit status of each cause.
enum class Cause : int {
  kNone = 0,
  kOther = 1,
  kUsage = 2,          // a wrong command line, or a script or option error
  kConnection = 3,     // the client, the connection, the login or the host key
  kRemoteMissing = 4,  // the remote file or directory does not exist
  kRemoteRefused = 5,  // the server refused: permission, not a directory, full
  kLocal = 6,          // local I/O: a local file, standard output, TMPDIR, a system limit
};

constexpr int exit_code(Cause c) { return static_cast<int>(c); }

struct CauseRow {
  Cause cause;
  const char* words;  // for --help and the documentation
};
std::span<const CauseRow> causes();

// A failure the module told in a message (status 80000805): by its number.
// Unknown numbers are kOther.
Cause cause_of_message(std::int32_t set, std::int32_t number);
// A status the module or the host returned without a message.
Cause cause_of_status(Status status);
// What the client's own words tell of a failed step; kNone when nothing
// in them is positive evidence.
Cause cause_of_client_words(std::string_view line);
// Whether the client's line is a write the server refused with nothing but
// its generic failure code: what a full disk or a quota gives.
bool bare_write_failure(std::string_view line);

}  // namespace qavx::cli
