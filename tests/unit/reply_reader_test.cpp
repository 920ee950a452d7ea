// The reply's reader, fed bytes as the kernel hands them out: captured lines
// of both clients and hostile ones, each case read as given, a byte at a
// time and split in two at every place, with the same events every way.
#include "session/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/text_meanings.h"

namespace qavx {
namespace {

using test::meanings;

// Cases spell this token as {T}. reader_for gives the same value to the reader, so an answer in
// the input matches only when it carries exactly these 24 characters. Tokens such as QOTHER or
// QOLD in the cases must not match it.
constexpr std::string_view kToken = "Q0123456789ABCDEF0123456";

std::string tokened(std::string s) {
  // The 3 is the length of "{T}". The search resumes behind the token just put in, so replaced
  // text is not scanned again; a string without {T} comes back unchanged.
  for (std::size_t at = 0; (at = s.find("{T}", at)) != std::string::npos; at += kToken.size()) s.replace(at, 3, kToken);
  return s;
}

// The markers and their answers, as the clients write them.
const std::string kSshMark = "lcd /dev/null/{T}";
const std::string kSshOut = "sftp> lcd /dev/null/{T}\n";
const std::string kSshErr = "Couldn't change local directory to \"/dev/null/{T}\": Not a directory\r\n";
// Prompt and answer share one line on the output channel, and nothing comes on the error channel.
// The psftp cases therefore expect "marker out" alone, where OpenSSH with separate channels has to
// answer on both.
const std::string kPsOut = "psftp> psftp: unknown command \"{T}\"\n";

// A long run of one byte is shown as that byte and its count.
std::string shown(std::string_view text) {
  // The size test comes first, so text[0] is not read from an empty text. A run of 8192 'n'
  // becomes "n*8192", while 100 bytes or fewer are shown as they are.
  if (text.size() > 100 && text.find_first_not_of(text[0]) == std::string_view::npos) {
    return std::string(1, text[0]) + "*" + std::to_string(text.size());
  }
  return std::string(text);
}

// Turns an event into one line, so that a case can list what it expects as plain strings. A zero
// meaning leaves no word: "words out: ..." has none, "words out INFO: ..." has one.
std::string render(const ReplyEvent& e) {
  const std::string ch = e.channel == kReplyOut ? "out" : "err";
  const std::string m = e.meaning != 0 ? " " + meanings(e.meaning) : "";
  switch (e.kind) {
    case ReplyEvent::kData:
      return "data " + ch + (e.cut ? " cut" : "") + m + ": " + shown(e.text);
    case ReplyEvent::kWords:
      return "words " + ch + m + ": " + shown(e.text);
    case ReplyEvent::kMarker:
      return "marker " + ch;
    case ReplyEvent::kStarted:
      return std::string("started ") + e.dialect->name;
    // Carried text is not shortened by shown(), because read() appends the following carried bytes
    // to this string and the joined result must equal the one from a single piece.
    case ReplyEvent::kCarry:
      return "carry " + ch + ": " + std::string(e.text);
    case ReplyEvent::kNone:
      break;
  }
  return {};
}

// One chunk as it arrives on one channel. The order within a vector of these is the order of
// arrival across both channels, which the cuttings keep.
struct Input {
  ReplyChannel ch;
  std::string bytes;
};

// One row of the table: how the reader is set up, what it is fed and what must come out. Rows are
// initialised by position, so a new field belongs at the end with a default, or every row has to
// change.
struct Case {
  const char* name;
  const Dialect* d;  // null: a start that has not told the kind, or a batch client
  Verb verb;
  std::string remote, local;
  // The lines the reader is told were sent to the client, {T} included. Their echoes in the input
  // are expected to raise no event, as with "sftp> ls -ln /d" in the listing case; the second such
  // line there is data.
  std::string written;
  std::vector<Input> input;
  std::vector<std::string> events;
  // What complete() must say once the input is used up. Rows whose markers are not all answered
  // set it to false, for example the one with only the error channel's answer.
  bool complete = true;
  // The expected failure_line(), empty for none. It is compared as written, without tokened(), so
  // {T} would not be replaced here.
  std::string failure = {};
  // `data` and `batch` go to begin() and `separate` to the constructor; false there means both of
  // the client's channels arrive merged as one. `flush` makes read() ask for what is left unended
  // after the last byte.
  bool data = false, separate = true, batch = false, flush = false;
};

// GoogleTest finds this by its name and signature and prints the row's title when a case fails, in
// place of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The events of one way of cutting the input, carried bytes joined.
std::vector<std::string> read(const Case& c, const std::vector<Input>& pieces, ReplyReader& r) {
  std::vector<std::string> out;
  const auto took = [&](const ReplyEvent& e) {
    if (e.kind == ReplyEvent::kNone) return;
    const std::string s = render(e);
    // The kind and channel with the colon and space, such as "carry out: ". A marker or start has
    // no colon, so npos + 2 wraps to 1 and the head is one letter; that does no harm, as only a
    // carry uses it.
    const std::string head = s.substr(0, s.find(':') + 2);
    // How many events carried bytes come in depends on the cutting: "next\n" may be one carry or
    // several. Neighbours on the same channel are joined so that every cutting yields the same
    // list; a carry after another event or on the other channel starts a new entry.
    if (e.kind == ReplyEvent::kCarry && !out.empty() && out.back().rfind(head, 0) == 0) {
      out.back() += std::string(e.text);
      return;
    }
    out.push_back(s);
  };
  for (const Input& in : pieces) {
    // A feed may use only part of the bytes and fills in at most one event, so the rest is offered
    // again until nothing remains. Without the loop a chunk holding several lines would show only
    // its first event.
    for (std::string_view rest = in.bytes; !rest.empty();) {
      ReplyEvent e;
      const std::size_t n = r.feed(in.ch, rest, &e);
      EXPECT_GT(n, 0u);
      rest.remove_prefix(n);
      took(e);
    }
  }
  ReplyEvent e;
  while (c.flush && r.flush(&e)) took(e);
  return out;
}

// Builds a fresh reader in the state a command would leave it in: names and written lines are
// given first, then begin(), all before any byte is fed.
ReplyReader reader_for(const Case& c) {
  ReplyReader r(c.d, c.verb, kToken, c.separate);
  r.names(c.remote, c.local);
  r.written(tokened(c.written));
  r.begin(c.data, c.batch);
  return r;
}

// The same input cut three ways: as given, a byte at a time, and each chunk
// in two at every place.
std::vector<std::vector<Input>> cuttings(const std::vector<Input>& given) {
  // The first entry is the input as given; the second starts empty and is filled with single bytes
  // below. Chunks of 3 and 2 bytes give 2 + 2 + 1 = 5 cuttings in all.
  std::vector<std::vector<Input>> all{given, {}};
  for (const Input& in : given) {
    for (char b : in.bytes) all[1].push_back({in.ch, std::string(1, b)});
  }
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Runs from 1 to size - 1, so neither half is empty, and a chunk of one byte adds no cutting.
    for (std::size_t at = 1; at < given[i].bytes.size(); ++at) {
      std::vector<Input> v(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(i));
      v.push_back({given[i].ch, given[i].bytes.substr(0, at)});
      v.push_back({given[i].ch, given[i].bytes.substr(at)});
      // The + 1 skips the chunk that was cut; those after it follow whole.
      v.insert(v.end(), given.begin() + static_cast<std::ptrdiff_t>(i) + 1, given.end());
      all.push_back(std::move(v));
    }
  }
  return all;
}

// 1101 characters, of which the case quotes only the first 1010 with no closing quote. It has to
// stand above kCases, since objects at namespace scope are initialised in the order they are
// defined in a file.
const std::string kLongPath = "/" + std::string(1100, 'p');

// The rows around the line limit work as a pair: 9000 'n' come out as the first 8192 marked cut,
// while a line of exactly kReplyLineMax passes uncut. Without a sink, the failure line kept from
// such a line is shorter still, 255 characters.
const Case kCases[] = {
    // OpenSSH: its words on the error channel ended by CR LF, its echo of every line.
    {"a get's words, then both answers", &kOpenSsh, Verb::Get, "/d/x.csv", "/tmp/s",
     "get \"/d/x.csv\" /tmp/s\n" + kSshMark,
     {{kReplyOut, "sftp> get \"/d/x.csv\" /tmp/s\nFetching /d/x.csv to /tmp/s\n" + kSshOut}, {kReplyErr, kSshErr}},
     {"words out INFO: Fetching /d/x.csv to /tmp/s", "marker out", "marker err"}},
    {"a failure: each line's meaning, the first line kept", &kOpenSsh, Verb::Get, "/d/x.csv", "/tmp/s",
     "get \"/d/x.csv\" /tmp/s\n" + kSshMark,
     {{kReplyErr, "File \"/d/x.csv\" not found.\r\nConnection closed\r\n"}},
     {"words err MISSING: File \"/d/x.csv\" not found.", "words err CONNECTION: Connection closed"},
     false, "File \"/d/x.csv\" not found."},
    {"names that read like the client's words are data", &kOpenSsh, Verb::Ls, "", "", "ls -ln /d\n" + kSshMark,
     {{kReplyOut, "sftp> ls -ln /d\n-rw-r--r--    ? 0 0  5 Jan  1 00:00 /d/Invalid command.\n"
                  "Can't ls: \"/d\" not found\nsftp> lcd /dev/null/QOLDTOKEN\nsftp> ls -ln /d\n" + kSshOut},
      {kReplyErr, kSshErr}},
     {"data out: -rw-r--r--    ? 0 0  5 Jan  1 00:00 /d/Invalid command.", "data out: Can't ls: \"/d\" not found",
      "data out: sftp> lcd /dev/null/QOLDTOKEN", "data out: sftp> ls -ln /d", "marker out", "marker err"},
     true, "", true},
    {"without a sink, the client's own words no text explains are a failure", &kOpenSsh, Verb::Get, "/d/x", "/tmp/s",
     "get \"/d/x\" /tmp/s\n" + kSshMark,
     {{kReplyOut, "sftp> get \"/d/x\" /tmp/s\nsomething new\n" + kSshOut}, {kReplyErr, kSshErr}},
     {"words out UNRECOGNISED: something new", "marker out", "marker err"}, true, "something new"},
    {"a line past the limit is its head, marked cut", &kOpenSsh, Verb::Ls, "", "", "ls -ln\n" + kSshMark,
     {{kReplyOut, "sftp> ls -ln\n" + std::string(9000, 'n') + "\n" + std::string(kReplyLineMax, 'm') + "\n" + kSshOut},
      {kReplyErr, kSshErr}},
     {"data out cut: n*8192", "data out: m*8192", "marker out", "marker err"}, true, "", true},
    {"a cut line without a sink is read by its head", &kOpenSsh, Verb::Get, "/d/x", "/tmp/s",
     "get \"/d/x\" /tmp/s\n" + kSshMark, {{kReplyOut, std::string(9000, 'n') + "\n"}},
     {"words out UNRECOGNISED: n*8192"}, false, std::string(255, 'n')},
    {"CR before LF: part of a name on the output, the line end on the error channel", &kOpenSsh, Verb::Stat,
     "/d/x", "", "ls -lna \"/d/x\"\n" + kSshMark,
     {{kReplyOut, "sftp> ls -lna \"/d/x\"\nname\r\n" + kSshOut},
      {kReplyErr, "Can't ls: \"/d/x\" not found\r\n" + kSshErr}},
     {"data out: name\r", "marker out", "words err MISSING: Can't ls: \"/d/x\" not found", "marker err"}, true,
     "Can't ls: \"/d/x\" not found", true},
    {"merged into one channel, CR LF tells the client's words", &kOpenSsh, Verb::Ls, "", "", "ls -ln\n" + kSshMark,
     {{kReplyOut, "sftp> ls -ln\nname\r\n" + kSshOut + kSshErr + "next\n"}},
     {"words err UNRECOGNISED: name", "marker out", "marker err", "carry out: next\n"}, true, "name", true, false},
    {"an echo shows the name as the client prints it", &kOpenSsh, Verb::Get, "/d/a\x01" "b", "/tmp/s",
     "get \"/d/a\x01" "b\" /tmp/s\n" + kSshMark,
     {{kReplyOut, "sftp> get \"/d/a\\001b\" /tmp/s\nsftp> get \"/d/a\x01" "b\" /tmp/s\n" + kSshOut},
      {kReplyErr, kSshErr}},
     {"words out UNRECOGNISED: sftp> get \"/d/a\x01" "b\" /tmp/s", "marker out", "marker err"}, true,
     "sftp> get \"/d/a\x01" "b\" /tmp/s"},
    {"a not-found cut short by the client's log", &kOpenSsh, Verb::Stat, kLongPath, "",
     "ls -lna \"" + kLongPath + "\"\n" + kSshMark,
     {{kReplyErr, "Can't ls: \"" + kLongPath.substr(0, 1010) + "\r\n" + kSshErr}},
     {"words err MISSING: Can't ls: \"" + kLongPath.substr(0, 1010), "marker err"}, false},
    // The start: the kind is not known until a client's own answer to the bare token.
    {"OpenSSH's start, as captured", nullptr, Verb::Start, "", "", "",
     {{kReplyErr, "Connected to 127.0.0.1.\n"}, {kReplyOut, "sftp> \r\nsftp> {T}\n"}, {kReplyErr, "Invalid command.\r\n"}},
     {"words err INFO: Connected to 127.0.0.1.", "started OpenSSH sftp", "carry err: Invalid command.\r\n"}},
    {"psftp's start, as captured", nullptr, Verb::Start, "", "", "",
     {{kReplyErr, "Using username \"USER\".\n"},
      {kReplyOut, "Remote working directory is /\npsftp> psftp> psftp: unknown command \"{T}\"\npsftp> "}},
     {"words err: Using username \"USER\".", "words out INFO: Remote working directory is /", "started PuTTY psftp",
      "carry out: psftp> "}},
    {"a banner like an answer is no answer", nullptr, Verb::Start, "", "", "",
     {{kReplyOut, "sftp> QOTHER\npsftp: unknown command \"{T}\" \nsftp>  {T}\n"}, {kReplyErr, "sftp> {T}\n"}},
     {"words out: sftp> QOTHER", "words out: psftp: unknown command \"{T}\" ", "words out: sftp>  {T}",
      "words err: sftp> {T}"},
     false},
    {"a refused login, as captured", nullptr, Verb::Start, "", "", "",
     {{kReplyErr, "nobody@127.0.0.1: Permission denied (publickey).\r\nConnection closed\r\n"}},
     {"words err AUTH: nobody@127.0.0.1: Permission denied (publickey).", "words err CONNECTION: Connection closed"},
     false, "nobody@127.0.0.1: Permission denied (publickey)."},
    {"an answer not ended, once the output stops", nullptr, Verb::Start, "", "", "",
     {{kReplyOut, "psftp> psftp: unknown command \"{T}\""}}, {"started PuTTY psftp"}, true, "", false, true, false,
     true},
    {"after the start, the refusal of its token is the start's own", &kOpenSsh, Verb::Start, "", "", kSshMark,
     {{kReplyErr, "Invalid command.\r\n"}, {kReplyOut, kSshOut}, {kReplyErr, kSshErr}}, {"marker out", "marker err"}},
    // psftp: everything on the output, its prompt at the head of a line.
    {"a cd's answer behind the prompt, and the next prompt carried", &kPsftp, Verb::Cd, "/d/sub", "",
     "cd \"/d/sub\"\n{T}", {{kReplyOut, "psftp> Remote directory is now /d/sub\n" + kPsOut + "psftp> "}},
     {"data out DONE: Remote directory is now /d/sub", "marker out", "carry out: psftp> "}, true, "", true},
    {"a name that ends like a failure is the success it reads as first", &kPsftp, Verb::Remove,
     "/d/a: no such file or directory", "", "rm \"/d/a: no such file or directory\"\n{T}",
     {{kReplyOut, "psftp> rm /d/a: no such file or directory: OK\n" + kPsOut}},
     {"words out DONE: rm /d/a: no such file or directory: OK", "marker out"}},
    {"an earlier marker's answer is no answer to this one", &kPsftp, Verb::Ls, "", "", "ls\n{T}",
     {{kReplyOut, "psftp> psftp: unknown command \"QOLD\"\n" + kPsOut}},
     {"words out BAD_COMMAND: psftp: unknown command \"QOLD\"", "marker out"}, true,
     "psftp: unknown command \"QOLD\"", true},
    // A batch client answers no marker: its failures are found in any case.
    {"a batch client's lines", nullptr, Verb::Get, "/x", "/tmp/s", "get \"/x\" /tmp/s",
     {{kReplyOut, "sftp> get \"/x\" /tmp/s\nFetching /x to /tmp/s\nfatal: no way\n"}},
     {"words out: sftp> get \"/x\" /tmp/s", "words out INFO: Fetching /x to /tmp/s",
      "words out OTHER_FAILURE: fatal: no way"},
     false, "", false, true, true},
};

class ReplyReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyReaderTest, EveryCuttingReadsTheSame) {
  const Case& c = GetParam();
  std::vector<Input> given;
  // The token goes in before the input is cut, so the cuttings also split inside the token itself.
  for (const Input& in : c.input) given.push_back({in.ch, tokened(in.bytes)});
  std::vector<std::string> want;
  for (const std::string& e : c.events) want.push_back(tokened(e));
  for (const std::vector<Input>& pieces : cuttings(given)) {
    // The reader keeps state from all it has been fed, so each cutting needs its own.
    ReplyReader r = reader_for(c);
    EXPECT_EQ(want, read(c, pieces, r)) << pieces.size() << " pieces";
    EXPECT_EQ(c.complete, r.complete());
    EXPECT_EQ(c.failure, r.failure_line());
    if (c.batch) {
      EXPECT_TRUE(r.batch_failed());
    }
    // Stops at the first cutting that fails; a long input has thousands, and the others would
    // mostly repeat the same message.
    if (::testing::Test::HasFailure()) break;
  }
}

// Test names may hold only letters, digits and underscores, so the rows' titles cannot serve. The
// index counts from 0 in table order, and a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Lines, ReplyReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// The prompts a starting client may stop at, seen in the line not yet ended.
TEST(ReplyReader, APromptWithNothingAfterItIsWaiting) {
  struct Prompt {
    const Dialect* d;
    Verb verb;
    ReplyChannel ch;
    const char* bytes;
    std::uint32_t meaning;  // 0: not waiting
  };
  const Prompt kPrompts[] = {
      {nullptr, Verb::Start, kReplyOut, "login as: ", TEXT_LOGIN},
      {nullptr, Verb::Start, kReplyOut, "psftp> login as: ", TEXT_LOGIN},
      {nullptr, Verb::Start, kReplyErr, "u@h's password: ", TEXT_PASSWORD},
      {nullptr, Verb::Start, kReplyErr, "Enter passphrase for key '/k': ", TEXT_PASSWORD},
      {nullptr, Verb::Start, kReplyOut, "Store key in cache? (y/n, Return cancels connection, i for more info) ",
       TEXT_HOST_KEY},
      {nullptr, Verb::Start, kReplyOut, "login as: x", 0},
      {nullptr, Verb::Start, kReplyOut, "login as: \n", 0},  // a whole line is no prompt
      {&kPsftp, Verb::Cd, kReplyOut, "login as: ", 0},        // only a start waits
  };
  for (const Prompt& p : kPrompts) {
    SCOPED_TRACE(p.bytes);
    ReplyReader r(p.d, p.verb, kToken, true);
    r.begin(false, false);
    ReplyEvent e;
    r.feed(p.ch, p.bytes, &e);
    std::string_view line;
    const ClientText* t = r.waiting_prompt(&line);
    // Checks both directions at once: a prompt must be found where a meaning is given, and none
    // where it is 0. Rows with 0 end at the next line.
    ASSERT_EQ(p.meaning != 0, t != nullptr);
    if (t == nullptr) continue;
    EXPECT_EQ(p.meaning, t->meaning);
    // Seeing a prompt records nothing yet, since more bytes could still follow on its line. Only
    // prompt_stayed() makes it the reader's finding and its failure line.
    EXPECT_EQ(0u, r.found());
    r.prompt_stayed(*t, line);
    EXPECT_EQ(p.meaning, r.found());
    EXPECT_EQ(line, r.failure_line());
  }
}

// The last words: the newest whole lines that fit, oldest first; of a line
// longer than all of them, its end.
TEST(ReplyReader, LastWordsKeepTheNewestLines) {
  ReplyReader r(&kPsftp, Verb::Get, kToken, true);
  r.begin(false, false);
  const auto feed = [&](const std::string& bytes) {
    for (std::string_view rest = bytes; !rest.empty();) {
      ReplyEvent e;
      rest.remove_prefix(r.feed(kReplyOut, rest, &e));
    }
  };
  std::string lines;
  // The lines add up to 70 + 720 + 900 = 1690 bytes, well over the 512 allowed below, so the
  // oldest must be dropped.
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
  feed(lines);
  const std::string words(r.last_words());
  EXPECT_LE(words.size(), 512u);
  // The words start at the head of a line, so the oldest one kept was not cut in the middle.
  EXPECT_EQ(0u, words.rfind("line ", 0)) << words;
  EXPECT_EQ(words.size() - 22, words.find(" / line 198 / line 199")) << words;
  // The failure line is the first one read and is kept apart from the last words, which have long
  // dropped it.
  EXPECT_EQ("line 0", r.failure_line());
  feed(std::string(599, 'w') + "x\n");
  // The line of 600 characters leaves its last 511, the 'x' among them, and pushes out every
  // earlier line.
  EXPECT_EQ(std::string(510, 'w') + "x", r.last_words());
}

}  // namespace
}  // namespace qavx
