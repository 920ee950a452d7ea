// dols: a remote listing read into the FFCB's name list, and
// mget_next_file: the next name of that list fetched into the staging file.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "module/exports.h"
#include "session/reply.h"
#include "session/session.h"

namespace qavx {

namespace {

// Flags the running client refused, remembered for its whole session.
constexpr std::uint32_t LS_NO_ONE_PER_LINE = 0x1;  // "ls -1"
constexpr std::uint32_t LS_NO_ALL = 0x2;           // "ls -a" as well

constexpr std::size_t kCarry = 4096;              // an unfinished line, at most
constexpr std::size_t kMaxName = kNameTextSize - 1;
constexpr std::int64_t kListingNoteBytes = 58000;
constexpr std::size_t kShownCut = 64;
constexpr int kLongFields = 8;                    // fields before the name in a long line

bool has_upper(std::string_view text, std::string_view upper_pattern) {
  char buf[kCarry + 1];
  const std::size_t n = std::min(text.size(), kCarry);
  std::memcpy(buf, text.data(), n);
  wztxxlt(2, buf, buf, static_cast<std::int32_t>(n));
  return wzstndx(buf, static_cast<std::int32_t>(n), upper_pattern.data(),
                 static_cast<std::int32_t>(upper_pattern.size())) >= 0;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view strip_prompts(std::string_view s) {
  for (;;) {
    if (s.substr(0, 7) == "psftp> ") {
      s.remove_prefix(7);
    } else {
      return s;
    }
  }
}

// The listing of one call: its command, the lines of the reply, the names.
class Listing {
 public:
  explicit Listing(Ffcb& f) : f_(f), rec_(*f.fileref_rec) {
    for (NameEntry* e = f.name_first; e != nullptr; e = e->next) last_ = e;
  }

  Status run();

 private:
  bool build_command();
  static void sink(void* self, const char* raw, std::int32_t n) {
    static_cast<Listing*>(self)->take(raw, static_cast<std::size_t>(n));
  }
  void take(const char* raw, std::size_t n);
  void line(std::string_view text);
  void first_line(std::string_view text, bool crlf);
  void entry_line(std::string_view text);
  void add(std::string_view name);
  void flush_remainder();
  Status read_plain();
  Status read_marked();
  Status end(Status s);
  Status fail_command() {
    f_.command[f_.command_len] = '\0';
    return host::fail_with(msg::kStepFailed, std::string_view(f_.command, static_cast<std::size_t>(f_.command_len)));
  }
  std::string_view command_text() const {
    std::size_t n = static_cast<std::size_t>(f_.command_len);
    if (n >= static_cast<std::size_t>(rec_.line_end_len)) n -= static_cast<std::size_t>(rec_.line_end_len);
    return {f_.command, n};
  }

  Ffcb& f_;
  FilerefRecord& rec_;
  NameEntry* last_ = nullptr;
  Status error_ = kOk;          // a name-list failure ends the listing
  bool one_per_line_ = false;   // the command asked for one name per line
  bool has_flag_ = false;       // the command has a flag the client may refuse
  bool heading_done_ = false;
  bool first_seen_ = false;
  bool skip_dotdot_ = false;
  bool long_layout_ = false;
  bool refused_ = false;
  bool failed_ = false;          // the first line reports a failure
  bool no_match_ = false;        // MGET: the pattern matched nothing
  std::string_view token_;
  char cmd_echo_[kCommandSize + 8];
  std::size_t cmd_echo_len_ = 0;
  char carry_[kCarry];
  std::size_t carry_len_ = 0;
  std::size_t overflow_len_ = 0;  // bytes of a line too long to keep
  char overflow_head_[kShownCut];
  std::int64_t total_ = 0;
};

bool Listing::build_command() {
  const bool mget = f_.path_len > 0 && (f_.flags & OPT_MGET);
  const bool lsa = (f_.flags & OPT_LSA) != 0;
  const bool no_one = (rec_.ls_refused & LS_NO_ONE_PER_LINE) != 0;
  std::string_view verb;
  std::string_view arg;
  if (mget || f_.lsfile_len > 0) {
    verb = no_one ? "ls " : "ls -1 ";
    arg = mget ? std::string_view(f_.remote_name == nullptr ? "" : f_.remote_name, static_cast<std::size_t>(f_.remote_name_len))
               : std::string_view(f_.lsfile, static_cast<std::size_t>(f_.lsfile_len));
  } else if (lsa) {
    verb = !no_one ? "ls -1a" : (rec_.ls_refused & LS_NO_ALL) ? "ls " : "ls -a ";
  } else {
    verb = no_one ? "ls " : "ls -1";
  }
  one_per_line_ = !no_one;
  has_flag_ = verb.find('-') != std::string_view::npos;
  const std::size_t len = verb.size() + arg.size() + static_cast<std::size_t>(rec_.line_end_len);
  if (len > kCommandSize) return false;
  f_.command_len = wzstcat(f_.command, static_cast<std::int32_t>(len), -1, 3, verb.data(),
                           static_cast<std::int32_t>(verb.size()), arg.data(), static_cast<std::int32_t>(arg.size()),
                           rec_.line_end, rec_.line_end_len);
  const std::string_view shown = command_text();
  std::memcpy(cmd_echo_, "sftp> ", 6);
  std::memcpy(cmd_echo_ + 6, shown.data(), shown.size());
  cmd_echo_len_ = 6 + shown.size();
  return true;
}

void Listing::take(const char* raw, std::size_t n) {
  total_ += static_cast<std::int64_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = raw[i];
    if (c == '\n') {
      if (overflow_len_ > 0) {
        host::ypmlog(msg::kSet, msg::kLineTooLong, std::string_view(overflow_head_, kShownCut),
                     static_cast<std::int64_t>(overflow_len_));
        overflow_len_ = 0;
      } else {
        line(std::string_view(carry_, carry_len_));
      }
      carry_len_ = 0;
      continue;
    }
    if (overflow_len_ > 0) {
      ++overflow_len_;
    } else if (carry_len_ == kCarry) {
      std::memcpy(overflow_head_, carry_, kShownCut);
      overflow_len_ = carry_len_ + 1;
      carry_len_ = 0;
    } else {
      carry_[carry_len_++] = c;
    }
  }
}

void Listing::flush_remainder() {
  std::string_view rest(carry_, carry_len_);
  carry_len_ = 0;
  // The prompts after the last line belong to the exchange, not the listing.
  while (ends_with(rest, "psftp> ") || ends_with(rest, "sftp> ")) {
    rest.remove_suffix(ends_with(rest, "psftp> ") ? 7 : 6);
  }
  if (!rest.empty()) line(rest);
}

void Listing::line(std::string_view text) {
  // Never part of a name; OpenSSH ends the lines of its error texts so.
  const bool crlf = !text.empty() && text.back() == '\r';
  if (crlf) text.remove_suffix(1);
  if (error_ != kOk || refused_) return;
  // The echo of the command and of the marker are the exchange's, not names.
  if (!token_.empty() && has_upper(text, token_)) return;
  if (text == std::string_view(cmd_echo_, cmd_echo_len_)) return;
  text = strip_prompts(text);
  if (!heading_done_) {
    heading_done_ = true;
    // A client that heads its listing so lists in the long layout, "." or not.
    if (text.substr(0, 18) == "Listing directory ") {
      long_layout_ = true;
      f_.flags |= LIST_LONG;
      return;
    }
  }
  if (!first_seen_) {
    first_seen_ = true;
    first_line(text, crlf);
    return;
  }
  if (skip_dotdot_) {
    skip_dotdot_ = false;
    if (ends_with(text, " ..")) return;
  }
  entry_line(text);
}

void Listing::first_line(std::string_view text, bool crlf) {
  // A refused flag is recognised before any other text of the reply.
  if (has_flag_ && (text.find("Invalid flag") != std::string_view::npos || has_upper(text, "UNABLE TO OPEN -1") ||
                    has_upper(text, "UNABLE TO OPEN -A"))) {
    refused_ = true;
    return;
  }
  // A bare "no such file" counts only as an error line, not as a name that
  // happens to say so.
  const bool failure = has_upper(text, "CANONICALISE") || has_upper(text, "CAN'T LS") ||
                       has_upper(text, "UNABLE TO OPEN") || (crlf && has_upper(text, "NO SUCH FILE"));
  if (failure) {
    if (f_.flags & OPT_MGET) {
      no_match_ = true;
    } else {
      failed_ = true;
    }
    return;
  }
  if (ends_with(text, " .")) {
    long_layout_ = true;
    f_.flags |= LIST_LONG;
    skip_dotdot_ = true;
    return;
  }
  entry_line(text);
}

void Listing::entry_line(std::string_view text) {
  if (long_layout_) {
    // The name follows the first eight fields, blanks and all; a shorter
    // line has its last field as the name.
    std::size_t pos = 0;
    int fields = 0;
    while (fields < kLongFields && pos < text.size()) {
      while (pos < text.size() && text[pos] == ' ') ++pos;
      if (pos == text.size()) break;
      while (pos < text.size() && text[pos] != ' ') ++pos;
      ++fields;
    }
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (fields == kLongFields && pos < text.size()) {
      add(text.substr(pos));
    } else {
      const std::size_t blank = text.rfind(' ');
      add(blank == std::string_view::npos ? text : text.substr(blank + 1));
    }
    return;
  }
  if (one_per_line_) {
    add(text);
    return;
  }
  // Names in columns: a blank ends a name.
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
    if (pos > start) add(text.substr(start, pos - start));
  }
}

void Listing::add(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return;
  if ((f_.flags & OPT_LS) && name[0] == '.') return;
  if (error_ != kOk) return;
  if (name.size() > kMaxName) {
    host::ypmlog(msg::kSet, msg::kNameTooLong, name.substr(0, kShownCut), static_cast<std::int64_t>(name.size()));
    return;
  }
  if (f_.name_pool == nullptr) {
    f_.name_pool = host::ympoolc();
    if (f_.name_pool == nullptr) {
      error_ = kNoStorage;
      return;
    }
  }
  auto* e = static_cast<NameEntry*>(vmalcp_handler(f_.name_pool, sizeof(NameEntry), host::kAllocListEntry));
  if (e == nullptr) {
    error_ = kNoListEntry;
    return;
  }
  e->next = nullptr;
  e->length = static_cast<std::int32_t>(name.size());
  std::memcpy(e->text, name.data(), name.size());
  if (last_ == nullptr) {
    f_.name_first = e;
  } else {
    last_->next = e;
  }
  last_ = e;
  f_.name_next = f_.name_first;
  if (f_.flags & OPT_DEBUG) host::ypmlog(msg::kSet, msg::kEcho, name);
}

// A client that echoes or prompts: the reply ends when it is ready again.
Status Listing::read_marked() {
  for (;;) {
    Reply reply(f_, {command_text()});
    token_ = reply.token();
    if (reply.write_command() != kOk) {
      const Status s = fail_command();
      host::ypmlog(msg::kSet, msg::kEcho, command_text());
      return s;
    }
    const Status r = reply.read(&Listing::sink, this);
    flush_remainder();
    token_ = {};
    if (r == kPipeTimeout) return host::fail_with(msg::kNoOutput);
    if (r != kOk) return end(r);
    if (!refused_) return end(error_);
    rec_.ls_refused |= (rec_.ls_refused & LS_NO_ONE_PER_LINE) ? LS_NO_ALL : LS_NO_ONE_PER_LINE;
    refused_ = heading_done_ = first_seen_ = false;
    if (!build_command()) return fail_command();
  }
}

// A client that neither echoes nor prompts: the old pacing, and the end of
// the listing when the client falls silent.
Status Listing::read_plain() {
  host::TkProcess* p = rec_.client;
  Reply writer(f_);
  if (writer.write_command() != kOk) {
    const Status s = fail_command();
    host::ypmlog(msg::kSet, msg::kEcho, command_text());
    return s;
  }
  bool first = true;
  char chunk[host::kMaxRead + 1];
  host::wttimer(f_.wait_ms);
  for (;;) {
    Status s = p->ops->wait(p, f_.wait_ms, rec_.journal);
    if (s == kPipeTimeout) {
      if (first) return host::fail_with(msg::kNoOutput);
      if (total_ > kListingNoteBytes) host::ypmlog(msg::kSet, msg::kListingCut);
      break;
    }
    if (s == kPipeEnded) break;
    if (s != kOk) return end(s);
    std::int64_t n = 0;
    s = p->ops->read(p, host::kReadNow, chunk, host::kMaxRead, &n, rec_.journal);
    if (s == kPipeEnded) break;
    if (s == kPipeTimeout) return host::fail_with(msg::kNoOutput);
    if (s != kOk) return end(s);
    if (n < 0 || n > host::kMaxRead) n = 0;
    if (f_.flags & OPT_DEBUG) host::ypmlog(msg::kSet, msg::kEcho, std::string_view(chunk, static_cast<std::size_t>(n)));
    if (n > 0) {
      std::memcpy(rec_.out_raw, chunk, static_cast<std::size_t>(n));
      std::memcpy(rec_.out_upper, chunk, static_cast<std::size_t>(n));
      wztxxlt(2, rec_.out_upper, rec_.out_upper, static_cast<std::int32_t>(n));
      f_.output_len = static_cast<std::int32_t>(n);
      take(chunk, static_cast<std::size_t>(n));
      first = false;
    }
    if (refused_) {
      rec_.ls_refused |= (rec_.ls_refused & LS_NO_ONE_PER_LINE) ? LS_NO_ALL : LS_NO_ONE_PER_LINE;
      refused_ = heading_done_ = first_seen_ = false;
      carry_len_ = 0;
      first = true;
      if (!build_command()) return fail_command();
      if (writer.write_command() != kOk) return fail_command();
    }
    host::wttimer(f_.wait_ms);
  }
  flush_remainder();
  return end(error_);
}

Status Listing::end(Status s) {
  f_.client_status = s;
  if (s != kOk) return fail_command();
  if (no_match_) {
    host::ypmlog(msg::kSet, msg::kMgetNoMatch);
    f_.client_status = kMgetQuote;
    return fail_command();
  }
  if (failed_) {
    if (f_.lsfile_len > 0) {
      const std::string_view lsfile(f_.lsfile, static_cast<std::size_t>(f_.lsfile_len));
      if (lsfile[0] != '*') host::ypmlog(msg::kSet, msg::kLsfileFailed, lsfile);
      return host::fail_with(msg::kStepFailed, lsfile);
    }
    return host::fail_with(msg::kStepFailed, std::string_view(f_.path == nullptr ? "" : f_.path,
                                                              static_cast<std::size_t>(f_.path_len)));
  }
  return kOk;
}

Status Listing::run() {
  const bool mget = f_.path_len > 0 && (f_.flags & OPT_MGET);
  if (mget && unsafe_name({f_.remote_name == nullptr ? "" : f_.remote_name, static_cast<std::size_t>(f_.remote_name_len)})) {
    return refuse_name({f_.remote_name, static_cast<std::size_t>(f_.remote_name_len)});
  }
  if (!mget && f_.lsfile_len > 0 && unsafe_name({f_.lsfile, static_cast<std::size_t>(f_.lsfile_len)})) {
    return refuse_name({f_.lsfile, static_cast<std::size_t>(f_.lsfile_len)});
  }
  if (!build_command()) return fail_command();
  if ((f_.flags & (OPT_MGET | OPT_LSA)) == 0) f_.flags |= OPT_LS;
  return rec_.client_kind == CLIENT_PLAIN ? read_plain() : read_marked();
}

}  // namespace

Status dols(Ffcb& f) {
  Listing listing(f);
  return listing.run();
}

Status mget_next_file(Ffcb& f) {
  NameEntry* e = f.name_next;
  if (e == nullptr) return kEndOfData;
  FilerefRecord& rec = *f.fileref_rec;
  const std::string_view name(e->text, static_cast<std::size_t>(e->length));
  const std::string_view local(f.staging_path == nullptr ? "" : f.staging_path, static_cast<std::size_t>(f.staging_path_len));
  f.name_next = e->next;  // moved first: the next call takes the following name whatever happens here

  // The current name is the open's remote name, so the two never disagree.
  host::pool_free(f.owner->pool, f.remote_name);
  f.remote_name = static_cast<char*>(host::pool_alloc(f.owner->pool, name.size() + 1));
  if (f.remote_name == nullptr) {
    f.remote_name_len = 0;
    return kNoStorage;
  }
  std::memcpy(f.remote_name, name.data(), name.size());
  f.remote_name[name.size()] = '\0';
  f.remote_name_len = e->length;

  if (Status s = build_transfer(f, "get ", name, local, name); s != kOk) return s;

  char buf[kCommandSize + 2];
  Reply reply(f, {name, local, joined_name(rec, name, buf, sizeof buf)});
  const std::string_view shown(f.command, static_cast<std::size_t>(f.command_len - rec.line_end_len));
  if (Status s = exchange(f, reply, shown); s != kOk) return s;
  if (reply.has(TEXT_TRANSFER_FAILED)) return kMgetSkipped;
  return kOk;
}

}  // namespace qavx
