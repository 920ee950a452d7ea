// One exchange with the client: the command and the dialect's marker line
// are written, then the reply is read until the client's own answers to the
// marker arrive on each channel that has one. The waiting is here; what each
// line is, the reader says (session/reply_reader.h).
//
// The marker carries a fresh random token, so no file name, banner or
// listing can end a reply early. A client's kind is learned at its start
// from how it answers a bare token, which each dialect knows of itself. A
// client that answers as none does within the start's deadline is not used.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "host/names.h"
#include "options/fileref.h"
#include "session/client.h"
#include "session/dialect.h"
#include "session/reply_reader.h"

namespace qavx {

// Reply::read's answer when the client's own words told of a failure and a
// message already says so.
constexpr Status kToldByMessage = 1;

class Reply {
 public:
  // An exchange of the open `f` with client `c`. `remote` and `local`: the
  // names in the command, raw; they are put in their place in the texts as
  // the client prints them.
  Reply(const Ffcb& f, Client& c, Verb verb, std::string_view remote = {}, std::string_view local = {});
  // The same with the fileref's own client.
  Reply(Ffcb& f, Verb verb, std::string_view remote = {}, std::string_view local = {})
      : Reply(f, *own_client(f), verb, remote, local) {}

  // Writes the command and the marker.
  Status write_command(const CommandLine& command);
  // The start: a line of its own with a carriage return (the empty answer that
  // refuses a host-key question), then the bare token.
  Status write_start();
  // Only the marker: a reply that ends what came before it.
  Status write_marker();

  // Reads the reply until the marker's answers: 0 when complete (batch mode:
  // when the output ended), kToldByMessage when a failure was reported, else
  // the pipe status. A reply that did not complete ends the client.
  // The sink is given every line of data: what is neither the exchange's own
  // (echo, marker) nor one of the client's texts.
  using LineSink = void (*)(void* self, std::string_view line, bool cut);
  Status read(LineSink sink = nullptr, void* self = nullptr);

  // A transfer's own sign of progress: a count that grows while it moves
  // (the bytes of the file that arrives, or the client's place in the one it
  // sends). Output of the client counts as progress too, except at the start.
  using ProgressProbe = std::int64_t (*)(void* self);
  void watch(ProgressProbe probe, void* self) {
    probe_ = probe;
    probe_self_ = self;
  }
  // The most the probe may show: a get that grows past what the check said
  // (a file replaced by a device or a FIFO since, or being written) is ended.
  void limit(std::int64_t most) { most_ = most; }
  bool overran() const { return overran_; }
  // The remote name the exchange is about, as given.
  std::string_view remote_name() const { return remote_; }
  // The reply ended because the client made no progress (or, at the start,
  // did not become ready) in time.
  bool timed_out() const { return timed_out_; }
  // Reports that timeout by message (0x80000805).
  Status timeout_failure() const;

  bool ok() const { return !reader_.token().empty(); }
  // The last read ended at the marker's answers (or a batch client's end).
  bool completed() const { return completed_; }
  Client& client() const { return c_; }
  std::uint32_t texts() const { return reader_.found(); }
  bool has(std::uint32_t meaning) const { return (reader_.found() & meaning) != 0; }
  // The first line that reported a failure, as the client wrote it.
  std::string_view failure_line() const { return reader_.failure_line(); }
  // The client's last lines of output, oldest first, for a message that says why.
  std::string_view last_words() const { return reader_.last_words(); }
  // A message that says what to do about the failure the client reported, or 0.
  std::int32_t advice() const;

 private:
  void take(ReplyChannel ch, std::string_view bytes);
  void took(const ReplyEvent& e);
  void carry(ReplyChannel ch, std::string_view bytes);
  void take_carry();
  void note_chunk(const char* chunk, std::size_t n);
  bool check_waiting_prompt();
  Status failed_read(Status s);
  Status reported();
  Status await_output(std::uint32_t* ready);
  Status read_channel(ReplyChannel ch, char* chunk, std::int64_t* n);
  Status read_ready(std::uint32_t ready, char* chunk);
  bool fatal(bool prompt_stayed);

  const Ffcb& f_;
  Client& c_;
  Verb verb_;
  std::string_view remote_, local_;
  char remote_shown_[kCommandSize], local_shown_[kCommandSize];
  ReplyReader reader_;
  LineSink sink_ = nullptr;
  void* sink_self_ = nullptr;
  bool timed_out_ = false;
  std::int64_t most_ = -1;
  bool overran_ = false;
  bool completed_ = false;
  bool batch_named_ = false;  // the last chunk read names the batch file
  ProgressProbe probe_ = nullptr;
  void* probe_self_ = nullptr;
  std::int64_t start_ms_ = 0, start_deadline_ms_ = 0, stall_ms_ = 0, last_progress_ms_ = 0;
};

// One command and its reply. A failed write is reported by message 139
// naming `shown`, no output in time by 146, a lost connection by the client's
// words; 0 when the reply is complete.
Status exchange(Reply& reply, const CommandLine& command, std::string_view shown);

// The reading half of exchange, for a command already written.
Status receive(Reply& reply, std::string_view shown, Reply::LineSink sink = nullptr, void* self = nullptr);
// What receive makes of a read that ended as `r`: 0, or a failure by message.
Status answered(const Reply& reply, Status r, std::string_view shown);

// A command that could not be written: the client is ended, and the failure
// reported (message 139 naming `shown`, the command echoed as message 16).
Status write_failed(const Reply& reply, const CommandLine& command, std::string_view shown);

// A reply whose own words said the step failed (or said nothing that shows
// it was done): the client's line as a message, then 139 naming `shown`.
Status step_failed(const Reply& reply, std::string_view shown);

// Ends a client after a reply that did not complete, so that no later
// command reads an earlier reply.
inline void abandon_client(Client& c) { c.lost(); }

}  // namespace qavx
