// The long listing line, as every reader of listing lines takes it (a
// listing, the check of one entry, the listing kept for later checks):
// "-rw-r--r--    1 user  group   1234 Dec 18 21:39 name", a mode of ten
// letters, seven fields, then one blank and the name, blanks and all.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "session/dialect.h"

namespace qavx {

// What one long line says of its entry.
struct LongEntry {
  char type = 0;            // the mode's first letter: '-', 'd', 'l', 'c', 'b', 'p' or 's'
  std::int64_t size = -1;   // -1 for a device, whose column is "major, minor"
  std::string_view name;    // into the line
  std::uint32_t mode = 0;   // permission bits with setuid, setgid and sticky
  ListedTime modified = 0;  // the date columns, or 0 when they are no date
};

// False for any line that is no long line.
bool parse_long_line(std::string_view line, LongEntry* out);

// The same, field by field.
bool parse_long_line(std::string_view line, char* type, std::int64_t* size, std::string_view* name,
                     std::uint32_t* mode = nullptr, ListedTime* modified = nullptr);

// A data line of a listing's reply: an entry, the heading in which the
// client names the directory it lists, or neither (a part of a name with a
// line feed in it, or a line the reader cannot place).
struct ListingLine {
  enum Kind { kEntry, kHeading, kOther } kind = kOther;
  LongEntry entry;        // kEntry
  std::string_view dir;   // kHeading: the directory it names, as printed
};
ListingLine read_listing_line(const Dialect& d, std::string_view line);

}  // namespace qavx
