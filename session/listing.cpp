// dols: a remote listing read into the FFCB's name list, and
// mget_next_file: the next name of that list fetched into the staging file.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "session/reply.h"
#include "session/session.h"

namespace qavx {

namespace {

// Flags the running client refused, remembered for its whole session.
constexpr std::uint32_t LS_NO_ONE_PER_LINE = 0x1;  // "ls -1"
constexpr std::uint32_t LS_NO_ALL = 0x2;           // "ls -a" as well

constexpr std::size_t kMaxName = kNameTextSize - 1;
constexpr std::size_t kNameBlock = 64 * 1024;
constexpr std::size_t kShownCut = 64;
constexpr std::string_view kHeading = "Listing directory ";

// The listing of one call. Its layout is known from the command and the
// client: OpenSSH's and psftp's listings are long lines, one entry each;
// a client of unknown kind lists one name per line.
class Listing {
 public:
  explicit Listing(Ffcb& f) : f_(f), rec_(*f.fileref_rec) {
    for (NameEntry* e = f.name_first; e != nullptr; e = e->next) last_ = e;
  }

  Status run();

 private:
  Status build();
  static void sink(void* self, std::string_view line, bool crlf, bool cut) {
    static_cast<Listing*>(self)->take(line, crlf, cut);
  }
  void take(std::string_view line, bool crlf, bool cut);
  void hold(std::string_view name, char type, std::int64_t size);
  void commit();
  void add(std::string_view name, char type = 0, std::int64_t size = -1);
  Status end(Reply& reply, Status r);

  Ffcb& f_;
  FilerefRecord& rec_;
  NameEntry* last_ = nullptr;
  Status error_ = kOk;  // a name-list failure ends the listing
  bool long_layout_ = false;
  bool pattern_ = false;
  bool refused_ = false;
  std::string_view prefix_;  // what a listed name begins with that is not its own
  char prefix_buf_[kCommandSize + 2];
  // A name whose line is not yet known to be its last: a line feed inside
  // it would continue on the next line.
  char held_[kNameTextSize + kCommandSize];
  std::size_t held_len_ = 0;
  bool holding_ = false;
  bool held_broken_ = false;
  char held_type_ = 0;
  std::int64_t held_size_ = -1;
  char dir_[kCommandSize];  // psftp: the directory its heading names
  std::size_t dir_len_ = 0;
  char pattern_dir_[kCommandSize];  // the directory an absolute pattern lists
  std::size_t pattern_dir_len_ = 0;
  char pattern_abs_[kCommandSize];  // and the pattern itself, a directory perhaps
  std::size_t pattern_abs_len_ = 0;
};

Status Listing::build() {
  const bool mget = f_.path_len > 0 && (f_.flags & OPT_MGET);
  const bool lsa = (f_.flags & OPT_LSA) != 0;
  std::string_view arg;
  if (mget) {
    arg = {f_.remote_name == nullptr ? "" : f_.remote_name, static_cast<std::size_t>(f_.remote_name_len)};
  } else if (f_.lsfile_len > 0) {
    arg = {f_.lsfile, static_cast<std::size_t>(f_.lsfile_len)};
  }
  pattern_ = !arg.empty();
  const std::uint32_t kind = rec_.session.kind;
  long_layout_ = kind == CLIENT_ECHOES || kind == CLIENT_PROMPTS;
  if (long_layout_) f_.flags |= LIST_LONG;
  char abs_buf[kCommandSize];
  if (pattern_) {
    // An absolute pattern: no name reaches the client as a flag.
    arg = absolute_name(rec_, arg, abs_buf, sizeof abs_buf);
    if (arg.empty()) return refuse_name({f_.remote_name, static_cast<std::size_t>(f_.remote_name_len)});
    const std::size_t slash = arg.rfind('/');
    pattern_dir_len_ = slash == std::string_view::npos ? 0 : slash == 0 ? 1 : slash;
    std::memcpy(pattern_dir_, arg.data(), pattern_dir_len_);
    pattern_abs_len_ = arg.size();
    std::memcpy(pattern_abs_, arg.data(), arg.size());
    const std::string_view cwd(rec_.session.cwd, static_cast<std::size_t>(rec_.session.cwd_len));
    if (!cwd.empty() && cwd.size() + 1 < sizeof prefix_buf_) {
      std::memcpy(prefix_buf_, cwd.data(), cwd.size());
      std::size_t n = cwd.size();
      if (cwd.back() != '/') prefix_buf_[n++] = '/';
      prefix_ = {prefix_buf_, n};
    }
  }
  std::string_view word;
  if (kind == CLIENT_ECHOES) {
    word = pattern_ ? "ls -ln " : lsa ? "ls -lan" : "ls -ln";
  } else if (kind == CLIENT_PROMPTS) {
    word = pattern_ ? "ls " : "ls";  // psftp takes no flags and always lists long
  } else {
    word = pattern_ ? (refused_ ? "ls " : "ls -1 ") : lsa ? (refused_ ? "ls -a" : "ls -1a") : (refused_ ? "ls" : "ls -1");
  }
  return build_command(f_, Verb::Ls, word, arg, {}, true);
}

void Listing::take(std::string_view line, bool crlf, bool cut) {
  if (error_ != kOk) return;
  if (cut) {
    commit();
    host::ypmlog(msg::kSet, msg::kLineTooLong, line.substr(0, kShownCut), static_cast<std::int64_t>(line.size()));
    return;
  }
  if (!long_layout_) {
    add(line);
    return;
  }
  if (rec_.session.kind == CLIENT_ECHOES && crlf) return;  // the client's own words
  if (line.substr(0, kHeading.size()) == kHeading && rec_.session.kind == CLIENT_PROMPTS && !holding_) {
    // Only the heading of the directory asked for names where entries live.
    const std::string_view dir = line.substr(kHeading.size());
    if (dir == std::string_view(pattern_dir_, pattern_dir_len_) || dir == std::string_view(pattern_abs_, pattern_abs_len_)) {
      dir_len_ = std::min(dir.size(), sizeof dir_);
      std::memcpy(dir_, dir.data(), dir_len_);
    }
    return;
  }
  char type = 0;
  std::int64_t size = 0;
  std::string_view name;
  if (parse_long_line(line, &type, &size, &name)) {
    commit();
    hold(name, type, size);
    return;
  }
  // Not a line of its own: the held name had a line feed in it.
  if (holding_) held_broken_ = true;
}

void Listing::hold(std::string_view name, char type, std::int64_t size) {
  held_type_ = type;
  held_size_ = size;
  holding_ = true;
  held_broken_ = false;
  held_len_ = std::min(name.size(), sizeof held_);
  std::memcpy(held_, name.data(), held_len_);
}

void Listing::commit() {
  if (!holding_) return;
  holding_ = false;
  std::string_view name(held_, held_len_);
  if (held_broken_) {
    host::ypmlog(msg::kSet, msg::kUnlistable, name.substr(0, kShownCut));
    return;
  }
  char joined[sizeof held_ + sizeof dir_ + 2];
  if (pattern_ && rec_.session.kind == CLIENT_PROMPTS && dir_len_ > 0) {
    // psftp lists a pattern's matches by their own names, under their directory.
    std::size_t n = dir_len_;
    std::memcpy(joined, dir_, n);
    if (joined[n - 1] != '/') joined[n++] = '/';
    std::memcpy(joined + n, name.data(), name.size());
    name = {joined, n + name.size()};
  }
  if (!prefix_.empty() && name.size() > prefix_.size() && name.substr(0, prefix_.size()) == prefix_) {
    name.remove_prefix(prefix_.size());
  }
  add(name, held_type_, held_size_);
}

void Listing::add(std::string_view name, char type, std::int64_t size) {
  if (name.empty() || name == "." || name == "..") return;
  if ((f_.flags & OPT_LS) && name[0] == '.') return;
  if (error_ != kOk) return;
  if (name.size() > kMaxName) {
    host::ypmlog(msg::kSet, msg::kNameTooLong, name.substr(0, kShownCut), static_cast<std::int64_t>(name.size()));
    return;
  }
  // psftp shows a link as a link; only OpenSSH's listing sees through it.
  if (type == 'l' && rec_.session.kind == CLIENT_ECHOES) type = 0;
  if (Status s = append_name(f_, last_, name, type, size); s != kOk) {
    error_ = s;
    return;
  }
  if (f_.flags & OPT_DEBUG) host::ypmlog(msg::kSet, msg::kEcho, name);
}

Status Listing::end(Reply& reply, Status r) {
  f_.client_status = r;
  const auto shown_command = [&] {
    std::size_t n = static_cast<std::size_t>(f_.command_len);
    if (n >= static_cast<std::size_t>(rec_.line_end_len)) n -= static_cast<std::size_t>(rec_.line_end_len);
    return std::string_view(f_.command, n);
  };
  if (r == kPipeTimeout) return reply.timed_out() ? reply.timeout_failure() : host::fail_with(msg::kNoOutput);
  if (r != kOk) {
    if (r != kToldByMessage && !reply.last_words().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.last_words());
    return host::fail_with(msg::kStepFailed, shown_command());
  }
  commit();
  if (error_ != kOk) {
    f_.client_status = error_;
    return host::fail_with(msg::kStepFailed, shown_command());
  }
  const bool mget = f_.path_len > 0 && (f_.flags & OPT_MGET);
  const bool none = f_.name_first == nullptr;
  if (mget && (reply.has(TEXT_MISSING) || (none && rec_.session.kind == CLIENT_PROMPTS))) {
    host::ypmlog(msg::kSet, msg::kMgetNoMatch);
    f_.client_status = kMgetQuote;
    return host::fail_with(msg::kStepFailed, shown_command());
  }
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    if (!reply.failure_line().empty()) host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
    if (f_.lsfile_len > 0) {
      const std::string_view lsfile(f_.lsfile, static_cast<std::size_t>(f_.lsfile_len));
      if (lsfile[0] != '*') host::ypmlog(msg::kSet, msg::kLsfileFailed, lsfile);
      return host::fail_with(msg::kStepFailed, lsfile);
    }
    return host::fail_with(msg::kStepFailed,
                           std::string_view(f_.path == nullptr ? "" : f_.path, static_cast<std::size_t>(f_.path_len)));
  }
  return kOk;
}

Status Listing::run() {
  if ((f_.flags & (OPT_MGET | OPT_LSA)) == 0) f_.flags |= OPT_LS;
  for (int attempt = 0;; ++attempt) {
    if (Status s = build(); s != kOk) return s;
    Reply reply(f_, Verb::Ls);
    reply.until_silent();
    if (reply.write_command() != kOk) return write_failed(f_, reply, "ls");
    const Status r = reply.read(&Listing::sink, this);
    // A client of unknown kind that refused the flag gets the plain command once.
    if (r == kOk && reply.has(TEXT_BAD_FLAG) && !long_layout_ && attempt == 0) {
      refused_ = true;
      continue;
    }
    return end(reply, r);
  }
}

}  // namespace

Status append_name(Ffcb& f, NameEntry*& last, std::string_view name, char type, std::int64_t size) {
  if (f.name_pool == nullptr) {
    f.name_pool = host::ympoolc();
    if (f.name_pool == nullptr) return kNoStorage;
  }
  // Only the module reads past the name, so an entry is as long as its name;
  // entries are cut from large blocks of the pool, which is deleted whole.
  const std::size_t bytes = (offsetof(NameEntry, text) + name.size() + 1 + 7) & ~std::size_t{7};
  NameEntry* e = nullptr;
  if (bytes > kNameBlock / 4) {
    e = static_cast<NameEntry*>(vmalcp_handler(f.name_pool, bytes, host::kAllocListEntry));
  } else {
    if (f.name_chunk == nullptr || f.name_chunk_left < bytes) {
      f.name_chunk = static_cast<char*>(vmalcp_handler(f.name_pool, kNameBlock, host::kAllocListEntry));
      f.name_chunk_left = f.name_chunk == nullptr ? 0 : kNameBlock;
    }
    if (f.name_chunk != nullptr) {
      e = reinterpret_cast<NameEntry*>(f.name_chunk);
      f.name_chunk += bytes;
      f.name_chunk_left -= bytes;
    }
  }
  if (e == nullptr) return kNoListEntry;
  e->next = nullptr;
  e->length = static_cast<std::int32_t>(name.size());
  e->type = type;
  e->size = type == '-' ? size : -1;
  std::memcpy(e->text, name.data(), name.size());
  e->text[name.size()] = '\0';
  if (last == nullptr) {
    f.name_first = e;
  } else {
    last->next = e;
  }
  last = e;
  if (f.name_next == nullptr) f.name_next = f.name_first;
  return kOk;
}

Status dols(Ffcb& f) {
  Listing listing(f);
  return listing.run();
}

Status mget_next_file(Ffcb& f) {
  NameEntry* e = f.name_next;
  if (e == nullptr) return kEndOfData;
  const std::string_view name(e->text, static_cast<std::size_t>(e->length));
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
  // A pattern's listing already said what each entry is; a list of names did not.
  if (e->type == 0 || e->type == 'l') return transfer(f, Verb::Get, name, true);
  const RemoteEntry known{e->type == '-' ? RemoteEntry::kFile : e->type == 'd' ? RemoteEntry::kDirectory : RemoteEntry::kOther,
                          e->size};
  return transfer(f, Verb::Get, name, true, &known);
}

}  // namespace qavx
