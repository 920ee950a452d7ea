// The host's message catalogue: the module's set from the module's own
// table, and the host's own set.
#include <cstdio>

#include "host/names.h"
#include "util/message_texts.h"
#include "minihost/runtime.h"

namespace minihost {

namespace {

// Null for any other number sends format_message to its fallback text.
const char* host_text(std::int32_t number) { return number == kHostMsgFiles ? "%1" : nullptr; }

}  // namespace

const char* catalogue_text(std::int32_t number) { return qavx::msg::text_of(number); }

std::string format_message(std::int32_t set, std::int32_t number, const std::vector<std::string>& args) {
  namespace m = qavx::msg;
  const char* text = set == m::kSet ? catalogue_text(number) : set == kHostMessageSet ? host_text(number) : nullptr;
  std::string out;
  if (text == nullptr) {
    // An unknown set or number still gives a line: if set 7 is unknown, number 12 with arguments a
    // and b becomes "message 7-12 a b".
    out = "message " + std::to_string(set) + "-" + std::to_string(number);
    for (const auto& a : args) out += " " + a;
    return out;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    // One digit only: "%10" is the first argument followed by a 0, and "%%" stays as two signs.
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      const std::size_t i = static_cast<std::size_t>(p[1] - '1');
      // A place without an argument vanishes; inserted text is not searched for places again.
      if (i < args.size()) out += args[i];
      ++p;
      continue;
    }
    out += *p;
  }
  return out;
}

}  // namespace minihost
