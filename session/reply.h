// One exchange with the client: the command and a marker line are written,
// then the reply is read line by line until the client's own answer to the
// marker arrives, and each line is matched whole against the texts that
// client writes for the command.
//
// The marker carries a fresh random token, so no file name, banner or
// listing can end a reply early. How a client answers it is learned at its
// start (a bare token): OpenSSH echoes every line as "sftp> LINE" and takes
// "#TOKEN" as a comment; psftp answers a bare word with
// `psftp: unknown command "TOKEN"`. A client that does neither keeps the
// first-line-feed rule.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"

namespace qavx {

constexpr std::uint32_t CLIENT_UNKNOWN = 0;   // started, not yet ready
constexpr std::uint32_t CLIENT_ECHOES = 1;    // OpenSSH sftp
constexpr std::uint32_t CLIENT_PROMPTS = 2;   // PuTTY psftp
constexpr std::uint32_t CLIENT_PLAIN = 3;

// What a line of a reply means.
enum ReplyText : std::uint32_t {
  TEXT_MISSING = 0x1,           // no such file or directory
  TEXT_DENIED = 0x2,            // permission denied
  TEXT_NOT_DIR = 0x4,           // cd to something that is not a directory
  TEXT_FAILURE = 0x8,           // the server's bare "failure" (mkdir of what exists)
  TEXT_FETCH_FAILED = 0x10,     // the transfer itself failed
  TEXT_HOST_KEY = 0x20,         // the host key could not be confirmed
  TEXT_NOT_REGULAR = 0x40,      // a get of a directory or special file
  TEXT_BAD_FLAG = 0x80,         // the client refused a flag of the command
  TEXT_CONNECTION = 0x100,      // the client or its ssh says the connection ended
  TEXT_LOCAL = 0x200,           // the client could not write or read the local file
  TEXT_BAD_COMMAND = 0x400,     // the client did not take the command
  TEXT_LOGIN = 0x800,           // asks for a user name
  TEXT_HOST_UNKNOWN = 0x1000,   // the host name does not resolve
  TEXT_AUTH = 0x2000,           // authentication refused
  TEXT_HOST_KEY_CHANGED = 0x4000,
  TEXT_REFUSED = 0x8000,        // connection refused or unreachable
  TEXT_PASSWORD = 0x10000,      // asks for a password or passphrase
  TEXT_OTHER_FAILURE = 0x20000, // any other failure line of the command
};

// Any failure a transfer's reply can report.
constexpr std::uint32_t TEXT_TRANSFER_FAILED = TEXT_MISSING | TEXT_DENIED | TEXT_FETCH_FAILED | TEXT_NOT_DIR |
                                               TEXT_FAILURE | TEXT_NOT_REGULAR | TEXT_BAD_FLAG | TEXT_LOCAL |
                                               TEXT_BAD_COMMAND | TEXT_OTHER_FAILURE;
// Texts that end the client's usefulness at once.
constexpr std::uint32_t TEXT_FATAL = TEXT_CONNECTION | TEXT_LOGIN | TEXT_HOST_UNKNOWN | TEXT_AUTH |
                                     TEXT_HOST_KEY | TEXT_HOST_KEY_CHANGED | TEXT_REFUSED | TEXT_PASSWORD;

// The command a reply answers: it chooses the texts a line is matched with.
enum class Verb : std::uint32_t { Start, Cd, Mkdir, Get, Put, Ls, Stat, Rename, Remove, Pwd, Chmod };

// Reply::read's answer when the client's own words told of a failure and a
// message already says so.
constexpr Status kToldByMessage = 1;

// How long a starting client that printed a line may stay silent before it
// is taken for one that answers no marker.
constexpr std::int64_t kPlainClientGraceMs = 20000;

constexpr std::size_t kTokenChars = 24;   // 96 random bits as hex
constexpr std::size_t kReplyLineMax = 8192;
constexpr std::size_t kKeptLines = 4;      // the client's last words, for messages

class Reply {
 public:
  // `remote` and `local`: the names in the command as the client will print
  // them (the server's spelling), put in their place in the texts.
  Reply(Ffcb& f, Verb verb, std::string_view remote = {}, std::string_view local = {});

  // Writes the command buffer and the marker. The status is kept in client_status.
  Status write_command();
  // The start: a line of its own with a carriage return (the empty answer that
  // refuses a host-key question), then the bare token.
  Status write_start();

  // Reads the reply until the marker's answer: 0 when complete (batch mode:
  // when the output ended), kToldByMessage when a failure was reported, else
  // the pipe status. A reply that did not complete ends the client.
  using LineSink = void (*)(void* self, std::string_view line, bool crlf, bool cut);
  Status read(LineSink sink = nullptr, void* self = nullptr);

  // A transfer's own sign of progress: a count that grows while it moves
  // (the bytes of the file that arrives, or the client's place in the one it
  // sends). Output of the client counts as progress too, except at the start.
  using ProgressProbe = std::int64_t (*)(void* self);
  void watch(ProgressProbe probe, void* self) {
    probe_ = probe;
    probe_self_ = self;
  }
  // The reply ended because the client made no progress (or, at the start,
  // did not become ready) in time.
  bool timed_out() const { return timed_out_; }
  // Reports that timeout by message (0x80000805).
  Status timeout_failure() const;

  // A client that answers no marker: the reply (a listing) runs until the
  // client falls silent for the wait, not to its first line feed.
  void until_silent() { until_silent_ = true; }

  bool ok() const { return token_len_ > 0; }
  std::uint32_t texts() const { return found_; }
  bool has(std::uint32_t meaning) const { return (found_ & meaning) != 0; }
  // The first line that reported a failure, as the client wrote it.
  std::string_view failure_line() const { return {failure_, failure_len_}; }
  // The client's last lines of output (the most recent first is not kept:
  // oldest first), for a message that says why.
  std::string_view last_words() const { return {words_, words_len_}; }
  // A message that says what to do about the failure the client reported, or 0.
  std::int32_t advice() const;

 private:
  void take(const char* chunk, std::size_t n);
  void line(std::string_view text, bool cut);
  bool is_marker(std::string_view text);
  void classify(std::string_view text, bool crlf);
  void keep_words(std::string_view text);
  void check_waiting_prompt();
  Status failed_read(Status s);
  Status reported();
  // The marker line ("#TOKEN" or the bare token, and a line feed) into `out`.
  std::size_t marker_line(char* out, bool bare) const;

  Ffcb& f_;
  FilerefRecord& rec_;
  Verb verb_;
  std::string_view remote_, local_;
  LineSink sink_ = nullptr;
  void* sink_self_ = nullptr;
  std::uint32_t found_ = 0;
  bool complete_ = false;
  bool echo_seen_ = false;
  bool first_line_ = true;
  bool saw_line_ = false;
  bool batch_failed_ = false;
  bool timed_out_ = false;
  bool until_silent_ = false;
  std::int64_t total_ = 0;
  ProgressProbe probe_ = nullptr;
  void* probe_self_ = nullptr;
  Status await_output();
  std::int64_t start_ms_ = 0, start_deadline_ms_ = 0, stall_ms_ = 0, last_progress_ms_ = 0;
  char token_[kTokenChars + 1];
  std::size_t token_len_ = 0;
  char echo_[kCommandSize + 8];
  std::size_t echo_len_ = 0;
  char line_[kReplyLineMax];
  std::size_t line_len_ = 0;
  bool line_cut_ = false;
  char failure_[256];
  std::size_t failure_len_ = 0;
  char words_[512];
  std::size_t words_len_ = 0;
};

// One command and its reply. A failed write is reported by message 139
// naming `shown`, no output in time by 146, a lost connection by the client's
// words; 0 when the reply is complete.
Status exchange(Ffcb& f, Reply& reply, std::string_view shown);

// The reading half of exchange, for a command already written.
Status receive(Ffcb& f, Reply& reply, std::string_view shown, Reply::LineSink sink = nullptr, void* self = nullptr);

// A command that could not be written: the client is ended, and the failure
// reported (message 139 naming `shown`, the command echoed as message 16).
Status write_failed(Ffcb& f, const Reply& reply, std::string_view shown);

// The absolute remote path of a name: the session's directory joined to it.
// Empty when it does not fit.
std::string_view absolute_name(const FilerefRecord& rec, std::string_view name, char* buf, std::size_t cap);

// A name quoted for a command of the running client; false when it cannot be
// sent safely (then `refuse_name` says so). `pattern`: the name is a listing
// pattern whose wildcards must stay wildcards.
bool quote_name(const FilerefRecord& rec, Verb verb, std::string_view name, bool pattern, char* out,
                std::size_t cap, std::size_t* out_len);

// Builds a command of a verb word and up to two quoted names in f.command.
Status build_command(Ffcb& f, Verb verb, std::string_view word, std::string_view first,
                     std::string_view second = {}, bool pattern = false);

// A name that can never be sent (control characters, a double quote).
bool unsafe_name(std::string_view name);
Status refuse_name(std::string_view name);

// `digits` hex digits from the kernel's random source; false without one.
bool random_hex(char* out, std::size_t digits);

// Ends the fileref's client after a reply that did not complete, so that no
// later command reads an earlier reply.
void abandon_client(FilerefRecord& rec);

}  // namespace qavx
