// Counted-string helpers and pool-call helpers. No state, no storage.
#include <cstdarg>
#include <cstring>

#include "host/host.h"

using qavx::Status;

extern "C" {

// Compares, joins, searches, unquotes and translates text given as pointer and length, and
// forwards pool calls to the pool's own operations. The string helpers work in the caller's
// buffers and allocate nothing, so the caller must supply the room. Bytes are compared by value,
// with no regard to case or locale. Only wztxxlt looks beyond its arguments: it reads the host's
// control block to choose between a service and a table.
std::int32_t vzatl(std::int32_t c, const char* p, std::int64_t n) {
  const auto want = static_cast<unsigned char>(c);
  for (std::int64_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) != want) return 0;
  }
  return 1;
}

std::int32_t wzstcat(char* dst, std::int32_t size, std::int32_t sep, std::int32_t n, ...) {
  const bool nul_finish = size < 0;
  // A negative size is the whole buffer with the NUL counted in: ~(-10) is 9, leaving the tenth
  // byte for it. Size -1 gives capacity 0, so only the NUL is written.
  const std::int64_t capacity = nul_finish ? ~static_cast<std::int64_t>(size) : size;
  std::int64_t placed = 0;

  va_list ap;
  va_start(ap, n);
  for (std::int32_t i = 0; i < n && placed < capacity; ++i) {
    const char* piece = va_arg(ap, const char*);
    const std::int64_t len = va_arg(ap, std::int32_t);
    if (len > 0) {
      const std::int64_t take = len < capacity - placed ? len : capacity - placed;
      // memmove, because a piece may overlap the target.
      std::memmove(dst + placed, piece, static_cast<std::size_t>(take));
      placed += take;
    }
    // An empty piece still gets its separator: "a", "" and "b" joined with ',' give "a,,b". A
    // negative sep means none.
    if (sep >= 0 && i + 1 < n && placed < capacity) dst[placed++] = static_cast<char>(sep & 0xff);
  }
  va_end(ap);

  if (nul_finish) {
    dst[placed] = '\0';
  } else if (placed < capacity) {
    std::memset(dst + placed, ' ', static_cast<std::size_t>(capacity - placed));
  }
  return static_cast<std::int32_t>(placed);
}

// Returns the 1-based place of the first difference, negative when `a` is lower, with the shorter
// side read as if padded with blanks.
std::int32_t wzstcom(const char* a, std::int32_t alen, const char* b, std::int32_t blen) {
  if (a == nullptr || alen < 0) alen = 0;
  if (b == nullptr || blen < 0) blen = 0;
  const std::int32_t common = alen < blen ? alen : blen;
  for (std::int32_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x > y ? i + 1 : -(i + 1);
  }
  if (alen == blen) return 0;
  const bool a_longer = alen > blen;
  const char* tail = a_longer ? a : b;
  const std::int32_t longer = a_longer ? alen : blen;
  for (std::int32_t i = common; i < longer; ++i) {
    const auto t = static_cast<unsigned char>(tail[i]);
    if (t == ' ') continue;
    const bool above = t > ' ';
    // The longer side is greater when its byte is above a blank. For "LREC" against "LRECL", 'L'
    // is above a blank but `b` is longer, so the result is -5.
    return (above == a_longer) ? i + 1 : -(i + 1);
  }
  return 0;
}

std::int32_t wzstlen(const char* s) {
  return s == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(s));
}

std::int32_t wzstndx(const char* s, std::int32_t slen, const char* pat, std::int32_t plen) {
  // An empty pattern matches at 0 before the text is looked at, even if the text is null or empty.
  if (plen == 0) return 0;
  if (plen < 0) {
    if (pat == nullptr) return 0;
    plen = wzstlen(pat);
    if (plen == 0) return 0;
  }
  if (slen <= 0 || s == nullptr || plen > slen) return -1;
  const char first = pat[0];
  // The last start that leaves room for the whole pattern is slen - plen, so the compare stays
  // inside the text.
  for (std::int32_t start = 0; start <= slen - plen; ++start) {
    if (s[start] != first) continue;
    if (std::memcmp(s + start + 1, pat + 1, static_cast<std::size_t>(plen - 1)) == 0) return start;
  }
  return -1;
}

std::int32_t wzstpos(const char* s, std::int32_t n, std::int32_t c) {
  if (s == nullptr || n <= 0) return -1;
  const void* hit = std::memchr(s, c & 0xff, static_cast<std::size_t>(n));
  return hit == nullptr ? -1 : static_cast<std::int32_t>(static_cast<const char*>(hit) - s);
}

std::int32_t wzstrpq(char* buf, std::int32_t len) {
  if (len <= 0) return 0;
  if (len < 2) {  // not a quoted token; nothing to take off but the lone byte
    buf[0] = '\0';
    return 0;
  }
  const char quote = buf[0];
  buf[len - 1] = '\0';
  std::int32_t out = 0;
  // Works in place because `out` stays behind `in`. For 'a''b' the loop covers indexes 1 to 4: it
  // copies a, skips the first of the two quotes, then copies the second and b, returning 3.
  for (std::int32_t in = 1; in <= len - 2; ++in) {
    if (buf[in] == quote && in + 1 <= len - 2 && buf[in + 1] == quote) ++in;
    buf[out++] = buf[in];
  }
  buf[out] = '\0';
  return out;
}

std::int32_t wztxxlt(std::int32_t index, const char* src, char* dst, std::int32_t len) {
  if (index < 0 || index > 4) return qavx::kBadXlateIndex;
  const auto& gcb = qavx::host::gcb();
  if (gcb.xlate_active != 0 && index != 4) {
    const auto& svc = *gcb.services;
    switch (index) {
      case 0:
        svc.wzsxcch(src, len, dst, len, 1);
        return qavx::kOk;
      case 1:
        svc.wzsxrch(src, len, dst, len, 1);
        return qavx::kOk;
      case 2:
        // The case services change a buffer in place, so the text has to be in `dst` first.
        if (len > 0 && dst != src) std::memmove(dst, src, static_cast<std::size_t>(len));
        svc.wzstrup(dst, len);
        return qavx::kOk;
      default:
        if (len > 0 && dst != src) std::memmove(dst, src, static_cast<std::size_t>(len));
        svc.wzstrlo(dst, len);
        return qavx::kOk;
    }
  }
  const std::uint8_t* table = gcb.xlate[index];
  for (std::int32_t i = 0; i < len; ++i) {
    // Each byte is read before its place is written, so `src` and `dst` may be the same buffer.
    dst[i] = static_cast<char>(table[static_cast<unsigned char>(src[i])]);
  }
  return qavx::kOk;
}

void* vmalcp_handler(qavx::host::Pool* pool, std::uint64_t size, std::uint32_t flags) {
  return pool->ops->allocate(pool, size, flags);
}

void* vmalloc_handler(qavx::host::Pool* pool, std::uint64_t size, std::uint32_t flags) {
  return pool->ops->allocate(pool, size, flags);
}

// Passes both extra words on untouched and returns the pool's own result as it is.
std::int32_t vmfree_handler(qavx::host::Pool* pool, void* p, std::uint64_t word3, std::uint32_t word4) {
  return pool->ops->release(pool, p, word3, word4);
}

}  // extern "C"
