// Why a job failed: the tables that turn a status, a message number or the
// client's own words into qavx's exit status.
#include "cli/causes.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace qavx::cli {

namespace {

namespace m = qavx::msg;

// Maps three kinds of evidence about a failed job to a Cause: a message number, a bare status, or
// a line the client printed. Each lookup walks a constant table from the top and stops at the
// first match, so the order of rows matters wherever two could match. What has no row falls to
// kOther for numbers and statuses but to kNone for client words. A separate test recognises a
// failed upload write that gives no reason. Nothing here keeps state, so the functions can be
// called in any order.
constexpr CauseRow kCauses[] = {
    {Cause::kOther, "any other failure (a client step without a reason, no module)"},
    {Cause::kUsage, "a wrong command line, a syntax error, an unassigned fileref, a refused option: nothing ran"},
    {Cause::kConnection,
     "the client could not connect or log in: host, port, user, key, host key, client program, timeout"},
    {Cause::kRemoteMissing, "the remote file or directory does not exist"},
    {Cause::kRemoteRefused, "the server refused: permission, not a directory, a directory, no space"},
    {Cause::kLocal, "local I/O: FROM or INTO file, standard output, TMPDIR, a descriptor, memory or process limit"},
};

// One message number and its cause. The search takes the first row with the number, so a second
// row for the same number would have no effect.
struct MessageCause {
  std::int32_t number;
  Cause cause;
};

// The module's message set. Numbers left out are kOther.
constexpr MessageCause kMessageCauses[] = {
    {m::kStreamTooLong, Cause::kUsage},
    {m::kNoNbyte, Cause::kUsage},
    {m::kNoSuchHost, Cause::kConnection},
    {m::kNotDir, Cause::kUsage},
    {m::kMgetNoMatch, Cause::kRemoteMissing},
    {m::kLoginAsked, Cause::kConnection},
    {m::kNoOutput, Cause::kConnection},
    {m::kClientStart, Cause::kConnection},
    {m::kNoOptionBlock, Cause::kUsage},
    {m::kOptionsTooLong, Cause::kUsage},
    {m::kBatchNoOutput, Cause::kUsage},
    {m::kNoStagingFile, Cause::kLocal},
    {m::kNoRemoteFile, Cause::kUsage},
    {m::kNotUploaded, Cause::kLocal},
    {m::kNotRegular, Cause::kRemoteRefused},
    {m::kUnsearchable, Cause::kRemoteRefused},
    {m::kNoRemoteDirectory, Cause::kRemoteMissing},
    {m::kMkdirRefused, Cause::kRemoteRefused},
    {m::kBadClientOption, Cause::kUsage},
    {m::kNoSftpService, Cause::kConnection},
    {m::kMgetDirectoryGone, Cause::kRemoteMissing},
    {m::kAtomicSplit, Cause::kRemoteRefused},
    {m::kAtomicUnchecked, Cause::kConnection},
    {m::kRemoteMissing, Cause::kRemoteMissing},
    {m::kPutOntoDir, Cause::kRemoteRefused},
    {m::kUnsafeName, Cause::kUsage},
    {m::kPasswordAsked, Cause::kConnection},
    {m::kConnectionLost, Cause::kConnection},
    {m::kLocalWriteFailed, Cause::kLocal},
    {m::kConnectRefused, Cause::kConnection},
    {m::kAuthRefused, Cause::kConnection},
    {m::kHostKeyUnknown, Cause::kConnection},
    {m::kHostKeyChanged, Cause::kConnection},
    {m::kNoProgram, Cause::kConnection},
    {m::kNoHostGiven, Cause::kUsage},
    {m::kStalled, Cause::kConnection},
    {m::kStartTimedOut, Cause::kConnection},
};

// Both ends are included, and a single status has first equal to last. Ranges should not overlap
// unless the earlier row is meant to win.
struct StatusCause {
  std::uint32_t first, last;  // a range of statuses
  Cause cause;
};

// Compares statuses by their bits as unsigned values, so one such as 80C00010 sorts inside
// 80C00000..80C000FF and not as a negative number.
constexpr std::uint32_t u(Status s) { return static_cast<std::uint32_t>(s); }

// Statuses without a message. The host's staging file services answer in
// 80C00000..80C000FF.
constexpr StatusCause kStatusCauses[] = {
    {u(kNotFound), u(kNotFound), Cause::kRemoteMissing},
    {u(kNoFileref), u(kNoFileref), Cause::kUsage},
    {u(kNotDirOrNbyte), u(kNotDirOrNbyte), Cause::kUsage},
    {u(kMgetQuote), u(kMgetQuote), Cause::kUsage},
    {u(kBadKeyword), u(kBadKeyword), Cause::kUsage},
    {u(kSyntax), u(kSyntax), Cause::kUsage},
    {u(kStreamTooLong), u(kStreamTooLong), Cause::kUsage},
    {u(kInUse), u(kInUse), Cause::kUsage},
    {u(kMkdirFailed), u(kMkdirFailed), Cause::kRemoteRefused},
    {u(kNoStorage), u(kNoStorage), Cause::kLocal},
    {u(kPipeTimeout), u(kPipeTimeout), Cause::kConnection},
    {u(kPipeEnded), u(kPipeEnded), Cause::kConnection},
    {0x80C00000u, 0x80C000FFu, Cause::kLocal},
};

// The words are looked for in a line already turned to lower case, so a capital letter in a row
// would keep it from ever matching.
struct WordsCause {
  const char* words;  // lower case
  Cause cause;
};

// The client's words for a refused step, as OpenSSH's sftp and psftp print
// the server's answer; the first that appears decides.
constexpr WordsCause kClientWords[] = {
    {"no such file", Cause::kRemoteMissing},
    {"not found", Cause::kRemoteMissing},
    {"permission denied", Cause::kRemoteRefused},
    {"not a directory", Cause::kRemoteRefused},
    {"is a directory", Cause::kRemoteRefused},
    {"no space left", Cause::kRemoteRefused},
    {"quota exceeded", Cause::kRemoteRefused},
    {"read-only file system", Cause::kRemoteRefused},
    {"operation not permitted", Cause::kRemoteRefused},
    {"file exists", Cause::kRemoteRefused},
    // OpenSSH's server answers a full disk with the generic failure code.
    {": failure", Cause::kRemoteRefused},
};

}  // namespace

// The span points at a constant table that lives as long as the program, so callers may keep it.
std::span<const CauseRow> causes() { return kCauses; }

// The set is checked before the number, because another set may use the same numbers with other
// meanings. A message from any other set is therefore kLocal whatever its number.
Cause cause_of_message(std::int32_t set, std::int32_t number) {
  if (set != m::kSet) return Cause::kLocal;  // the host's own: its local files
  const auto* it = std::find_if(std::begin(kMessageCauses), std::end(kMessageCauses),
                                [&](const MessageCause& c) { return c.number == number; });
  return it == std::end(kMessageCauses) ? Cause::kOther : it->cause;
}

// 80C00012, for example, matches none of the single rows and falls into the last range, giving
// kLocal. A status outside every row gives kOther.
Cause cause_of_status(Status status) {
  const std::uint32_t s = u(status);
  for (const StatusCause& c : kStatusCauses)
    if (s >= c.first && s <= c.last) return c.cause;
  return Cause::kOther;
}

namespace {

std::string lower_case(std::string_view line) {
  std::string lower(line);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char holds for bytes above 127 where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// How OpenSSH's sftp (before 8.9 in other words) and psftp begin a failed
// write of the upload's data.
constexpr const char* kWriteFailed[] = {"write remote ", "couldn't write to remote file ", "error while writing"};
// Compared with the end of a lowered line, so it must stay in lower case. The colon and blank keep
// a longer word that merely ends in "failure" from matching.
constexpr std::string_view kBareFailure = ": failure";

}  // namespace

// Finds the words anywhere in the line: "Can't open x: No such file or directory" gives
// kRemoteMissing. kNone, unlike kOther, tells the caller that the line explains nothing.
Cause cause_of_client_words(std::string_view line) {
  const std::string lower = lower_case(line);
  for (const WordsCause& w : kClientWords)
    if (lower.find(w.words) != std::string::npos) return w.cause;
  return Cause::kNone;
}

// True for a line that both begins as a failed write and ends in the bare failure, once trailing
// dots, blanks and carriage returns are gone. 'Couldn't write to remote file "/a": Failure.'
// passes; the same line ending in "Permission denied" does not, as it names a reason.
bool bare_write_failure(std::string_view line) {
  std::string lower = lower_case(line);
  while (!lower.empty() && (lower.back() == '.' || lower.back() == ' ' || lower.back() == '\r')) lower.pop_back();
  if (!lower.ends_with(kBareFailure)) return false;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
  // same words further along do not count.
  return std::any_of(std::begin(kWriteFailed), std::end(kWriteFailed),
                     [&](const char* w) { return lower.rfind(w, 0) == 0; });
}

}  // namespace qavx::cli
