// The server's view of one remote entry, for the gets and puts that check
// it before and after they move anything.
#pragma once

#include <optional>
#include <string_view>

#include "session/session.h"

namespace qavx {

// The lines of a check of one entry: only a line that names the entry
// exactly says what it is. OpenSSH lists a directory's own "." as "DIR/.".
struct StatLines {
  const Dialect* d;
  char want[kCommandSize];       // the name as the client prints it
  std::size_t want_len = 0;
  RemoteEntry entry{RemoteEntry::kMissing, -1};
  int found = 0;
  bool cut = false;
  bool links_as_links = false;
  bool heading = false;        // the client named the directory it listed
  char stray[256];             // the first line that is neither
  std::size_t stray_len = 0;

  static void sink(void* self, std::string_view line, bool cut);
  void take(const LongEntry& e);
};

// A check written now and read later, so that a get can follow it at once
// where the client allows.
class StatQuery {
 public:
  // 0 with the command written (or answered without asking: then receive
  // gives the answer at once). `link_itself`: a link shows as a link.
  // `checked_after`: what arrives is compared with the answer afterwards, so
  // a listing the client took earlier may give it.
  Status send(Ffcb& f, Client& c, std::string_view abs, bool link_itself = false, bool checked_after = false);
  Status receive(RemoteEntry* out);
  bool pending() const { return reply_.has_value(); }
  // The answer came from a listing taken earlier.
  bool listed() const { return listed_; }

 private:
  Status build(const Client& c, CommandLine& cmd, bool link_itself);
  Status build_pattern(const Client& c, CommandLine& cmd, Quoted& want, bool here);
  Status build_path(const Client& c, CommandLine& cmd, Quoted& want, bool here);

  std::string_view abs_;
  std::string_view parent_, base_;
  StatLines lines_{};
  RemoteEntry answer_{RemoteEntry::kUnknown, -1};
  bool listed_ = false;
  std::optional<Reply> reply_;
};

// The check of `abs` in which a link shows as a link, by the fileref's own client.
Status stat_link_itself(Ffcb& f, std::string_view abs, RemoteEntry* out);

}  // namespace qavx
