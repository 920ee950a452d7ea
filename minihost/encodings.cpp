// Encoding identifiers: a fixed table for the common encodings, so their ids
// never change, and a hash of the upper-cased name for any other name iconv
// accepts (marked by the high bit, and remembered so the name comes back).
#include "minihost/encodings.h"

#include <iconv.h>

#include <array>
#include <cctype>
#include <map>

namespace minihost {
namespace {

constexpr std::uint32_t kHashedIdBit = 0x80000000u;

struct Known {
  std::uint32_t id;
  const char* name;  // the name given to iconv
  std::array<const char*, 4> aliases;
};

// Ids are part of the host's records: append, never renumber.
constexpr Known kKnown[] = {
    {1, "UTF-8", {"UTF8"}},
    {2, "ISO-8859-1", {"LATIN1", "ISO8859-1", "ISO_8859-1", "L1"}},
    {3, "ISO-8859-15", {"LATIN-9", "LATIN9", "ISO8859-15", "ISO_8859-15"}},
    {4, "WINDOWS-1252", {"CP1252"}},
    {5, "ASCII", {"US-ASCII", "ANSI_X3.4-1968"}},
    {6, "UTF-16LE", {}},
    {7, "UTF-16BE", {}},
    {8, "IBM037", {"CP037"}},
    {9, "IBM1047", {"CP1047"}},
    {10, "UTF-16", {}},
    {11, "UTF-32LE", {}},
    {12, "UTF-32BE", {}},
    {13, "ISO-8859-2", {"LATIN2", "ISO8859-2"}},
    {14, "WINDOWS-1250", {"CP1250"}},
    {15, "WINDOWS-1251", {"CP1251"}},
    {16, "IBM500", {"CP500"}},
    {17, "IBM1140", {"CP1140"}},
    {18, "IBM1141", {"CP1141"}},
    {19, "IBM1148", {"CP1148"}},
    {20, "SHIFT_JIS", {"SJIS"}},
    {21, "EUC-JP", {"EUCJP"}},
    {22, "GB18030", {}},
    {23, "BIG5", {}},
    {24, "IBM850", {"CP850"}},
};

std::string upper_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// iconv also takes "" (the locale's charset) and "//IGNORE" suffixes that drop
// data silently; neither is an encoding name.
bool plausible(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c == '/' || std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool iconv_knows(const std::string& name) {
  static std::map<std::string, bool> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  bool ok = false;
  iconv_t to = iconv_open(name.c_str(), "UTF-8");
  if (to != reinterpret_cast<iconv_t>(-1)) {
    iconv_t from = iconv_open("UTF-8", name.c_str());
    if (from != reinterpret_cast<iconv_t>(-1)) {
      ok = true;
      iconv_close(from);
    }
    iconv_close(to);
  }
  cache.emplace(name, ok);
  return ok;
}

const Known* known_by_name(const std::string& upper) {
  for (const Known& k : kKnown) {
    if (upper == k.name) return &k;
    for (const char* a : k.aliases) {
      if (a != nullptr && upper == a) return &k;
    }
  }
  return nullptr;
}

const Known* known_by_id(std::uint32_t id) {
  for (const Known& k : kKnown) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

std::map<std::uint32_t, std::string>& hashed_registry() {
  static std::map<std::uint32_t, std::string> registry;
  return registry;
}

// FNV-1a: fixed, so an id is the same in every run.
std::uint32_t hash_id(const std::string& upper) {
  std::uint32_t h = 2166136261u;
  for (char c : upper) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return kHashedIdBit | (h & ~kHashedIdBit);
}

}  // namespace

std::uint32_t encoding_id(std::string_view name) {
  const std::string upper = upper_trimmed(name);
  if (!plausible(upper)) return 0;
  if (const Known* k = known_by_name(upper)) return iconv_knows(k->name) ? k->id : 0;
  if (!iconv_knows(upper)) return 0;
  const std::uint32_t id = hash_id(upper);
  auto [it, inserted] = hashed_registry().emplace(id, upper);
  // Two names with one hash: the later one is refused rather than aliased.
  if (!inserted && it->second != upper) return 0;
  return id;
}

std::string encoding_name(std::uint32_t id) {
  if (id == 0) return {};
  if ((id & kHashedIdBit) == 0) {
    const Known* k = known_by_id(id);
    return k != nullptr && iconv_knows(k->name) ? std::string(k->name) : std::string();
  }
  auto it = hashed_registry().find(id);
  return it == hashed_registry().end() ? std::string() : it->second;
}

}  // namespace minihost
