// Status words exchanged with the host. Failure codes have the top bit set;
// the others report outcomes the caller acts on.
#pragma once

#include <cstdint>

namespace qavx {

using Status = std::int32_t;

constexpr Status to_status(std::uint32_t v) { return static_cast<Status>(v); }

constexpr Status kOk = 0;
constexpr Status kEndOfData = 0x801;         // staging file, listing, MGET stream or list used up
constexpr Status kEndOfPass = 0x802;         // directory pass finished
constexpr Status kNotFound = 0x1006;         // remote file or member does not exist
constexpr Status kMgetSkipped = 0x102d;      // MGET: this file could not be fetched
constexpr Status kNoStorage = to_status(0x80000803);
constexpr Status kReported = to_status(0x80000805);  // message text attached
constexpr Status kNotSupported = to_status(0x8000080b);
constexpr Status kNoFileref = to_status(0x80001004);
constexpr Status kNotDirOrNbyte = to_status(0x8000100f);
constexpr Status kMkdirFailed = to_status(0x80001010);
constexpr Status kMgetQuote = to_status(0x80001011);
constexpr Status kBadKeyword = to_status(0x80001017);
constexpr Status kSyntax = to_status(0x80001018);
constexpr Status kStreamTooLong = to_status(0x8000101a);
constexpr Status kInUse = to_status(0x80001024);
constexpr Status kNoBlock = to_status(0x80001025);
constexpr Status kBadXlateIndex = to_status(0x8000200a);
constexpr Status kNoListEntry = to_status(0x803fc002);

// Kernel pipe statuses (process read and wait).
constexpr Status kPipeTimeout = to_status(0x803fc006);
constexpr Status kPipeEnded = to_status(0x803fc064);
constexpr Status kPipePromptOk = to_status(0x80bfd00e);

// Outcome statuses are compared after this mask.
constexpr std::uint32_t kOutcomeMask = 0x803fffff;

constexpr bool is_outcome(Status s, Status outcome) {
  return (static_cast<std::uint32_t>(s) & kOutcomeMask) == static_cast<std::uint32_t>(outcome);
}

}  // namespace qavx
