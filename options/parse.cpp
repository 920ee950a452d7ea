// yxspars: one option of an assign or open statement, read token by token
// from the host's tokenizer into the statement's option block.
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "control/option_block.h"
#include "host/host.h"
#include "options/fileref.h"
#include "util/client_text.h"
#include "util/option_table.h"

namespace qavx {

namespace {

using host::TokenDescriptor;

// Longest token text the parser's stack buffers are sized for; the buffers add room for a
// terminating zero.
constexpr int kMaxToken = 32767;
constexpr int kEncodingWork = 20;

// What the parser keeps of the option table: the keywords and how each is
// read, no text meant for people.
struct Keyword {
  const char* text;
  std::int32_t len;
  OptionKey key;
  OptionValue takes;
  std::uint32_t flag;
  bool open_only;
  bool quiet;
  std::int64_t least, most;
};

constexpr auto kKeywords = [] {
  std::array<Keyword, std::size(kOptionRows)> k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    const OptionRow& o = kOptionRows[i];
    k[i] = {o.keyword, static_cast<std::int32_t>(std::char_traits<char>::length(o.keyword)), o.key, o.takes,
            o.flag, o.open_only, o.quiet, o.least, o.most};
  }
  return k;
}();

bool takes(OptionValue v, std::int16_t kind) {
  switch (v) {
    case OptionValue::Number: return kind == host::kTokenNumber;
    case OptionValue::Name: return kind == host::kTokenName;
    case OptionValue::Quoted: return kind == host::kTokenQuoted;
    case OptionValue::NameOrQuoted: return kind == host::kTokenName || kind == host::kTokenQuoted;
    case OptionValue::Word:
      return kind == host::kTokenName || kind == host::kTokenQuoted || kind == host::kTokenNumber;
    case OptionValue::Any: return true;
    default: return false;
  }
}

// One call's state: the scan, the count out-argument and the block.
class Parser {
 public:
  Parser(host::Context* ctx, std::uint32_t flags, host::TokenSource* source, std::int32_t* count,
         OptionBlock* block)
      : ctx_(ctx), flags_(flags), source_(source), count_(count), block_(block) {}

  Status run();

 private:
  // Needs a block whose owner is set, which yxspars sees to when it creates one.
  host::Pool* pool() const { return block_->owner->pool; }
  // The descriptor's own text, used for keywords and quoted strings, while typed() gives the
  // scan's text as the user entered it. A negative length is read as empty in both.
  std::string_view token() const { return {desc_.text, static_cast<std::size_t>(desc_.length < 0 ? 0 : desc_.length)}; }
  std::string_view typed() const {
    const host::ScanState* s = desc_.scan;
    return {s->typed_text, static_cast<std::size_t>(s->typed_len < 0 ? 0 : s->typed_len)};
  }
  bool is_equals() const { return desc_.length > 0 && desc_.text[0] == '='; }

  Status next() { return host::yxatok(flags_, source_, &desc_); }

  // A syntax error of count c with the current token attached.
  Status fail(std::int32_t c, Status status = kSyntax) {
    *count_ = c;
    // The count tells how far the option got: 0 for a bad keyword, 1 for a missing "=", 2 for a
    // bad value. On success it is 1 for a bare keyword and 3 for keyword, "=" and value.
    desc_.scan->error_mark |= host::kScanErrorMark;
    attach_token();
    // The result of yxatokt is dropped here, so that the syntax error is what the caller sees.
    host::yxatokt(&desc_);
    return status;
  }
  // USER, HOST, HOSTNAME, OPTIONS and OPTIONSX report without a substitution
  // and leave the scan as it is.
  Status fail_quietly(std::int32_t c) {
    *count_ = c;
    desc_.scan->error_mark |= host::kScanErrorMark;
    return kSyntax;
  }
  // A token longer than kMaxToken is cut to fit. len4_ carries the length without the terminating
  // zero, while the length passed for the text itself counts it, hence n + 1.
  void attach_token() {
    char text[kMaxToken + 1];
    const std::string_view t = typed();
    const std::size_t n = t.size() > kMaxToken ? kMaxToken : t.size();
    std::memcpy(text, t.data(), n);
    text[n] = '\0';
    len4_ = static_cast<std::int32_t>(n);
    host::wrmksub(2, &len4_, 4, text, static_cast<std::int32_t>(n + 1));
  }
  Status succeed(std::int32_t c) {
    *count_ = c;
    // Ends the scan, and a failure of that becomes the result of an option that was otherwise
    // accepted.
    return host::yxatokt(&desc_);
  }

  Status value_keyword(const Keyword& k);
  Status number(const Keyword& k, std::int64_t* target);
  Status user_host(char* field);
  Status client_options(bool second);
  Status encoding();
  Status text_value(const Keyword& k);
  Status nbyte();

  // The value's text: quotes removed for a quoted string, else as typed.
  // Copied into `out` (capacity cap); false when it does not fit.
  bool value_text(char* out, std::size_t cap, std::size_t* len);
  // Replace a pool text with a copy of `text` (NUL-terminated when asked).
  bool keep_text(char** field, std::int32_t* field_len, std::string_view text, bool terminate);

  host::Context* ctx_;
  std::uint32_t flags_;
  host::TokenSource* source_;
  std::int32_t* count_;
  OptionBlock* block_;
  TokenDescriptor desc_{};
  std::int32_t len4_ = 0;
};

Status Parser::run() {
  if (Status s = host::yxatoki(&desc_); s != kOk) return s;
  if (Status s = next(); s != kOk) return s;

  const Keyword* hit = nullptr;
  for (const Keyword& k : kKeywords) {
    if (k.open_only && (flags_ & PARSE_ADMIT_NBYTE) == 0) continue;
    if (wzstcom(desc_.text, desc_.length, k.text, k.len) == 0) {
      hit = &k;
      break;
    }
  }
  if (hit == nullptr) return fail(0, kBadKeyword);
  if (hit->takes != OptionValue::None) return value_keyword(*hit);

  switch (hit->key) {
    case OptionKey::Nonbyte:
      block_->byte_mode = 0;
      return succeed(1);
    case OptionKey::Lsa:
      if (block_->flags & OPT_LS) {
        block_->flags &= ~OPT_LS;
        host::ypmlog(msg::kSet, msg::kLsAndLsa);
      }
      block_->flags |= OPT_LSA;
      return succeed(1);
    case OptionKey::Ls:
      if (block_->flags & OPT_LSA) {
        host::ypmlog(msg::kSet, msg::kLsAndLsa);
      } else {
        block_->flags |= OPT_LS;
      }
      return succeed(1);
    default:  // DEBUG, FILEEXT, DIR, NEW, MGET, ATOMIC; SFTP sets nothing
      block_->flags |= hit->flag;
      return succeed(1);
  }
}

Status Parser::value_keyword(const Keyword& k) {
  if (Status s = next(); s != kOk) return s;
  if (!is_equals()) return k.quiet ? fail_quietly(1) : fail(1);
  if (Status s = next(); s != kOk) return s;
  if (!takes(k.takes, desc_.kind)) return k.quiet ? fail_quietly(2) : fail(2);
  // A NUL would cut the value short wherever it is used as text, the
  // message that shows it too: refused without the token attached.
  if (std::memchr(desc_.text, '\0', static_cast<std::size_t>(std::max<int>(desc_.length, 0))) != nullptr) {
    return fail_quietly(2);
  }

  switch (k.key) {
    case OptionKey::Lrecl:
      return number(k, &block_->lrecl);
    case OptionKey::WaitMs:
      return number(k, &block_->wait_ms);
    case OptionKey::Parallel: {
      std::int64_t n = 0;
      if (Status s = number(k, &n); s != kOk) return s;
      block_->parallel = n;
      return kOk;
    }
    case OptionKey::Recfm: {
      if (desc_.length < 1) return fail(2);
      const char c = desc_.text[0];
      const std::uint32_t bit = c == 'F' ? host::kRecfmF : c == 'V' ? host::kRecfmV : c == 'S' ? host::kRecfmS : 0;
      if (bit == 0) return fail(2);
      block_->recfm |= bit;
      return succeed(3);
    }
    case OptionKey::User:
      return user_host(block_->user);
    case OptionKey::Host:
    case OptionKey::Hostname:
      return user_host(block_->host);
    case OptionKey::Options:
      return client_options(false);
    case OptionKey::Optionsx:
      return client_options(true);
    case OptionKey::Encoding:
      return encoding();
    case OptionKey::Nbyte:
      return nbyte();
    default:
      return text_value(k);
  }
}

Status Parser::number(const Keyword& k, std::int64_t* target) {
  std::int64_t v = 0;
  if (host::wzrlchr(desc_.text, desc_.length, &v) != kOk) return fail(2);
  if (k.most > k.least && (v < k.least || v > k.most)) return fail(2);
  *target = v;
  return succeed(3);
}

bool Parser::value_text(char* out, std::size_t cap, std::size_t* len) {
  if (desc_.kind == host::kTokenQuoted) {
    const std::string_view t = token();
    char work[kMaxToken + 2];
    std::memcpy(work, t.data(), t.size());
    work[t.size()] = '\0';
    wzstrpq(work, static_cast<std::int32_t>(t.size()));
    const auto m = static_cast<std::size_t>(wzstlen(work));
    // The limit applies after the quotes are gone: 'abc' is five characters as typed but needs a
    // cap of 3. No terminating zero is written to out, so callers must use the length or clear the
    // buffer first.
    if (m > cap) return false;
    std::memcpy(out, work, m);
    *len = m;
    return true;
  }
  const std::string_view t = typed();
  if (t.size() > cap) return false;
  std::memcpy(out, t.data(), t.size());
  *len = t.size();
  return true;
}

bool Parser::keep_text(char** field, std::int32_t* field_len, std::string_view text, bool terminate) {
  // The old text is freed first, so a repeated option replaces the earlier one, and text must not
  // point into the field being replaced. An empty text leaves a null pointer and length 0 and
  // still counts as success.
  host::pool_free(pool(), *field);
  *field = nullptr;
  *field_len = static_cast<std::int32_t>(text.size());
  if (text.empty()) return true;
  auto* copy = static_cast<char*>(host::pool_alloc(pool(), text.size() + (terminate ? 1 : 0)));
  if (copy == nullptr) {
    *field_len = 0;
    return false;
  }
  std::memcpy(copy, text.data(), text.size());
  if (terminate) copy[text.size()] = '\0';
  *field = copy;
  return true;
}

// USER and HOST become one word of the client's command line: a value that
// would read as a client option or split into words is refused. So is a
// double quote: the kernel takes quotes off a word, and "-F/tmp/c would
// still reach the client as an option.
Status Parser::user_host(char* field) {
  char text[kMaxToken + 1];
  std::size_t len = 0;
  // One byte less than the field, so the stored value has a terminating zero.
  if (!value_text(text, kUserHostSize - 1, &len)) return fail_quietly(2);
  const std::string_view v(text, len);
  if (!v.empty() && v[0] == '-') return fail_quietly(2);
  for (char c : v) {
    if (c == ' ' || c == '"' || is_control(static_cast<unsigned char>(c))) return fail_quietly(2);
    // The field's address tells USER from HOST. build_command puts its own "@" between the two, so
    // one inside the user would shift where the host begins.
    if (field == block_->user && c == '@') return fail_quietly(2);
  }
  // Reached after every check has passed, so a refused value leaves the earlier one alone.
  // Clearing the whole field removes the tail of a longer earlier value.
  std::memset(field, 0, kUserHostSize);
  std::memcpy(field, text, len);
  return succeed(3);
}

Status Parser::client_options(bool second) {
  if (second) host::yhqblot(ctx_, desc_.scan);
  const std::string_view t = token();
  auto* work = static_cast<char*>(host::pool_alloc(pool(), t.size() + 1));
  if (work == nullptr) return kNoStorage;
  std::memcpy(work, t.data(), t.size());
  work[t.size()] = '\0';
  const std::int32_t n = wzstrpq(work, static_cast<std::int32_t>(t.size()));
  if (names_batch_option(std::string_view(work, static_cast<std::size_t>(n)))) block_->flags |= OPT_BATCH;
  char** field = second ? &block_->optionsx : &block_->options;
  std::int32_t* field_len = second ? &block_->optionsx_len : &block_->options_len;
  const bool kept = keep_text(field, field_len, std::string_view(work, static_cast<std::size_t>(n)), false);
  host::pool_free(pool(), work);
  if (!kept) return kNoStorage;
  return succeed(3);
}

Status Parser::encoding() {
  char work[kEncodingWork + 1] = {};
  std::size_t len = 0;
  if (desc_.kind == host::kTokenQuoted) {
    if (!value_text(work, kEncodingWork, &len)) return fail(2);
  } else {
    if (desc_.length > kEncodingWork) return fail(2);
    len = static_cast<std::size_t>(desc_.length);
    std::memcpy(work, desc_.text, len);
  }
  if (host::wztxcei(work, static_cast<std::int32_t>(len), &block_->encoding) != kOk) {
    block_->encoding = 0;
    return fail(2);
  }
  return succeed(3);
}

// LSFILE, CD, BATCHFILE and PATH: a quoted value loses its quotes; any other
// run of characters is kept whole.
Status Parser::text_value(const Keyword& k) {
  char text[kMaxToken + 1];
  std::size_t len = 0;
  if (!value_text(text, kMaxToken, &len)) return fail(2);
  const std::string_view v(text, len);
  switch (k.key) {
    case OptionKey::Lsfile:
      std::memset(block_->lsfile, 0, kLsfileSize);
      std::memcpy(block_->lsfile, text, len < kLsfileKept ? len : kLsfileKept);
      return succeed(3);
    case OptionKey::Cd:
      if (!keep_text(&block_->cd_path, &block_->cd_len, v, true)) return kNoStorage;
      block_->flags |= k.flag;
      return succeed(3);
    case OptionKey::Batchfile:
      // The name goes into the command line between double quotes.
      for (char c : v) {
        if (c == '"' || is_control(static_cast<unsigned char>(c))) return fail(2);
      }
      if (!keep_text(&block_->batchfile, &block_->batchfile_len, v, true)) return kNoStorage;
      block_->flags |= k.flag;
      return succeed(3);
    default:  // PATH
      if (!keep_text(&block_->client_path, &block_->client_path_len, v, false)) return kNoStorage;
      block_->flags |= k.flag;
      return succeed(3);
  }
}

Status Parser::nbyte() {
  const std::int32_t len = desc_.length;  // a token is counted, not terminated
  if (len > kNbyteNameSize) return fail(2);
  NbyteBlock& nb = block_->nbyte;
  std::memset(nb.name, ' ', kNbyteNameSize);
  nb.marker = -1;
  std::memcpy(nb.name, desc_.text, static_cast<std::size_t>(len));
  nb.len = len;
  if (auto lookup = host::variable_lookup()) {
    void* scratch = nullptr;
    const std::int32_t r = lookup(nb.name, nb.len, 1, nb.marker, 1, &scratch);
    if (r == 1 || r == 2) return fail(2);
  }
  return succeed(3);
}

}  // namespace

}  // namespace qavx

// Handles one option per call. The block in *cell gathers the options of a statement, so the
// caller passes the same cell each time and it must be null before the first call. A failed option
// leaves the block in the cell.
extern "C" std::int32_t yxspars(void*, qavx::host::Context* ctx, void*, std::uint32_t flags,
                                qavx::host::TokenSource* source, std::int32_t* count, qavx::OptionBlock** cell) {
  using namespace qavx;
  if (*cell == nullptr) {
    auto* block = host::heap_new<OptionBlock>();
    if (block == nullptr) return kNoStorage;
    // Taken from the call that creates the block; flags of later calls do not change it.
    block->parse_flags = flags & PARSE_HOST_KEEPS;
    block->byte_mode = 1;
    block->owner = owning_context(ctx);
    *cell = block;
  }
  // With no source the call just makes sure that a block exists.
  if (source == nullptr) return kOk;
  Parser parser(ctx, flags, source, count, *cell);
  return parser.run();
}
