// The one transfer routine that every get and put goes through.
#include "session/transfer.h"

#include <algorithm>

namespace qavx {

std::size_t room_for(const Client& c, std::string_view word, std::string_view other) {
  const std::size_t used = word.size() + 2 * other.size() + 8;
  const std::size_t max = std::min<std::size_t>(c.dialect().max_line, kCommandSize);
  return used < max ? max - used : 0;
}

Status transfer(Ffcb& f, Verb verb, std::string_view remote, bool mget, const RemoteEntry* known) {
  const Client& c = *own_client(f);
  f.client_status = 0;
  const std::string_view local = staging_path(f.staging);
  char buf[kCommandSize];
  const std::string_view abs = absolute_name(c, remote, buf, sizeof buf);
  if (abs.empty()) return refuse_name(remote);
  if (!c.interactive()) {
    // A batch client does its own work; nothing can be checked.
    return kOk;
  }
  return verb == Verb::Get ? get_file(f, remote, abs, local, mget, known) : put_file(f, remote, abs, local);
}

Status getfile(Ffcb& f) {
  const std::string_view remote = remote_of(f);
  return transfer(f, Verb::Get, remote, false);
}

bool unsafe_name(std::string_view name) {
  // A line feed ends any client's command; what else a client cannot carry
  // its dialect refuses.
  return name.find('\n') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

}  // namespace qavx
