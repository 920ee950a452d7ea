#include "cli/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "host/names.h"
#include "minihost/files.h"

namespace qavx::cli {

namespace {

using minihost::Token;

constexpr std::size_t kFilerefLength = 8;
constexpr std::size_t kMaxVariableLength = 32;  // the longest NBYTE= name
constexpr std::size_t kDirNameBuffer = 516;
constexpr int kMaxEmptyReads = 10000;
constexpr std::size_t kOutputBlock = 256 * 1024;  // READ output gathered before each write
constexpr char kAccessMethod[] = "QAVXBAMS";
constexpr std::uint32_t kOpenOptionFlags = PARSE_ADMIT_NBYTE | PARSE_HOST_KEEPS;
constexpr std::uint32_t kAssignOptionFlags = 0;

struct VerbWord {
  Verb verb;
  const char* word;
};
constexpr VerbWord kVerbs[] = {
    {Verb::Assign, "ASSIGN"}, {Verb::Deassign, "DEASSIGN"}, {Verb::Set, "SET"},
    {Verb::Read, "READ"},     {Verb::Write, "WRITE"},       {Verb::List, "LIST"},
    {Verb::Mread, "MREAD"},   {Verb::Mwrite, "MWRITE"},     {Verb::Exists, "EXISTS"},
    {Verb::Info, "INFO"},
};

class SyntaxError {
 public:
  SyntaxError(std::size_t line, std::string what) : line_(line), what_(std::move(what)) {}
  std::string text() const { return "line " + std::to_string(line_) + ": " + what_; }

 private:
  std::size_t line_;
  std::string what_;
};

// Blanks out comments in place (offsets, and so line numbers, stay). Returns
// the offset of a quote left open, or npos.
std::size_t blank_comments(std::string& text) {
  char quote = 0;
  std::size_t opened = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // A doubled quote closes and reopens, which leaves the state right.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      opened = i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') text[i++] = ' ';
    }
  }
  return quote != 0 ? opened : std::string::npos;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

bool is_symbol(const Token& t, char c) {
  return t.kind == minihost::kTokenSymbol && t.typed.size() == 1 && t.typed[0] == c;
}
bool is_word(const Token& t, const char* upper) {
  return t.kind == minihost::kTokenName && t.upper == upper;
}

bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

std::string strip_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Parses the tokens [b, e) of one statement.
class StatementParser {
 public:
  StatementParser(const std::vector<Token>& tokens, std::size_t b, std::size_t e, std::string_view text)
      : t_(tokens), pos_(b), end_(e), text_(text) {}

  Statement parse() {
    const Token& keyword = t_[pos_];
    st_.line = line_of(text_, keyword.offset);
    if (keyword.kind != minihost::kTokenName) fail("expected a statement keyword, found " + keyword.typed);
    const auto* found = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                     [&](const VerbWord& v) { return keyword.upper == v.word; });
    if (found == std::end(kVerbs)) fail("unknown statement " + keyword.typed);
    st_.verb = found->verb;
    ++pos_;

    switch (st_.verb) {
      case Verb::Set:
        parse_set();
        break;
      case Verb::Assign:
        parse_fileref();
        parse_quoted("a quoted path", &st_.path);
        st_.has_path = true;
        st_.options_begin = pos_;
        st_.options_end = end_;
        pos_ = end_;
        break;
      case Verb::Deassign:
      case Verb::Info:
        parse_fileref();
        break;
      case Verb::Exists:
        parse_fileref();
        if (pos_ < end_ && t_[pos_].kind == minihost::kTokenQuoted) {
          st_.path = unquote(t_[pos_++].typed);
          st_.has_path = true;
        }
        break;
      case Verb::List:
        parse_fileref();
        parse_list_flags();
        break;
      case Verb::Read:
      case Verb::Write:
        parse_fileref();
        parse_open_tail();
        break;
      case Verb::Mread:
      case Verb::Mwrite:
        parse_fileref();
        parse_quoted("a quoted member name", &st_.path);
        st_.has_path = true;
        parse_open_tail();
        break;
    }
    if (pos_ < end_) fail("unexpected " + t_[pos_].typed + " in " + verb_name(st_.verb));
    return st_;
  }

 private:
  [[noreturn]] void fail(std::string what) const { throw SyntaxError(st_.line, std::move(what)); }

  void parse_fileref() {
    if (pos_ >= end_) fail(std::string(verb_name(st_.verb)) + " needs a fileref");
    const Token& t = t_[pos_];
    if (t.kind != minihost::kTokenName || !is_identifier(t.typed)) fail(t.typed + " is not a valid fileref");
    if (t.upper.size() > kFilerefLength)
      fail("fileref " + t.typed + " is longer than " + std::to_string(kFilerefLength) + " characters");
    st_.fileref = t.upper;
    st_.fileref.resize(kFilerefLength, ' ');
    ++pos_;
  }

  void parse_quoted(const char* what, std::string* into) {
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenQuoted)
      fail(std::string(verb_name(st_.verb)) + " needs " + what);
    *into = unquote(t_[pos_++].typed);
  }

  // A name that is an option's value (after "=") is never a keyword of ours.
  bool keyword_at(std::size_t i, const char* upper) const {
    return is_word(t_[i], upper) && !(i > 0 && is_symbol(t_[i - 1], '='));
  }

  void parse_open_tail() {
    const bool writes = st_.verb == Verb::Write || st_.verb == Verb::Mwrite;
    const char* mine = writes ? "FROM" : "INTO";
    const char* other = writes ? "INTO" : "FROM";
    st_.options_begin = pos_;
    while (pos_ < end_ && !keyword_at(pos_, mine)) {
      if (keyword_at(pos_, other))
        fail(std::string(verb_name(st_.verb)) + " takes " + mine + ", not " + other);
      ++pos_;
    }
    st_.options_end = pos_;
    if (pos_ == end_) {
      if (writes) fail(std::string(verb_name(st_.verb)) + " needs FROM 'file'");
      return;
    }
    ++pos_;
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenQuoted)
      fail(std::string(mine) + " needs a quoted file name");
    st_.local = unquote(t_[pos_++].typed);
    st_.has_local = true;
  }

  void parse_list_flags() {
    for (; pos_ < end_; ++pos_) {
      const Token& t = t_[pos_];
      if (is_word(t, "INFO")) {
        st_.info = true;
      } else if (is_word(t, "SPLITEXT")) {
        st_.split_ext = true;
      } else if (is_word(t, "COPYEXT")) {
        st_.copy_ext = true;
      } else {
        fail("unexpected " + t.typed + " in LIST (INFO, SPLITEXT or COPYEXT)");
      }
    }
    if (st_.split_ext && st_.copy_ext) fail("LIST takes SPLITEXT or COPYEXT, not both");
  }

  void parse_set() {
    if (pos_ >= end_ || t_[pos_].kind != minihost::kTokenName || !is_identifier(t_[pos_].typed) ||
        t_[pos_].typed.size() > kMaxVariableLength)
      fail("SET needs a variable name of 1 to " + std::to_string(kMaxVariableLength) +
           " letters, digits or _");
    st_.variable = t_[pos_++].upper;
    if (pos_ >= end_ || !is_symbol(t_[pos_], '=')) fail("SET needs name = number");
    ++pos_;
    std::optional<double> value;
    if (pos_ < end_ && (t_[pos_].kind == minihost::kTokenNumber || t_[pos_].kind == minihost::kTokenName))
      value = parse_number(t_[pos_].typed);
    if (!value) fail("SET needs a number after =");
    st_.value = *value;
    ++pos_;
  }

  const std::vector<Token>& t_;
  std::size_t pos_;
  std::size_t end_;
  std::string_view text_;
  Statement st_;
};

// A failed routine's status and what the module attached to it.
std::string describe(Status status, const std::vector<std::string>& attached) {
  const std::string meaning = status_meaning(status);
  switch (static_cast<std::uint32_t>(status)) {
    case static_cast<std::uint32_t>(kBadKeyword):
    case static_cast<std::uint32_t>(kSyntax):
      // The token's length (4 bytes), then its text.
      if (attached.size() >= 2) return meaning + ": " + strip_nuls(attached[1]);
      break;
    case static_cast<std::uint32_t>(kReported):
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

std::string hex8(Status status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  return buf;
}

// RECFM=S among the tokens [b, e): nullopt when no RECFM is given. The module
// ORs every RECFM into the open's format, so one S is enough.
std::optional<bool> recfm_stream(const std::vector<Token>& t, std::size_t b, std::size_t e) {
  std::optional<bool> stream;
  for (std::size_t i = b; i + 2 < e; ++i) {
    if (!is_word(t[i], "RECFM") || !is_symbol(t[i + 1], '=')) continue;
    const std::string& v = t[i + 2].typed;
    const bool s = !v.empty() && (v[0] == 'S' || v[0] == 's');
    stream = stream.value_or(false) || s;
  }
  return stream;
}

}  // namespace

const char* verb_name(Verb verb) {
  for (const auto& v : kVerbs)
    if (v.verb == verb) return v.word;
  return "?";
}

std::string unquote(std::string_view typed) {
  if (typed.size() < 2) return {};
  const char quote = typed.front();
  std::string_view inner = typed.substr(1, typed.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return out;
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
    default: return "status " + hex8(status);
  }
}

bool parse_script(std::string_view text, Script* script, std::string* error) {
  script->tokens.clear();
  script->statements.clear();
  std::string clean(text);
  const std::size_t open_quote = blank_comments(clean);
  if (open_quote != std::string::npos) {
    *error = SyntaxError(line_of(clean, open_quote), "unclosed quote").text();
    return false;
  }
  std::string tokenizer_error;
  script->tokens = minihost::tokenize(clean, &tokenizer_error);
  if (!tokenizer_error.empty()) {
    const std::size_t at = script->tokens.empty() ? 0 : script->tokens.back().offset;
    *error = SyntaxError(line_of(clean, at), tokenizer_error).text();
    return false;
  }
  try {
    const auto& t = script->tokens;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i < t.size() && !is_symbol(t[i], ';')) continue;
      if (i > begin) script->statements.push_back(StatementParser(t, begin, i, clean).parse());
      begin = i + 1;
    }
  } catch (const SyntaxError& e) {
    *error = e.text();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

namespace {

template <typename Fn>
Fn routine_as(minihost::Runtime& runtime, int slot) {
  return reinterpret_cast<Fn>(runtime.routine(slot));
}

// One self-updating line on standard error while a transfer runs, once it
// has taken a second; nothing at all when standard error is not a terminal.
// A download is followed through the newest file of the staging directory
// as it grows; an upload shows its size and the time so far.
class Progress {
 public:
  static bool enabled() { return ::isatty(STDERR_FILENO) == 1; }

  // `dir` non-empty: a download; else `upload_bytes` >= 0: an upload.
  Progress(std::string label, std::string dir, std::int64_t upload_bytes)
      : label_(std::move(label)), dir_(std::move(dir)), upload_(upload_bytes) {
    if (!enabled() || (dir_.empty() && upload_ < 0)) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread, no progress line: the transfer goes on without it.
    }
  }
  ~Progress() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  static constexpr auto kDelay = std::chrono::seconds(1);
  static constexpr auto kTick = std::chrono::milliseconds(250);

  static std::string amount(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t u = 0;
    while (bytes >= 1024 && u + 1 < std::size(kUnits)) {
      bytes /= 1024;
      ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
    return buf;
  }

  // The size of the most recently written file of the directory.
  std::int64_t newest_size() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::int64_t size = 0;
    fs::file_time_type newest = fs::file_time_type::min();
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      const auto t = it->last_write_time(e);
      const auto n = it->file_size(e);
      if (!e && t >= newest) {
        newest = t;
        size = static_cast<std::int64_t>(n);
      }
    }
    return size;
  }

  void show(const std::string& line) const {
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
      // A line that cannot be shown is no failure of the transfer.
    }
  }

  void run() {
    try {
      const auto start = std::chrono::steady_clock::now();
      bool shown = false;
      std::unique_lock<std::mutex> lock(mutex_);
      while (!wake_.wait_for(lock, kTick, [this] { return stop_; })) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed < kDelay) continue;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.1f s", seconds);
        std::string line = "\r" + label_ + ": ";
        if (!dir_.empty()) {
          const auto bytes = static_cast<double>(newest_size());
          line += amount(bytes) + ", " + amount(bytes / seconds) + "/s";
        } else {
          line += "uploading " + amount(static_cast<double>(upload_)) + ", " + time;
        }
        show(line + "\033[K");
        shown = true;
      }
      if (shown) show("\r\033[K");
    } catch (...) {
      // Progress is a courtesy: it never ends the statement.
    }
  }

  std::string label_;
  std::string dir_;
  std::int64_t upload_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A WRITE's local file, read front to back in bounded blocks as often as the
// statement needs: once to check the lines, once to write them. A file that
// cannot seek (a pipe) is copied aside during the first pass.
class LocalSource {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  explicit LocalSource(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (file_.get() < 0) {
      error_ = errno;
      return;
    }
    struct stat st{};
    seekable_ = ::fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode) && ::lseek(file_.get(), 0, SEEK_CUR) == 0;
    if (seekable_) stamp_ = st;
    block_.resize(kBlock);
  }
  int error() const { return error_; }
  // Bytes of the first pass.
  std::uint64_t size() const { return first_size_; }

  // Blocks of at most `limit` bytes (0: a whole block); an empty block at the end.
  bool next(std::string_view* block, std::size_t limit = 0) {
    *block = {};
    if (error_ != 0) return false;
    const int fd = spool_.get() >= 0 && pass_ > 0 ? spool_.get() : file_.get();
    std::size_t want = limit == 0 ? block_.size() : std::min(limit, block_.size());
    if (pass_ > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, first_size_ - seen_));
    std::size_t got = 0;
    // A short read is no end: a block is full unless the file has ended.
    while (got < want) {
      const ssize_t n = ::read(fd, block_.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    seen_ += got;
    if (pass_ == 0) {
      first_size_ = seen_;
      if (!seekable_ && got > 0 && !spool(block_.data(), got)) return false;
    } else if (got < want) {
      changed_ = true;  // shorter than in the first pass
    }
    *block = std::string_view(block_.data(), got);
    return true;
  }

  // Back to the start; false when the file cannot be read again unchanged.
  bool rewind() {
    if (error_ != 0) return false;
    ++pass_;
    seen_ = 0;
    const int fd = seekable_ ? file_.get() : spool_.get();
    if (fd < 0) {
      // Nothing was copied: a first pass of an empty pipe.
      return first_size_ == 0;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      error_ = errno;
      return false;
    }
    if (seekable_) {
      struct stat st{};
      if (::fstat(fd, &st) != 0 || st.st_size != stamp_.st_size || st.st_mtim.tv_sec != stamp_.st_mtim.tv_sec ||
          st.st_mtim.tv_nsec != stamp_.st_mtim.tv_nsec) {
        changed_ = true;
        return false;
      }
    }
    return true;
  }
  // The file was seen to change between the passes.
  bool changed() const { return changed_; }

 private:
  bool spool(const char* p, std::size_t n) {
    if (spool_.get() < 0) {
      std::error_code ec;
      std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
      std::string name = (dir / "qavx-write-XXXXXX").string();
      UniqueFd fd(::mkstemp(name.data()));
      if (fd.get() < 0) {
        error_ = errno;
        return false;
      }
      ::unlink(name.c_str());
      spool_ = std::move(fd);
    }
    while (n > 0) {
      const ssize_t w = ::write(spool_.get(), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error_ = errno;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  UniqueFd file_;
  UniqueFd spool_;
  bool seekable_ = false;
  struct stat stamp_{};
  std::vector<char> block_;
  int pass_ = 0;
  std::uint64_t seen_ = 0;
  std::uint64_t first_size_ = 0;
  bool changed_ = false;
  int error_ = 0;
};

// Where the first line longer than the record length is, found in one pass.
struct LongLine {
  std::uint64_t number = 0;  // 1-based; 0: every line fits
  std::uint64_t length = 0;
};

// Walks the source line by line: `line(length)` gets the length of each
// line, the last one's too (it may lack its line feed), and ends the walk by
// returning false. A line is measured to its end, across blocks. False when
// the source cannot be read.
template <class OnLine>
bool line_lengths(LocalSource& src, OnLine line) {
  std::uint64_t current = 0;
  std::string_view block;
  for (;;) {
    if (!src.next(&block)) return false;
    if (block.empty()) break;
    while (!block.empty()) {
      const void* nl = std::memchr(block.data(), '\n', block.size());
      if (nl == nullptr) {
        current += block.size();
        break;
      }
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
      if (!line(current + n)) return true;
      current = 0;
      block.remove_prefix(n + 1);
    }
  }
  line(current);
  return true;
}

// The first pass of a WRITE of records: the length of its longest line.
bool longest_line(LocalSource& src, std::uint64_t* longest) {
  return line_lengths(src, [&](std::uint64_t n) {
    *longest = std::max(*longest, n);
    return true;
  });
}

// Which line is longer than `lrecl` (nothing will be written).
bool find_long_line(LocalSource& src, std::int64_t lrecl, LongLine* found) {
  std::uint64_t number = 0;
  const auto limit = static_cast<std::uint64_t>(lrecl);
  return line_lengths(src, [&](std::uint64_t n) {
    ++number;
    if (lrecl <= 0 || n <= limit) return true;
    *found = {number, n};
    return false;
  });
}

// A READ's output: records are gathered into blocks, and a full block is
// written by a thread of its own while the next one fills, so that copying
// the data into the file overlaps with reading the records. The thread
// starts with the first full block: a small READ writes once, from here.
// Only a sink nothing else writes may have the thread: standard error is
// tied to standard output, and the module's messages go there meanwhile.
class BlockWriter {
 public:
  BlockWriter(std::ostream& sink, bool threaded) : sink_(sink), threaded_(threaded) {
    blocks_[0] = std::make_unique<char[]>(kOutputBlock);
  }
  ~BlockWriter() { stop(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // One record and, for a record format, its line feed; false once a write failed.
  bool add(const char* p, std::size_t n, bool line_feed) {
    const std::size_t need = n + (line_feed ? 1 : 0);
    if (used_ + need > kOutputBlock) {
      if (!hand_over()) return false;
      if (need > kOutputBlock) {
        // Longer than a block: it goes out as it is, after what came before.
        if (!wait_idle()) return false;
        sink_.write(p, static_cast<std::streamsize>(n));
        if (line_feed) sink_.put('\n');
        return static_cast<bool>(sink_);
      }
    }
    char* dst = blocks_[current_].get() + used_;
    if (n > 0) std::memcpy(dst, p, n);
    if (line_feed) dst[n] = '\n';
    used_ += need;
    return true;
  }

  // Writes the rest and waits for the thread; false if any write failed.
  bool finish() {
    const bool idle = wait_idle();
    stop();
    if (!idle) return false;
    if (used_ > 0) sink_.write(blocks_[current_].get(), static_cast<std::streamsize>(used_));
    used_ = 0;
    return static_cast<bool>(sink_);
  }

 private:
  bool wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return ok_;
  }

  bool hand_over() {
    if (used_ == 0 || !wait_idle()) return ok_;
    if (!thread_.joinable()) {
      if (threaded_) {
        try {
          if (blocks_[1] == nullptr) blocks_[1] = std::make_unique<char[]>(kOutputBlock);
          thread_ = std::thread([this] { run(); });
        } catch (...) {
          // No thread or no second block: written from here, as below.
        }
      }
      if (!thread_.joinable()) {
        sink_.write(blocks_[current_].get(), static_cast<std::streamsize>(used_));
        used_ = 0;
        return ok_ = static_cast<bool>(sink_);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = blocks_[current_].get();
      job_len_ = used_;
      busy_ = true;
    }
    changed_.notify_all();
    current_ ^= 1;
    used_ = 0;
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      sink_.write(job_, static_cast<std::streamsize>(job_len_));
      const bool ok = static_cast<bool>(sink_);
      lock.lock();
      ok_ = ok_ && ok;
      busy_ = false;
      changed_.notify_all();
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  std::ostream& sink_;
  const bool threaded_;
  std::unique_ptr<char[]> blocks_[2];
  int current_ = 0;
  std::size_t used_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* job_ = nullptr;
  std::size_t job_len_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  bool ok_ = true;
  std::thread thread_;
};

}  // namespace

Job::Job(minihost::Runtime& runtime, host::Context* ctx, std::ostream& out, std::ostream& err)
    : runtime_(runtime), ctx_(ctx), out_(out), err_(err) {}

Job::~Job() { finish(); }

int Job::run(std::string_view text) {
  try {
    Script script;
    std::string error;
    if (!parse_script(text, &script, &error)) {
      report_text(error);
      return 1;
    }
    for (const Statement& st : script.statements)
      if (!execute(script, st)) return 1;
    out_.flush();
    return 0;
  } catch (const std::exception& e) {
    report_text(e.what());
    return 1;
  }
}

int Job::finish() {
  int rc = 0;
  auto deassign = routine_as<host::DeassignFn>(runtime_, host::slot::kDeassign);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    char name[16] = {};
    std::memcpy(name, it->data(), kFilerefLength);
    runtime_.take_substitutions();
    const Status s = deassign != nullptr ? deassign(name, ctx_) : kNotSupported;
    if (s != kOk) {
      report(s);
      rc = 1;
      continue;
    }
    runtime_.forget_fileref(it->data());
  }
  order_.clear();
  filerefs_.clear();
  return rc;
}

Job::Failure Job::capture(Status status) { return Failure{status, runtime_.take_substitutions()}; }

void Job::report(const Failure& failure) {
  err_ << "ERROR: " << hex8(failure.status) << ' ' << describe(failure.status, failure.attached) << '\n';
}

void Job::report_text(const std::string& text) { err_ << "ERROR: " << text << '\n'; }

bool Job::execute(const Script& script, const Statement& st) {
  runtime_.take_substitutions();  // nothing stale is reported with this statement
  if (st.verb != Verb::Set && st.verb != Verb::Assign && filerefs_.count(st.fileref) == 0) {
    report_text("fileref " + trim_blanks(st.fileref) + " is not assigned");
    return false;
  }
  switch (st.verb) {
    case Verb::Set:
      runtime_.set_variable(st.variable, st.value);
      return true;
    case Verb::Assign: return do_assign(script, st);
    case Verb::Deassign: return do_deassign(st);
    case Verb::Read:
    case Verb::Mread: return do_read(script, st);
    case Verb::Write:
    case Verb::Mwrite: return do_write(script, st);
    case Verb::List: return do_list(st);
    case Verb::Exists: return do_exists(st);
    case Verb::Info: return do_info(st);
  }
  return false;
}

std::optional<Job::Failure> Job::parse_options(const Script& script, const Statement& st,
                                               std::uint32_t flags, OptionBlock** block) {
  *block = nullptr;
  auto parse = routine_as<host::ParseFn>(runtime_, host::slot::kParse);
  if (parse == nullptr) return Failure{kNotSupported, {}};
  std::int32_t count = 0;
  if (st.options_begin == st.options_end) {
    // No options: the call only makes the block.
    const Status s = parse(nullptr, ctx_, nullptr, flags, nullptr, &count, block);
    if (s != kOk) return capture(s);
    return std::nullopt;
  }
  const Token* base = script.tokens.data();
  std::size_t pos = st.options_begin;
  while (pos < st.options_end) {
    host::TokenSource source{base + pos, base + st.options_end};
    count = 0;
    const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block);
    if (s != kOk) return capture(s);
    if (count <= 0) {
      runtime_.take_substitutions();
      return Failure{kBadKeyword, {std::string(), base[pos].typed}};
    }
    pos += std::min(static_cast<std::size_t>(count), st.options_end - pos);
  }
  return std::nullopt;
}

Status Job::free_options(const Statement& st, OptionBlock* block) {
  if (block == nullptr) return kOk;
  auto free_fn = routine_as<host::FreeOptionsFn>(runtime_, host::slot::kFreeOptions);
  if (free_fn == nullptr) return kNotSupported;
  char name[16] = {};
  std::memcpy(name, st.fileref.data(), kFilerefLength);
  return free_fn(name, ctx_, block);
}

bool Job::stream_format(const Script& script, const Statement& st) const {
  if (auto own = recfm_stream(script.tokens, st.options_begin, st.options_end)) return *own;
  auto it = filerefs_.find(st.fileref);
  return it != filerefs_.end() && it->second;
}

bool Job::do_assign(const Script& script, const Statement& st) {
  char name[16] = {};
  std::memcpy(name, st.fileref.data(), kFilerefLength);
  OptionBlock* block = nullptr;
  if (auto failure = parse_options(script, st, kAssignOptionFlags, &block)) {
    // Releasing needs the fileref to be known to the module; a new fileref's
    // block stays with the host heap until the runtime ends.
    free_options(st, block);
    runtime_.take_substitutions();
    report(*failure);
    return false;
  }
  auto assign = routine_as<host::AssignFn>(runtime_, host::slot::kAssign);
  const Status s = assign != nullptr ? assign(name, ctx_, kAccessMethod, st.path.data(),
                                              static_cast<std::int32_t>(st.path.size()), block)
                                     : kNotSupported;
  if (s != kOk) {
    const Failure failure = capture(s);
    free_options(st, block);
    runtime_.take_substitutions();
    report(failure);
    return false;
  }
  const std::string name8(name, kFilerefLength);
  runtime_.note_fileref(name8.data(), runtime_.module_node());
  if (filerefs_.count(name8) == 0) order_.push_back(name8);
  filerefs_[name8] =
      recfm_stream(script.tokens, st.options_begin, st.options_end).value_or(false);
  return true;
}

bool Job::do_deassign(const Statement& st) {
  char name[16] = {};
  std::memcpy(name, st.fileref.data(), kFilerefLength);
  auto deassign = routine_as<host::DeassignFn>(runtime_, host::slot::kDeassign);
  const Status s = deassign != nullptr ? deassign(name, ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  runtime_.forget_fileref(st.fileref.data());
  filerefs_.erase(st.fileref);
  order_.erase(std::remove(order_.begin(), order_.end(), st.fileref), order_.end());
  return true;
}

// The open-time options and, for a member, the directory it is opened
// through; a failure is reported and nothing is left held.
bool Job::prepare_open(const Script& script, const Statement& st, bool member, OptionBlock** block, DirBlock** dir) {
  if (auto failure = parse_options(script, st, kOpenOptionFlags, block)) {
    free_options(st, *block);
    report(*failure);
    return false;
  }
  if (member) {
    auto dir_open = routine_as<host::DirOpenFn>(runtime_, host::slot::kDirOpen);
    const Status s = dir_open != nullptr ? dir_open(dir, st.fileref.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      const Failure failure = capture(s);
      free_options(st, *block);
      report(failure);
      return false;
    }
  }
  return true;
}

bool Job::do_read(const Script& script, const Statement& st) {
  const bool member = st.verb == Verb::Mread;
  const bool stream = stream_format(script, st);

  // The local file first: one that cannot be written fails before any remote work.
  std::ofstream file;
  std::ostream* sink = &out_;
  if (st.has_local) {
    file.open(st.local, std::ios::binary | std::ios::trunc);
    if (!file) {
      report_text("cannot write '" + st.local + "': " + std::strerror(errno));
      return false;
    }
    sink = &file;
  }

  OptionBlock* block = nullptr;
  DirBlock* dir = nullptr;
  if (!prepare_open(script, st, member, &block, &dir)) return false;
  auto dir_close = routine_as<host::DirCloseFn>(runtime_, host::slot::kDirClose);

  host::OpenParams params{};
  params.mode = host::kOpenInput;
  params.options = block;
  Ffcb* ffcb = nullptr;
  Status s = kNotSupported;
  {
    // The download happens inside the open.
    Progress progress(std::string(verb_name(st.verb)) + " " + trim_blanks(st.fileref),
                      Progress::enabled() ? runtime_.files().directory() : std::string(), -1);
    if (member) {
      auto open = routine_as<host::MemberOpenFn>(runtime_, host::slot::kMemberOpen);
      if (open != nullptr)
        s = open(&ffcb, dir, st.path.data(), static_cast<std::int32_t>(st.path.size()), nullptr, &params);
    } else {
      auto open = routine_as<host::OpenFn>(runtime_, host::slot::kOpen);
      if (open != nullptr) s = open(&ffcb, st.fileref.data(), ctx_, &params);
    }
  }
  if (s != kOk) {
    const Failure failure = capture(s);
    if (dir != nullptr && dir_close != nullptr) dir_close(dir);
    free_options(st, block);
    report(failure);
    return false;
  }

  std::optional<Failure> failure;
  host::ReadFn read = routine_as<host::ReadFn>(runtime_, host::slot::kRead);
  host::DirectVector* table = nullptr;
  if (stream) {
    // The stream read is reached only through the open's record table.
    auto direct = routine_as<host::DirectVectorFn>(runtime_, host::slot::kDirectVector);
    s = direct != nullptr ? direct(ffcb, &table) : kNotSupported;
    if (s != kOk) {
      failure = capture(s);
    } else if (table == nullptr || table->read == nullptr) {
      failure = Failure{kNoBlock, {}};
    } else {
      read = reinterpret_cast<host::ReadFn>(table->read);
    }
  }
  if (!failure && read == nullptr) failure = Failure{kNotSupported, {}};

  // A record read that stores no record delivered nothing: an MGET open does
  // that once per switch to its next file, an open without a remote name on
  // every call, so only a long run of them ends the READ.
  static const char kUntouched = 0;
  void* const untouched = const_cast<char*>(&kUntouched);
  int empty_reads = 0;
  BlockWriter output(*sink, st.has_local);
  auto cannot_write = [&] {
    report_text("cannot write the output" + (st.has_local ? " to '" + st.local + "'" : std::string()));
    failure = Failure{};
  };
  while (!failure) {
    void* record = stream ? nullptr : untouched;
    std::int64_t length = 0;
    s = read(ffcb, &record, &length, 0);
    if (is_outcome(s, kEndOfData)) break;
    if (s != kOk) {
      failure = capture(s);
      break;
    }
    if (stream && (record == nullptr || length <= 0)) break;
    if (record == untouched) {
      if (++empty_reads == kMaxEmptyReads) break;
      continue;
    }
    empty_reads = 0;
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    if (!output.add(static_cast<const char*>(record), n, !stream)) cannot_write();
  }
  if (!output.finish() && !failure) cannot_write();

  if (member) {
    auto close = routine_as<host::CloseFn>(runtime_, host::slot::kMemberClose);
    s = close != nullptr ? close(ffcb) : kNotSupported;
  } else {
    auto close = routine_as<host::CloseFn>(runtime_, host::slot::kClose);
    s = close != nullptr ? close(ffcb) : kNotSupported;
  }
  if (s != kOk && !failure) failure = capture(s);
  // The record table is the host's to release once the open is closed.
  if (table != nullptr) {
    host::Pool* heap = runtime_.heap();
    heap->ops->release(heap, table, host::kReleaseWord3, host::kReleaseWord4);
  }
  if (dir != nullptr) {
    s = dir_close != nullptr ? dir_close(dir) : kNotSupported;
    if (s != kOk && !failure) failure = capture(s);
  }
  s = free_options(st, block);
  if (s != kOk && !failure) failure = capture(s);
  if (file.is_open()) {
    file.close();
    if (!file && !failure) {
      report_text("cannot write '" + st.local + "'");
      return false;
    }
  }
  if (failure) {
    if (failure->status != kOk) report(*failure);  // kOk: already reported
    return false;
  }
  return true;
}

bool Job::do_write(const Script& script, const Statement& st) {
  const bool member = st.verb == Verb::Mwrite;
  const bool stream = stream_format(script, st);

  // The local file first: one that cannot be read fails before any remote work.
  LocalSource src(st.local);
  auto cannot_read = [&] {
    report_text("cannot read '" + st.local + "': " + std::strerror(src.error() != 0 ? src.error() : ENOMEM));
  };
  if (src.error() != 0) {
    cannot_read();
    return false;
  }

  OptionBlock* block = nullptr;
  DirBlock* dir = nullptr;
  if (!prepare_open(script, st, member, &block, &dir)) return false;
  auto dir_close = routine_as<host::DirCloseFn>(runtime_, host::slot::kDirClose);

  host::OpenParams params{};
  Ffcb* ffcb = nullptr;
  auto open_as = [&](std::uint32_t mode) {
    params = host::OpenParams{};
    params.mode = mode;
    params.options = block;
    ffcb = nullptr;
    if (member) {
      auto open = routine_as<host::MemberOpenFn>(runtime_, host::slot::kMemberOpen);
      return open != nullptr ? open(&ffcb, dir, st.path.data(), static_cast<std::int32_t>(st.path.size()), nullptr, &params)
                             : kNotSupported;
    }
    auto open = routine_as<host::OpenFn>(runtime_, host::slot::kOpen);
    return open != nullptr ? open(&ffcb, st.fileref.data(), ctx_, &params) : kNotSupported;
  };
  auto close = [&]() {
    auto fn = routine_as<host::CloseFn>(runtime_, member ? host::slot::kMemberClose : host::slot::kClose);
    return fn != nullptr ? fn(ffcb) : kNotSupported;
  };
  // Everything the statement holds goes back; the first failure is kept.
  auto finish_statement = [&](std::optional<Failure> failure) {
    if (dir != nullptr) {
      const Status s = dir_close != nullptr ? dir_close(dir) : kNotSupported;
      if (s != kOk && !failure) failure = capture(s);
    }
    const Status s = free_options(st, block);
    if (s != kOk && !failure) failure = capture(s);
    if (failure) {
      if (failure->status != kOk) report(*failure);  // kOk: already reported
      return false;
    }
    return true;
  };

  // Records are checked against the record length before anything is
  // written. That length is known only from an open, and an output open
  // uploads at its close, so it is learned from an open with neither mode
  // bit, which stages nothing and uploads nothing.
  std::int64_t lrecl = 0;
  if (!stream) {
    // The longest line needs no record length: it is measured while that
    // open starts the client, which mostly waits for the server.
    bool measured = false;
    std::uint64_t longest = 0;
    Status opened = kOk, closed = kOk;
    {
      std::jthread measure([&] {
        try {
          measured = longest_line(src, &longest);
        } catch (...) {
          measured = false;  // no storage for the copy of a pipe
        }
      });
      opened = open_as(0);
      lrecl = params.lrecl;
      if (opened == kOk) closed = close();
    }
    if (opened != kOk) return finish_statement(capture(opened));
    if (closed != kOk) return finish_statement(capture(closed));
    if (!measured) {
      cannot_read();
      return finish_statement(Failure{});
    }
    if (lrecl > 0 && longest > static_cast<std::uint64_t>(lrecl)) {
      LongLine found;
      if (!src.rewind() || !find_long_line(src, lrecl, &found) || found.number == 0) {
        if (src.error() != 0) {
          cannot_read();
        } else {
          report_text("'" + st.local + "' changed while it was checked; nothing was written");
        }
        return finish_statement(Failure{});
      }
      report_text("line " + std::to_string(found.number) + " of '" + st.local + "' is " + std::to_string(found.length) +
                  " bytes, longer than the record length " + std::to_string(lrecl) + "; nothing was written");
      return finish_statement(Failure{});
    }
    if (!src.rewind()) {
      if (src.changed()) {
        report_text("'" + st.local + "' changed while it was checked; nothing was written");
      } else {
        cannot_read();
      }
      return finish_statement(Failure{});
    }
  }

  auto write = routine_as<host::WriteFn>(runtime_, host::slot::kWrite);
  if (write == nullptr) return finish_statement(Failure{kNotSupported, {}});
  if (Status s = open_as(host::kOpenOutput); s != kOk) return finish_statement(capture(s));
  std::optional<Failure> failure;
  auto put = [&](const char* p, std::size_t n) {
    if (Status s = write(ffcb, p, static_cast<std::int64_t>(n), 0, 0, 0); s != kOk) failure = capture(s);
    return !failure;
  };
  // The local file could not be read to its end, or is no longer what was
  // checked: the open is left unclosed, as its close would upload a part.
  bool abandoned = false;
  std::string_view data;
  if (stream) {
    lrecl = params.lrecl;
    const std::size_t room = LocalSource::kBlock;
    const std::size_t run = lrecl > 0 ? std::min(static_cast<std::size_t>(lrecl), room) : room;
    // Whole runs a block, so that only the file's last run is short.
    while (!failure && !abandoned) {
      if (!src.next(&data, room / run * run)) {
        abandoned = true;
        break;
      }
      if (data.empty()) break;
      for (std::size_t at = 0; at < data.size() && !failure; at += run) put(data.data() + at, std::min(run, data.size() - at));
    }
  } else {
    // A line across two blocks is put together here; the first pass bounds it.
    std::string carry;
    const auto limit = static_cast<std::size_t>(lrecl);
    while (!failure && !abandoned) {
      if (!src.next(&data) || src.changed()) {
        abandoned = true;
        break;
      }
      if (data.empty()) break;
      while (!data.empty() && !failure) {
        const void* nl = std::memchr(data.data(), '\n', data.size());
        const std::size_t n = nl == nullptr ? data.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
        if (lrecl > 0 && carry.size() + n > limit) {
          abandoned = true;
          break;
        }
        if (nl == nullptr) {
          carry.append(data);
          break;
        }
        if (carry.empty()) {
          put(data.data(), n);
        } else {
          carry.append(data.data(), n);
          put(carry.data(), carry.size());
          carry.clear();
        }
        data.remove_prefix(n + 1);
      }
    }
    if (!failure && !abandoned && !carry.empty()) put(carry.data(), carry.size());
  }
  if (abandoned) {
    if (src.error() != 0) {
      cannot_read();
    } else {
      report_text("'" + st.local + "' changed while it was written; nothing was uploaded");
    }
    return finish_statement(Failure{});
  }
  // A write that failed leaves the staging file short: the module's close
  // then uploads nothing and says so.
  bool failed = failure.has_value();
  if (failed) report(*failure);
  Status closed = kOk;
  {
    Progress progress(std::string(verb_name(st.verb)) + " " + trim_blanks(st.fileref), "",
                      failed ? -1 : static_cast<std::int64_t>(src.size()));
    closed = close();
  }
  if (closed != kOk) {
    report(capture(closed));
    failed = true;
  }
  return finish_statement(failed ? std::optional<Failure>(Failure{}) : std::nullopt);
}

bool Job::do_list(const Statement& st) {
  auto dir_open = routine_as<host::DirOpenFn>(runtime_, host::slot::kDirOpen);
  auto dir_next = routine_as<host::DirNextFn>(runtime_, host::slot::kDirNext);
  auto dir_close = routine_as<host::DirCloseFn>(runtime_, host::slot::kDirClose);
  DirBlock* dir = nullptr;
  Status s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  std::uint32_t request = 0;
  if (st.info) request |= host::kNextInfo;
  if (st.split_ext) request |= host::kNextSplitExt;
  if (st.copy_ext) request |= host::kNextCopyExt;

  std::optional<Failure> failure;
  if (dir_next == nullptr) failure = Failure{kNotSupported, {}};
  void* cursor = nullptr;
  while (!failure) {
    char name[kDirNameBuffer];
    char ext[8];
    std::memset(ext, ' ', sizeof ext);
    std::int32_t name_len = 0;
    host::FileInfo info{};
    s = dir_next(&cursor, dir, name, &name_len, ext, request, st.info ? &info : nullptr);
    if (is_outcome(s, kEndOfPass)) break;
    if (s != kOk) {
      failure = capture(s);
      break;
    }
    name_len = std::clamp<std::int32_t>(name_len, 0, static_cast<std::int32_t>(kDirNameBuffer));
    std::string line(name, static_cast<std::size_t>(name_len));
    if (st.split_ext || st.copy_ext) line += '\t' + trim_blanks(std::string_view(ext, sizeof ext));
    if (st.info) {
      line += '\t';
      line += (info.kind & host::kKindDirectory) != 0 ? "dir" : (info.kind & host::kKindFile) != 0 ? "file" : "?";
    }
    out_ << line << '\n';
  }
  s = dir_close != nullptr ? dir_close(dir) : kNotSupported;
  if (s != kOk && !failure) failure = capture(s);
  if (failure) {
    report(*failure);
    return false;
  }
  return true;
}

bool Job::do_exists(const Statement& st) {
  Status s = kNotSupported;
  std::optional<Failure> failure;
  if (!st.has_path) {
    auto exists = routine_as<host::ExistsFn>(runtime_, host::slot::kExistsFile);
    if (exists != nullptr) s = exists(st.fileref.data(), ctx_);
  } else {
    auto dir_open = routine_as<host::DirOpenFn>(runtime_, host::slot::kDirOpen);
    auto dir_close = routine_as<host::DirCloseFn>(runtime_, host::slot::kDirClose);
    auto exists = routine_as<host::MemberExistsFn>(runtime_, host::slot::kMemberExists);
    DirBlock* dir = nullptr;
    s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      report(s);
      return false;
    }
    s = exists != nullptr
            ? exists(dir, st.path.data(), static_cast<std::int32_t>(st.path.size()), nullptr)
            : kNotSupported;
    if (s != kOk && !is_outcome(s, kNotFound)) failure = capture(s);
    const Status closed = dir_close != nullptr ? dir_close(dir) : kNotSupported;
    if (closed != kOk && !failure) failure = capture(closed);
  }
  if (failure) {
    report(*failure);
    return false;
  }
  if (s == kOk) {
    out_ << "yes\n";
  } else if (is_outcome(s, kNotFound)) {
    runtime_.take_substitutions();  // the member's name: no error here
    out_ << "no\n";
  } else {
    report(s);
    return false;
  }
  return true;
}

bool Job::do_info(const Statement& st) {
  auto info_fn = routine_as<host::InfoFn>(runtime_, host::slot::kInfo);
  host::FileInfo info{};
  const Status s =
      info_fn != nullptr ? info_fn(nullptr, st.fileref.data(), ctx_, nullptr, nullptr, &info) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  std::string path;
  if (info.path != nullptr && info.path_len > 0) path.assign(info.path, static_cast<std::size_t>(info.path_len));
  out_ << "path: " << path << '\n';
  out_ << "kind: "
       << ((info.kind & host::kKindDirectory) != 0 ? "dir" : (info.kind & host::kKindFile) != 0 ? "file" : "?")
       << '\n';
  return true;
}

}  // namespace qavx::cli
