// Lines assembled whole, the exchange's own told apart, the client's matched
// against its dialect's texts.
#include "session/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "session/match.h"

namespace qavx {

namespace {

// What a batch client's line says of a failure, in any case.
constexpr std::string_view kBatchFailureWords[] = {"FATAL:", "NO SUCH FILE OR DIRECTORY"};

std::string_view strip_prompt(std::string_view s, std::string_view prompt) {
  if (prompt.empty()) return s;
  while (s.substr(0, prompt.size()) == prompt) s.remove_prefix(prompt.size());
  return s;
}

void ascii_upper(char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

}  // namespace

ReplyReader::ReplyReader(const Dialect* d, Verb verb, std::string_view token, bool separate)
    : d_(d), verb_(verb), separate_(separate) {
  token_len_ = std::min(token.size(), kTokenChars);
  std::memcpy(token_, token.data(), token_len_);
  token_[token_len_] = '\0';
}

std::span<const Dialect* const> ReplyReader::candidates() const {
  // Until the start has told the kind, a line may be any client's.
  if (d_ != nullptr) return {&d_, 1};
  return dialects();
}

void ReplyReader::written(std::string_view lines) {
  echoes_len_ = echo_at_ = 0;
  if (d_ == nullptr || d_->echo_prefix.empty()) return;
  // "PREFIX LINE\n" for each line, LINE as the client prints it.
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t lf = std::min(lines.find('\n', at), lines.size());
    Quoted q{echoes_ + echoes_len_, sizeof echoes_ - echoes_len_};
    for (char c : d_->echo_prefix) q.put(c);
    d_->printed(lines.substr(at, lf - at), q);
    q.put('\n');
    if (!q.fits()) {
      echoes_len_ = 0;
      return;
    }
    echoes_len_ += q.len;
    at = lf + 1;
  }
}

void ReplyReader::begin(bool data_wanted, bool batch, UpperCase upper) {
  data_wanted_ = data_wanted;
  batch_ = batch;
  upper_ = upper;
  // A channel without a marker answer of its own is done with the output's.
  err_done_ = d_ != nullptr && d_->ends_error == nullptr;
  if (batch) out_done_ = err_done_ = false;
}

bool ReplyReader::channel_done(ReplyChannel ch) const {
  // Merged, both answers come on the one channel.
  if (ch == kReplyOut) return separate_ ? out_done_ : complete();
  return err_done_ && separate_;
}

std::size_t ReplyReader::feed(ReplyChannel ch, std::string_view bytes, ReplyEvent* e) {
  *e = ReplyEvent{};
  e->channel = ch;
  if (channel_done(ch)) {
    e->kind = ReplyEvent::kCarry;
    e->text = bytes;
    return bytes.size();
  }
  return take_line(ch, bytes, e);
}

std::size_t ReplyReader::take_line(ReplyChannel ch, std::string_view bytes, ReplyEvent* e) {
  LineBuffer& b = ch == kReplyOut ? out_ : err_;
  // A line at a time: only a whole line can be the marker's answer.
  const std::size_t lf = bytes.find('\n');
  const std::size_t end = std::min(lf, bytes.size());
  const std::size_t room = sizeof b.text - b.len;
  const std::size_t kept = std::min(end, room);
  std::memcpy(b.text + b.len, bytes.data(), kept);
  b.len += kept;
  if (end > room) b.cut = true;  // the head is kept; the line is marked cut
  if (lf == std::string_view::npos) return bytes.size();
  const std::string_view text(b.text, b.len);
  const bool cut = b.cut;
  b.len = 0;
  b.cut = false;
  line(ch, text, cut, e);
  return lf + 1;
}

bool ReplyReader::flush(ReplyEvent* e) {
  for (LineBuffer* b : {&out_, &err_}) {
    if (b->len == 0) continue;
    *e = ReplyEvent{};
    const std::string_view text(b->text, b->len);
    const bool cut = b->cut;
    b->len = 0;
    b->cut = false;
    line(b == &out_ ? kReplyOut : kReplyErr, text, cut, e);
    return true;
  }
  return false;
}

void ReplyReader::line(ReplyChannel ch, std::string_view text, bool cut, ReplyEvent* e) {
  // Merged into one channel, the words of a client that writes them on
  // standard error are known by their CR LF.
  const bool cr = !text.empty() && text.back() == '\r';
  bool words_by_cr = false;
  for (const Dialect* d : candidates()) words_by_cr |= d->words_on_error;
  if (!separate_ && cr && words_by_cr) {
    text.remove_suffix(1);
    ch = kReplyErr;
  } else if (separate_ && ch == kReplyErr && cr) {
    text.remove_suffix(1);
  }
  e->channel = ch;
  if (marker_answer(ch, text, e)) return;
  if (ch == kReplyOut && echo(text)) return;
  if (verb_ == Verb::Start && is_start_echo(ch, text)) return;
  text = without_prompt(ch, text);
  e->text = text;
  if (cut && data_wanted_) {
    e->kind = ReplyEvent::kData;
    e->cut = true;
    return;
  }
  classify(ch, text, e);
  keep_words(text);
}

bool ReplyReader::marker_answer(ReplyChannel ch, std::string_view text, ReplyEvent* e) {
  if (batch_ || token_len_ == 0) return false;
  if (verb_ == Verb::Start && d_ == nullptr) return start_answer(ch, text, e);
  if (d_ == nullptr) return false;
  const std::string_view token(token_, token_len_);
  const bool merged = !separate_;
  if ((ch == kReplyOut || merged) && !out_done_ && d_->ends_output(strip_prompt(text, d_->prompt), token)) {
    out_done_ = true;
    e->kind = ReplyEvent::kMarker;
    e->channel = kReplyOut;
    return true;
  }
  if (d_->ends_error != nullptr && (ch == kReplyErr || merged) && !err_done_ && d_->ends_error(text, token)) {
    err_done_ = true;
    e->kind = ReplyEvent::kMarker;
    e->channel = kReplyErr;
    return true;
  }
  return false;
}

// The form of the answer to the bare token tells the kind.
bool ReplyReader::start_answer(ReplyChannel ch, std::string_view text, ReplyEvent* e) {
  if (ch != kReplyOut) return false;
  const std::string_view token(token_, token_len_);
  for (const Dialect* d : dialects()) {
    if (!d->answers_start(strip_prompt(text, d->prompt), token)) continue;
    d_ = d;
    out_done_ = true;
    // The error channel's part is ended by the next exchange's marker.
    err_done_ = true;
    e->kind = ReplyEvent::kStarted;
    e->dialect = d;
    return true;
  }
  return false;
}

// The start's own lines: the echo of its carriage-return line, and the
// refusal of the bare token.
bool ReplyReader::is_start_echo(ReplyChannel ch, std::string_view text) const {
  for (const Dialect* d : candidates()) {
    const std::string_view echo = d->echo_prefix;
    if (ch == kReplyOut && !echo.empty() && text.substr(0, echo.size()) == echo &&
        (text.size() == echo.size() || text.substr(echo.size()) == "\r")) {
      return true;
    }
    if (ch == kReplyErr && !d->start_refusal.empty() && text == d->start_refusal) return true;
  }
  return false;
}

bool ReplyReader::echo(std::string_view text) {
  if (echo_at_ >= echoes_len_) return false;
  const std::string_view all(echoes_ + echo_at_, echoes_len_ - echo_at_);
  const std::size_t lf = all.find('\n');
  if (all.substr(0, lf) != text) return false;
  echo_at_ += lf + 1;
  return true;
}

std::string_view ReplyReader::without_prompt(ReplyChannel ch, std::string_view text) const {
  if (d_ != nullptr) return ch == kReplyOut ? strip_prompt(text, d_->prompt) : text;
  if (verb_ != Verb::Start) return text;
  for (const Dialect* d : dialects()) text = strip_prompt(text, d->prompt);
  return text;
}

void ReplyReader::classify(ReplyChannel ch, std::string_view text, ReplyEvent* e) {
  e->kind = ReplyEvent::kWords;
  if ((verb_ == Verb::Stat || verb_ == Verb::Cd) && d_ != nullptr && d_->missing_cut != nullptr &&
      d_->missing_cut(text, remote_)) {
    found_ |= TEXT_MISSING;
    e->meaning = TEXT_MISSING;
    return;
  }
  if (by_texts(ch, text, e)) return;
  if (batch_) {
    classify_batch(text, e);
    return;
  }
  if (verb_ == Verb::Start || d_ == nullptr) return;  // banners and greetings say nothing of the outcome
  if (data_wanted_ && ch == kReplyOut) {
    e->kind = ReplyEvent::kData;
    return;
  }
  // The client's own words that no text explains are no evidence of success.
  found_ |= TEXT_UNRECOGNISED;
  e->meaning = TEXT_UNRECOGNISED;
  note_failure(text);
}

namespace {

// Whether `t`, one of `d`'s texts for the command, is the whole of `line`.
bool explains(const Dialect& d, const ClientText& t, ReplyChannel ch, bool separate, std::string_view line,
              std::string_view remote, std::string_view local) {
  if (separate && d.words_on_error && (t.channels & ch) == 0) return false;
  // Most lines of a listing begin otherwise than any text: a literal first
  // byte that differs settles it before the whole match.
  const char first = t.pattern[0];
  if (first != '%' && first != '\0' && (line.empty() || line[0] != first)) return false;
  return match_text(line, t.pattern, remote, local);
}

}  // namespace

const ClientText* explaining_text(const Dialect& d, std::uint32_t verbs, ReplyChannel ch, bool separate,
                                  std::string_view line, std::string_view remote, std::string_view local) {
  for (const ClientText& t : d.texts) {
    if ((t.verbs & verbs) == verbs && explains(d, t, ch, separate, line, remote, local)) return &t;
  }
  return nullptr;
}

const ClientText* ReplyReader::explained(const Dialect& d, ReplyChannel ch, std::string_view text) {
  const std::uint32_t verbs = verb_bit(verb_);
  if (rows_for_ != &d && d.texts.size() <= kRowsMax) {
    rows_len_ = 0;
    for (const ClientText& t : d.texts) {
      if ((t.verbs & verbs) == verbs) rows_[rows_len_++] = &t;
    }
    rows_for_ = &d;
  }
  if (rows_for_ != &d) return explaining_text(d, verbs, ch, separate_, text, remote_, local_);
  for (std::size_t i = 0; i < rows_len_; ++i) {
    if (explains(d, *rows_[i], ch, separate_, text, remote_, local_)) return rows_[i];
  }
  return nullptr;
}

bool ReplyReader::by_texts(ReplyChannel ch, std::string_view text, ReplyEvent* e) {
  for (const Dialect* d : candidates()) {
    const ClientText* t = explained(*d, ch, text);
    if (t == nullptr) continue;
    found_ |= t->meaning;
    const bool said_done = (t->meaning & (TEXT_DONE | TEXT_INFO)) != 0;
    if ((t->meaning & ~(TEXT_DONE | TEXT_INFO | TEXT_ASIDE)) != 0) note_failure(text);
    e->kind = said_done && data_wanted_ ? ReplyEvent::kData : ReplyEvent::kWords;
    e->meaning = t->meaning;
    e->row = t;
    return true;
  }
  return false;
}

// A batch client answers no marker: a line no text explains is data, and
// its failures are searched for in any case.
void ReplyReader::classify_batch(std::string_view text, ReplyEvent* e) {
  for (std::string_view words : kBatchFailureWords) {
    if (!contains_upper(text, words)) continue;
    found_ |= TEXT_OTHER_FAILURE;
    e->meaning = TEXT_OTHER_FAILURE;
    batch_failed_ = true;
    break;
  }
  if (data_wanted_) e->kind = ReplyEvent::kData;
}

bool ReplyReader::contains_upper(std::string_view text, std::string_view upper) const {
  char buf[kReplyLineMax];
  const std::size_t n = std::min(text.size(), sizeof buf);
  std::memcpy(buf, text.data(), n);
  (upper_ != nullptr ? upper_ : ascii_upper)(buf, n);
  return std::string_view(buf, n).find(upper) != std::string_view::npos;
}

const ClientText* ReplyReader::waiting_prompt(std::string_view* line) const {
  if (verb_ != Verb::Start) return nullptr;
  for (const LineBuffer* b : {&out_, &err_}) {
    if (b->len == 0) continue;
    for (const Dialect* d : candidates()) {
      const std::string_view tail = strip_prompt({b->text, b->len}, d->prompt);
      for (const ClientText& t : d->waiting_prompts) {
        if (!match_text(tail, t.pattern)) continue;
        *line = tail;
        return &t;
      }
    }
  }
  return nullptr;
}

void ReplyReader::prompt_stayed(const ClientText& t, std::string_view line) {
  found_ |= t.meaning;
  note_failure(line);
}

void ReplyReader::note_failure(std::string_view text) {
  if (failure_len_ != 0) return;
  failure_len_ = std::min(text.size(), sizeof failure_ - 1);
  std::memcpy(failure_, text.data(), failure_len_);
}

void ReplyReader::keep_words(std::string_view text) {
  if (text.empty()) return;
  // The last few lines, oldest first, separated by " / ".
  const std::size_t need = text.size() + 3;
  if (need >= kWordsMax) {
    words_at_ = 0;
    words_len_ = std::min(text.size(), kWordsMax - 1);
    std::memcpy(words_, text.data() + text.size() - words_len_, words_len_);
    return;
  }
  while (words_len_ > 0 && words_len_ + need > kWordsMax) {
    const std::string_view w(words_ + words_at_, words_len_);
    const std::size_t cut = w.find(" / ");
    const std::size_t drop = cut == std::string_view::npos ? words_len_ : cut + 3;
    words_at_ += drop;
    words_len_ -= drop;
  }
  if (words_len_ == 0) words_at_ = 0;
  if (words_at_ + words_len_ + need > sizeof words_) {
    // Once in a while, not for every line of a long listing.
    std::memmove(words_, words_ + words_at_, words_len_);
    words_at_ = 0;
  }
  char* end = words_ + words_at_ + words_len_;
  if (words_len_ > 0) {
    std::memcpy(end, " / ", 3);
    end += 3;
    words_len_ += 3;
  }
  std::memcpy(end, text.data(), text.size());
  words_len_ += text.size();
}

}  // namespace qavx
