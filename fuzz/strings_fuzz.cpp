// Feeds the counted-string helpers (util/strings.cpp) arbitrary bytes and
// lengths, each text in storage of exactly its length, and compares every
// result with the rule the helper follows. Guards against reads and writes
// past a counted string or a target's capacity, a wrong finish (blank
// padding or the one NUL), and results that break the helpers' rules for
// negative, zero and null arguments.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "host/exports.h"

namespace {

using namespace qavx;
using namespace qavx::fuzz;

// Four pieces of up to 200 bytes and three separators come to 803, so a capacity of at most 600
// lets wzstcat_case reach both the cut and the finish with blanks to spare.
constexpr std::int32_t kMostCapacity = 600;

// A text in storage of exactly its size, so that one byte past it is a
// sanitizer report.
struct Exact {
  // An empty text still gets a pointer that is not null, so the empty and the null argument stay
  // separate cases.
  explicit Exact(std::string_view s) : size(s.size()), bytes(new char[s.size()]) { std::memcpy(bytes.get(), s.data(), s.size()); }
  const char* data() const { return bytes.get(); }
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

// The lower bound of -2 brings in negative lengths beside zero. The upper bound is the storage
// itself, so a read past an Exact is the helper's doing and not a false length.
std::int32_t len_in(FuzzedDataProvider& in, std::size_t size) {
  return in.ConsumeIntegralInRange<std::int32_t>(-2, static_cast<std::int32_t>(size));
}

// With a length of zero or less the loop does not run and the expected answer is 1: no byte
// differs. Bytes compare as unsigned, or a value from 0x80 up could never equal c where char is
// signed.
void vzatl_case(FuzzedDataProvider& in) {
  const int c = in.ConsumeIntegral<std::uint8_t>();
  const std::string s = in.ConsumeRandomLengthString(300);
  const Exact e(s);
  const std::int32_t n = len_in(in, s.size());
  bool all = true;
  for (std::int32_t i = 0; i < n; ++i) all = all && static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) == c;
  check(vzatl(c, e.data(), n) == (all ? 1 : 0), "vzatl");
}

void wzstpos_case(FuzzedDataProvider& in) {
  // Wider than a byte on purpose: only the low eight bits are searched for, so 0x141 must find "A"
  // (0x41).
  const int c = in.ConsumeIntegral<std::uint16_t>();
  const std::string s = in.ConsumeRandomLengthString(300);
  const Exact e(s);
  const std::int32_t n = len_in(in, s.size());
  const bool null = in.ConsumeBool();
  std::int32_t want = -1;
  if (!null && n > 0) {
    const std::size_t hit = std::string_view(s.data(), static_cast<std::size_t>(n)).find(static_cast<char>(c & 0xff));
    if (hit != std::string_view::npos) want = static_cast<std::int32_t>(hit);
  }
  check(wzstpos(null ? nullptr : e.data(), n, c) == want, "wzstpos");
}

void wzstndx_case(FuzzedDataProvider& in) {
  const std::string s = in.ConsumeRandomLengthString(300);
  const std::string pat = in.ConsumeRandomLengthString(40);
  const Exact es(s);
  const std::int32_t slen = len_in(in, s.size());
  // A negative plen: the pattern is NUL-terminated (and measured there).
  const bool terminated = in.ConsumeBool();
  const std::int32_t plen = terminated ? -1 : in.ConsumeIntegralInRange<std::int32_t>(0, static_cast<std::int32_t>(pat.size()));
  const std::string pat_z = pat + '\0';
  const Exact ep(terminated ? std::string_view(pat_z) : std::string_view(pat));
  // A NUL inside the fuzzed pattern ends it early when the helper measures: "ab", NUL, "c" counts
  // as 2 bytes. An explicit plen takes such a NUL as an ordinary byte.
  const std::size_t pn = terminated ? std::strlen(pat_z.c_str()) : static_cast<std::size_t>(plen);
  std::int32_t want = -1;
  // Tested before slen, because an empty pattern is found at 0 even in a text whose length is zero
  // or negative.
  if (pn == 0) {
    want = 0;
  } else if (slen > 0) {
    const std::size_t hit = std::string_view(s.data(), static_cast<std::size_t>(slen)).find(std::string_view(pat.data(), pn));
    if (hit != std::string_view::npos) want = static_cast<std::int32_t>(hit);
  }
  check(wzstndx(es.data(), slen, ep.data(), plen) == want, "wzstndx");
}

void wzstcom_case(FuzzedDataProvider& in) {
  const std::string a = in.ConsumeRandomLengthString(80);
  const std::string b = in.ConsumeRandomLengthString(80);
  const Exact ea(a), eb(b);
  std::int32_t alen = len_in(in, a.size());
  std::int32_t blen = len_in(in, b.size());
  // About one call in eight passes null, often with a positive length beside it; the text then
  // counts as empty.
  const bool a_null = in.ConsumeIntegralInRange(0, 7) == 0;
  const bool b_null = in.ConsumeIntegralInRange(0, 7) == 0;
  // The shorter string compares as if padded with blanks.
  const std::size_t an = a_null || alen < 0 ? 0 : static_cast<std::size_t>(alen);
  const std::size_t bn = b_null || blen < 0 ? 0 : static_cast<std::size_t>(blen);
  std::int32_t want = 0;
  for (std::size_t i = 0; i < std::max(an, bn); ++i) {
    const unsigned x = i < an ? static_cast<unsigned char>(a[i]) : ' ';
    const unsigned y = i < bn ? static_cast<unsigned char>(b[i]) : ' ';
    if (x != y) {
      // The result carries the order in its sign and the 1-based place of the first difference in
      // its size: "ab" against "ac" gives -2. "a" against "a" and a tab gives 2, as the padding
      // blank (0x20) is above the tab (0x09).
      want = (x > y ? 1 : -1) * static_cast<std::int32_t>(i + 1);
      break;
    }
  }
  check(wzstcom(a_null ? nullptr : ea.data(), alen, b_null ? nullptr : eb.data(), blen) == want, "wzstcom");
}

void wzstcat_case(FuzzedDataProvider& in) {
  const std::int32_t size = in.ConsumeIntegralInRange<std::int32_t>(-kMostCapacity, kMostCapacity);
  const std::int32_t sep = in.ConsumeIntegralInRange<std::int32_t>(-2, 0x1ff);
  const int n = in.ConsumeIntegralInRange(0, 4);
  std::string piece[4];
  for (int i = 0; i < n; ++i) piece[i] = in.ConsumeRandomLengthString(200);
  const bool nul_finish = size < 0;
  // A negative size counts the NUL in: -5 leaves 4 bytes for text in a buffer of 5, and -1 leaves
  // room for the NUL alone. A size of 5 gives all 5 to text and blanks, with no NUL, and 0 allows
  // no write.
  const std::size_t capacity = static_cast<std::size_t>(nul_finish ? -static_cast<std::int64_t>(size) - 1 : size);
  const std::size_t room = nul_finish ? capacity + 1 : capacity;

  // The rule: pieces cut at the capacity, separators between them while
  // there is room, then blanks to the capacity or one NUL.
  std::string want;
  for (int i = 0; i < n && want.size() < capacity; ++i) {
    want += piece[i].substr(0, capacity - want.size());
    // A separator follows an empty piece too, and may take the last free byte. "ab" and "cd" with
    // a comma give "ab," at capacity 3, "ab,c" at 4, and "ab,cd" with one blank at 6. A negative
    // sep places none.
    if (sep >= 0 && i + 1 < n && want.size() < capacity) want += static_cast<char>(sep & 0xff);
  }
  const std::size_t placed = want.size();
  want += nul_finish ? std::string(1, '\0') : std::string(capacity - placed, ' ');

  std::unique_ptr<char[]> dst(new char[room]);
  // The fill makes a finish that was not written show up in the comparison below.
  std::memset(dst.get(), '*', room);
  auto p = [&](int i) { return piece[i].data(); };
  auto l = [&](int i) { return static_cast<std::int32_t>(piece[i].size()); };
  std::int32_t got = 0;
  switch (n) {
    case 0: got = wzstcat(dst.get(), size, sep, 0); break;
    case 1: got = wzstcat(dst.get(), size, sep, 1, p(0), l(0)); break;
    case 2: got = wzstcat(dst.get(), size, sep, 2, p(0), l(0), p(1), l(1)); break;
    case 3: got = wzstcat(dst.get(), size, sep, 3, p(0), l(0), p(1), l(1), p(2), l(2)); break;
    default: got = wzstcat(dst.get(), size, sep, 4, p(0), l(0), p(1), l(1), p(2), l(2), p(3), l(3)); break;
  }
  // Padding blanks and the NUL are not part of the count.
  check(got == static_cast<std::int32_t>(placed), "wzstcat counts what it placed");
  check(std::string(dst.get(), want.size()) == want, "wzstcat places the pieces and the finish");
}

void wzstrpq_case(FuzzedDataProvider& in) {
  const std::string s = in.ConsumeRandomLengthString(300);
  const std::int32_t len = in.ConsumeIntegralInRange<std::int32_t>(0, static_cast<std::int32_t>(s.size()));
  std::unique_ptr<char[]> buf(new char[s.size() + 1]);
  std::memcpy(buf.get(), s.data(), s.size());
  // This byte lies inside the allocation, where a sanitizer would not report a write, so its value
  // is checked at the end instead.
  buf[s.size()] = '!';
  const std::int32_t got = wzstrpq(buf.get(), len);
  if (len == 0) {
    check(got == 0 && std::memcmp(buf.get(), s.data(), s.size()) == 0, "wzstrpq of nothing changes nothing");
    return;
  }
  std::string want;
  // A single byte has no inside: the expected text is empty and the NUL replaces that byte.
  if (len >= 2) {
    const char q = s[0];
    for (std::int32_t i = 1; i <= len - 2; ++i) {
      // A doubled quote gives one: 'a''b' (6 bytes) becomes a'b. The pair must end before the last
      // byte, so in 'a'' (4 bytes) the closing quote is not taken as a partner and the result is
      // a'.
      if (s[static_cast<std::size_t>(i)] == q && i + 1 <= len - 2 && s[static_cast<std::size_t>(i) + 1] == q) ++i;
      want += s[static_cast<std::size_t>(i)];
    }
  }
  check(got == static_cast<std::int32_t>(want.size()), "wzstrpq counts the unquoted text");
  check(std::string(buf.get(), want.size() + 1) == want + '\0', "wzstrpq leaves the text and a NUL");
  check(buf[s.size()] == '!', "wzstrpq stays inside the token");
}

void wztxxlt_case(FuzzedDataProvider& in, ModuleHost& host) {
  // Set anew in each case, since the host is shared and would otherwise keep the choice of the
  // case before.
  host.rt.settings.translation_active = in.ConsumeBool();
  host.rt.apply_settings();
  const std::int32_t index = in.ConsumeIntegralInRange(-1, 5);
  const std::string s = in.ConsumeRandomLengthString(300);
  const std::int32_t len = in.ConsumeIntegralInRange<std::int32_t>(-1, static_cast<std::int32_t>(s.size()));
  std::unique_ptr<char[]> buf(new char[s.size()]);
  std::memcpy(buf.get(), s.data(), s.size());
  // Source and target are the same buffer, so the mapping is tested in place.
  const Status st = wztxxlt(index, buf.get(), buf.get(), len);
  if (index < 0 || index > 4) {
    check(st == kBadXlateIndex && std::memcmp(buf.get(), s.data(), s.size()) == 0, "wztxxlt refuses an unknown table");
    return;
  }
  check(st == kOk, "wztxxlt");
  std::string want = s;
  const host::Gcb& gcb = *host.rt.gcb();
  const std::int32_t n = len < 0 ? 0 : len;
  // Tables 0 to 3 go through the host's services only while translation is active. Table 4, and
  // every table when it is inactive, is looked up byte by byte in the final branch.
  if (gcb.xlate_active != 0 && index == 2) {
    gcb.services->wzstrup(want.data(), n);
  } else if (gcb.xlate_active != 0 && index == 3) {
    gcb.services->wzstrlo(want.data(), n);
  } else if (gcb.xlate_active != 0 && index == 0) {
    gcb.services->wzsxcch(s.data(), n, want.data(), n, 1);
  } else if (gcb.xlate_active != 0 && index == 1) {
    gcb.services->wzsxrch(s.data(), n, want.data(), n, 1);
  } else {
    for (std::int32_t i = 0; i < n; ++i) want[static_cast<std::size_t>(i)] = static_cast<char>(gcb.xlate[index][static_cast<unsigned char>(s[static_cast<std::size_t>(i)])]);
  }
  // The whole buffer is compared, so bytes after len must come back unchanged.
  check(std::string(buf.get(), s.size()) == want, "wztxxlt maps the bytes of its length only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ModuleHost host;  // stateless helpers: one host for the tables
  check(host.bound, "the module binds", host.bind_error);
  FuzzedDataProvider in(data, size);
  // One input runs many cases. The choice below uses up at least one byte, so the loop ends; a
  // case that runs out of data goes on with the lowest values and empty texts.
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0: vzatl_case(in); break;
      case 1: wzstpos_case(in); break;
      case 2: wzstndx_case(in); break;
      case 3: wzstcom_case(in); break;
      case 4: wzstcat_case(in); break;
      case 5: wzstrpq_case(in); break;
      default: wztxxlt_case(in, host); break;
    }
  }
  return 0;
}
