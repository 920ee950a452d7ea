// A reply text's meaning bits in words, for tests that compare them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "session/dialect.h"

namespace qavx::test {

// "MISSING|DENIED", or "0" for none.
inline std::string meanings(std::uint32_t m) {
  // Row order, not bit value, fixes the order of the words, so equal masks give equal strings. A
  // bit needs a row here to show up in the text.
  static const std::pair<std::uint32_t, const char*> kNames[] = {
      {TEXT_MISSING, "MISSING"}, {TEXT_DENIED, "DENIED"}, {TEXT_NOT_DIR, "NOT_DIR"}, {TEXT_FAILURE, "FAILURE"},
      {TEXT_FETCH_FAILED, "FETCH_FAILED"}, {TEXT_HOST_KEY, "HOST_KEY"}, {TEXT_NOT_REGULAR, "NOT_REGULAR"},
      {TEXT_BAD_FLAG, "BAD_FLAG"}, {TEXT_CONNECTION, "CONNECTION"}, {TEXT_LOCAL, "LOCAL"},
      {TEXT_BAD_COMMAND, "BAD_COMMAND"}, {TEXT_LOGIN, "LOGIN"}, {TEXT_HOST_UNKNOWN, "HOST_UNKNOWN"},
      {TEXT_AUTH, "AUTH"}, {TEXT_HOST_KEY_CHANGED, "HOST_KEY_CHANGED"}, {TEXT_REFUSED, "REFUSED"},
      {TEXT_PASSWORD, "PASSWORD"}, {TEXT_OTHER_FAILURE, "OTHER_FAILURE"}, {TEXT_DONE, "DONE"},
      {TEXT_INFO, "INFO"}, {TEXT_UNRECOGNISED, "UNRECOGNISED"}, {TEXT_NO_SFTP, "NO_SFTP"},
      {TEXT_ASIDE, "ASIDE"}};
  std::string s;
  for (const auto& [bit, name] : kNames) {
    // The separator goes in front of each name but the first: TEXT_DENIED | TEXT_MISSING first
    // makes "MISSING", then "MISSING|DENIED".
    if (m & bit) s += std::string(s.empty() ? "" : "|") + name;
  }
  // The quoting test compares against this literal "0" to say that no failure was found.
  return s.empty() ? "0" : s;
}

}  // namespace qavx::test
