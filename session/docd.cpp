// docd: moves the client into the fileref's remote directory, creating it
// level by level under NEW.
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "host/exports.h"
#include "session/session.h"

namespace qavx {

namespace {

enum class CdResult { Entered, Missing, Refused };

// A relative name that begins with "-" would reach the client as a flag.
std::string_view not_a_flag(std::string_view dir, char* buf, std::size_t cap) {
  if (dir.empty() || dir[0] != '-' || dir.size() + 2 > cap) return dir;
  buf[0] = '.';
  buf[1] = '/';
  std::memcpy(buf + 2, dir.data(), dir.size());
  return {buf, dir.size() + 2};
}

// A command and its reply; a host key the client could not confirm ends it.
Status checked_exchange(Ffcb& f, Reply& reply, std::string_view shown) {
  if (Status s = exchange(f, reply, shown); s != kOk) return s;
  if (reply.has(TEXT_HOST_KEY | TEXT_HOST_KEY_CHANGED)) return host::fail_with(msg::kStepFailed, shown);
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

}  // namespace

namespace {

// The working directory a client named in its answer to cd or pwd.
struct DirectoryAnswer {
  const Dialect* d;
  char dir[kCommandSize];
  std::size_t len = 0;
  bool seen = false;
  static void sink(void* self, std::string_view line, bool cut) {
    auto* me = static_cast<DirectoryAnswer*>(self);
    std::string_view dir;
    if (cut || !me->d->directory_answer(line, &dir) || dir.size() > sizeof me->dir) return;
    std::memcpy(me->dir, dir.data(), dir.size());
    me->len = dir.size();
    me->seen = true;
  }
  std::string_view view() const { return {dir, len}; }
};

// The session's directory after the client confirmed it: what the client
// named, unless its print of a name is not faithful and the path asked for
// was absolute.
void record_cwd(FilerefRecord& rec, const Dialect& d, std::string_view asked, std::string_view answer) {
  std::string_view dir = answer;
  if (d.ambiguous(answer) && !asked.empty() && asked[0] == '/') dir = asked;
  if (dir.size() >= sizeof rec.session.cwd) {
    rec.session.cwd_len = 0;
    return;
  }
  std::memcpy(rec.session.cwd, dir.data(), dir.size());
  rec.session.cwd_len = static_cast<std::int32_t>(dir.size());
}

}  // namespace

Status change_directory(Ffcb& f, std::string_view dir, std::string_view shown, bool* entered, bool* missing) {
  FilerefRecord& rec = *f.fileref_rec;
  const Dialect& d = dialect_of(rec);
  char buf[kCommandSize];
  const std::string_view target = not_a_flag(dir, buf, sizeof buf);
  if (Status s = build_command(f, Verb::Cd, d.cd, {target}); s != kOk) return s;
  // A client whose cd says nothing is asked where it is: its answer is the
  // evidence that the directory was entered.
  if (!d.cd_names_directory) {
    if (Status s = append_command(f, Verb::Pwd, d.pwd); s != kOk) return s;
  }
  Reply reply(f, Verb::Cd, target);
  DirectoryAnswer answer{&d};
  if (reply.write_command() != kOk) return write_failed(f, reply, shown);
  if (Status s = receive(f, reply, shown, &DirectoryAnswer::sink, &answer); s != kOk) return s;
  if (reply.has(TEXT_HOST_KEY | TEXT_HOST_KEY_CHANGED)) return host::fail_with(msg::kStepFailed, shown);
  *entered = answer.seen && !reply.has(TEXT_TRANSFER_FAILED);
  if (missing != nullptr) *missing = reply.has(TEXT_MISSING) && !reply.has(TEXT_DENIED | TEXT_NOT_DIR | TEXT_UNRECOGNISED);
  if (*entered) {
    record_cwd(rec, d, dir, answer.view());
  } else if (!reply.has(TEXT_TRANSFER_FAILED) && !answer.seen) {
    // Neither a failure nor the directory: no evidence either way.
    host::ypmlog(msg::kSet, msg::kNoEvidence);
    return host::fail_with(msg::kStepFailed, shown);
  }
  if (!*entered && !reply.failure_line().empty() && (missing == nullptr || !*missing)) {
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
  }
  return kOk;
}

namespace {

Status cd(Ffcb& f, std::string_view dir, std::string_view shown, CdResult* result) {
  bool entered = false, missing = false;
  if (Status s = change_directory(f, dir, shown, &entered, &missing); s != kOk) return s;
  *result = entered ? CdResult::Entered : missing ? CdResult::Missing : CdResult::Refused;
  return kOk;
}

}  // namespace

Status learn_cwd(Ffcb& f, std::string_view dir) {
  FilerefRecord& rec = *f.fileref_rec;
  rec.session.cwd_len = 0;
  if (!dir.empty() && dir[0] == '/' && dir.size() < sizeof rec.session.cwd) {
    std::memcpy(rec.session.cwd, dir.data(), dir.size());
    rec.session.cwd_len = static_cast<std::int32_t>(dir.size());
    return kOk;
  }
  if (!interactive_client(rec)) return kOk;
  const Dialect& d = dialect_of(rec);
  if (Status s = build_command(f, Verb::Pwd, d.pwd); s != kOk) return s;
  Reply reply(f, Verb::Pwd);
  DirectoryAnswer answer{&d};
  if (reply.write_command() != kOk) return write_failed(f, reply, "pwd");
  if (Status s = receive(f, reply, "pwd", &DirectoryAnswer::sink, &answer); s != kOk) return s;
  if (!answer.seen || reply.has(TEXT_TRANSFER_FAILED)) return step_failed(reply, "pwd");
  record_cwd(rec, d, {}, answer.view());
  return kOk;
}

Status docd(Ffcb& f) {
  FilerefRecord& rec = *f.fileref_rec;
  f.client_status = 0;
  const std::string_view dir = directory_of(rec);
  if (dir.empty()) return learn_cwd(f, {});  // the path names no directory: the login directory
  const std::string_view path(rec.path, static_cast<std::size_t>(rec.path_len));
  const std::string_view shown = (rec.options != nullptr && (rec.options->flags & OPT_CD)) ? dir : path;

  CdResult result{};
  if (Status s = cd(f, dir, path, &result); s != kOk) return s;
  if (result == CdResult::Entered) return kOk;
  if (result == CdResult::Refused || rec.options == nullptr || (rec.options->flags & OPT_NEW) == 0) {
    return host::fail_with(msg::kStepFailed, shown);
  }

  // NEW: create the levels from the top; a level that answers "failure" may
  // exist already, so the next one is tried.
  bool last_failed = false;
  for (std::size_t end = 0; end < dir.size();) {
    std::size_t next = dir.find('/', end + 1);
    if (next == std::string_view::npos) next = dir.size();
    const std::string_view level = dir.substr(0, next);
    end = next;
    if (level.empty() || level == "/") continue;
    char buf[kCommandSize];
    const std::string_view target = not_a_flag(level, buf, sizeof buf);
    if (Status s = build_command(f, Verb::Mkdir, dialect_of(rec).mkdir, {target}); s != kOk) return s;
    Reply reply(f, Verb::Mkdir, target);
    if (Status s = checked_exchange(f, reply, path); s != kOk) return s;
    // Only the server's bare "failure" may mean the level exists already.
    last_failed = reply.has(TEXT_FAILURE);
  }
  if (Status s = cd(f, dir, path, &result); s != kOk) return s;
  if (result == CdResult::Entered) return kOk;
  if (last_failed) return kMkdirFailed;
  return host::fail_with(msg::kStepFailed, shown);
}

}  // namespace qavx
