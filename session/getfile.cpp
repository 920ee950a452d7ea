// getfile: has the client fetch one remote file into the staging file.
#include <cstring>
#include <string>
#include <string_view>

#include "host/host.h"
#include "module/exports.h"
#include "session/reply.h"
#include "session/session.h"

namespace qavx {

Status getfile(Ffcb& f) {
  FilerefRecord& rec = *f.fileref_rec;
  f.client_status = 0;
  const std::string_view remote(f.remote_name == nullptr ? "" : f.remote_name, static_cast<std::size_t>(f.remote_name_len));
  const std::string_view local(f.staging_path == nullptr ? "" : f.staging_path, static_cast<std::size_t>(f.staging_path_len));
  if (Status s = build_transfer(f, "get ", remote, local, remote); s != kOk) return s;

  char buf[kCommandSize + 2];
  Reply reply(f, {remote, local, joined_name(rec, remote, buf, sizeof buf)});
  if (Status s = exchange(f, reply, remote); s != kOk) return s;
  if (reply.has(TEXT_TRANSFER_FAILED)) {
    return host::fail_with(msg::kStepFailed, remote);
  }
  return kOk;
}

}  // namespace qavx
