// docd: moves the client into the fileref's remote directory, creating it
// level by level under NEW.
#include <string_view>

#include "host/host.h"
#include "module/exports.h"
#include "session/reply.h"
#include "session/session.h"

namespace qavx {

namespace {

enum class CdResult { Entered, Missing, Refused };

// "cd " or "mkdir " with the quoted directory text.
bool build(Ffcb& f, std::string_view verb, std::string_view dir) {
  const FilerefRecord& rec = *f.fileref_rec;
  const std::int64_t len = static_cast<std::int64_t>(verb.size()) + static_cast<std::int64_t>(dir.size()) + 2 +
                           rec.line_end_len;
  if (len > kCommandSize) return false;
  f.command_len = wzstcat(f.command, static_cast<std::int32_t>(len), -1, 5, verb.data(),
                          static_cast<std::int32_t>(verb.size()), "\"", 1, dir.data(),
                          static_cast<std::int32_t>(dir.size()), "\"", 1, rec.line_end, rec.line_end_len);
  return true;
}

// A command and its reply; a host key the client could not confirm ends it.
Status checked_exchange(Ffcb& f, Reply& reply, std::string_view shown) {
  if (Status s = exchange(f, reply, shown); s != kOk) return s;
  if (reply.has(TEXT_HOST_KEY)) return host::fail_with(msg::kStepFailed, shown);
  return kOk;
}

// The directory of the fileref, decided from the fileref itself and never
// from open-time options: CD, else the DIR path, else the path's directory.
std::string_view directory_of(const FilerefRecord& rec) {
  const OptionBlock* a = rec.options;
  if (a != nullptr && (a->flags & OPT_CD)) {
    return {rec.remote_dir == nullptr ? "" : rec.remote_dir, static_cast<std::size_t>(rec.remote_dir_len)};
  }
  if (rec.state & FR_DIRECTORY) return {rec.path, static_cast<std::size_t>(rec.path_len)};
  if (rec.dir_part_len <= 0) return {};
  return {rec.path, static_cast<std::size_t>(rec.dir_part_len)};
}

Status cd(Ffcb& f, std::string_view dir, std::string_view shown, CdResult* result) {
  if (!build(f, "cd ", dir)) return refuse_name(dir);
  Reply reply(f, {dir});
  if (Status s = checked_exchange(f, reply, shown); s != kOk) return s;
  if (reply.has(TEXT_MISSING)) {
    *result = CdResult::Missing;
  } else if (reply.has(TEXT_DENIED | TEXT_NOT_DIR | TEXT_FETCH_FAILED)) {
    *result = CdResult::Refused;
  } else {
    *result = CdResult::Entered;
  }
  return kOk;
}

}  // namespace

std::string_view session_directory(const FilerefRecord& rec) { return directory_of(rec); }

Status docd(Ffcb& f) {
  FilerefRecord& rec = *f.fileref_rec;
  f.client_status = 0;
  const std::string_view dir = directory_of(rec);
  if (dir.empty()) return kOk;  // the path names no directory
  if (unsafe_name(dir)) return refuse_name(dir);
  const std::string_view shown = (rec.options != nullptr && (rec.options->flags & OPT_CD))
                                     ? dir
                                     : std::string_view(rec.path, static_cast<std::size_t>(rec.path_len));

  CdResult result{};
  if (Status s = cd(f, dir, {rec.path, static_cast<std::size_t>(rec.path_len)}, &result); s != kOk) return s;
  if (result == CdResult::Entered) return kOk;
  if (result == CdResult::Refused || rec.options == nullptr || (rec.options->flags & OPT_NEW) == 0) {
    return host::fail_with(msg::kStepFailed, shown);
  }

  // NEW: create the levels from the top; a level that answers "FAILURE" may
  // exist already, so the next one is tried.
  bool last_failed = false;
  for (std::size_t end = 0; end < dir.size();) {
    std::size_t next = dir.find('/', end + 1);
    if (next == std::string_view::npos) next = dir.size();
    const std::string_view level = dir.substr(0, next);
    end = next;
    if (level.empty() || level == "/") continue;
    if (!build(f, "mkdir ", level)) return refuse_name(level);
    Reply reply(f, {level});
    if (Status s = checked_exchange(f, reply, {rec.path, static_cast<std::size_t>(rec.path_len)}); s != kOk) return s;
    last_failed = reply.has(TEXT_FAILURE);
  }
  if (Status s = cd(f, dir, {rec.path, static_cast<std::size_t>(rec.path_len)}, &result); s != kOk) return s;
  if (result == CdResult::Entered) return kOk;
  if (last_failed) return kMkdirFailed;
  return host::fail_with(msg::kStepFailed, shown);
}

}  // namespace qavx
