// The long listing line, read as every reader of listings reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "session/listing_format.h"
#include "tests/support/listed_date.h"

namespace {

using namespace qavx;
using qavx::test::listed_date;

// A listed time as "YYYY-MM-DD", with "THH:MM" where the line gave a time of
// day; empty for 0.
std::string shown(ListedTime t) {
  if (t == 0) return "";
  char out[32];
  const unsigned hour = t >> 6 & 31, minute = t & 63;
  std::snprintf(out, sizeof out, "%04u-%02u-%02u", t >> 20, t >> 16 & 15, t >> 11 & 31);
  std::string s = out;
  if (hour != kDateOnly) {
    std::snprintf(out, sizeof out, "T%02u:%02u", hour, minute);
    s += out;
  }
  return s;
}

struct Row {
  std::string line;
  char type;
  std::int64_t size;
  std::string name;
  std::uint32_t mode;
  std::string modified;
};

TEST(ListingFormat, LongLinesAndWhatTheySay) {
  const std::time_t now = std::time(nullptr);
  const std::time_t recent = now - 2 * 24 * 3600, ahead = now + 30 * 24 * 3600, soon = now + 3600;
  std::tm ahead_tm{};
  localtime_r(&ahead, &ahead_tm);
  const Row rows[] = {
      {"-rw-r--r--    1 0        0            1234 Mar  4  2019 q1.csv", '-', 1234, "q1.csv", 0644,
       "2019-03-04"},
      {"drwxr-x---    2 user     group        4096 Dec 31  1999 sub", 'd', 4096, "sub", 0750, "1999-12-31"},
      {"lrwxrwxrwx    1 0        0               7 Feb 29  2024 to", 'l', 7, "to", 0777, "2024-02-29"},
      {"prw-------    1 0 0 0 Jan  1  2020 fifo", 'p', 0, "fifo", 0600, "2020-01-01"},
      // A name is all after the seventh field and one blank, blanks and all.
      {"-rw-r--r--    1 0        0               5 Mar  4  2019  lead  twice ", '-', 5, " lead  twice ",
       0644, "2019-03-04"},
      {"-rw-r--r-- 1 0 0 5 Mar  4  2019 a 1 0 0 5 Mar  4  2019 b", '-', 5, "a 1 0 0 5 Mar  4  2019 b", 0644,
       "2019-03-04"},
      {"-rwsr-sr-t    1 0        0               1 Mar  4  2019 s", '-', 1, "s", 07755, "2019-03-04"},
      {"-rwSr-Sr-T    1 0        0               1 Mar  4  2019 S", '-', 1, "S", 07644, "2019-03-04"},
      {"-rw-r--r--    1 0        0  999999999999999999 Mar  4  2019 big", '-', 999999999999999999, "big",
       0644, "2019-03-04"},
      // A device's size column is its numbers, no size.
      {"crw-rw-rw-    1 0        0          1,   3 Jan  1  2020 null", 'c', -1, "null", 0666, "2020-01-01"},
      {"brw-rw----    1 0        6            8,0 Jan  1  2020 sda", 'b', -1, "sda", 0660, "2020-01-01"},
      {"crw-rw-rw-    1 0        0               0 Jan  1  2020 zero", 'c', 0, "zero", 0666, "2020-01-01"},
      // A date without a year: the latest that is not in the future, a
      // server clock a little ahead of ours allowed for.
      {"-rw-r--r--    1 0 0 6 " + listed_date(recent, "%b %e %H:%M") + " recent", '-', 6, "recent", 0644,
       listed_date(recent, "%Y-%m-%dT%H:%M")},
      {"-rw-r--r--    1 0 0 6 " + listed_date(ahead, "%b %e %H:%M") + " ahead", '-', 6, "ahead", 0644,
       std::to_string(ahead_tm.tm_year + 1900 - 1) + listed_date(ahead, "-%m-%dT%H:%M")},
      {"-rw-r--r--    1 0 0 6 " + listed_date(soon, "%b %e %H:%M") + " soon", '-', 6, "soon", 0644,
       listed_date(soon, "%Y-%m-%dT%H:%M")},
      // Columns that are no date leave the entry without one.
      {"-rw-r--r--    1 0 0 3 Foo 12  2019 odd", '-', 3, "odd", 0644, ""},
      {"-rw-r--r--    1 0 0 3 Mar 32 12:00 no day", '-', 3, "no day", 0644, ""},
      {"-rw-r--r--    1 0 0 3 Mar  4 24:00 no hour", '-', 3, "no hour", 0644, ""},
      {"-rw-r--r--    1 0 0 3 Mar  4   019 short year", '-', 3, "short year", 0644, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    LongEntry e;
    ASSERT_TRUE(parse_long_line(r.line, &e));
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.size, e.size);
    EXPECT_EQ(r.name, e.name);
    EXPECT_EQ(r.mode, e.mode) << std::oct << e.mode;
    EXPECT_EQ(r.modified, shown(e.modified));
  }
  // None of these is a long line.
  const char* const no_long_lines[] = {
      "Listing directory /r",
      "-rw-r--r--",
      "-rw-r--r-X    1 0        0               5 Mar  4  2019 x",
      "x-rw-r--r--   1 0        0               5 Mar  4  2019 x",
      "-rw-r--r--    1 0        0               5 Mar  4  2019",
      "-rw-r--r--    1 0        0               5 Mar  4  2019 ",
      "-rw-r--r--    1 0        0            5kB Mar  4  2019 x",
      "-rw-r--r--    1 0        0  1999999999999999999 Mar  4  2019 x",
      "-rw-r--r--    1 0        0            1,3 Jan  1  2020 not a device",
      "crw-rw-rw-    1 0        0             1, Jan  1  2020 no minor",
  };
  for (const char* line : no_long_lines) {
    LongEntry e;
    EXPECT_FALSE(parse_long_line(line, &e)) << line;
  }
}

bool heading(std::string_view line, std::string_view* dir) {
  constexpr std::string_view kWords = "Listing directory ";
  if (line.substr(0, kWords.size()) != kWords) return false;
  *dir = line.substr(kWords.size());
  return true;
}

// A heading counts only for a client that writes one; a long line is an
// entry for either.
TEST(ListingFormat, ListingLinesAreEntriesHeadingsOrNeither) {
  Dialect headed{};
  headed.listing_heading = &heading;
  const Dialect plain{};
  const std::string entry = "-rw-r--r--    1 0        0               5 Mar  4  2019 Listing directory /x";
  struct Case {
    const Dialect* d;
    std::string line;
    ListingLine::Kind kind;
    std::string_view dir_or_name;
  };
  const Case cases[] = {
      {&headed, "Listing directory /r/a b", ListingLine::kHeading, "/r/a b"},
      {&plain, "Listing directory /r/a b", ListingLine::kOther, ""},
      {&headed, entry, ListingLine::kEntry, "Listing directory /x"},
      {&plain, entry, ListingLine::kEntry, "Listing directory /x"},
      {&headed, "the rest of a name", ListingLine::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ListingLine l = read_listing_line(*c.d, c.line);
    EXPECT_EQ(c.kind, l.kind);
    EXPECT_EQ(c.dir_or_name, c.kind == ListingLine::kEntry ? l.entry.name : l.dir);
  }
}

}  // namespace
