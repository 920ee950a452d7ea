// One exchange with the client: the command and a marker line are written,
// then the whole reply is read until the client is ready for its next
// command, and searched, chunk by chunk, for the client's own words.
//
// How a client shows it is ready is learned at its start: an echoing client
// echoes the marker line ("#" and a token unique to the exchange) when it
// reaches it; a prompting client prints its prompt after the command's output
// and once more for the marker line; a client that does neither gets the
// old rule: the first chunk with a line feed or a prompt.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"

namespace qavx {

constexpr std::uint32_t CLIENT_UNKNOWN = 0;   // started, not yet ready
constexpr std::uint32_t CLIENT_ECHOES = 1;
constexpr std::uint32_t CLIENT_PROMPTS = 2;
constexpr std::uint32_t CLIENT_PLAIN = 3;

// What a text in a reply means. Each client's texts are in one table
// (reply.cpp), so other versions can be added beside them.
enum ReplyText : std::uint32_t {
  TEXT_MISSING = 0x1,        // no such file or directory, not found
  TEXT_DENIED = 0x2,         // permission denied
  TEXT_NOT_DIR = 0x4,        // cd to something that is not a directory
  TEXT_FAILURE = 0x8,        // "FAILURE" (mkdir of something that exists)
  TEXT_FETCH_FAILED = 0x10,  // the transfer itself failed
  TEXT_HOST_KEY = 0x20,      // the host key is not cached
};

// How long a starting client that printed a line may stay silent before it
// is taken for one that neither echoes nor prompts. Generous: a real client
// on a loaded machine may take seconds to echo, and taking it for the other
// kind would end its listings at the first pause.
constexpr std::int64_t kPlainClientGraceMs = 20000;

class Reply {
 public:
  // `names`: the texts the module put into the command (and the client's
  // absolute forms of them); they are taken out of the reply before it is
  // searched, so a file called "not found.csv" is no failure.
  Reply(Ffcb& f, std::initializer_list<std::string_view> names = {});

  // Writes the command buffer and, for a client that shows readiness that
  // way, the marker line. The write status is kept in client_status.
  Status write_command();
  // Writes only a marker line. At the client start it begins with a carriage
  // return: a client that asks on its standard input whether to trust the
  // host key takes the line as its answer, and an empty answer refuses.
  void write_marker(bool at_start = false);

  // Reads the reply: 0 when it is complete (batch mode: when the client's
  // output has ended), 1 when a failure was reported by message, else the
  // status of a pipe read. Sets prompt_seen.
  Status read();

  // The same, handing every chunk, as read, to `sink` before it is scanned.
  using ChunkSink = void (*)(void* self, const char* raw, std::int32_t n);
  Status read(ChunkSink sink, void* self);

  // The marker line's token ("#QAVX..."), upper-case.
  std::string_view token() const { return {token_, token_len_}; }

  // Texts of the reply (after the names were taken out), by meaning.
  std::uint32_t texts() const { return found_; }
  bool has(std::uint32_t meaning) const { return (found_ & meaning) != 0; }

 private:
  void feed(const char* chunk, std::int32_t n);
  void search_final(const char* text, std::size_t n, bool at_end);
  void mask_names(bool at_end);
  bool may_be_name(std::size_t at) const;
  void settle(bool at_end);
  bool complete(const char* upper, std::int32_t n);
  Status reported_failure();

  Ffcb& f_;
  FilerefRecord& rec_;
  std::uint32_t found_ = 0;
  bool host_missing_ = false, login_ = false, batch_fatal_ = false;

  // Names, upper-cased.
  static constexpr std::size_t kNameRoom = 3 * kCommandSize;
  char names_[kNameRoom];
  std::string_view name_list_[8];
  std::size_t name_count_ = 0;
  std::size_t longest_name_ = 0;

  // Bytes not yet final: a name may still be completed by the next chunk.
  char pending_[kCommandSize + 8192 + 64];
  std::size_t pending_len_ = 0;
  std::size_t decided_ = 0;  // pending bytes whose names are taken out
  // The last bytes of the final text, for texts split across chunks.
  char carry_[64];
  std::size_t carry_len_ = 0;
  // Completion: the marker token and the prompts.
  char token_[24];
  std::size_t token_len_ = 0;
  char tail_[64];
  std::size_t tail_len_ = 0;
  int prompts_ = 0;
  bool saw_token_ = false;
  bool saw_line_ = false;
};

// Any failure a transfer's reply can report.
constexpr std::uint32_t TEXT_TRANSFER_FAILED = TEXT_MISSING | TEXT_DENIED | TEXT_FETCH_FAILED | TEXT_NOT_DIR | TEXT_FAILURE;

// Builds "get " or "put " with two quoted names and the line end in the
// command buffer. A name that would change the command, or a command that
// does not fit, is refused (message 139 naming it, or `shown`).
Status build_transfer(Ffcb& f, std::string_view verb, std::string_view first, std::string_view second,
                      std::string_view shown);

// One command and its reply. A failed write is reported by message 139
// naming `shown` (and the command echoed as message 16), no output in time by
// 146, any other read failure by 139. 0 when the reply is complete.
Status exchange(Ffcb& f, Reply& reply, std::string_view shown);

// A remote name the way the client prints it: joined to the directory the
// session is in (empty when that is unknown or the name is absolute).
std::string_view joined_name(const FilerefRecord& rec, std::string_view name, char* buf, std::size_t cap);

// A name, path or directory that would change a command: a double quote, a
// control character, or a trailing backslash. Such a name is refused with
// message 139 naming it (control characters escaped) before anything is written.
bool unsafe_name(std::string_view name);
Status refuse_name(std::string_view name);

}  // namespace qavx
