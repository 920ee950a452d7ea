// docd: moves the client into the fileref's remote directory, creating it
// level by level under NEW.
#include <algorithm>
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
Status checked_exchange(Reply& reply, const CommandLine& cmd, std::string_view shown) {
  if (Status s = exchange(reply, cmd, shown); s != kOk) return s;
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
  char dir[kCommandSize]{};
  std::size_t len = 0;
  bool seen = false;
  char stray[256]{};  // the first other line: no answer of a cd or pwd
  std::size_t stray_len = 0;
  static void sink(void* self, std::string_view line, bool cut) {
    auto* me = static_cast<DirectoryAnswer*>(self);
    std::string_view dir;
    if (!cut && me->d->directory_answer(line, &dir) && dir.size() <= sizeof me->dir) {
      std::memcpy(me->dir, dir.data(), dir.size());
      me->len = dir.size();
      me->seen = true;
    } else if (me->stray_len == 0 && !line.empty()) {
      me->stray_len = std::min(line.size(), sizeof me->stray);
      std::memcpy(me->stray, line.data(), me->stray_len);
    }
  }
  std::string_view view() const { return {dir, len}; }
  // A stray line fails the step, quoted.
  Status check(std::string_view shown) const {
    if (stray_len == 0) return kOk;
    host::ypmlog(msg::kSet, msg::kClientSaid, std::string_view(stray, stray_len));
    return host::fail_with(msg::kStepFailed, shown);
  }
};

// The session's directory after the client confirmed it: what the client
// named, unless its print of a name is not faithful and the path asked for
// was absolute.
void record_cwd(Client& c, std::string_view asked, std::string_view answer) {
  std::string_view dir = answer;
  if (c.dialect().ambiguous(answer) && !asked.empty() && asked[0] == '/') dir = asked;
  c.set_cwd(dir);
}

}  // namespace

namespace {

Status cd_once(Ffcb& f, Client& c, std::string_view dir, std::string_view shown, bool* entered, bool* missing,
               bool report) {
  const Dialect& d = c.dialect();
  char buf[kCommandSize];
  const std::string_view target = not_a_flag(dir, buf, sizeof buf);
  CommandLine cmd;
  if (Status s = build_command(c, cmd, Verb::Cd, d.cd, {target}); s != kOk) return s;
  // A client whose cd says nothing is asked where it is: its answer is the
  // evidence that the directory was entered.
  if (!d.cd_names_directory) {
    if (Status s = append_command(c, cmd, Verb::Pwd, d.pwd); s != kOk) return s;
  }
  Reply reply(f, c, Verb::Cd, target);
  DirectoryAnswer answer{&d};
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, shown);
  if (Status s = receive(reply, shown, &DirectoryAnswer::sink, &answer); s != kOk) return s;
  if (reply.has(TEXT_HOST_KEY | TEXT_HOST_KEY_CHANGED)) return host::fail_with(msg::kStepFailed, shown);
  if (Status s = answer.check(shown); s != kOk) return s;
  *entered = answer.seen && !reply.has(TEXT_TRANSFER_FAILED);
  if (missing != nullptr) *missing = reply.has(TEXT_MISSING) && !reply.has(TEXT_DENIED | TEXT_NOT_DIR | TEXT_UNRECOGNISED);
  if (*entered) {
    record_cwd(c, dir, answer.view());
  } else if (!reply.has(TEXT_TRANSFER_FAILED) && !answer.seen) {
    // Neither a failure nor the directory: no evidence either way.
    host::ypmlog(msg::kSet, msg::kNoEvidence);
    return host::fail_with(msg::kStepFailed, shown);
  }
  if (report && !*entered && !reply.failure_line().empty() && (missing == nullptr || !*missing)) {
    host::ypmlog(msg::kSet, msg::kClientSaid, reply.failure_line());
  }
  return kOk;
}

// Whether "cd DIR" fits on one line of the client.
bool fits(const Dialect& d, std::string_view dir) {
  char buf[kCommandSize];
  Quoted q{buf, sizeof buf};
  if (!d.quote(Verb::Cd, 0, dir, Arg::Literal, q) || !q.fits()) return false;
  const std::size_t line = d.cd.size() + q.len + 1 + (d.cd_names_directory ? 0 : d.pwd.size() + 1);
  return line <= d.max_line && line + 64 <= static_cast<std::size_t>(kCommandSize);
}

}  // namespace

// A directory whose path is longer than the client reads on one line is
// entered in steps: the longest absolute head that fits, then the rest
// relative to it, each step confirmed.
Status change_directory(Ffcb& f, Client& c, std::string_view dir, std::string_view shown, bool* entered,
                        bool* missing, bool report) {
  const Dialect& d = c.dialect();
  if (unsafe_name(dir)) return refuse_name(dir);
  if (fits(d, dir)) return cd_once(f, c, dir, shown, entered, missing, report);
  *entered = false;
  if (missing != nullptr) *missing = false;
  // A step that fails leaves the client part of the way: it goes back.
  char was_buf[Client::kCwdMax];
  const std::size_t was_len = c.cwd().size();
  std::memcpy(was_buf, c.cwd().data(), was_len);
  const std::string_view was(was_buf, was_len);
  bool moved = false;
  std::string_view rest = dir;
  while (!rest.empty()) {
    std::size_t cut = rest.size();
    while (cut > 0 && !fits(d, rest.substr(0, cut))) {
      const std::size_t slash = rest.rfind('/', cut - 1);
      if (slash == std::string_view::npos || slash == 0) {
        cut = 0;
        break;
      }
      cut = slash;
    }
    if (cut == 0) return refuse_long(dir, d.cd.size() + dir.size() + 3, d.max_line);
    bool in = false;
    if (Status s = cd_once(f, c, rest.substr(0, cut), shown, &in, missing, report); s != kOk) return s;
    if (!in) {
      bool back = false;
      if (moved && !was.empty()) {
        if (Status s = change_directory(f, c, was, shown, &back, nullptr, false); s != kOk) return s;
        if (!back) return host::fail_with(msg::kStepFailed, shown);
      }
      return kOk;
    }
    moved = true;
    rest.remove_prefix(cut);
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  }
  *entered = true;
  if (d.ambiguous(c.cwd()) && !dir.empty() && dir[0] == '/') record_cwd(c, dir, dir);
  return kOk;
}

namespace {

Status cd(Ffcb& f, Client& c, std::string_view dir, std::string_view shown, CdResult* result) {
  bool entered = false, missing = false;
  if (Status s = change_directory(f, c, dir, shown, &entered, &missing, true); s != kOk) return s;
  *result = entered ? CdResult::Entered : missing ? CdResult::Missing : CdResult::Refused;
  return kOk;
}

}  // namespace

Status link_target(Ffcb& f, Client& c, std::string_view abs, char* buf, std::size_t cap, std::string_view* target,
                   bool* directory, bool* nowhere) {
  const Dialect& d = c.dialect();
  *target = {};
  *directory = *nowhere = false;
  if (d.cd_refusal_names == nullptr || !fits(d, abs)) return cannot_confirm(abs);
  char back[Client::kCwdMax];
  const std::size_t back_len = c.cwd().size();
  std::memcpy(back, c.cwd().data(), back_len);
  CommandLine cmd;
  if (Status s = build_command(c, cmd, Verb::Cd, d.cd, {abs}); s != kOk) return s;
  Reply reply(f, c, Verb::Cd, abs);
  DirectoryAnswer answer{&d};
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, abs);
  if (Status s = receive(reply, abs, &DirectoryAnswer::sink, &answer); s != kOk) return s;
  if (Status s = answer.check(abs); s != kOk) return s;
  std::string_view path;
  const bool entered = answer.seen && !reply.has(TEXT_TRANSFER_FAILED);
  if (entered) {
    path = answer.view();
  } else if (reply.has(TEXT_UNRECOGNISED) || !d.cd_refusal_names(reply.failure_line(), &path)) {
    return step_failed(reply, abs);
  }
  if (path.size() > cap) return cannot_confirm(abs);
  std::memcpy(buf, path.data(), path.size());
  *target = {buf, path.size()};
  // A link the server could not resolve is named as it is: missing when
  // following it finds nothing.
  *nowhere = !entered && *target == abs && reply.has(TEXT_MISSING) && !reply.has(TEXT_DENIED | TEXT_NOT_DIR);
  if (!entered) return kOk;
  // The client stands in the link's directory now: back where it was.
  *directory = true;
  if (back_len == 0) {
    c.set_cwd({});
    return kOk;
  }
  bool back_again = false;
  if (Status s = change_directory(f, c, {back, back_len}, abs, &back_again, nullptr, true); s != kOk) return s;
  if (!back_again) return host::fail_with(msg::kStepFailed, abs);
  return kOk;
}

Status learn_cwd(Ffcb& f, Client& c, std::string_view dir) {
  c.set_cwd({});
  if (!dir.empty() && dir[0] == '/' && dir.size() < Client::kCwdMax) {
    c.set_cwd(dir);
    return kOk;
  }
  if (!c.interactive()) return kOk;
  const Dialect& d = c.dialect();
  CommandLine cmd;
  if (Status s = build_command(c, cmd, Verb::Pwd, d.pwd); s != kOk) return s;
  Reply reply(f, c, Verb::Pwd);
  DirectoryAnswer answer{&d};
  if (reply.write_command(cmd) != kOk) return write_failed(reply, cmd, "pwd");
  if (Status s = receive(reply, "pwd", &DirectoryAnswer::sink, &answer); s != kOk) return s;
  if (Status s = answer.check("pwd"); s != kOk) return s;
  if (!answer.seen || reply.has(TEXT_TRANSFER_FAILED)) return step_failed(reply, "pwd");
  record_cwd(c, {}, answer.view());
  return kOk;
}

Status docd(Ffcb& f, Client& c) {
  const FilerefRecord& rec = *f.fileref_rec;
  const std::string_view dir = directory_of(rec);
  if (dir.empty()) return learn_cwd(f, c, {});  // the path names no directory: the login directory
  const std::string_view path(rec.path, static_cast<std::size_t>(rec.path_len));
  const std::string_view shown = (rec.options != nullptr && (rec.options->flags & OPT_CD)) ? dir : path;

  CdResult result{};
  if (Status s = cd(f, c, dir, path, &result); s != kOk) return s;
  if (result == CdResult::Entered) return kOk;
  if (result == CdResult::Refused) return host::fail_with(msg::kStepFailed, shown);
  const bool create = rec.options != nullptr && (rec.options->flags & OPT_NEW) != 0;
  if (!create && (f.open_mode & OPEN_EXISTENCE) != 0) return kNotFound;
  if (!create) return host::fail_with(msg::kNoRemoteDirectory, dir);

  // NEW: create the levels from the top; a level that answers "failure" may
  // exist already, so the next one is tried.
  bool last_failed = false;
  // The last refusal, for the message: its level and the client's line.
  char level_buf[kCommandSize], said[256];
  std::size_t level_len = 0, said_len = 0;
  for (std::size_t end = 0; end < dir.size();) {
    std::size_t next = dir.find('/', end + 1);
    if (next == std::string_view::npos) next = dir.size();
    const std::string_view level = dir.substr(0, next);
    end = next;
    if (level.empty() || level == "/") continue;
    char buf[kCommandSize];
    const std::string_view target = not_a_flag(level, buf, sizeof buf);
    CommandLine cmd;
    if (Status s = build_command(c, cmd, Verb::Mkdir, c.dialect().mkdir, {target}); s != kOk) return s;
    Reply reply(f, c, Verb::Mkdir, target);
    if (Status s = checked_exchange(reply, cmd, path); s != kOk) return s;
    // Only the server's bare "failure" may mean the level exists already.
    last_failed = reply.has(TEXT_FAILURE);
    if (reply.has(TEXT_TRANSFER_FAILED)) {
      level_len = std::min(level.size(), sizeof level_buf);
      std::memcpy(level_buf, level.data(), level_len);
      said_len = std::min(reply.failure_line().size(), sizeof said);
      std::memcpy(said, reply.failure_line().data(), said_len);
    }
  }
  if (Status s = cd(f, c, dir, path, &result); s != kOk) return s;
  if (result == CdResult::Entered) return kOk;
  if (said_len > 0) host::ypmlog(msg::kSet, msg::kClientSaid, std::string_view(said, said_len));
  const std::string_view refused = level_len > 0 ? std::string_view(level_buf, level_len) : dir;
  if (last_failed) {
    host::ypmlog(msg::kSet, msg::kMkdirRefused, refused);
    return kMkdirFailed;
  }
  return host::fail_with(msg::kMkdirRefused, refused);
}

}  // namespace qavx
