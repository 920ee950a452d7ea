// The dialect of a running client, chosen at its start.
#include "session/dialect.h"

namespace qavx {

const Dialect* dialect_by_kind(std::uint32_t kind) {
  if (kind == CLIENT_ECHOES) return &kOpenSsh;
  if (kind == CLIENT_PROMPTS) return &kPsftp;
  return nullptr;
}

const Dialect& dialect_of(const FilerefRecord& rec) {
  const Dialect* d = dialect_by_kind(rec.session.kind);
  return d != nullptr ? *d : kOpenSsh;
}

bool interactive_client(const FilerefRecord& rec) { return dialect_by_kind(rec.session.kind) != nullptr && !rec.session.batch; }
bool batch_client(const FilerefRecord& rec) { return rec.session.batch != 0; }

}  // namespace qavx
