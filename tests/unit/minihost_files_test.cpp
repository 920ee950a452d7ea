// Native local files of the host, called through the installed service slots
// the way the module calls them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/names.h"
#include "minihost/encodings.h"
#include "minihost/files.h"
#include "minihost/staging.h"

namespace {

namespace host = qavx::host;
using minihost::FileServices;
using minihost::Settings;

// Looks only at the top bit, which is set in a status such as 0x80C00013. A nonzero status with
// that bit clear does not count as failed, so tests that want plain success compare with 0
// instead.
bool failed(std::int32_t s) { return (static_cast<std::uint32_t>(s) & 0x80000000u) != 0; }

// A path that cannot be opened gives the same empty string as an empty file, so a test that has to
// tell the two apart also asks exists(). Binary mode and reading by iterator keep zero bytes, and
// the result does not depend on a reported file size, as /proc files need.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line of a test runs. Writing a std::string puts out size() bytes, zero bytes included.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// stat follows links: a link is judged by its target, and one that points nowhere counts as not
// existing. Where the link itself matters, the tests ask fs::is_symlink.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives 0 for a path that is not there, so comparing with 0700 also proves that the path exists.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A record is empty both for an empty line and for any nonzero status, so the status has to be
// looked at first.
struct Result {
  std::int32_t status;
  std::string record;
};

// Owns the settings, the slot table and the services installed in it. Tests make their calls
// through the table, as the module would, and use services() only for what the table does not
// offer, such as paths, counters and callbacks.
class Files {
 public:
  explicit Files(bool inner_layout) {
    settings_.staging_inner_layout = inner_layout;
    files_ = std::make_unique<FileServices>(settings_);
    files_->install(svc_);
  }

  FileServices& services() { return *files_; }
  const host::Services& svc() const { return svc_; }
  // Ends the services before the fixture goes, so that a test can look at what their end removes.
  // services() dereferences the pointer emptied here and must not be called afterwards; paths a
  // test still needs have to be copied first.
  void destroy() { files_.reset(); }

  // The eight-byte buffer leaves no room for a terminator beyond a full name, so the string is
  // built by length. Its c_str() then supplies the terminator for the later calls that take the
  // name.
  std::string assign() {
    char name[8];
    EXPECT_EQ(svc_.yxrasgn(name, nullptr, host::kTempEngine, 0, 0, 0), 0);
    return std::string(name, 8);
  }

  // A status other than 0 fails the test here and gives a null handle, which callers stop on.
  // Tests that want an open to fail call yxropen themselves. Encoding 0 means no conversion: the
  // bytes of the file are the bytes of the records.
  host::StagingHandle* open(const std::string& name, std::uint32_t mode, std::uint32_t recfm, std::int64_t lrecl,
                            std::uint32_t encoding = 0) {
    host::StagingOpenBlock attrs{};
    attrs.mode = mode;
    attrs.recfm = recfm;
    attrs.lrecl = lrecl;
    attrs.encoding = encoding;
    host::StagingHandle* h = nullptr;
    const std::int32_t s = svc_.yxropen(&h, name.c_str(), nullptr, &attrs);
    EXPECT_EQ(s, 0);
    return s == 0 ? h : nullptr;
  }

  // Reads through whichever table the handle carries, as the module does.
  static Result read(host::StagingHandle* h, std::int64_t want = 0) {
    void* rec = nullptr;
    // In and out: the number of bytes asked for goes in, the length of the record comes back. An S
    // read with 2 asks for two bytes; 0 leaves the size to the record length.
    std::int64_t len = want;
    // The two layouts differ in the table and in the first argument: the table on the handle takes
    // the handle, the inner table takes h->inner. Mixing them up is an error that
    // HandleCarriesExactlyOneLayout checks.
    const std::int32_t s = h->ops != nullptr ? h->ops->read(h, &rec, &len, 0)
                                             : h->inner_ops->read(h->inner, &rec, &len, 0);
    if (s != 0) return {s, {}};
    // The service hands back a pointer only, so the bytes are copied before the next call on the
    // handle. The length comes from the call, which keeps zero bytes in the record.
    return {s, std::string(static_cast<const char*>(rec), static_cast<std::size_t>(len))};
  }

  // Returns the status unchecked, because several tests expect a refusal. The layout is chosen as
  // in read().
  static std::int32_t write(host::StagingHandle* h, const std::string& rec) {
    const auto len = static_cast<std::int64_t>(rec.size());
    return h->ops != nullptr ? h->ops->write(h, rec.data(), len, 0, 0, 0)
                             : h->inner_ops->write(h->inner, rec.data(), len, 0, 0, 0);
  }

  // Stops at the first nonzero status, whatever it is, so a failing read cannot loop forever. A
  // status other than the end of data fails the test, and the records read before it are still
  // returned for comparison.
  std::vector<std::string> read_all(host::StagingHandle* h) {
    std::vector<std::string> out;
    for (;;) {
      Result r = read(h);
      if (r.status != 0) {
        EXPECT_EQ(r.status, qavx::kEndOfData);
        break;
      }
      out.push_back(r.record);
    }
    return out;
  }

 private:
  Settings settings_;
  host::Services svc_{};
  std::unique_ptr<FileServices> files_;
};

// --- records, in both handle layouts --------------------------------------------

class Records : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is already set when the members of the fixture are initialised. A new fixture is
  // made for each test and layout, so no names or handles carry over.
  Files f{GetParam()};
};

// Ends each line with a line feed, the last one too. For 20000 lines that is 208890 bytes: 120000
// for the word, blank and line feed, and 88890 digits.
std::string numbered_lines(int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) s << "line " << i << '\n';
  return s.str();
}

// One file and the records that reading it to the end must give. The end of data is not listed;
// the test checks it after the last record.
struct ReadCase {
  const char* what;
  std::uint32_t recfm;
  std::int64_t lrecl;
  std::string file;
  // Reads past the end of this list ask for 0. In the "S counts" case, with 11 bytes and record
  // length 4, 0 gives the full "abcd", 2 gives "ef", 10 is held to 4 and gives "ghij", and -1 acts
  // like 0 but finds only "k". The fifth read, for 3, meets the end.
  std::vector<std::int64_t> wants;  // S only: bytes asked for, one per read
  std::vector<std::string> records;
};

std::vector<ReadCase> read_cases() {
  const std::string long_line(70000, 'x');  // longer than one I/O block
  std::string huge_line(300000, 'h');       // longer than the whole read buffer
  // Letters at uneven places make a piece that is lost, doubled or moved show up in the
  // comparison, which a run of equal letters could hide. The step gives 'a' at 0, 'j' at 997 and
  // 's' at 1994, and never a line feed, so it stays one line.
  for (std::size_t i = 0; i < huge_line.size(); i += 997) huge_line[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("line " + std::to_string(i));
  // With V and record length 4, "abcdefghij" gives "abcd", "efgh" and "ij", while a line of
  // exactly four bytes gives one record and no empty one after it. With record length 0, the 70000
  // bytes split into 32767, 32767 and 4466. When several format bits are set, S goes before F and
  // F before V.
  return {
      {"V short lines", host::kRecfmV, 80, "ab\ncd\n", {}, {"ab", "cd"}},
      {"V empty line, last line without line feed", host::kRecfmV, 80, "a\n\nlast", {}, {"a", "", "last"}},
      {"V empty file", host::kRecfmV, 80, "", {}, {}},
      {"V no known bit means V", 0, 80, "a\nb\n", {}, {"a", "b"}},
      {"V long line in pieces", host::kRecfmV, 4, "abcdefghij\nxy\n", {}, {"abcd", "efgh", "ij", "xy"}},
      {"V line of exactly lrecl", host::kRecfmV, 4, "abcd\nefgh", {}, {"abcd", "efgh"}},
      {"V line beyond a block", host::kRecfmV, 100000, long_line + "\nz\n", {}, {long_line, "z"}},
      // The buffer grows past its usual size keeping what it holds; the next
      // file gets a usual one again, holding nothing of this one.
      {"V line beyond the read buffer", host::kRecfmV, 400000, "a\n" + huge_line + "\nz", {}, {"a", huge_line, "z"}},
      {"V lrecl 0 means 32767", host::kRecfmV, 0, long_line, {},
       {long_line.substr(0, 32767), long_line.substr(32767, 32767), long_line.substr(65534)}},
      {"V many blocks", host::kRecfmV, 80, numbered_lines(20000), {}, many},
      {"V a CR before the line feed stays", host::kRecfmV, 80, "a\r\nb\r\n", {}, {"a\r", "b\r"}},
      {"F wins over V", host::kRecfmF | host::kRecfmV, 3, "ab\ncd", {}, {"ab\n", "cd"}},
      {"S wins over F and V", host::kRecfmS | host::kRecfmF | host::kRecfmV, 4, "ab\ncdef", {}, {"ab\nc", "def"}},
      {"F exact records, short last", host::kRecfmF, 3, "abcdefgh", {}, {"abc", "def", "gh"}},
      {"F line feeds are data", host::kRecfmF, 2, "a\nbc\n", {}, {"a\n", "bc", "\n"}},
      {"S counts", host::kRecfmS, 4, "abcdefghijk", {0, 2, 10, -1, 3}, {"abcd", "ef", "ghij", "k"}},
  };
}

TEST_P(Records, ReadsEveryCase) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.what);
    const std::string name = f.assign();
    // The test plays the client that puts the file at the path behind the name. This has to come
    // before the open, since an input open does not create the file.
    spit(f.services().path_of(name.c_str()), c.file);
    host::StagingHandle* h = f.open(name, host::kOpenInput, c.recfm, c.lrecl);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> got;
    // There is no condition here because the status ends the loop. Comparing the whole list
    // afterwards catches records too many as well as too few.
    for (std::size_t i = 0;; ++i) {
      const Result r = Files::read(h, i < c.wants.size() ? c.wants[i] : 0);
      if (r.status != 0) {
        EXPECT_EQ(r.status, qavx::kEndOfData);
        break;
      }
      got.push_back(r.record);
    }
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(Files::read(h).status, qavx::kEndOfData) << "the end stays the end";
    EXPECT_EQ(f.svc().yxclose(h), 0);
    // Gives the name back after each case, so the cases share one services object without piling
    // up files.
    EXPECT_EQ(f.svc().yxrdasg(name.c_str(), nullptr), 0);
  }
}

struct WriteCase {
  const char* what;
  std::uint32_t recfm;
  std::int64_t lrecl;
  std::vector<std::string> records;
  std::vector<bool> refused;  // per record; missing means accepted
  std::string file;
};

TEST_P(Records, WritesEveryCase) {
  // In the refusal case, "ab" becomes "ab " and "abcd" leaves nothing in the file, yet the handle
  // stays usable and "c" becomes "c  ", giving "ab c  ". An empty F record is a full record of
  // blanks. Strings with a zero byte are built with their length, because a plain literal would
  // end at it.
  const std::vector<WriteCase> cases = {
      {"V adds line feeds", host::kRecfmV, 80, {"ab", "", "c"}, {}, "ab\n\nc\n"},
      {"F pads with blanks", host::kRecfmF, 4, {"ab", "abcd", ""}, {}, "ab  abcd    "},
      {"F refuses a longer record", host::kRecfmF, 3, {"ab", "abcd", "c"}, {false, true}, "ab c  "},
      {"S bytes unchanged", host::kRecfmS, 80, {"a\nb", "", std::string("\0x ", 3)}, {}, std::string("a\nb\0x ", 6)},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = f.assign();
    const std::string path = f.services().path_of(name.c_str());
    // An output open has to drop these twelve bytes. Leftovers would show in the comparison, as no
    // expected file is longer.
    spit(path, "old contents");
    host::StagingHandle* h = f.open(name, host::kOpenOutput, c.recfm, c.lrecl);
    ASSERT_NE(h, nullptr);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const std::int32_t s = Files::write(h, c.records[i]);
      if (i < c.refused.size() && c.refused[i]) {
        EXPECT_TRUE(failed(s)) << "record " << i;
      } else {
        EXPECT_EQ(s, 0) << "record " << i;
      }
    }
    EXPECT_EQ(f.svc().yxclose(h), 0);
    // Read only after the close, because records may sit in the write buffer until then.
    EXPECT_EQ(slurp(path), c.file);
    EXPECT_EQ(f.svc().yxrdasg(name.c_str(), nullptr), 0);
  }
}

TEST_P(Records, LargeRoundTripThroughTheBuffers) {
  const std::string name = f.assign();
  // The record length lies above the longest record, 150000 bytes, so reading gives each record
  // back whole instead of in pieces.
  host::StagingHandle* out = f.open(name, host::kOpenOutput, host::kRecfmV, 200000);
  ASSERT_NE(out, nullptr);
  std::vector<std::string> records;
  // Lengths run from 0 to 96 and letters from a to z, so neighbours differ and a lost or doubled
  // record shows. With their line feeds these 5000 records come to 243834 bytes, and empty records
  // are among them.
  for (int i = 0; i < 5000; ++i) records.push_back(std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26));
  records.push_back(std::string(150000, 'q'));  // larger than the write buffer
  records.push_back("tail");
  for (const std::string& r : records) ASSERT_EQ(Files::write(out, r), 0);
  ASSERT_EQ(f.svc().yxclose(out), 0);
  host::StagingHandle* in = f.open(name, host::kOpenInput, host::kRecfmV, 200000);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(f.read_all(in), records);
  EXPECT_EQ(f.svc().yxclose(in), 0);
}

// The module finds out which layout it has by looking at these pointers, so exactly one table may
// be set. Both set or both null would send read() and write() above down the wrong branch.
TEST_P(Records, HandleCarriesExactlyOneLayout) {
  const std::string name = f.assign();
  spit(f.services().path_of(name.c_str()), "");
  host::StagingHandle* h = f.open(name, host::kOpenInput, host::kRecfmV, 80);
  ASSERT_NE(h, nullptr);
  void* rec = nullptr;
  std::int64_t len = 0;
  if (GetParam()) {
    EXPECT_EQ(h->ops, nullptr);
    ASSERT_NE(h->inner_ops, nullptr);
    ASSERT_NE(h->inner, nullptr);
    EXPECT_NE(h->inner, static_cast<void*>(h));
    // Calls the inner table with the outer handle on purpose. The service must notice that and
    // answer with a failing status rather than treat the handle as its own object.
    EXPECT_TRUE(failed(h->inner_ops->read(h, &rec, &len, 0))) << "the handle is not the inner object";
  } else {
    ASSERT_NE(h->ops, nullptr);
    EXPECT_EQ(h->inner, nullptr);
    EXPECT_EQ(h->inner_ops, nullptr);
  }
  EXPECT_EQ(f.svc().yxclose(h), 0);
}

// Runs each Records test twice, false for the table on the handle and true for the inner one. The
// lambda gives the suffix of the test name, where gtest accepts only letters, digits and
// underscores, and the two must differ.
INSTANTIATE_TEST_SUITE_P(Layouts, Records, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InnerTable" : "TableAt96"; });

// --- encodings --------------------------------------------------------------------

TEST(Encodings, IdsAreStableCaseBlindAndNamed) {
  // 0 stands for a name without an encoding, so it is ruled out first; otherwise the comparisons
  // below could hold between two unknown names.
  const std::uint32_t latin1 = minihost::encoding_id("ISO-8859-1");
  ASSERT_NE(latin1, 0u);
  EXPECT_EQ(minihost::encoding_id("latin1"), latin1);
  EXPECT_EQ(minihost::encoding_id("iso-8859-1"), latin1);
  // The name that comes back is the table's own spelling, whichever alias or case was asked for.
  EXPECT_EQ(minihost::encoding_name(latin1), "ISO-8859-1");
  // Pinned: ids travel in host records, so renumbering breaks them.
  EXPECT_EQ(minihost::encoding_id("utf-8"), 1u);
  EXPECT_EQ(minihost::encoding_id("CP1047"), minihost::encoding_id("IBM1047"));

  const std::uint32_t koi = minihost::encoding_id("koi8-r");  // not in the fixed table
  ASSERT_NE(koi, 0u);
  // An id made from the name has the top bit set, which keeps it apart from small fixed ids such
  // as 1 for UTF-8.
  EXPECT_NE(koi & 0x80000000u, 0u);
  EXPECT_EQ(minihost::encoding_id("KOI8-R"), koi);
  EXPECT_EQ(koi, 0xA36E7C71u) << "FNV-1a of the upper-cased name: the same in every run";
  EXPECT_EQ(minihost::encoding_name(koi), "KOI8-R");

  // The last name carries iconv's suffix for dropping what cannot be converted. It gets no id, so
  // a caller cannot ask for silent loss that way.
  for (const char* bad : {"NO-SUCH-ENCODING", "", "UTF-8//IGNORE"}) {
    EXPECT_EQ(minihost::encoding_id(bad), 0u) << bad;
  }
  // Ids that stand for nothing give an empty name: 0, one with the top bit clear and one with it
  // set.
  EXPECT_EQ(minihost::encoding_name(0), "");
  EXPECT_EQ(minihost::encoding_name(0x7ff0), "");
  EXPECT_EQ(minihost::encoding_name(0x80000001u), "");
}

// Records are UTF-8 on the caller's side, and the services convert between that and the encoding
// of the file. The helpers write or read a whole V file, so a test can compare bytes on disk with
// records in memory.
class Converted : public ::testing::Test {
 protected:
  // Writes `records` as V in `encoding`, returns the file's bytes.
  std::string write_v(const std::string& name, const char* encoding, const std::vector<std::string>& records) {
    // A name without an id would give 0 here, and the open would go through without any
    // conversion. The names passed in therefore have to be ones that encoding_id knows.
    host::StagingHandle* h = f.open(name, host::kOpenOutput, host::kRecfmV, 80, minihost::encoding_id(encoding));
    if (h == nullptr) return {};
    for (const std::string& r : records) EXPECT_EQ(Files::write(h, r), 0);
    EXPECT_EQ(f.svc().yxclose(h), 0);
    return slurp(f.services().path_of(name.c_str()));
  }
  std::vector<std::string> read_v(const std::string& name, const char* encoding, std::int64_t lrecl = 80) {
    host::StagingHandle* h = f.open(name, host::kOpenInput, host::kRecfmV, lrecl, minihost::encoding_id(encoding));
    // The open has already failed the test; the empty list only lets it go on to its comparison.
    if (h == nullptr) return {};
    std::vector<std::string> out = f.read_all(h);
    EXPECT_EQ(f.svc().yxclose(h), 0);
    return out;
  }
  Files f{false};
};

TEST_F(Converted, RoundTripsInTheFileEncoding) {
  struct Case {
    const char* encoding;
    std::vector<std::string> records;
    std::string file;
  };
  // In IBM037 "AB" is C1 C2 and each record ends in 25, so the empty second record adds just one
  // more 25. In UTF-16LE each character and each line feed takes two bytes, eight in all, and the
  // length is given because of the zero bytes.
  const std::vector<Case> cases = {
      {"ISO-8859-1", {"café"}, "caf\xE9\n"},
      // The line end is the encoding's own: 0x25 in EBCDIC, two bytes in UTF-16.
      {"IBM037", {"AB", ""}, "\xC1\xC2\x25\x25"},
      {"UTF-16LE", {"a", "b"}, std::string("a\0\n\0b\0\n\0", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    ASSERT_NE(minihost::encoding_id(c.encoding), 0u);
    const std::string name = f.assign();
    EXPECT_EQ(write_v(name, c.encoding, c.records), c.file);
    EXPECT_EQ(read_v(name, c.encoding), c.records);
  }
}

TEST_F(Converted, CharacterCutByTheRecordLengthMovesToTheNextPiece) {
  const std::string name = f.assign();
  spit(f.services().path_of(name.c_str()), "\xC3\xA9\xC3\xA9\xC3\xA9\n");
  // Each é is the two bytes C3 A9. A cut after three bytes would leave half of the second one in
  // the record, so the record ends after two, and the half moves on. Six bytes give three records
  // of two bytes.
  EXPECT_EQ(read_v(name, "UTF-8", 3), (std::vector<std::string>{"é", "é", "é"}));
}

// F pads with the encoding's blank and S joins a character cut between two
// writes; what cannot be made whole fails instead of losing bytes.
TEST_F(Converted, FixedAndStreamRecordsInTheFileEncoding) {
  struct Case {
    const char* what;
    const char* encoding;
    std::uint32_t recfm;
    // Counts bytes in the file's encoding, not characters. In UTF-16LE, 6 has room for three
    // characters, so "a" gets two blanks of two bytes each. With 5 the gap after "a" is three
    // bytes, which two-byte blanks cannot fill, and the record is refused with nothing written.
    std::int64_t lrecl;
    std::vector<std::string> records;
    std::vector<bool> refused;  // per record; missing means accepted
    // An S write keeps an unfinished character until the next write: C3, then A9, become the
    // single byte E9 in ISO-8859-1. If nothing follows, only the close can tell, so it fails, and
    // the file holds "ok " without the half character.
    bool close_fails;
    // In the UTF-16 case this is the mark FF FE, then four bytes for each record with its line
    // feed, ten in all. The literal there is written in two parts because an 'a' right after \xFE
    // would be taken as another hex digit.
    std::string file;
  };
  const std::vector<Case> cases = {
      {"F blanks of two bytes", "UTF-16LE", host::kRecfmF, 6, {"a", "abc"}, {}, false,
       std::string("a\0 \0 \0a\0b\0c\0", 12)},
      {"F gap of no whole blank", "UTF-16LE", host::kRecfmF, 5, {"a"}, {true}, false, ""},
      {"S character cut between writes", "ISO-8859-1", host::kRecfmS, 80, {"caf\xC3", "\xA9!"}, {}, false,
       "caf\xE9!"},
      {"S character still cut at the close", "ISO-8859-1", host::kRecfmS, 80, {"ok \xC3"}, {}, true, "ok "},
      {"V one byte-order mark before the first record", "UTF-16", host::kRecfmV, 80, {"a", "b"}, {}, false,
       std::string("\xFF\xFE" "a\0\n\0b\0\n\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = f.assign();
    host::StagingHandle* h = f.open(name, host::kOpenOutput, c.recfm, c.lrecl, minihost::encoding_id(c.encoding));
    ASSERT_NE(h, nullptr);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const bool refused = i < c.refused.size() && c.refused[i];
      // Comparing the two flags checks both directions: a record that should fail must fail, and
      // every other one must be accepted.
      EXPECT_EQ(refused, failed(Files::write(h, c.records[i]))) << "record " << i;
    }
    EXPECT_EQ(c.close_fails, failed(f.svc().yxclose(h)));
    EXPECT_EQ(slurp(f.services().path_of(name.c_str())), c.file);
    // In these cases the file does not hold all the records, so there is nothing to compare a
    // reading with.
    if (c.close_fails || c.file.empty()) continue;
    // Read back as written: blanks stay, the mark is no part of a record.
    host::StagingHandle* in = f.open(name, host::kOpenInput, c.recfm, c.lrecl, minihost::encoding_id(c.encoding));
    ASSERT_NE(in, nullptr);
    std::string joined;
    // The bar marks where a V record ends, so wrong record bounds show. F and S are joined without
    // it, as an S file keeps no bounds: "caf\xC3" and "\xA9!" were two writes but come back as one
    // record.
    for (const std::string& r : f.read_all(in)) joined += r + (c.recfm == host::kRecfmV ? "|" : "");
    std::string want;
    for (const std::string& r : c.records) {
      want += r;
      // Half the record length is the number of characters, since the F case that gets here uses
      // two bytes for each. With 6, "a" is expected back with two blanks, "abc" with none.
      if (c.recfm == host::kRecfmF) want.append(static_cast<std::size_t>(c.lrecl / 2) - r.size(), ' ');
      if (c.recfm == host::kRecfmV) want += "|";
    }
    EXPECT_EQ(joined, want);
    EXPECT_EQ(f.svc().yxclose(in), 0);
  }
}

TEST_F(Converted, UnconvertibleDataFails) {
  const std::string name = f.assign();
  host::StagingHandle* out = f.open(name, host::kOpenOutput, host::kRecfmV, 80, minihost::encoding_id("ISO-8859-1"));
  ASSERT_NE(out, nullptr);
  // ISO-8859-1 has no euro sign, so the write fails. The close still gives 0: the refused record
  // leaves nothing pending.
  EXPECT_TRUE(failed(Files::write(out, "1 €")));
  EXPECT_EQ(f.svc().yxclose(out), 0);

  spit(f.services().path_of(name.c_str()), "ok\n\xFF\xFE\n");
  host::StagingHandle* in = f.open(name, host::kOpenInput, host::kRecfmV, 80, minihost::encoding_id("UTF-8"));
  ASSERT_NE(in, nullptr);
  // The good line comes out first although the bytes after it are not UTF-8. The failure belongs
  // to the read that reaches them.
  EXPECT_EQ(Files::read(in).record, "ok");
  const std::int32_t s = Files::read(in).status;
  EXPECT_TRUE(failed(s)) << std::hex << s;
  EXPECT_EQ(f.svc().yxclose(in), 0);
}

// --- temporary files and their lifetime ---------------------------------------------

TEST(TempFiles, PrivateFilesComeAndGo) {
  Files f(false);
  const std::string a = f.assign();
  const std::string b = f.assign();
  EXPECT_NE(a, b);
  for (const std::string& n : {a, b}) {
    EXPECT_EQ(n[0], '#');
    for (char c : n) EXPECT_FALSE(c >= 'a' && c <= 'z') << n;
  }
  const std::string dir = f.services().directory();
  const std::string path = f.services().path_of(a.c_str());
  ASSERT_FALSE(dir.empty());
  // rfind with position 0 looks at the start of the string only, so a result of 0 means that the
  // path begins with the directory. The same test is used for prefixes further down.
  EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << path;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(exists(path)) << "the name is reserved; the first writer makes the file";
  EXPECT_EQ(f.services().assigned(), 2u);

  host::StagingInfo info{};
  ASSERT_EQ(f.svc().yxrinfo(0, a.c_str(), nullptr, 1, 0, &info), 0);
  ASSERT_NE(info.path, nullptr);
  EXPECT_EQ(std::string(info.path, static_cast<std::size_t>(info.path_len)), path);
  // The length leaves out the terminator that follows the path, so the path can be used by length
  // or as a C string.
  EXPECT_EQ(info.path[info.path_len], '\0');

  // Deassigning closes what is still open on the name.
  ASSERT_NE(f.open(a, host::kOpenOutput, host::kRecfmV, 80), nullptr);
  // The open alone has already made the file, before any record is written. The handle is dropped
  // on purpose, to leave the closing to the deassign below.
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(f.services().open_handles(), 1u);
  EXPECT_EQ(f.svc().yxrdasg(a.c_str(), nullptr), 0);
  EXPECT_EQ(f.services().open_handles(), 0u);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(f.services().path_of(a.c_str()), "");
  EXPECT_EQ(f.services().assigned(), 1u);

  // What is still assigned or open goes with the services.
  const std::string path_b = f.services().path_of(b.c_str());
  spit(path_b, "downloaded");
  ASSERT_NE(f.open(b, host::kOpenInput, host::kRecfmV, 80), nullptr);
  // dir and path_b were copied beforehand, since the services cannot be asked once they are gone.
  // At this point b is still assigned and has an open input handle.
  f.destroy();
  EXPECT_FALSE(exists(path_b));
  EXPECT_FALSE(exists(dir));
}

TEST(TempFiles, MisuseFailsWithAStatus) {
  Files f(false);
  char name[8];
  EXPECT_TRUE(failed(f.svc().yxrasgn(name, nullptr, "DISK    ", 0, 0, 0)));
  const char* unknown = "#NOSUCH ";
  host::StagingInfo info{};
  EXPECT_TRUE(failed(f.svc().yxrinfo(0, unknown, nullptr, 1, 0, &info)));
  host::StagingOpenBlock attrs{};
  attrs.mode = host::kOpenInput;
  host::StagingHandle* h = nullptr;
  EXPECT_TRUE(failed(f.svc().yxropen(&h, unknown, nullptr, &attrs)));
  EXPECT_TRUE(failed(f.svc().yxrdasg(unknown, nullptr)));

  const std::string n = f.assign();
  attrs.mode = 0;
  EXPECT_TRUE(failed(f.svc().yxropen(&h, n.c_str(), nullptr, &attrs))) << "neither input nor output";
  // The mode is a valid one, so only the encoding id can be the cause of the failure. The open
  // further down uses the same extra bit without that id and succeeds.
  attrs.mode = 0x800000 | host::kOpenOutput;  // a mark of the module's own rides along
  attrs.encoding = 0x7ff0;
  EXPECT_TRUE(failed(f.svc().yxropen(&h, n.c_str(), nullptr, &attrs))) << "unknown encoding id";

  host::StagingHandle* out = f.open(n, 0x800000 | host::kOpenOutput, host::kRecfmV, 80);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(failed(Files::read(out).status));
  EXPECT_EQ(f.svc().yxclose(out), 0);
  // The handle is no longer valid at this point, and the slot has to answer with a status.
  EXPECT_TRUE(failed(f.svc().yxclose(out))) << "a closed handle is not closed twice";

  // This open works only because the output open above made the file. Moved before it, it would
  // fail as an input of a file that nobody made.
  host::StagingHandle* in = f.open(n, host::kOpenInput, host::kRecfmV, 80);
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(failed(Files::write(in, "x")));
  EXPECT_EQ(f.svc().yxclose(in), 0);
}

// Input never makes a file: a download that did not happen is not an empty file.
TEST(TempFiles, InputOpenOfAFileNothingMadeFails) {
  Files f(false);
  const std::string n = f.assign();
  const std::string path = f.services().path_of(n.c_str());
  host::StagingOpenBlock attrs{};
  attrs.mode = host::kOpenInput;
  attrs.recfm = host::kRecfmV;
  host::StagingHandle* h = nullptr;
  const std::int32_t s = f.svc().yxropen(&h, n.c_str(), nullptr, &attrs);
  EXPECT_EQ(static_cast<std::uint32_t>(s), 0x80C00013u);
  // A failed open leaves the caller's pointer alone and adds no open handle, and the name stays
  // assigned, so the same name can be opened below once the file is there.
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(f.services().open_handles(), 0u);
  // Once a client has made it, even empty, it opens.
  spit(path, "");
  h = f.open(n, host::kOpenInput, host::kRecfmV, 80);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Files::read(h).status, qavx::kEndOfData);
  EXPECT_EQ(f.svc().yxclose(h), 0);
}

// The umask for one test.
class Umask {
 public:
  // umask(2) sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so the destructor has to put it back before other tests make files.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// What the client uploads has the mode the user's own new files get, which
// OpenSSH gives a new remote file; never one the owner cannot read and write.
TEST(TempFiles, OutputFilesHaveTheModeOfTheUsersNewFiles) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The mode is 0666 without the bits of the mask, with read and write for the owner put back. 022
  // gives 0644. 0277 would leave 0400, and the owner's bits make that 0600.
  const Case cases[] = {{022, 0644}, {002, 0664}, {077, 0600}, {0277, 0600}, {0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    // Set before the services exist, so their directory too is made under this mask. It must still
    // end up as 0700, even with 0277, which takes the owner's write bit away.
    Umask mask(c.umask);
    Files f(false);
    for (const std::uint32_t mode : {host::kOpenOutput, host::kOpenOutput | host::kOpenInput}) {
      const std::string n = f.assign();
      const std::string path = f.services().path_of(n.c_str());
      // A file a client left there keeps neither its mode nor its data.
      spit(path, "older");
      ::chmod(path.c_str(), 0400);
      // An open for both reading and writing keeps an existing file and its data, so the old file
      // has to go for this open to make a new one. In the output-only round it stays, read-only,
      // and the open has to replace it.
      if (mode & host::kOpenInput) ::unlink(path.c_str());
      host::StagingHandle* h = f.open(n, mode, host::kRecfmV, 80);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(mode_of(path), c.mode) << "open mode " << mode;
      ASSERT_EQ(Files::write(h, "new"), 0);
      EXPECT_EQ(f.svc().yxclose(h), 0);
      EXPECT_EQ(slurp(path), "new\n");
    }
    EXPECT_EQ(mode_of(f.services().directory()), 0700u);
  }
}

TEST(TempFiles, ReadWriteHandleWritesWhereReadingStopped) {
  Files f(false);
  const std::string n = f.assign();
  const std::string path = f.services().path_of(n.c_str());
  spit(path, "one\ntwo\nthree\n");
  host::StagingHandle* h = f.open(n, host::kOpenInput | host::kOpenOutput, host::kRecfmV, 80);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Files::read(h).record, "one");
  // After "one" the position is byte 4, even if more of the file has already been read into a
  // buffer. "TWO" and its line feed cover exactly the four bytes of "two" and its line feed, so
  // the next read starts at "three". Writing replaces bytes and does not insert.
  EXPECT_EQ(Files::write(h, "TWO"), 0);
  EXPECT_EQ(Files::read(h).record, "three");
  EXPECT_EQ(f.svc().yxclose(h), 0);
  EXPECT_EQ(slurp(path), "one\nTWO\nthree\n");
}

// A file-size limit makes write(2) fail (EFBIG) as a full disk does, without
// needing a full file system or a hook into the services.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Going over the limit raises SIGXFSZ, which ends the process by default. It has to be ignored
    // before the limit is lowered, so that write(2) returns an error instead. The destructor goes
    // the other way round: first the limit, then the handler.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit changes. A process without privileges may raise that again up to the
    // hard limit, which the restore depends on.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(TempFiles, WriteFailureSurfacesAtWriteOrClose) {
  Files f(false);
  const std::string n = f.assign();
  {
    // The limit holds for the whole process, so the block keeps it as short as it can. The
    // services end after it, with the old limit back in place.
    FileSizeLimit limit(1024);
    // Buffered: the failure can only show at close.
    host::StagingHandle* h = f.open(n, host::kOpenOutput, host::kRecfmV, 80);
    ASSERT_NE(h, nullptr);
    std::int32_t status = 0;
    // A hundred records of 20 bytes and a line feed are 2100 bytes, more than the limit of 1024.
    // The writes still succeed because the data waits in the buffer, and the close that puts it
    // out is the call that fails.
    for (int i = 0; i < 100 && status == 0; ++i) status = Files::write(h, std::string(20, 'x'));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failed(f.svc().yxclose(h)));
    EXPECT_EQ(f.services().open_handles(), 0u) << "the handle is gone all the same";

    // Beyond the buffer: the write itself fails, and so does every later one.
    h = f.open(n, host::kOpenOutput, host::kRecfmS, 200000);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(failed(Files::write(h, std::string(100000, 'y'))));
    // One byte would fit in the buffer, yet it must fail: the earlier data is lost, and accepting
    // more would hide that.
    EXPECT_TRUE(failed(Files::write(h, "z")));
    EXPECT_TRUE(failed(f.svc().yxclose(h)));
  }
}

// --- staging directories ----------------------------------------------------------------

namespace fs = std::filesystem;

// A TMPDIR of the test's own, in place while it lives.
class PrivateTmpdir {
 public:
  // temp_directory_path() reads TMPDIR itself, so this directory is made in the place that was
  // current before. Tests declare this object ahead of the services, which puts them in the new
  // directory and ends them before it is removed.
  PrivateTmpdir() {
    std::string tmpl = fs::temp_directory_path().string() + "/qavx-tmpdir-XXXXXX";
    // mkdtemp replaces the X characters in the string it is given, makes the directory and returns
    // the same buffer.
    path_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may no longer hold the old value after setenv. had_
    // tells an unset variable from one set to nothing, which has to be restored as such.
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::chmod(path_.c_str(), 0700);
    // With an error code remove_all does not throw, which would end the program if it happened in
    // a destructor. The chmod before it gives the owner the directory back in case a test took
    // away its permissions.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string saved_;
  bool had_ = false;
};

// A pid that no process has: a child's, once it is reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit leaves at once, without running exit handlers or flushing output buffers copied from the
  // parent, which would print test output twice. The pid stays taken until waitpid has collected
  // the child.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Field 22 of /proc/PID/stat: when the process started.
unsigned long long start_time_of(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // Field 2 is the program name in brackets, which may itself hold blanks and brackets. Counting
  // therefore starts after the last closing bracket and its blank, at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string v;
  // Reads twenty fields, 3 to 22, into the same string, so the last one stays. The process has to
  // exist: without its file there is no text to cut, and substr throws.
  for (int field = 3; field <= 22; ++field) fields >> v;
  return std::stoull(v);
}

// Together these three tell whether the owner still runs: the pid alone may have been given to a
// new process, and it means something only within its pid namespace.
struct Owner {
  long pid;
  unsigned long long start;
  unsigned long long ns;
};

// A directory name as a run owned by `o` makes it.
std::string owned_name(const Owner& o, const std::string& random, const char* prefix = "minihost-") {
  char buf[128];
  // The pid is decimal, the other two numbers are hexadecimal: pid 1234, start 12345 and namespace
  // 1 with "aaaaaa" give "minihost-1234-3039-1-aaaaaa". An empty random part leaves the name
  // ending in a hyphen, which the tests use as a prefix.
  std::snprintf(buf, sizeof buf, "%s%ld-%llx-%llx-%s", prefix, o.pid, o.start, o.ns, random.c_str());
  return buf;
}

TEST(StagingDirectories, NamedAfterTheirOwner) {
  PrivateTmpdir tmp;
  // What a run killed outright left behind goes when the next one starts.
  Owner self{::getpid(), start_time_of(::getpid()), 0};
  struct stat ns{};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  // stat follows the link in /proc, so this inode number identifies the pid namespace the process
  // is in.
  self.ns = ns.st_ino;
  // Uses a dead pid in this process's own namespace, where it can be known that the owner is gone.
  // The subdirectory made below requires the removal to go down into the tree.
  const std::string stale = tmp.path() + "/" + owned_name({dead_pid(), 1, self.ns}, "qqqqqq");
  fs::create_directories(stale + "/sub");
  spit(stale + "/t000001", "left behind");
  Files f(false);
  const std::string dir = f.services().directory();
  EXPECT_FALSE(exists(stale));
  const std::string prefix = tmp.path() + "/" + owned_name(self, "");
  EXPECT_EQ(dir.rfind(prefix, 0), 0u) << dir;
  // Six characters follow the prefix, the random part that keeps two directories of one process
  // apart.
  EXPECT_EQ(dir.size(), prefix.size() + 6) << dir;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_empty(dir)) << "the directory holds only what is staged";
  // Another run now would leave it alone: its owner lives.
  EXPECT_EQ(minihost::staging::remove_stale(tmp.path()), 0);
  EXPECT_TRUE(exists(dir));
  f.destroy();
  EXPECT_FALSE(exists(dir));
}

TEST(StagingDirectories, OnlyThoseOfOwnersThatAreGoneAreRemoved) {
  PrivateTmpdir tmp;
  const std::string base = tmp.path();
  struct stat ns_stat{};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns_stat), 0);
  const unsigned long long ns = ns_stat.st_ino;
  // A process that is surely alive and is not this one, so the sweep has to look its start time
  // up.
  const pid_t parent = ::getppid();
  const pid_t dead = dead_pid();
  const Owner parent_owner{parent, start_time_of(parent), ns};

  // Outside every candidate: must survive whatever links point at it.
  const std::string outside = base + "/outside";
  fs::create_directories(outside + "/inner");
  spit(outside + "/keep.txt", "keep");

  struct Case {
    const char* what;
    std::string name;
    bool removed;
  };
  // A start time one less than the parent's says that the pid once belonged to an earlier process,
  // so that directory goes. The one of this process stays although its start time of 1 is wrong:
  // its own pid is enough. In another or an unknown namespace a dead pid proves nothing, so those
  // directories stay.
  const std::vector<Case> cases = {
      {"owner gone", owned_name({dead, 12345, ns}, "aaaaaa"), true},
      {"pid taken by a process that started later", owned_name({parent, parent_owner.start - 1, ns}, "bbbbbb"), true},
      {"owner lives", owned_name(parent_owner, "cccccc"), false},
      {"this process's own", owned_name({::getpid(), 1, ns}, "dddddd"), false},
      {"owner in another pid namespace", owned_name({dead, 1, ns + 1}, "eeeeee"), false},
      {"pid namespace unknown", owned_name({dead, 1, 0}, "ffffff"), false},
      {"name of another form", "minihost-gggggg", false},
      {"owner named, rest of another form", "minihost-" + std::to_string(dead) + "-hhhhhh", false},
  };
  for (const Case& c : cases) {
    const std::string d = base + "/" + c.name;
    fs::create_directories(d + "/sub/deeper");
    spit(d + "/t000001", "staged");
    spit(d + "/sub/deeper/x", "x");
    // Removal has to delete the links inside a directory and not follow them. The checks on
    // outside at the end would show it if it did.
    fs::create_symlink(outside, d + "/link-to-dir");
    fs::create_symlink(outside + "/keep.txt", d + "/sub/link-to-file");
  }
  // Not directories of ours: a link named like a stale one, a plain file.
  const std::string link = base + "/" + owned_name({dead, 2, ns}, "iiiiii");
  const std::string file = base + "/" + owned_name({dead, 3, ns}, "jjjjjj");
  fs::create_directory_symlink(outside, link);
  spit(file, "file");

  int expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  // Two of the cases are to go. Since the count has to match exactly, it also shows that the link
  // and the plain file with stale names were not counted as removed.
  EXPECT_EQ(minihost::staging::remove_stale(base), expected);
  for (const Case& c : cases) EXPECT_EQ(exists(base + "/" + c.name), !c.removed) << c.what;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(slurp(outside + "/keep.txt"), "keep");
  EXPECT_TRUE(exists(outside + "/inner"));
}

TEST(StagingDirectories, AnotherUsersDirectoryStays) {
  // Only root may give a directory to another user, so without that right the case cannot be set
  // up.
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory of another user needs root";
  PrivateTmpdir tmp;
  struct stat ns{};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  // By its name this directory is as stale as one can be, with a dead owner in this namespace.
  // What keeps it is the user it belongs to on disk, changed below.
  const std::string d = tmp.path() + "/" + owned_name({dead_pid(), 1, ns.st_ino}, "zzzzzz");
  fs::create_directory(d);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  EXPECT_EQ(minihost::staging::remove_stale(tmp.path()), 0);
  EXPECT_TRUE(exists(d));
}

// Beside a download's target: named after its owner, private, and what a
// run killed outright left there goes when the next one stages there; the
// staging directories' own name is not swept there.
TEST(StagingDirectories, BesideATargetOneOfAnOwnerGoneIsSwept) {
  PrivateTmpdir tmp;
  struct stat ns{};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const std::string dir = tmp.path() + "/target dir";
  fs::create_directory(dir);
  const std::string stale = dir + "/" + owned_name({dead_pid(), 1, ns.st_ino}, "qqqqqq", ".qavx-get-");
  // Differs from the stale one in its prefix, while its owner is just as dead. That it survives
  // shows that the prefix decides what is swept here.
  const std::string other = dir + "/" + owned_name({dead_pid(), 1, ns.st_ino}, "rrrrrr");
  for (const std::string& d : {stale, other}) {
    fs::create_directory(d);
    spit(d + "/t000001", "left behind");
  }
  int error = 0;
  // Sweeps first, then makes the new directory, and returns its path. An empty path means failure,
  // with the system's error number in error.
  const std::string made = minihost::staging::make_directory_beside(dir, &error);
  ASSERT_FALSE(made.empty()) << std::strerror(error);
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(other));
  const Owner self{::getpid(), start_time_of(::getpid()), ns.st_ino};
  EXPECT_EQ(made.rfind(dir + "/" + owned_name(self, "", ".qavx-get-"), 0), 0u) << made;
  EXPECT_EQ(mode_of(made), 0700u);
  minihost::staging::remove_directory(made);
  EXPECT_FALSE(exists(made));
}

TEST(StagingDirectories, RemovedAtOnceForEveryServiceOfThisProcess) {
  PrivateTmpdir tmp;
  // Two services in one process, one for each layout, both with a directory of their own. The
  // second also has an open handle with a record that may still be in its buffer.
  Files a(false);
  Files b(true);
  const std::string name = b.assign();
  host::StagingHandle* h = b.open(name, host::kOpenOutput, host::kRecfmV, 80);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Files::write(h, "record"), 0);
  const std::string da = a.services().directory();
  const std::string db = b.services().directory();
  fs::create_directories(db + "/left/by/a/client");
  ASSERT_TRUE(exists(da) && exists(db));
  // One call for the whole process, without naming any of the services. It has to remove the tree
  // a client left in db as well.
  minihost::remove_staging_directories();
  EXPECT_FALSE(exists(da));
  EXPECT_FALSE(exists(db));
  // The services live on and end without complaint.
  EXPECT_EQ(b.svc().yxclose(h), 0);
  b.destroy();
  a.destroy();
}

// --- failures in words ----------------------------------------------------------------------

// A failure of a service, the words it was reported with, and what describe says of its status.
struct Said {
  std::uint32_t status = 0;
  std::vector<std::string> reported;
  std::string described;
};

class Reported {
 public:
  // The callback keeps the address of this object, so a Reported has to stay where it was made and
  // must not be copied or moved.
  Reported() { f.services().on_failure([this](const std::string& w) { words.push_back(w); }); }
  // The slot call is written as the argument, so it has finished and filled words before this body
  // runs. Taking the words and clearing them ties each message to one call; what comes later stays
  // in words for the next check.
  Said said(std::int32_t status) {
    Said out{static_cast<std::uint32_t>(status), words, f.services().describe(status)};
    words.clear();
    return out;
  }
  Files f{false};
  std::vector<std::string> words;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FailuresInWords, TheDirectoryNamesTmpdirAndTheSystemsError) {
  struct Case {
    const char* what;
    std::string tmpdir;  // relative to a private directory
    const char* error;
  };
  PrivateTmpdir outer;
  spit(outer.path() + "/plain", "a file");
  const Case cases[] = {
      {"missing", "/no/such", "No such file or directory"},
      {"not a directory", "/plain", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the services are made, once for each case. The outer object puts back the value
    // from before the test when it ends.
    const std::string tmpdir = outer.path() + c.tmpdir;
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    Reported r;
    char name[8];
    const Said s = r.said(r.f.svc().yxrasgn(name, nullptr, host::kTempEngine, 0, 0, 0));
    EXPECT_EQ(s.status, 0x80C00003u);
    ASSERT_EQ(s.reported.size(), 1u);
    EXPECT_TRUE(has(s.reported[0], "TMPDIR=" + tmpdir)) << s.reported[0];
    EXPECT_TRUE(has(s.reported[0], c.error)) << s.reported[0];
    // The later question about the status gives the same sentence as the report, path and system
    // error included, and not just a general meaning.
    EXPECT_EQ(s.described, s.reported[0]);
  }
}

TEST(FailuresInWords, EachFileFailureNamesItsPathAndCause) {
  PrivateTmpdir tmp;
  Reported r;
  Files& f = r.f;

  // A staging file that cannot be made: its directory went away.
  const std::string first = f.assign();
  const std::string dir = f.services().directory();
  // The first assignment made the directory, so this rename makes only the next staging file fail.
  // It is undone before the checks, because a failing ASSERT would leave the test at once with the
  // directory still under the other name.
  fs::rename(dir, dir + ".away");
  char name[8];
  Said s = r.said(f.svc().yxrasgn(name, nullptr, host::kTempEngine, 0, 0, 0));
  fs::rename(dir + ".away", dir);
  EXPECT_EQ(s.status, 0x80C00004u);
  ASSERT_EQ(s.reported.size(), 1u);
  EXPECT_TRUE(has(s.reported[0], dir + "/t")) << s.reported[0];
  EXPECT_TRUE(has(s.reported[0], "No such file or directory")) << s.reported[0];
  EXPECT_TRUE(has(s.reported[0], "TMPDIR=" + tmp.path())) << s.reported[0];
  EXPECT_EQ(s.described, s.reported[0]);

  // Input of what nothing made.
  const std::string path = f.services().path_of(first.c_str());
  host::StagingOpenBlock attrs{};
  attrs.mode = host::kOpenInput;
  host::StagingHandle* h = nullptr;
  s = r.said(f.svc().yxropen(&h, first.c_str(), nullptr, &attrs));
  EXPECT_EQ(s.status, 0x80C00013u);
  ASSERT_EQ(s.reported.size(), 1u);
  EXPECT_TRUE(has(s.reported[0], path + " does not exist")) << s.reported[0];

  // Data that is not of its encoding.
  spit(path, "ok\n\xFF\xFE\n");
  h = f.open(first, host::kOpenInput, host::kRecfmV, 80, minihost::encoding_id("UTF-8"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Files::read(h).status, 0);
  s = r.said(Files::read(h).status);
  EXPECT_EQ(s.status, 0x80C0000Fu);
  ASSERT_EQ(s.reported.size(), 1u);
  EXPECT_TRUE(has(s.reported[0], path) && has(s.reported[0], "UTF-8")) << s.reported[0];
  EXPECT_EQ(f.svc().yxclose(h), 0);

  // A full disk: one message for the handle, however often it fails.
  {
    FileSizeLimit limit(1024);
    h = f.open(first, host::kOpenOutput, host::kRecfmS, 200000);
    ASSERT_NE(h, nullptr);
    // The first failure brings the message, and said() takes it out of words. The write and the
    // close that follow fail as well but must add nothing, which the check for empty words after
    // the block shows.
    s = r.said(Files::write(h, std::string(100000, 'y')));
    EXPECT_TRUE(failed(static_cast<std::int32_t>(s.status)));
    EXPECT_TRUE(failed(Files::write(h, "z")));
    EXPECT_TRUE(failed(f.svc().yxclose(h)));
  }
  ASSERT_EQ(s.reported.size(), 1u);
  EXPECT_TRUE(r.words.empty()) << r.words.front();
  EXPECT_TRUE(has(s.reported[0], path) && has(s.reported[0], "File too large") &&
              has(s.reported[0], "TMPDIR=" + tmp.path()))
      << s.reported[0];

  // Misuse has its meaning in words, and nothing is reported for it.
  s = r.said(f.svc().yxclose(nullptr));
  EXPECT_TRUE(s.reported.empty());
  EXPECT_FALSE(s.described.empty());
  EXPECT_EQ(f.services().describe(0x80000805), "") << "not a status of these services";
}

}  // namespace

// A V line longer than the record length is cut into records as before, and
// the close says how many lines were cut and where the first one is.
TEST(FailuresInWords, SplitLinesAreCountedAndTheFirstIsNamed) {
  PrivateTmpdir tmp;
  Reported r;
  Files& f = r.f;
  const std::string name = f.assign();
  spit(f.services().path_of(name.c_str()), "ok\n" + std::string(25, 'a') + "\nshort\n" + std::string(12, 'b') + "\n");
  host::StagingHandle* h = f.open(name, host::kOpenInput, host::kRecfmV, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(f.read_all(h), (std::vector<std::string>{"ok", std::string(10, 'a'), std::string(10, 'a'),
                                                     std::string(5, 'a'), "short", std::string(10, 'b'), "bb"}));
  EXPECT_TRUE(r.words.empty()) << "told before the close";
  ASSERT_EQ(f.svc().yxclose(h), 0);
  ASSERT_EQ(r.words.size(), 1u);
  EXPECT_TRUE(has(r.words[0], "2 lines were longer than the record length 10")) << r.words[0];
  EXPECT_TRUE(has(r.words[0], "the first is line 2")) << r.words[0];
}

// The size a download is about to reach, told by the module, is kept for the
// progress line and touches no file.
TEST(TempFiles, ExpectedSizeIsKeptForProgress) {
  PrivateTmpdir tmp;
  Files f(false);
  const std::string name = f.assign();
  // The size belongs to the class and not to one services object, so an earlier test could have
  // left one. It is cleared here and again at the end; -1 means that none is known.
  FileServices::forget_expected_size();
  EXPECT_EQ(FileServices::expected_size(), -1);
  host::StagingInfo info{};
  // Here the size goes in, from the caller to the services. With QAVX_STAGING_DESCRIBE, used
  // further down, the same field comes back filled.
  info.size = 12345;
  EXPECT_EQ(f.svc().yxrinfo(0, name.c_str(), nullptr, QAVX_STAGING_EXPECT, 0, &info), 0);
  EXPECT_EQ(FileServices::expected_size(), 12345);
  EXPECT_FALSE(fs::exists(f.services().path_of(name.c_str())));
  FileServices::forget_expected_size();
}

// A plan places the next staging file: the upload's source itself (read,
// never written, truncated or removed), a new file beside a download's
// target (its deassign leaves it for the host), or an ordinary one whose
// path is noted. A second assignment while armed is an ordinary one.
TEST(StagingPlacements, PlaceTheNextStagingFile) {
  using minihost::Placement;
  PrivateTmpdir tmp;
  Files f(false);
  const std::string source = tmp.path() + "/source.bin";
  const std::string bytes("a\0b", 3);
  spit(source, bytes);
  int error = 0;
  const std::string beside = minihost::staging::make_directory_beside(tmp.path(), &error);
  ASSERT_FALSE(beside.empty()) << std::strerror(error);
  const std::string staging = f.services().directory() + "/";
  struct Case {
    const char* what;
    Placement placement;
    std::string where;
    std::string path_begins;
    bool stays;
  };
  const Case cases[] = {
      {"the source", Placement::kSource, source, source, true},
      {"beside the target", Placement::kBeside, beside, beside + "/", true},
      {"watched", Placement::kWatch, "", staging, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.services().place_next(c.placement, c.where);
    const std::string name = f.assign();
    const std::string next = f.assign();
    f.services().stop_placing();
    const std::string other = f.assign();
    const minihost::Placed placed = f.services().placed();
    EXPECT_EQ(placed.assigned, 2) << "counted while placing only";
    EXPECT_EQ(placed.path.rfind(c.path_begins, 0), 0u) << placed.path;
    EXPECT_EQ(f.services().path_of(name.c_str()), placed.path);
    EXPECT_EQ(f.services().path_of(next.c_str()).rfind(staging, 0), 0u);
    std::string staged = bytes;
    if (c.placement == Placement::kSource) {
      host::StagingHandle* h = f.open(name, host::kOpenOutput, host::kRecfmS, 100);
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(failed(Files::write(h, "x"))) << "no record goes into a source";
      EXPECT_EQ(f.svc().yxclose(h), 0);
    } else {
      staged = "staged";
      spit(placed.path, staged);  // as the client would
      host::StagingHandle* h = f.open(name, host::kOpenInput, host::kRecfmS, 100);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(f.read_all(h), std::vector<std::string>{staged});
      EXPECT_EQ(f.svc().yxclose(h), 0);
      EXPECT_TRUE(f.services().placed().input_as_bytes);
    }
    host::StagingInfo info{};
    EXPECT_EQ(f.svc().yxrinfo(0, name.c_str(), nullptr, QAVX_STAGING_DESCRIBE, 0, &info), 0);
    EXPECT_EQ(info.size, static_cast<std::int64_t>(staged.size()));
    EXPECT_EQ(f.svc().yxrdasg(next.c_str(), nullptr), 0);
    EXPECT_EQ(f.svc().yxrdasg(other.c_str(), nullptr), 0);
    EXPECT_FALSE(f.services().placed().released) << "only the placed file's deassign counts";
    EXPECT_EQ(f.svc().yxrdasg(name.c_str(), nullptr), 0);
    EXPECT_TRUE(f.services().placed().released);
    EXPECT_EQ(exists(placed.path), c.stays);
  }
  // An input open with an encoding is no copy of the bytes.
  f.services().place_next(Placement::kWatch);
  const std::string name = f.assign();
  f.services().stop_placing();
  spit(f.services().placed().path, "x");
  host::StagingHandle* h = f.open(name, host::kOpenInput, host::kRecfmS, 100, minihost::encoding_id("latin1"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(f.svc().yxclose(h), 0);
  EXPECT_FALSE(f.services().placed().input_as_bytes);
  // What an older placement's file does later is no longer told.
  f.services().place_next(Placement::kWatch);
  f.services().stop_placing();
  EXPECT_EQ(f.svc().yxrdasg(name.c_str(), nullptr), 0);
  EXPECT_EQ(f.services().placed().assigned, 0);
  EXPECT_FALSE(f.services().placed().released);

  f.destroy();
  EXPECT_EQ(slurp(source), bytes) << "the services' end removes no source";
  minihost::staging::remove_directory(beside);
  EXPECT_FALSE(exists(beside));
}

// While shapes are kept, the close of a V input keeps what the records made
// of the lines, and the host's own note on split lines is left out.
TEST(FailuresInWords, KeptShapesTellOfSplitLinesAndAnUnterminatedLastLine) {
  PrivateTmpdir tmp;
  Reported r;
  Files& f = r.f;
  f.services().keep_read_shapes(true);
  struct Case {
    const char* what;
    std::string file;
    std::uint64_t split_lines, first_split;
    bool unterminated;
  };
  const Case cases[] = {
      {"lines", "a\nb\n", 0, 0, false},
      {"no line feed at the end", "a\nlast", 0, 0, true},
      {"empty", "", 0, 0, false},
      {"a long line", "ok\n" + std::string(25, 'a') + "\n", 1, 2, false},
      {"a long last line without its line feed", "ok\n" + std::string(20, 'a'), 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = f.assign();
    spit(f.services().path_of(name.c_str()), c.file);
    host::StagingHandle* h = f.open(name, host::kOpenInput, host::kRecfmV, 10);
    ASSERT_NE(h, nullptr);
    f.read_all(h);
    EXPECT_TRUE(f.services().take_read_shapes().empty()) << "kept at the close";
    ASSERT_EQ(f.svc().yxclose(h), 0);
    const std::vector<minihost::ReadShape> shapes = f.services().take_read_shapes();
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0].split_lines, c.split_lines);
    EXPECT_EQ(shapes[0].first_split, c.first_split);
    EXPECT_EQ(shapes[0].unterminated, c.unterminated);
    EXPECT_EQ(f.svc().yxrdasg(name.c_str(), nullptr), 0);
  }
  EXPECT_TRUE(r.words.empty()) << r.words[0];
  f.services().keep_read_shapes(false);
}
