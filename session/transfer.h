// The get and the put behind transfer(), each checked against the server
// before and after.
#pragma once

#include <cstddef>
#include <string_view>

#include "session/session.h"

namespace qavx {

// Room on one line for a name beside the command word and another name.
std::size_t room_for(const Client& c, std::string_view word, std::string_view other);

// `remote` as the user gave it, `abs` its absolute path, `local` the staging path.
Status get_file(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view local, bool mget,
                const RemoteEntry* known);
Status put_file(Ffcb& f, std::string_view remote, std::string_view abs, std::string_view local);

}  // namespace qavx
