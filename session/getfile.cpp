// getfile: has the client fetch one remote file into the staging file.
#include <string_view>

#include "session/session.h"

namespace qavx {

Status getfile(Ffcb& f) {
  const std::string_view remote(f.remote_name == nullptr ? "" : f.remote_name,
                                static_cast<std::size_t>(f.remote_name_len));
  return transfer(f, Verb::Get, remote, false);
}

}  // namespace qavx
