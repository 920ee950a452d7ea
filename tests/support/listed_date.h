// A time as a long listing prints its date, or in another strftime form.
#pragma once

#include <ctime>
#include <string>

namespace qavx::test {

inline std::string listed_date(std::time_t t, const char* form) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, form, &tm);
  return out;
}

}  // namespace qavx::test
