// getfile: has the client fetch one remote file into the staging file.
#include <cstring>
#include <string>
#include <string_view>

#include "host/host.h"
#include "module/exports.h"
#include "session/reply.h"
#include "session/session.h"

namespace qavx {

std::string_view session_directory(const FilerefRecord& rec);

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

  // The client prints the remote name joined to its directory.
  char joined[kCommandSize + 2];
  std::size_t joined_len = 0;
  const std::string_view dir = session_directory(rec);
  if (!dir.empty() && dir.size() + remote.size() + 1 < sizeof joined) {
    std::memcpy(joined, dir.data(), dir.size());
    joined_len = dir.size();
    if (dir.back() != '/') joined[joined_len++] = '/';
    std::memcpy(joined + joined_len, remote.data(), remote.size());
    joined_len += remote.size();
  }
  Reply reply(f, {remote, local, std::string_view(joined, joined_len)});
  if (reply.write_command() != kOk) {
    const Status s = host::fail_with(msg::kStepFailed, remote);
    f.command[f.command_len] = '\0';
    host::ypmlog(msg::kSet, msg::kEcho, std::string_view(f.command, static_cast<std::size_t>(f.command_len)));
    return s;
  }
  const Status r = reply.read();
  f.client_status = r;
  if (r == kPipeTimeout) return host::fail_with(msg::kNoOutput);
  if (r != kOk) return host::fail_with(msg::kStepFailed, remote);
  if (reply.has(TEXT_MISSING | TEXT_DENIED | TEXT_FETCH_FAILED | TEXT_NOT_DIR | TEXT_FAILURE)) {
    return host::fail_with(msg::kStepFailed, remote);
  }
  return kOk;
}

}  // namespace qavx
