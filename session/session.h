// The client session: starting the client, changing and creating the remote
// directory, the server's view of an entry, transfers, listings and MGET.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"
#include "session/client.h"
#include "session/command.h"
#include "session/dialect.h"
#include "session/listing_format.h"
#include "session/reply.h"

namespace qavx {

// Starts the fileref's client with the FFCB's start command line, waits
// until it is ready and moves it into the remote directory. An earlier
// session of the fileref is ended first.
Status connect_to_server(Ffcb& f, host::Context* ctx);

// The client's command line, as the open's settings built it.
std::string_view start_line(const Ffcb& f);

// Moves client `c` into the fileref's remote directory (created under NEW).
Status docd(Ffcb& f, Client& c);

// "cd" to a directory: 0 with `entered` only when the client confirmed it
// (then the session's working directory is the one the client named), and
// `missing` when it said there is no such directory. Any other answer is a
// failure, reported with the client's line.
// A path longer than the client's line is entered in steps (and a step that
// fails returns the client to where it was). `report`: the client's line
// for a refusal is shown as a message.
Status change_directory(Ffcb& f, Client& c, std::string_view dir, std::string_view shown, bool* entered,
                        bool* missing, bool report = true);

// Where the link `abs` leads, for a client that lists links as links: its cd
// into the link names the path the server resolved, in its answer (a
// directory: `*directory`, and the client is taken back) or in its refusal
// (`*nowhere`: it names the link itself, which leads to nothing). The path
// goes into `buf`; a client without such an answer cannot confirm it.
Status link_target(Ffcb& f, Client& c, std::string_view abs, char* buf, std::size_t cap, std::string_view* target,
                   bool* directory, bool* nowhere);

// Records the session's absolute working directory: `dir` when it is
// absolute, else what the client says of it.
Status learn_cwd(Ffcb& f, Client& c, std::string_view dir);

// Has the client fetch `remote_name` into the FFCB's staging file.
Status getfile(Ffcb& f);

// The server's view of one remote entry.
struct RemoteEntry {
  enum Kind : std::uint32_t { kUnknown, kMissing, kFile, kDirectory, kLink, kOther } kind;
  std::int64_t size;  // a regular file's bytes; -1 when not known
  std::uint32_t mode = 0;  // permission bits, as listed
  std::int64_t listed_size = -1;  // the size its line shows, whatever its kind
  ListedTime modified = 0;        // its time, as parse_long_line gives it
};

// The kind a long listing's type letter shows.
RemoteEntry::Kind listed_kind(char type);

// Asks the server what an absolute remote path is. 0, or a failure reported
// by message: a type comes only from a listing line that names the entry
// exactly; an answer without one is no answer.
Status remote_stat(Ffcb& f, Client& c, std::string_view abs, RemoteEntry* out);

// 0 when "missing" for `abs` may be believed (its directory may be searched,
// or is missing itself); a failure by message where it may not.
Status confirm_missing(Ffcb& f, Client& c, std::string_view abs);

// The size the server lists for the directory `dir` itself (its own "."
// entry), or -1 where the listing does not show it.
Status directory_size(Ffcb& f, Client& c, std::string_view dir, std::int64_t* size);

// A get's check answered by the listing of its directory that the
// fileref's own client took earlier (taken here after a few exact checks of that directory, once
// they would have paid for it): `*hit` for a regular file listed once under
// a name printed whole and unambiguous. Anything else is the server's to
// say. The get is compared with the listed size afterwards.
Status kept_entry(Ffcb& f, std::string_view abs, RemoteEntry* out, bool* hit);

// One get (remote into the staging file) or put (the staging file to the
// remote name), checked before and after against the server. `mget`: a
// file that cannot be fetched is passed over with a message (0x102d).
// `known`: what a listing already said of the file, instead of asking again.
Status transfer(Ffcb& f, Verb verb, std::string_view remote, bool mget, const RemoteEntry* known = nullptr);

// The checks after a get's reply has been read (`before`: what the server
// said of the file first): the client's words, then the staged size against
// `before`'s. `before_asking` runs before the server is asked again about a
// size that differs, so that replies still owed can be read first.
Status get_answered(Ffcb& f, const Reply& reply, std::string_view remote, std::string_view abs,
                    std::string_view local, const RemoteEntry& before, bool mget,
                    void (*before_asking)(Ffcb&) = nullptr);

// Lists the remote directory (or the names matching an MGET pattern or the
// LSFILE text) into the FFCB's name list. 0, or 0x80000805 with the text attached.
Status dols(Ffcb& f);

// Appends one name to the FFCB's name list (`type` and `size` as a long
// listing showed them, or 0 and -1): kNoStorage without a pool, kNoListEntry
// without room for the entry.
Status append_name(Ffcb& f, NameEntry*& last, std::string_view name, char type = 0, std::int64_t size = -1,
                   ListedTime modified = 0);

// Fetches the next name of the list into the staging file: 0, 0x801 when the
// list is used up, 0x102d when this file could not be fetched (the cursor has
// moved past it), or 0x80000805 with the text attached.
// The gets of the next few files are written before the first is read (a
// window of kMgetWindow), each into a staging file of its own: the client
// fetches one while the host reads another. The current file's staging file
// is the FFCB's; one the FFCB holds at the call is reused or given back.
Status mget_next_file(Ffcb& f);
constexpr int kMgetWindow = 8;
// With PARALLEL= the window holds a few gets a client, at most kMgetSlots.
constexpr int kGetsPerClient = 8;
constexpr int kMgetSlots = 32;

// Ends an MGET open's window: the replies still owed are read (while the
// client lives), then every staging file of the window is given back.
void mget_release(Ffcb& f);

// Starts the fileref's client when an open needs one (needs_client), the
// same for file, member and listing opens.
Status ensure_client(Ffcb& f, host::Context* ctx);

// True when an open must start the client: none since the assign, or the
// last one has gone (its output ended, a write to it failed or a reply did
// not complete).
bool needs_client(const FilerefRecord& rec);

// A name the module refuses to send to any client (control characters).
bool unsafe_name(std::string_view name);

}  // namespace qavx
