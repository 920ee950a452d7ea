// The names of a listing that the client may have printed altered (bytes
// it drops, escapes that a real name may hold too): a second listing marks
// the suspects, and only the server's check of a printed name keeps one.
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "session/listing.h"

namespace qavx {

// The next entry of the first listing printed as `name`: both listings come
// in the client's order, so the walk goes forward, unless the first came
// unsorted.
void Listing::mark(std::string_view name, char type, std::int64_t size) {
  if (type == 'l') type = 0;
  if (type == 0) size = -1;  // as append_name keeps it
  const auto same = [&](const NameEntry* e) {
    return e->suspect == 0 && e->type == type && e->size == size &&
           std::string_view(e->text, static_cast<std::size_t>(e->length)) == name;
  };
  for (NameEntry* e = cursor_; e != nullptr; e = e->next) {
    if (same(e)) {
      e->suspect = 1;
      cursor_ = e->next;
      return;
    }
  }
  // psftp leaves a directory too large to sort unsorted: the walk starts
  // again from the top (the second listing, sorted, is short).
  for (NameEntry* e = first_; e != nullptr && e != cursor_; e = e->next) {
    if (same(e)) {
      e->suspect = 1;
      return;
    }
  }
  unmatched_ = true;
}

void Listing::unlink(NameEntry* prev, NameEntry* e) {
  if (prev == nullptr) {
    f_.name_first = e->next;
  } else {
    prev->next = e->next;
  }
  if (f_.name_next == e) f_.name_next = e->next;
}

// A client that drops bytes from what it prints may show a name that is not
// there, or another entry's: a second listing names the entries whose real
// names hold such bytes, and only the server's check of the printed name
// keeps one.
Status Listing::mark_suspects() {
  const Dialect& d = c_.dialect();
  if (d.altered_pattern.empty() || first_ == nullptr) return kOk;
  cursor_ = first_;
  bool askable = true;
  for (std::size_t i = 0; pattern_ && i < pattern_dir_len_; ++i) {
    askable = askable && std::strchr("\\*?[]", pattern_dir_[i]) == nullptr;
  }
  if (!askable) {
    // The client cannot take such a directory in a pattern: every entry is a suspect.
    for (NameEntry* e = first_; e != nullptr; e = e->next) e->suspect = 1;
    return drop_altered();
  }
  const bool was_pattern = pattern_;
  const Status s = run_once(true);
  suspects_ = false;
  pattern_ = was_pattern;
  if (s != kOk) return s;
  // A directory that changed between the two is not listed as either. The
  // suspects of a pattern's directory are its own: most match no pattern.
  if (unmatched_ && !was_pattern) return host::fail_with(msg::kStepFailed, "ls");
  return drop_altered();
}

Status Listing::drop_altered() {
  NameEntry* prev = nullptr;
  for (NameEntry* e = f_.name_first; e != nullptr;) {
    NameEntry* next = e->next;
    if (e->suspect == 0) {
      prev = e;
      e = next;
      continue;
    }
    e->suspect = 0;
    const std::string_view printed(e->text, static_cast<std::size_t>(e->length));
    bool ascii = true;
    for (char c : printed) ascii = ascii && c >= 0x20 && c < 0x7f;
    // A name of printable ASCII alone that is a suspect lost bytes; any other
    // stands only where the server has it, once.
    bool kept = false;
    if (!ascii) {
      bool taken = false;
      for (NameEntry* o = f_.name_first; o != e && !taken; o = o->next) {
        taken = std::string_view(o->text, static_cast<std::size_t>(o->length)) == printed;
      }
      char abs_buf[kCommandSize];
      const std::string_view abs = absolute_name(c_, printed, abs_buf, sizeof abs_buf);
      RemoteEntry r{};
      kept = !taken && !abs.empty() && remote_stat(f_, c_, abs, &r) == kOk && r.kind != RemoteEntry::kMissing;
    }
    if (kept) {
      prev = e;
    } else {
      host::ypmlog(msg::kSet, msg::kAmbiguousName, printed);
      unlink(prev, e);
    }
    e = next;
  }
  return kOk;
}

// A listed name in a client's escapes may stand for its decoded form or
// for itself: only a check of the exact name says which, and an entry no
// check confirms is left out.
Status Listing::confirm_names() {
  const Dialect& d = c_.dialect();
  NameEntry* prev = nullptr;
  for (NameEntry* e = f_.name_first; e != nullptr;) {
    NameEntry* next = e->next;
    const std::string_view printed(e->text, static_cast<std::size_t>(e->length));
    if (!d.ambiguous(printed)) {
      prev = e;
      e = next;
      continue;
    }
    char dec[kNameTextSize];
    Quoted q{dec, sizeof dec};
    bool kept = false;
    if (d.decoded(printed, q) && q.fits()) {
      char abs_buf[kCommandSize];
      // The one name the line may stand for: where both are on the server
      // and neither is listed apart, a pattern may have matched either.
      std::string_view found;
      int candidates = 0;
      for (const std::string_view cand : {std::string_view(dec, q.len), printed}) {
        // Only a name the client prints so: a byte it shows plainly is no escape.
        char again[kNameTextSize * 4];
        Quoted p{again, sizeof again};
        if (!d.printed(cand, p) || !p.fits() || std::string_view(again, p.len) != printed) continue;
        const std::string_view abs = absolute_name(c_, cand, abs_buf, sizeof abs_buf);
        RemoteEntry r{};
        if (abs.empty() || remote_stat(f_, c_, abs, &r) != kOk || r.kind == RemoteEntry::kMissing) continue;
        // Two entries printed alike are two names: each is given once.
        bool taken = false;
        for (NameEntry* o = f_.name_first; o != nullptr && !taken; o = o->next) {
          taken = o != e && std::string_view(o->text, static_cast<std::size_t>(o->length)) == cand;
        }
        if (taken) continue;
        found = cand;
        ++candidates;
      }
      if (candidates == 1) {
        std::memmove(e->text, found.data(), found.size());
        e->text[found.size()] = '\0';
        e->length = static_cast<std::int32_t>(found.size());
        kept = true;
      }
    }
    if (!kept) {
      host::ypmlog(msg::kSet, msg::kAmbiguousName, printed);
      unlink(prev, e);
    } else {
      prev = e;
    }
    e = next;
  }
  return kOk;
}

}  // namespace qavx
