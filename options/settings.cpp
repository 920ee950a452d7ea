// yxshbag: which of the open-time and assign-time settings an open gets, and
// the client command line built from them.
#include "options/settings.h"

#include <cstring>

#include "host/host.h"
#include "options/fileref.h"

namespace qavx {

namespace {

constexpr std::int64_t kDefaultLreclPreset = 256;
constexpr std::int64_t kFixedDefaultLrecl = 256;
constexpr std::uint32_t kSettingHighByte = 0xFF000000;
constexpr std::uint32_t kSettingFixedDefault = 0x01000000;

// O first: the open-time block's value if it sets one, else the assign-time one.
template <typename Get>
auto first_set(const OptionBlock* o, const OptionBlock* a, Get get) -> decltype(get(*o)) {
  // Zero counts as not set, so an open-time zero cannot override an assign-time value; with
  // neither set, the result is a zero of the getter's type.
  if (o != nullptr && get(*o)) return get(*o);
  if (a != nullptr && get(*a)) return get(*a);
  return decltype(get(*o)){};
}

// Copies one block's text into the owner's pool; with no block chosen, the FFCB's pointer and
// length stay as they were.
Status copy_options(Ffcb& f, const OptionBlock* chosen, bool second) {
  if (chosen == nullptr) return kOk;
  const char* text = second ? chosen->optionsx : chosen->options;
  const std::int32_t len = second ? chosen->optionsx_len : chosen->options_len;
  auto* copy = static_cast<char*>(host::pool_alloc(f.owner->pool, static_cast<std::uint64_t>(len)));
  if (copy == nullptr) return kNoStorage;
  if (len > 0) std::memcpy(copy, text, static_cast<std::size_t>(len));
  (second ? f.client_optionsx : f.client_options) = copy;
  (second ? f.client_optionsx_len : f.client_options_len) = len;
  return kOk;
}

// The preset is what comes back if the host call stores nothing in `v`.
std::int64_t default_lrecl(std::uint32_t recfm) {
  std::int64_t v = kDefaultLreclPreset;
  std::uint32_t w = 0;
  host::yyrn6gf(host::kSettingDefaultLrecl, &v, &w);
  // For an F record format, a high byte of 01 in `w` discards the host's value: 0x01000003 masks
  // to 0x01000000, so 256 is returned whatever `v` holds.
  if ((recfm & host::kRecfmF) && (w & kSettingHighByte) == kSettingFixedDefault) return kFixedDefaultLrecl;
  return v;
}

// Bounded, because a field filled to its last byte has no terminator.
std::int32_t text_len(const char* field, std::size_t size) {
  return static_cast<std::int32_t>(strnlen(field, size));
}

Status build_command_line(Ffcb& f) {
  const FilerefRecord& rec = *f.fileref_rec;
  const OptionBlock* a = rec.options;
  const char* p = rec.client_program;
  const std::int32_t p_len = rec.client_program_len;
  const std::int32_t o1 = f.client_options_len, o2 = f.client_optionsx_len;
  const std::int32_t u = text_len(f.user, kUserHostSize), h = text_len(f.host, kUserHostSize);
  const bool batch = a != nullptr && a->batchfile_len > 0;
  const std::int32_t b = batch ? a->batchfile_len : 0;

  // An upper bound, not the exact length: with p_len 4, a host of 7 and no options or user, L is
  // 36 while the text takes 14 (4 + 7 + three spaces). A line close to kCommandSize is therefore
  // refused slightly early.
  std::int64_t L = p_len + o1 + o2 + h + 25;
  if (batch) L = p_len + o1 + o2 + b + h + (u > 0 ? u + 32 : 31);
  else if (u > 0) L += u;
  if (L > kCommandSize) {
    return host::fail_with(msg::kOptionsTooLong, L, static_cast<std::int64_t>(kCommandSize));
  }
  f.start_command_len = static_cast<std::int32_t>(L);
  std::memset(f.start_command, 0, static_cast<std::size_t>(L));

  const std::int32_t size = -static_cast<std::int32_t>(L);
  std::int32_t placed;
  if (!batch && u == 0) {
    // The count before the pieces is the number of text and length pairs, here 7, and must change
    // with the list. The destination has to stay the last word, since helper_line splits at the
    // last space to insert its own words.
    placed = wzstcat(f.start_command, size, -1, 7, p, p_len, " ", 1, f.client_options, o1, " ", 1, f.client_optionsx, o2,
                     " ", 1, f.host, h);
  } else if (!batch) {
    placed = wzstcat(f.start_command, size, -1, 9, p, p_len, " ", 1, f.client_options, o1, " ", 1, f.client_optionsx, o2,
                     " ", 1, f.user, u, "@", 1, f.host, h);
  } else if (u == 0) {
    // The quotes keep a batch file path containing spaces as one argument.
    placed = wzstcat(f.start_command, size, -1, 11, p, p_len, " ", 1, f.client_options, o1, " ", 1, f.client_optionsx,
                     o2, " -b ", 4, "\"", 1, a->batchfile, b, "\"", 1, " ", 1, f.host, h);
  } else {
    placed = wzstcat(f.start_command, size, -1, 13, p, p_len, " ", 1, f.client_options, o1, " ", 1, f.client_optionsx,
                     o2, " -b ", 4, "\"", 1, a->batchfile, b, "\"", 1, " ", 1, f.user, u, "@", 1, f.host, h);
  }
  f.start_command_len = placed + 1;  // the kernel gets the terminating zero too
  return kOk;
}

}  // namespace

// Order matters: recfm settles before lrecl, and user, host and both option texts before the
// command line. A failed copy returns early, with the fields merged so far left in place and no
// line built.
Status yxshbag(Ffcb& f, OptionBlock* o) {
  const OptionBlock* a = f.assign_options;

  if (o != nullptr) f.nbyte = o->nbyte;
  if (auto w = first_set(o, a, [](const OptionBlock& b) { return b.wait_ms; })) f.wait_ms = w;
  if (auto n = first_set(o, a, [](const OptionBlock& b) { return b.parallel; })) f.parallel = static_cast<std::int32_t>(n);
  if (auto r = first_set(o, a, [](const OptionBlock& b) { return b.recfm; })) f.recfm = r;
  // Must precede default_lrecl, which tests the format's F bit.
  if (f.recfm == 0) f.recfm = host::kRecfmV;

  std::int64_t lrecl = first_set(o, a, [](const OptionBlock& b) { return b.lrecl; });
  if (lrecl == 0) lrecl = default_lrecl(f.recfm);
  f.lrecl = f.lrecl_result = f.lrecl_file = lrecl;

  // User and host are chosen separately, so an open-time user can be combined with an assign-time
  // host.
  auto by_first_byte = [&](auto field) -> const OptionBlock* {
    if (o != nullptr && (o->*field)[0] != '\0') return o;
    if (a != nullptr && (a->*field)[0] != '\0') return a;
    return nullptr;
  };
  if (const OptionBlock* b = by_first_byte(&OptionBlock::user)) std::memcpy(f.user, b->user, kUserHostSize);
  if (const OptionBlock* b = by_first_byte(&OptionBlock::host)) std::memcpy(f.host, b->host, kUserHostSize);
  // An IPv6 literal is bracketed, or OpenSSH reads "user@::1" as no host at all.
  if (const std::size_t h = strnlen(f.host, kUserHostSize);
      h > 0 && h + 2 < kUserHostSize && f.host[0] != '[' && std::memchr(f.host, ':', h) != nullptr) {
    // The text overlaps its new place, hence memmove. For "::1", h is 3: the brackets land at 0
    // and 4 and the zero at 5, which is why h + 2 must be below the field size.
    std::memmove(f.host + 1, f.host, h);
    f.host[0] = '[';
    f.host[h + 1] = ']';
    f.host[h + 2] = '\0';
  }

  // Tests the pointer, not the length: an open-time text of length 0 still hides the assign-time
  // one.
  auto by_pointer = [&](char* OptionBlock::*field) -> const OptionBlock* {
    if (o != nullptr && o->*field != nullptr) return o;
    if (a != nullptr && a->*field != nullptr) return a;
    return nullptr;
  };
  if (Status s = copy_options(f, by_pointer(&OptionBlock::options), false); s != kOk) return s;
  if (Status s = copy_options(f, by_pointer(&OptionBlock::optionsx), true); s != kOk) return s;

  // Nonzero open-time flags replace what the FFCB holds, while assign-time flags are only added: 1
  // with an assign-time 4 gives 5, but an open-time 2 gives 2.
  if (o != nullptr && o->flags != 0) {
    f.flags = o->flags;
  } else if (a != nullptr) {
    f.flags |= a->flags;
  }

  if (const OptionBlock* b = by_first_byte(&OptionBlock::lsfile)) {
    // Points into the chosen block instead of copying, so that block must outlive every use of
    // this pointer.
    f.lsfile = b->lsfile;
    f.lsfile_len = text_len(b->lsfile, kLsfileSize);
  }

  f.encoding = 0;
  if (auto e = first_set(o, a, [](const OptionBlock& b) { return b.encoding; })) {
    f.encoding = e;
    f.open_mode |= OPEN_ENCODING_GIVEN;
  }
  f.byte_mode = 1;
  // A zero in either block wins, so an open-time 1 cannot undo an assign-time 0.
  if ((o != nullptr && o->byte_mode == 0) || (a != nullptr && a->byte_mode == 0)) f.byte_mode = 0;

  f.open_options = o;
  f.options_kept = o != nullptr ? o->parse_flags : 0;
  return build_command_line(f);
}

}  // namespace qavx
