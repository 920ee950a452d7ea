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
  if (unsafe_name(remote)) return refuse_name(remote);
  if (unsafe_name(local)) return refuse_name(local);
  const std::int64_t len = static_cast<std::int64_t>(remote.size() + local.size()) + rec.line_end_len + 9;
  if (len > kCommandSize) return refuse_name(remote);
  f.command_len = wzstcat(f.command, static_cast<std::int32_t>(len), -1, 9, "get ", 4, "\"", 1, remote.data(),
                          f.remote_name_len, "\"", 1, " ", 1, "\"", 1, local.data(), f.staging_path_len, "\"", 1,
                          rec.line_end, rec.line_end_len);

  char buf[kCommandSize + 2];
  Reply reply(f, {remote, local, joined_name(rec, remote, buf, sizeof buf)});
  if (Status s = exchange(f, reply, remote); s != kOk) return s;
  if (reply.has(TEXT_MISSING | TEXT_DENIED | TEXT_FETCH_FAILED | TEXT_NOT_DIR | TEXT_FAILURE)) {
    return host::fail_with(msg::kStepFailed, remote);
  }
  return kOk;
}

}  // namespace qavx
