// How qavx words what the module answered: a status by its meaning, with
// the text the module attached to it.
#include "cli/report.h"

#include <cstdio>

#include "minihost/runtime.h"

namespace qavx::cli {

namespace {

// Builds the text of an error report from a status. describe draws on the rest: a reported failure
// that comes with a logged message goes to message_text, which formats it from its arguments and
// cuts the longest ones until it fits. Other statuses get their phrase from status_meaning, and
// for a few of them the attached text is added to it or takes its place. A status without a phrase
// of its own is put to the live runtime, then shown in hex.
std::string strip_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

// Blanks and NULs are dropped from the end in whatever mix, but only blanks from the front. Inner
// blanks stay, and a name that is all padding comes out empty.
std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

// Going through an unsigned 32-bit value keeps the width at exactly eight digits: 10 gives
// 0000000A.
std::string hex8(Status status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  return buf;
}

std::string status_meaning(Status status) {
  switch (static_cast<std::uint32_t>(status)) {
    case kEndOfData: return "end of data";
    case kEndOfPass: return "end of the directory pass";
    case kNotFound: return "the remote file or member does not exist";
    case kMgetSkipped: return "MGET: a file could not be fetched";
    case static_cast<std::uint32_t>(kNoStorage): return "no storage";
    case static_cast<std::uint32_t>(kReported): return "failure reported";
    case static_cast<std::uint32_t>(kNotSupported): return "routine not supported";
    case static_cast<std::uint32_t>(kNoFileref): return "no such fileref assigned to the access method";
    case static_cast<std::uint32_t>(kNotDirOrNbyte):
      return "not a DIR fileref, or RECFM=S input without NBYTE= or NONBYTE";
    case static_cast<std::uint32_t>(kMkdirFailed): return "the remote directory could not be created";
    case static_cast<std::uint32_t>(kMgetQuote): return "MGET list: a quote is not closed";
    case static_cast<std::uint32_t>(kBadKeyword): return "option keyword not recognised";
    case static_cast<std::uint32_t>(kSyntax): return "option syntax error";
    case static_cast<std::uint32_t>(kStreamTooLong): return "stream read longer than the record length";
    case static_cast<std::uint32_t>(kInUse): return "fileref in use: opens outstanding";
    case static_cast<std::uint32_t>(kNoBlock): return "no control block given";
    case static_cast<std::uint32_t>(kBadXlateIndex): return "translation index above 4";
    case static_cast<std::uint32_t>(kNoListEntry): return "a listing entry could not be allocated";
    case static_cast<std::uint32_t>(kPipeTimeout): return "no client output in time";
    case static_cast<std::uint32_t>(kPipeEnded): return "the client's output has ended";
    case static_cast<std::uint32_t>(kPipePromptOk): return "client prompt seen";
    default:
      // A host status: the host's own words for it, path and cause included.
      if (const minihost::Runtime* rt = minihost::Runtime::live(); rt != nullptr) {
        // Without a live runtime, or when it returns an empty text, control drops to the hex form
        // below, so the result is never empty.
        if (std::string words = rt->status_text(status); !words.empty()) return words;
      }
      return "status " + hex8(status);
  }
}

std::string shorten_middle(std::string_view text, std::size_t width) {
  constexpr std::string_view kGap = "...";
  if (text.size() <= width) return std::string(text);
  // With no room beside the gap only dots are returned; this also keeps the unsigned subtraction
  // below from wrapping.
  if (width <= kGap.size()) return std::string(kGap.substr(0, width));
  const std::size_t keep = width - kGap.size();
  // An odd byte goes to the head: width 10 leaves 7 to keep, 4 from the start and 3 from the end.
  const std::size_t head = (keep + 1) / 2;
  return std::string(text.substr(0, head)).append(kGap).append(text.substr(text.size() - (keep - head)));
}

std::string message_text(const minihost::LoggedMessage& message, std::size_t width) {
  constexpr std::size_t kShortest = 24;  // an argument keeps at least this much
  constexpr std::size_t kFilerefChars = 8;
  std::vector<std::string> args = message.args;
  // A fileref comes padded to its 8 bytes.
  for (std::string& a : args)
    if (a.size() == kFilerefChars && a.back() == ' ' && a.front() != ' ') a = trim_blanks(a);
  std::string text = minihost::format_message(message.set, message.number, args);
  while (text.size() > width) {
    // An index equal to args.size() means that no argument can be cut further; among equally long
    // ones the first is taken.
    std::size_t longest = args.size();
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i].size() > kShortest && (longest == args.size() || args[i].size() > args[longest].size())) longest = i;
    // What remains is fixed wording and short arguments, so the result may still exceed the width.
    if (longest == args.size()) break;
    const std::size_t over = text.size() - width;
    std::string& arg = args[longest];
    // Each round makes the argument strictly shorter, so the loop ends. With 45 bytes over, an
    // argument of 100 becomes 55, while one of 60 stops at 24 and the next round cuts another.
    arg = shorten_middle(arg, arg.size() > over + kShortest ? arg.size() - over : kShortest);
    text = minihost::format_message(message.set, message.number, args);
  }
  return text;
}

std::string describe(Status status, const std::vector<std::string>& attached, const minihost::LoggedMessage* message) {
  if (status == kReported && message != nullptr) return message_text(*message);
  const std::string meaning = status_meaning(status);
  switch (static_cast<std::uint32_t>(status)) {
    case static_cast<std::uint32_t>(kBadKeyword):
    case static_cast<std::uint32_t>(kSyntax):
      // The token's length (4 bytes), then its text.
      if (attached.size() >= 2) return meaning + ": " + strip_nuls(attached[1]);
      break;
    case static_cast<std::uint32_t>(kReported):
      // The attached text replaces the general phrase here; if it is empty or only NULs, the
      // phrase is returned.
      if (!attached.empty() && !strip_nuls(attached[0]).empty()) return strip_nuls(attached[0]);
      break;
    case static_cast<std::uint32_t>(kNoFileref):
    case static_cast<std::uint32_t>(kInUse):
      if (!attached.empty()) return meaning + ": " + trim_blanks(attached[0]);
      break;
    default:
      break;
  }
  return meaning;
}

}  // namespace qavx::cli
