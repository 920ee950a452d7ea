#include "session/listing_format.h"

#include <cstring>
#include <ctime>

namespace qavx {

namespace {

constexpr std::size_t kModeLetters = 10;
constexpr std::size_t kMostSizeDigits = 18;  // no file is larger
// Before the name: mode, links, owner, group, size, and the date's three.
constexpr std::size_t kFields = 8;
constexpr std::size_t kSizeField = 4;

// A number of `most` digits at most (and `least` at least).
bool number(std::string_view t, std::size_t least, std::size_t most, std::int64_t* v) {
  if (t.size() < least || t.size() > most) return false;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *v = n;
  return true;
}

bool small_number(std::string_view t, std::size_t least, std::size_t most, int* v) {
  std::int64_t n = 0;
  if (!number(t, least, most, &n)) return false;
  *v = static_cast<int>(n);
  return true;
}

// The year of a time of day without one: the latest that does not put it in
// the future (a day's grace for a server clock ahead of ours).
int year_of(int month, int day, int hour, int minute) {
  // The clock's side once a second, not for every line of a long listing.
  static std::time_t known_now = -1;
  static std::tm local{};
  static std::time_t latest = 0;
  const std::time_t now = std::time(nullptr);
  if (now != known_now) {
    if (localtime_r(&now, &local) == nullptr) return 0;
    // Both read as if in UTC: only their order matters.
    constexpr std::time_t kGrace = 24 * 60 * 60;
    latest = timegm(&local) + kGrace;
    known_now = now;
  }
  int year = 0;
  for (int back = -1; back <= 1; ++back) {
    std::tm then{};
    then.tm_year = local.tm_year - back;
    then.tm_mon = month - 1;
    then.tm_mday = day;
    then.tm_hour = hour;
    then.tm_min = minute;
    year = then.tm_year + 1900;
    if (timegm(&then) <= latest) break;
  }
  return year;
}

// The date columns ("Dec 18 21:39", "Mar  4  2019"): a time of day is
// shown only for the last six months. 0 for anything else.
ListedTime listed_time(std::string_view mon, std::string_view day, std::string_view last) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t at = mon.size() == 3 ? kMonths.find(mon) : std::string_view::npos;
  if (at == std::string_view::npos || at % 3 != 0) return 0;
  const int month = static_cast<int>(at / 3) + 1;
  int d = 0, year = 0, hour = -1, minute = -1;
  if (!small_number(day, 1, 2, &d) || d < 1 || d > 31) return 0;
  if (last.size() == 5 && last[2] == ':') {
    if (!small_number(last.substr(0, 2), 2, 2, &hour) || !small_number(last.substr(3), 2, 2, &minute) ||
        hour > 23 || minute > 59) {
      return 0;
    }
    year = year_of(month, d, hour, minute);
  } else if (!small_number(last, 4, 4, &year)) {
    return 0;
  }
  if (year < 1 || year > 4095) return 0;
  if (hour < 0) {
    hour = static_cast<int>(kDateOnly);
    minute = 0;
  }
  return static_cast<ListedTime>(year) << 20 | static_cast<ListedTime>(month) << 16 | static_cast<ListedTime>(d) << 11 |
         static_cast<ListedTime>(hour) << 6 | static_cast<ListedTime>(minute);
}

// rwx three times; s, S, t and T stand for x with the special bit, or without.
std::uint32_t mode_bits(std::string_view letters) {
  std::uint32_t m = 0;
  for (int i = 0; i < 9; ++i) {
    const char c = letters[static_cast<std::size_t>(1 + i)];
    const std::uint32_t bit = 1u << (8 - i);
    if (c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 't') m |= bit;
    if (c == 's' || c == 'S') m |= i < 3 ? 04000u : 02000u;
    if (c == 't' || c == 'T') m |= 01000u;
  }
  return m;
}

// The field at `pos` and after the blanks before it; empty at the line's end.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

// A device's size column, "major, minor" or "major,minor": a second field
// holds the minor in the first form.
bool device_numbers(std::string_view line, std::size_t& pos, std::string_view field) {
  std::int64_t n = 0;
  const std::size_t comma = field.find(',');
  if (comma == std::string_view::npos || !number(field.substr(0, comma), 1, kMostSizeDigits, &n)) return false;
  std::string_view minor = field.substr(comma + 1);
  if (minor.empty()) minor = next_field(line, pos);
  return number(minor, 1, kMostSizeDigits, &n);
}

}  // namespace

bool parse_long_line(std::string_view line, LongEntry* out) {
  if (line.size() < kModeLetters + 1) return false;
  const char t = line[0];
  if (std::strchr("-dlcbps", t) == nullptr) return false;
  for (std::size_t i = 1; i < kModeLetters; ++i) {
    if (std::strchr("rwxsStTl-", line[i]) == nullptr) return false;
  }
  std::size_t pos = 0;
  std::string_view fields[kFields];
  std::int64_t size = -1;
  for (std::size_t k = 0; k < kFields; ++k) {
    fields[k] = next_field(line, pos);
    if (fields[k].empty()) return false;
    if (k == kSizeField && !number(fields[k], 1, kMostSizeDigits, &size) &&
        ((t != 'c' && t != 'b') || !device_numbers(line, pos, fields[k]))) {
      return false;
    }
  }
  if (pos >= line.size() || line[pos] != ' ' || pos + 1 >= line.size()) return false;
  out->type = t;
  out->size = size;
  out->name = line.substr(pos + 1);
  out->modified = listed_time(fields[5], fields[6], fields[7]);
  out->mode = mode_bits(line);
  return true;
}

bool parse_long_line(std::string_view line, char* type, std::int64_t* size, std::string_view* name,
                     std::uint32_t* mode, ListedTime* modified) {
  LongEntry e;
  if (!parse_long_line(line, &e)) return false;
  *type = e.type;
  *size = e.size;
  *name = e.name;
  if (mode != nullptr) *mode = e.mode;
  if (modified != nullptr) *modified = e.modified;
  return true;
}

ListingLine read_listing_line(const Dialect& d, std::string_view line) {
  ListingLine out;
  if (parse_long_line(line, &out.entry)) {
    out.kind = ListingLine::kEntry;
  } else if (d.listing_heading != nullptr && d.listing_heading(line, &out.dir)) {
    out.kind = ListingLine::kHeading;
  }
  return out;
}

}  // namespace qavx
