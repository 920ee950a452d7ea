// A listing of the remote directory (or of an MGET pattern, or the LSFILE
// text) into an FFCB's name list: the command and the lines read, then a
// second look at the names the client may have printed altered.
#pragma once

#include <cstddef>
#include <string_view>

#include "session/session.h"

namespace qavx {

// The listing of one call: long lines, one entry each, in the client's
// print of names.
class Listing {
 public:
  explicit Listing(Ffcb& f) : f_(f), c_(*own_client(f)) {
    for (NameEntry* e = f.name_first; e != nullptr; e = e->next) last_ = e;
  }

  Status run();

 private:
  // One listing read (listing.cpp).
  Status run_once(bool suspects);
  Status build();
  void set_prefix(std::string_view cwd);
  Status list_pattern(std::string_view arg);
  static void sink(void* self, std::string_view line, bool cut) { static_cast<Listing*>(self)->take(line, cut); }
  void take(std::string_view line, bool cut);
  void hold(std::string_view name, char type, std::int64_t size, ListedTime modified);
  void commit();
  bool filtered_in(std::string_view rel);
  void add(std::string_view name, char type = 0, std::int64_t size = -1, ListedTime modified = 0);
  Status end(Reply& reply, Status r);
  // The names it may show altered (listing_names.cpp).
  Status mark_suspects();
  void mark(std::string_view name, char type, std::int64_t size);
  Status drop_altered();
  Status confirm_names();
  void unlink(NameEntry* prev, NameEntry* e);

  Ffcb& f_;
  Client& c_;
  CommandLine cmd_;  // the listing's command, for its exchange and its messages
  NameEntry* last_ = nullptr;
  Status error_ = kOk;  // a name-list failure ends the listing
  bool pattern_ = false;
  // An LS path's last part, which names a file to be left out of the
  // path: a directory of that name is worth a word.
  std::string_view last_part_;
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
  ListedTime held_modified_ = 0;
  char dir_[kCommandSize];  // psftp: the directory its heading names
  std::size_t dir_len_ = 0;
  char pattern_dir_[kCommandSize];  // the directory an absolute pattern lists
  std::size_t pattern_dir_len_ = 0;
  char pattern_abs_[kCommandSize];  // and the pattern itself, a directory perhaps
  std::size_t pattern_abs_len_ = 0;
  char inside_[kCommandSize];  // a matched directory whose entries OpenSSH lists instead
  std::size_t inside_len_ = 0;
  // The second listing, of the names the client may print altered: its
  // entries mark those of the first, which lists them in the same order.
  bool suspects_ = false;
  NameEntry* first_ = nullptr;   // the first entry this listing added
  NameEntry* cursor_ = nullptr;  // where the marking walk stands
  bool unmatched_ = false;       // a suspect the first listing did not have
  // An MGET pattern matched here against its directory's listing; anything
  // that listing cannot settle (a name printed in escapes that might match,
  // a line it cannot show, no match at all) has the pattern itself listed.
  bool filter_ = false;
  bool filter_off_ = false;
  bool refilter_ = false;
  std::string_view filter_base_;
};

}  // namespace qavx
