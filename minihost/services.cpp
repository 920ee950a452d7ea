// The host services of the control block's table: plain functions, each
// reaching the live runtime (Runtime::current) for storage, messages,
// look-ups, conversions, settings and the timer. The tokenizer's are in
// tokenizer.cpp, the native files' in files.cpp.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"
#include "minihost/ascii.h"
#include "minihost/encodings.h"
#include "minihost/runtime.h"

namespace minihost {

namespace {

// A negative length marks NUL-terminated text, while a length of zero or more takes exactly that
// many bytes, embedded NULs included. Null text gives an empty string, and a number becomes
// decimal digits.
std::string arg_text(const host::MsgArg& a) {
  if (a.kind == host::kMsgArgNumber) return std::to_string(a.number);
  if (a.text == nullptr) return {};
  if (a.length < 0) return std::string(a.text);
  return std::string(a.text, static_cast<std::size_t>(a.length));
}

std::vector<std::string> arg_texts(std::int32_t argc, const host::MsgArg* argv) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < argc; ++i) out.push_back(arg_text(argv[i]));
  return out;
}

host::Pool* svc_yymheap() { return Runtime::current().heap(); }

host::Pool* svc_ympoolc(std::int64_t, std::int64_t, std::int64_t) { return Runtime::current().new_pool(); }

std::int32_t svc_wmpoold(host::Pool* pool) {
  Runtime::current().delete_pool(pool);
  return 0;
}

// Formats and records the message under the live runtime, then reports success whatever the sink
// does.
std::int32_t svc_ypmlog(std::int32_t set, std::int32_t number, std::int32_t argc, const host::MsgArg* argv) {
  Runtime& rt = Runtime::current();
  LoggedMessage m;
  m.set = set;
  m.number = number;
  m.args = arg_texts(argc, argv);
  m.text = format_message(set, number, m.args);
  rt.messages.push_back(m);
  // The sink gets the local copy, not the element in rt.messages, so a sink that causes more
  // logging cannot leave its reference dangling when the vector grows. The message is already in
  // the list by then.
  if (rt.log_sink) rt.log_sink(m);
  return 0;
}

// Formats a message into the caller's buffer and returns the number of bytes copied. The text is
// cut at size and gets no terminating NUL, so callers must go by the returned length.
std::int32_t svc_ypmstr(char* buf, std::int32_t size, std::int32_t set, std::int32_t number, std::int32_t argc,
                        const host::MsgArg* argv) {
  LoggedMessage m{set, number, arg_texts(argc, argv), {}};
  m.text = format_message(set, number, m.args);
  const std::string& text = m.text;
  // A size of zero or less copies nothing; the test comes before the cast, which would turn a
  // negative size into a huge one.
  const std::size_t n = size <= 0 ? 0 : std::min<std::size_t>(text.size(), static_cast<std::size_t>(size));
  std::memcpy(buf, text.data(), n);
  // The runtime keeps the whole text, even when the caller's buffer took only part. The move must
  // follow the copy, because text refers into m.
  Runtime::current().note_formatted(std::move(m));
  return static_cast<std::int32_t>(n);
}

std::int32_t svc_wrmksub(std::int32_t n, const host::SubValue* values) {
  std::vector<std::string> v;
  for (std::int32_t i = 0; i < n; ++i) {
    // A negative length counts as an empty value.
    const auto len = values[i].length < 0 ? 0 : static_cast<std::size_t>(values[i].length);
    v.emplace_back(static_cast<const char*>(values[i].address), len);
  }
  Runtime& rt = Runtime::current();
  rt.set_substitutions(std::move(v));
  // Runs after the new substitutions are stored, so that the matching works with them and not with
  // the previous set.
  rt.match_formatted();
  return 0;
}

// A missing module node is reported before the name is looked at. On either failure *node keeps
// its old value.
std::int32_t svc_yxam2am(const char* name8, host::AmecBlock** node, host::Context*) {
  Runtime& rt = Runtime::current();
  if (rt.module_node() == nullptr) return kHostNoModule;
  if (key8(name8) != "QAVXBAMS") return kHostNoAccessMethod;
  *node = rt.module_node();
  return 0;
}

std::int32_t svc_yxal2am(const char* fileref8, host::Context*, host::AmecBlock** node) {
  Runtime& rt = Runtime::current();
  host::AmecBlock* found = rt.fileref_node(fileref8);
  // A file reference without a node of its own falls back to the module's node; the call fails
  // only when neither exists.
  if (found == nullptr) found = rt.module_node();
  if (found == nullptr) return kHostNoModule;
  *node = found;
  return 0;
}

// Makes an eight-character name that no file reference uses yet by advancing the runtime's counter
// until the look-up finds nothing. With the counter at 41, the first try is "#Q000042".
std::int32_t svc_yxaunql(char* name8, host::Context*, void*) {
  Runtime& rt = Runtime::current();
  char buf[16];
  do {
    // The remainder keeps the number within six digits, so the name stays eight characters long:
    // 1000000 gives "#Q000000".
    std::snprintf(buf, sizeof buf, "#Q%06u", ++rt.next_unique_ % 1000000u);
  } while (rt.fileref_node(buf) != nullptr);
  // Just the eight name characters are copied; the caller's field gets no NUL.
  std::memcpy(name8, buf, 8);
  return 0;
}

// Reads an optionally signed decimal number that must fill the whole length: blanks, a lone sign
// or any other character are refused. On refusal neither *scratch nor *value is written.
std::int32_t svc_wzrlchr(const char* text, std::int32_t length, std::int32_t, std::int32_t* scratch,
                         std::int64_t* value) {
  if (text == nullptr || length <= 0) return kHostBadNumber;
  std::int32_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= length) return kHostBadNumber;
  // Accumulate negatively so the most negative value fits.
  std::int64_t v = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return kHostBadNumber;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact lower limit for v: at -922337203685477580 a further digit 8
    // still fits and yields INT64_MIN, while for 9 the limit is -922337203685477579 and the number
    // is refused.
    if (v < (INT64_MIN + d) / 10) return kHostBadNumber;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range.
    if (v == INT64_MIN) return kHostBadNumber;
    v = -v;
  }
  if (scratch != nullptr) *scratch = 0;
  *value = v;
  return 0;
}

std::int32_t svc_wztxcei(std::int32_t, const char* name, std::int32_t length, std::uint32_t* id) {
  if (name == nullptr || length <= 0) return kHostBadEncoding;
  const std::uint32_t found = encoding_id(std::string_view(name, static_cast<std::size_t>(length)));
  // An id of 0 means the encoding is unknown, and *id is then left alone.
  if (found == 0) return kHostBadEncoding;
  *id = found;
  return 0;
}

std::int32_t svc_yhqblot(host::Context*, host::ScanState*) { return 0; }

// Answers three settings from the live runtime and refuses the others. Either output pointer may
// be null when the caller wants just one part; the two timeouts have no flag word, so theirs is 0.
std::int32_t svc_yyrn6gf(std::int32_t setting, std::int32_t, std::int64_t* value, std::uint32_t* word,
                         host::Context*) {
  const Settings& s = Runtime::current().settings;
  if (setting == QAVX_SETTING_START_TIMEOUT || setting == QAVX_SETTING_STALL_TIMEOUT) {
    if (value != nullptr) {
      *value = setting == QAVX_SETTING_START_TIMEOUT ? s.client_start_timeout_ms : s.client_stall_timeout_ms;
    }
    if (word != nullptr) *word = 0;
    return 0;
  }
  if (setting != QAVX_SETTING_DEFAULT_LRECL) return kHostNoSetting;
  if (value != nullptr) *value = s.default_lrecl;
  if (word != nullptr) *word = s.default_lrecl_word;
  return 0;
}

std::int32_t svc_wttimer(std::int64_t ms, std::int32_t, std::int32_t) {
  Runtime& rt = Runtime::current();
  // Recorded before the early return, so waits that are skipped still show up in sleeps.
  rt.sleeps.push_back(ms);
  if (rt.settings.instant_timer || ms <= 0) return 0;
  // 1500 ms becomes 1 second and 500000000 nanoseconds.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
  // round waits only for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

void svc_wzstrup(char* buf, std::int32_t length) {
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // which bytes above 127 can be where char is signed.
  for (std::int32_t i = 0; i < length; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
}

void svc_wzstrlo(char* buf, std::int32_t length) {
  for (std::int32_t i = 0; i < length; ++i) buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buf[i])));
}

// The host's text is UTF-8 on both sides, so its translation service copies.
std::int32_t svc_translate(const char* src, std::int32_t src_len, char* dst, std::int32_t dst_len, std::int32_t) {
  // The shorter length wins: longer text is cut and the rest of a longer destination is left as it
  // was, with 0 returned in both cases.
  const std::int32_t n = std::min(src_len, dst_len);
  // memmove, because source and destination may overlap.
  if (n > 0 && src != dst) std::memmove(dst, src, static_cast<std::size_t>(n));
  return 0;
}

// Finds a variable by name, ignoring trailing blanks and ASCII case, and hands out the address of
// its double rather than a copy of the value.
std::int32_t svc_lookup_variable(const char* name, std::int32_t length, std::int32_t, std::int32_t, std::int32_t,
                                 void** value_address) {
  if (name == nullptr || length <= 0) return kHostNoVariable;
  std::string_view n(name, static_cast<std::size_t>(length));
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  const double* v = Runtime::current().variable(upper_ascii(n));
  if (v == nullptr) return kHostNoVariable;
  *value_address = const_cast<double*>(v);
  return 0;
}

}  // namespace

// The tokenizer's services (tokenizer.cpp).
std::int32_t tokenizer_yxatoki(host::TokenDescriptor* desc);
std::int32_t tokenizer_yxatok(std::uint32_t flags, host::TokenSource* source, host::TokenDescriptor* desc);
std::int32_t tokenizer_yxatokt(host::TokenDescriptor* desc);

// Fills the service table, the environment and the control block that points to them. Those
// pointers lead to this Runtime's own members, so they hold only while the object stays at its
// address.
void Runtime::install_services() {
  services_.size = sizeof(services_);
  services_.version = host::kContractVersion;
  services_.yymheap = &svc_yymheap;
  services_.ympoolc = &svc_ympoolc;
  services_.wmpoold = &svc_wmpoold;
  services_.ypmlog = &svc_ypmlog;
  services_.ypmstr = &svc_ypmstr;
  services_.wrmksub = &svc_wrmksub;
  services_.yxam2am = &svc_yxam2am;
  // Both entries share one function, so they answer alike.
  services_.yxamscp = &svc_yxam2am;
  services_.yxal2am = &svc_yxal2am;
  services_.yxaunql = &svc_yxaunql;
  services_.yxatoki = &tokenizer_yxatoki;
  services_.yxatok = &tokenizer_yxatok;
  services_.yxatokt = &tokenizer_yxatokt;
  services_.wzrlchr = &svc_wzrlchr;
  services_.wztxcei = &svc_wztxcei;
  services_.yhqblot = &svc_yhqblot;
  services_.yyrn6gf = &svc_yyrn6gf;
  services_.wttimer = &svc_wttimer;
  services_.wzstrup = &svc_wzstrup;
  services_.wzstrlo = &svc_wzstrlo;
  services_.wzsxcch = &svc_translate;
  services_.wzsxrch = &svc_translate;

  env_table_.size = sizeof(env_table_);
  env_table_.lookup_variable = &svc_lookup_variable;
  env_.table = &env_table_;

  // Tables 0, 1 and 4 map each byte to itself, 2 to upper case and 3 to lower case; 'a' (0x61)
  // gives 0x41 in table 2. The counter is an int because an eight-bit one would never reach 256.
  for (int c = 0; c < 256; ++c) {
    xlate_[0][c] = xlate_[1][c] = xlate_[4][c] = static_cast<std::uint8_t>(c);
    xlate_[2][c] = static_cast<std::uint8_t>(std::toupper(c));
    xlate_[3][c] = static_cast<std::uint8_t>(std::tolower(c));
  }

  // The eyecatcher is eight bytes with its trailing blank; the literal's NUL is not copied.
  std::memcpy(gcb_.eyecatcher, "QAVXGCB ", 8);
  gcb_.size = sizeof(gcb_);
  gcb_.version = host::kContractVersion;
  gcb_.allocator = heap();
  gcb_.services = &services_;
  gcb_.environment = &env_;
  for (int t = 0; t < host::kXlateTables; ++t) gcb_.xlate[t] = xlate_[t];
  apply_settings();
}

}  // namespace minihost
