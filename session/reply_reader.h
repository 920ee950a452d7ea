// The reading of one reply, apart from the waiting for it: fed what the
// client wrote on each channel, it assembles whole lines, tells the
// exchange's own lines (the echo of what was written, the marker's answer,
// the start's own) from the client's, matches the client's lines whole
// against its dialect's texts and says what each line was. It does no I/O
// and keeps no record of the session: what follows a marker's answer is
// handed back, for the next reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "control/ffcb.h"
#include "session/dialect.h"

namespace qavx {

constexpr std::size_t kTokenChars = 24;   // 92 random bits as hex after a letter
constexpr std::size_t kReplyLineMax = 8192;

// The channel bytes came on; its bits are those of a text's channels.
enum ReplyChannel : std::uint32_t { kReplyOut = kOnOutput, kReplyErr = kOnError };

// What one line (or the bytes after the marker's answer) was.
struct ReplyEvent {
  enum Kind : std::uint32_t {
    kNone,     // nothing to tell: a line not yet whole, an echo, the start's own line
    kData,     // a line for the caller's sink
    kWords,    // the client's own words, kept for the outcome
    kMarker,   // the marker's answer on `channel`
    kStarted,  // the start's answer: the client is `dialect`'s
    kCarry,    // bytes after the marker's answer: the next reply's
  };
  Kind kind = kNone;
  ReplyChannel channel = kReplyOut;
  std::string_view text;  // the line without its line end and prompt, or the bytes carried
  // What the texts made of the line (0: nothing; TEXT_UNRECOGNISED: words no
  // text explains), and the text that did.
  std::uint32_t meaning = 0;
  const ClientText* row = nullptr;
  bool cut = false;  // a data line longer than kReplyLineMax: its head
  const Dialect* dialect = nullptr;
};

// Lines of one channel, assembled from the chunks handed out.
struct LineBuffer {
  char text[kReplyLineMax];
  std::size_t len = 0;
  bool cut = false;
};

// The first of `d`'s texts that takes `line` whole, of those for every verb
// in `verbs` and, where the client's words have a channel of their own
// (`separate`), for channel `ch`; null if none does.
const ClientText* explaining_text(const Dialect& d, std::uint32_t verbs, ReplyChannel ch, bool separate,
                                  std::string_view line, std::string_view remote = {}, std::string_view local = {});

// How the host upper-cases bytes in place: a batch client's lines are
// searched in any case.
using UpperCase = void (*)(char* text, std::size_t n);

class ReplyReader {
 public:
  // `d`: null while the start has not told the kind. `separate`: standard
  // error comes apart from the output.
  ReplyReader(const Dialect* d, Verb verb, std::string_view token, bool separate);

  // The command's names as the client prints them; the views are kept.
  void names(std::string_view remote, std::string_view local) {
    remote_ = remote;
    local_ = local;
  }
  // The lines written (the marker's among them), without the last line
  // feed: their echoes are the exchange's own.
  void written(std::string_view lines);
  // Before each read: whether a sink takes the data, and whether the client
  // runs a batch file (and answers no marker).
  void begin(bool data_wanted, bool batch, UpperCase upper = nullptr);

  // Takes bytes of `ch` up to and with the end of the first line they
  // complete, or all of them: the count taken, and in `*e` what that line
  // was. The event's text lasts until the next feed or flush.
  std::size_t feed(ReplyChannel ch, std::string_view bytes, ReplyEvent* e);
  // Once the output stops: a line not ended, taken as if it were; false
  // when none is left.
  bool flush(ReplyEvent* e);
  // A start's prompt that the line not yet ended shows (where the client
  // may be waiting for an answer), and that line; null if none.
  const ClientText* waiting_prompt(std::string_view* line) const;
  // That prompt, once the client said nothing more after it.
  void prompt_stayed(const ClientText& t, std::string_view line);

  bool complete() const { return out_done_ && err_done_; }
  bool separate() const { return separate_; }
  const Dialect* dialect() const { return d_; }
  std::string_view token() const { return {token_, token_len_}; }
  std::uint32_t found() const { return found_; }
  // A batch client's line said it failed.
  bool batch_failed() const { return batch_failed_; }
  // The first line that reported a failure, as the client wrote it.
  std::string_view failure_line() const { return {failure_, failure_len_}; }
  // The client's last lines, oldest first, separated by " / ".
  std::string_view last_words() const { return {words_ + words_at_, words_len_}; }

 private:
  bool channel_done(ReplyChannel ch) const;
  std::size_t take_line(ReplyChannel ch, std::string_view bytes, ReplyEvent* e);
  void line(ReplyChannel ch, std::string_view text, bool cut, ReplyEvent* e);
  bool marker_answer(ReplyChannel ch, std::string_view text, ReplyEvent* e);
  bool start_answer(ReplyChannel ch, std::string_view text, ReplyEvent* e);
  bool echo(std::string_view text);
  bool is_start_echo(ReplyChannel ch, std::string_view text) const;
  std::string_view without_prompt(ReplyChannel ch, std::string_view text) const;
  void classify(ReplyChannel ch, std::string_view text, ReplyEvent* e);
  bool by_texts(ReplyChannel ch, std::string_view text, ReplyEvent* e);
  void classify_batch(std::string_view text, ReplyEvent* e);
  bool contains_upper(std::string_view text, std::string_view upper) const;
  void note_failure(std::string_view text);
  void keep_words(std::string_view text);
  std::span<const Dialect* const> candidates() const;
  const ClientText* explained(const Dialect& d, ReplyChannel ch, std::string_view text);

  const Dialect* d_;
  // The dialect's texts for this reply's verb, taken once: a listing's
  // thousands of lines each pass only these.
  static constexpr std::size_t kRowsMax = 256;
  const Dialect* rows_for_ = nullptr;
  std::size_t rows_len_ = 0;
  const ClientText* rows_[kRowsMax];
  Verb verb_;
  bool separate_;
  bool data_wanted_ = false, batch_ = false;
  UpperCase upper_ = nullptr;
  std::string_view remote_, local_;
  char token_[kTokenChars + 1];
  std::size_t token_len_ = 0;
  std::uint32_t found_ = 0;
  bool out_done_ = false, err_done_ = false;
  bool batch_failed_ = false;
  // The echo of each line written, as the client prints it, one after another.
  char echoes_[2 * kCommandSize];
  std::size_t echoes_len_ = 0, echo_at_ = 0;
  LineBuffer out_, err_;
  char failure_[256];
  std::size_t failure_len_ = 0;
  // The last words are words_[words_at_, +words_len_), at most kWordsMax
  // bytes; the room beyond lets the oldest go without moving the rest.
  static constexpr std::size_t kWordsMax = 512;
  char words_[4 * kWordsMax];
  std::size_t words_at_ = 0, words_len_ = 0;
};

}  // namespace qavx
