// The dialect of a running client, chosen at its start.
#include "session/dialect.h"

namespace qavx {

// Unknown and batch kinds have no dialect and give null.
const Dialect* dialect_by_kind(std::uint32_t kind) {
  if (kind == CLIENT_ECHOES) return &kOpenSsh;
  if (kind == CLIENT_PROMPTS) return &kPsftp;
  return nullptr;
}

// Searches from the end: "a-b*" gives 2, and an empty base gives npos.
std::size_t plain_at(std::string_view base) {
  for (std::size_t i = base.size(); i-- > 0;) {
    const char c = base[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_') return i;
  }
  return std::string_view::npos;
}

const Dialect& dialect_of(const FilerefRecord& rec) {
  const Dialect* d = dialect_by_kind(rec.session.kind);
  // Until the start has learned the kind, the OpenSSH rules apply; known_dialect tells that case
  // apart with null.
  return d != nullptr ? *d : kOpenSsh;
}

const Dialect* known_dialect(const FilerefRecord& rec) { return dialect_by_kind(rec.session.kind); }
void set_dialect(FilerefRecord& rec, const Dialect& d) { rec.session.kind = d.kind; }
void set_batch(FilerefRecord& rec, bool batch) { rec.session.batch = batch ? 1 : 0; }

// The batch flag is kept apart from the kind, so both are tested.
bool interactive_client(const FilerefRecord& rec) { return dialect_by_kind(rec.session.kind) != nullptr && !rec.session.batch; }
bool batch_client(const FilerefRecord& rec) { return rec.session.batch != 0; }

}  // namespace qavx
