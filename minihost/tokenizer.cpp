// The host's option tokenizer and the scan services the option parser calls.
#include "minihost/tokenizer.h"

#include <cctype>
#include <memory>

#include "minihost/runtime.h"

namespace minihost {

namespace {

// Form feed and vertical tab are not in this set, so they become part of a word instead of
// separating two.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Covers each character that tokenize handles itself, so word_at starts on a character outside
// this set and takes at least one byte. Without that, the loop in tokenize would not move on.
bool ends_run(char c) { return is_blank(c) || c == '=' || c == ';' || c == '\'' || c == '"'; }

bool is_number(std::string_view s) {
  // A lone "-" leaves i at the end of the text and so counts as a name, as does "10.9", which
  // stops at the dot.
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Where the quote that opens at `open` closes: a doubled quote stands for
// one. npos when it does not close.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  const char q = text[open];
  std::size_t j = open + 1;
  while (j < text.size()) {
    // For 'it''s' the quote at 3 is followed by another, so j jumps to 5, and the quote at 6 is
    // the one returned.
    if (text[j] == q) {
      if (j + 1 < text.size() && text[j + 1] == q) {
        j += 2;
        continue;
      }
      return j;
    }
    ++j;
  }
  return std::string_view::npos;
}

// The name or number that begins at `begin`; its end into *end.
Token word_at(std::string_view text, std::size_t begin, std::size_t* end) {
  std::size_t j = begin;
  while (j < text.size() && !ends_run(text[j])) ++j;
  Token t;
  t.offset = begin;
  t.typed = std::string(text.substr(begin, j - begin));
  t.kind = is_number(t.typed) ? kTokenNumber : kTokenName;
  t.upper = t.typed;
  if (t.kind == kTokenName) {
    // The cast to unsigned char is needed because toupper is undefined for a negative char, which
    // a UTF-8 byte can be.
    for (char& ch : t.upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  *end = j;
  return t;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text, std::string* error) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c)) {
      ++i;
      continue;
    }
    Token t;
    t.offset = i;
    if (c == '\'' || c == '"') {
      const std::size_t j = closing_quote(text, i);
      // *error is written only on failure, so a caller that tests it must pass it in empty.
      if (j == std::string_view::npos) {
        if (error != nullptr) *error = "unclosed quote at offset " + std::to_string(i);
        return out;
      }
      t.kind = kTokenQuoted;
      t.typed = std::string(text.substr(i, j + 1 - i));
      t.upper = t.typed;
      i = j + 1;
    } else if (c == '=' || c == ';') {
      t.kind = kTokenSymbol;
      t.typed = t.upper = std::string(1, c);
      ++i;
    } else {
      t = word_at(text, i, &i);
    }
    if (t.typed.size() > kMaxTokenBytes) {
      // The scan hands a token's length on in 16 bits.
      if (error != nullptr) {
        *error = "a word or quoted value of " + std::to_string(t.typed.size()) + " bytes is longer than the " +
                 std::to_string(kMaxTokenBytes) + " bytes one may have";
      }
      // Unlike the unclosed quote, the oversized token is added to the result; tokenizer_yxatok
      // refuses it when the cursor gets there.
      out.push_back(std::move(t));
      return out;
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::int32_t tokenizer_yxatoki(host::TokenDescriptor* desc) {
  if (desc == nullptr) return kHostBadToken;
  Runtime& rt = Runtime::current();
  // The runtime owns the scan and the descriptor only borrows it. Holding it by unique_ptr keeps
  // its address fixed when scans_ grows.
  rt.scans_.push_back(std::make_unique<host::ScanState>());
  *desc = host::TokenDescriptor{};
  desc->scan = rt.scans_.back().get();
  desc->scan->typed_text = "";
  return 0;
}

std::int32_t tokenizer_yxatok(std::uint32_t, host::TokenSource* source, host::TokenDescriptor* desc) {
  if (source == nullptr || desc == nullptr || desc->scan == nullptr) return kHostBadToken;
  host::ScanState* scan = desc->scan;
  // The cursor stays put at the end, so further calls report kTokenEnd again.
  if (source->pos == nullptr || source->pos >= source->end) {
    desc->kind = kTokenEnd;
    desc->length = 0;
    desc->text = "";
    scan->typed_text = "";
    scan->typed_len = 0;
    return 0;
  }
  const Token& t = *source->pos;
  // Tested before pos moves, so a refusal leaves the cursor on the same token. upper is as long as
  // typed, so the 16-bit length below cannot overflow.
  if (t.typed.size() > kMaxTokenBytes) return kHostBadToken;
  ++source->pos;
  desc->kind = t.kind;
  desc->length = static_cast<std::int16_t>(t.upper.size());
  // Both texts point into the Token, which must outlive their use.
  desc->text = t.upper.c_str();
  scan->typed_text = t.typed.c_str();
  scan->typed_len = static_cast<std::int32_t>(t.typed.size());
  return 0;
}

std::int32_t tokenizer_yxatokt(host::TokenDescriptor* desc) {
  if (desc == nullptr || desc->scan == nullptr) return kHostBadToken;
  Runtime& rt = Runtime::current();
  for (auto it = rt.scans_.begin(); it != rt.scans_.end(); ++it) {
    // Matched by address. Erasing frees the state, so the descriptor's pointer is cleared and a
    // second call returns kHostBadToken.
    if (it->get() == desc->scan) {
      rt.scans_.erase(it);
      desc->scan = nullptr;
      return 0;
    }
  }
  return kHostBadToken;
}

}  // namespace minihost
