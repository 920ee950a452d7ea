// dols: a remote listing read into the FFCB's name list.
#include "session/listing.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/exports.h"
#include "host/host.h"
#include "session/wildcard.h"

namespace qavx {

namespace {

constexpr std::size_t kMaxName = kNameTextSize - 1;
constexpr std::size_t kNameBlock = 64 * 1024;
constexpr std::size_t kShownCut = 64;

}  // namespace

Status Listing::build() {
  const bool mget = f_.path_len > 0 && (f_.flags & OPT_MGET);
  const bool lsa = (f_.flags & OPT_LSA) != 0;
  std::string_view arg;
  if (mget) {
    arg = remote_of(f_);
  } else if (f_.lsfile_len > 0) {
    arg = {f_.lsfile, static_cast<std::size_t>(f_.lsfile_len)};
  }
  const Dialect& d = c_.dialect();
  char suspect_buf[kCommandSize];
  if (suspects_) {
    // The same directory, every name with a byte the client may drop: a
    // pattern's directory by its absolute name, the working directory by
    // none, so that no part of it is read as a wildcard.
    const std::string_view dir(pattern_dir_, pattern_ ? pattern_dir_len_ : 0);
    if (dir.size() + 1 + d.altered_pattern.size() > sizeof suspect_buf) return refuse_name(dir);
    std::size_t n = dir.size();
    std::memcpy(suspect_buf, dir.data(), n);
    if (n > 0 && suspect_buf[n - 1] != '/') suspect_buf[n++] = '/';
    std::memcpy(suspect_buf + n, d.altered_pattern.data(), d.altered_pattern.size());
    arg = {suspect_buf, n + d.altered_pattern.size()};
    if (!pattern_) {
      const std::string_view cwd = c_.cwd();
      if (cwd.empty() || cwd.size() + 1 >= sizeof prefix_buf_) return refuse_name(cwd);
      pattern_ = true;
      pattern_dir_len_ = pattern_abs_len_ = cwd.size();
      std::memcpy(pattern_dir_, cwd.data(), cwd.size());
      std::memcpy(pattern_abs_, cwd.data(), cwd.size());
      set_prefix(cwd);
      return list_pattern(arg);
    }
  }
  pattern_ = !arg.empty();
  f_.flags |= LIST_LONG;
  char abs_buf[kCommandSize];
  if (pattern_) {
    // An absolute pattern: no name reaches the client as a flag.
    arg = absolute_name(c_, arg, abs_buf, sizeof abs_buf);
    if (arg.empty()) return refuse_name({f_.remote_name, static_cast<std::size_t>(f_.remote_name_len)});
    const std::size_t slash = arg.rfind('/');
    pattern_dir_len_ = slash == std::string_view::npos ? 0 : slash == 0 ? 1 : slash;
    std::memcpy(pattern_dir_, arg.data(), pattern_dir_len_);
    pattern_abs_len_ = arg.size();
    std::memcpy(pattern_abs_, arg.data(), arg.size());
    set_prefix(c_.cwd());
    filter_ = !suspects_ && !filter_off_ && mget && d.pattern_checks_each_match && slash != std::string_view::npos &&
              plain_wildcards(arg, slash);
    if (filter_) {
      filter_base_ = std::string_view(pattern_abs_, pattern_abs_len_).substr(slash + 1);
      return list_pattern({pattern_dir_, pattern_dir_len_});
    }
    return list_pattern(arg);
  }
  return build_command(c_, cmd_, Verb::Ls, lsa ? d.list_all : d.list);
}

// Names listed below the working directory are given relative to it.
void Listing::set_prefix(std::string_view cwd) {
  if (cwd.empty() || cwd.size() + 1 >= sizeof prefix_buf_) return;
  std::memcpy(prefix_buf_, cwd.data(), cwd.size());
  std::size_t n = cwd.size();
  if (cwd.back() != '/') prefix_buf_[n++] = '/';
  prefix_ = {prefix_buf_, n};
}

Status Listing::list_pattern(std::string_view arg) {
  const Dialect& d = c_.dialect();
  char word[32];
  std::memcpy(word, d.list.data(), d.list.size());
  std::size_t n = d.list.size();
  word[n++] = ' ';
  return build_command(c_, cmd_, Verb::Ls, {word, n}, {arg, Arg::Pattern});
}

void Listing::take(std::string_view line, bool cut) {
  if (error_ != kOk) return;
  const Dialect& d = c_.dialect();
  if (cut) {
    commit();
    if (filter_) {
      refilter_ = true;
      return;
    }
    host::ypmlog(msg::kSet, msg::kLineTooLong, line.substr(0, kShownCut), static_cast<std::int64_t>(line.size()));
    return;
  }
  const ListingLine l = read_listing_line(d, line);
  if (l.kind == ListingLine::kHeading && !holding_) {
    // Only the heading of the directory asked for names where entries live.
    const std::string_view dir = l.dir;
    if (dir == std::string_view(pattern_dir_, pattern_dir_len_) || dir == std::string_view(pattern_abs_, pattern_abs_len_)) {
      dir_len_ = std::min(dir.size(), sizeof dir_);
      std::memcpy(dir_, dir.data(), dir_len_);
    }
    return;
  }
  if (l.kind == ListingLine::kEntry) {
    commit();
    hold(l.entry.name, l.entry.type, l.entry.size, l.entry.modified);
    return;
  }
  // Not a line of its own: the held name had a line feed in it.
  if (holding_) held_broken_ = true;
}

void Listing::hold(std::string_view name, char type, std::int64_t size, ListedTime modified) {
  held_type_ = type;
  held_size_ = size;
  held_modified_ = modified;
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
    if (filter_) {
      refilter_ = true;
      return;
    }
    host::ypmlog(msg::kSet, msg::kUnlistable, name.substr(0, kShownCut));
    return;
  }
  char joined[sizeof held_ + sizeof dir_ + 2];
  if (pattern_ && c_.dialect().listing_heading != nullptr && dir_len_ > 0) {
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
  if (pattern_ && (f_.flags & OPT_MGET) && c_.dialect().listing_heading == nullptr) {
    // A pattern that matched one directory alone is answered with that
    // directory's entries: they are not the pattern's matches.
    const std::string_view pdir(pattern_dir_, pattern_dir_len_);
    std::string_view rel = name;
    // The directory's own line (a file where the directory should be) is none of its entries.
    const std::size_t strip = pdir.size() == 1 ? 1 : pdir.size() + 1;
    if (!pdir.empty() && rel.size() >= strip && rel.substr(0, pdir.size()) == pdir &&
        (pdir.size() == 1 || rel[pdir.size()] == '/')) {
      rel.remove_prefix(strip);
    }
    if (!prefix_.empty() && name.size() == rel.size()) rel = name;
    if (filter_ && !filtered_in(rel)) return;
    const std::size_t slash = rel.find('/');
    if (slash != std::string_view::npos && slash + 1 < rel.size()) {
      const std::string_view inside = name.substr(0, name.size() - rel.size() + slash);
      if (inside != std::string_view(inside_, inside_len_)) {
        inside_len_ = std::min(inside.size(), sizeof inside_);
        std::memcpy(inside_, inside.data(), inside_len_);
        host::ypmlog(msg::kSet, msg::kMgetPassed, inside, "a directory");
      }
      return;
    }
  }
  add(name, held_type_, held_size_, held_modified_);
}

void Listing::add(std::string_view name, char type, std::int64_t size, ListedTime modified) {
  if (name.empty() || name == "." || name == "..") return;
  if (suspects_) {
    if ((f_.flags & OPT_LS) && name[0] == '.') return;
    mark(name, type, size);
    return;
  }
  if (type == 'd' && !last_part_.empty() && name == last_part_) {
    const std::string_view path = path_of(f_);
    const std::string_view cwd = c_.cwd();
    host::ypmlog(msg::kSet, msg::kLsOfParent, path, cwd);
    last_part_ = {};
  }
  if ((f_.flags & OPT_LS) && name[0] == '.') return;
  if (error_ != kOk) return;
  if (name.size() > kMaxName) {
    host::ypmlog(msg::kSet, msg::kNameTooLong, name.substr(0, kShownCut), static_cast<std::int64_t>(name.size()));
    return;
  }
  // A link is what a check of it says: the listing's word, size and time are its own.
  if (type == 'l') {
    type = 0;
    modified = 0;
  }
  if (Status s = append_name(f_, last_, name, type, size, modified); s != kOk) {
    error_ = s;
    return;
  }
  if (first_ == nullptr) first_ = last_;
  // A directory's listing matched here is shown once it is known to stand.
  if ((f_.flags & OPT_DEBUG) && !filter_) host::ypmlog(msg::kSet, msg::kEcho, name);
}

// Whether a directory's entry is one of the pattern's matches; a name
// printed in escapes that might be one leaves the verdict to the client.
bool Listing::filtered_in(std::string_view rel) {
  const Dialect& d = c_.dialect();
  // A wildcard stands for no slash: a line of another directory matches nothing.
  if (rel.find('/') != std::string_view::npos) return false;
  const bool in = wildcard_match(filter_base_, rel);
  if (d.ambiguous(rel)) {
    char dec[kNameTextSize + kCommandSize];
    Quoted q{dec, sizeof dec};
    if (in || !d.decoded(rel, q) || !q.fits() || wildcard_match(filter_base_, {dec, q.len})) refilter_ = true;
  }
  return in;
}

Status Listing::end(Reply& reply, Status r) {
  f_.client_status = r;
  if (filter_ && r == kOk) {
    commit();
    if (error_ == kOk && (refilter_ || first_ == nullptr || reply.has(TEXT_MISSING) || reply.has(TEXT_TRANSFER_FAILED))) {
      refilter_ = true;
      return kOk;
    }
  }
  const auto shown_command = [&] {
    std::string_view line = cmd_.view();
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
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
  if (mget && (reply.has(TEXT_MISSING) || (none && c_.dialect().entry_by_pattern))) {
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
                           path_of(f_));
  }
  return kOk;
}

Status Listing::run_once(bool suspects) {
  suspects_ = suspects;
  holding_ = false;
  dir_len_ = 0;
  if (Status s = build(); s != kOk) return s;
  Reply reply(f_, c_, Verb::Ls);
  if (reply.write_command(cmd_) != kOk) return write_failed(reply, cmd_, "ls");
  const Status r = reply.read(&Listing::sink, this);
  return end(reply, r);
}

Status Listing::run() {
  if ((f_.flags & (OPT_LS | OPT_LSA)) != 0 && (f_.flags & (OPT_MGET | OPT_DIR)) == 0 && f_.lsfile_len == 0 &&
      f_.remote_name != nullptr) {
    last_part_ = {f_.remote_name, static_cast<std::size_t>(f_.remote_name_len)};
  }
  if ((f_.flags & (OPT_MGET | OPT_LSA)) == 0) f_.flags |= OPT_LS;
  if (!c_.interactive()) return host::fail_with(msg::kStepFailed, "ls");
  NameEntry* const before = last_;
  NameEntry* const next = f_.name_next;
  Status s = run_once(false);
  if (s == kOk && refilter_) {
    // What the directory's listing gave is dropped: the client matches the pattern.
    if (before == nullptr) {
      f_.name_first = nullptr;
    } else {
      before->next = nullptr;
    }
    last_ = before;
    f_.name_next = next;
    first_ = nullptr;
    filter_ = refilter_ = false;
    filter_off_ = true;
    s = run_once(false);
  } else if (s == kOk && filter_ && (f_.flags & OPT_DEBUG)) {
    for (const NameEntry* e = first_; e != nullptr; e = e->next) {
      host::ypmlog(msg::kSet, msg::kEcho, std::string_view(e->text, static_cast<std::size_t>(e->length)));
    }
  }
  if (s != kOk) return s;
  if (Status s = mark_suspects(); s != kOk) return s;
  return confirm_names();
}

Status append_name(Ffcb& f, NameEntry*& last, std::string_view name, char type, std::int64_t size,
                   ListedTime modified) {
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
  e->size = type != 0 ? size : -1;
  e->modified = modified;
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

}  // namespace qavx
