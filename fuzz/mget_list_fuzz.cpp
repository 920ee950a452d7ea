// Feeds the MGET list parse (file/open.cpp) arbitrary paths that begin with
// "(", through the whole input open: assign, the client's start, the list
// parse, the first download and the close. Guards against reads past the
// path, names other than the list's own (bare, or in single or double
// quotes, the byte after a closing quote passed over, a ")" ending a bare
// name dropped), an unclosed quote not refused, a name that would change the
// commands being written (the server's check of the first name, by its
// absolute path: OpenSSH is sent it with the get, psftp before it), and
// staging files or storage left behind.
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file/file.h"
#include "fuzz/fuzz_host.h"
#include "host/exports.h"
#include "minihost/files.h"

namespace {

using namespace qavx;
using namespace qavx::fuzz;

constexpr std::string_view kStaging = "/stage/1";
constexpr std::size_t kLongestName = kNameTextSize - 1;

// The staging file's path as the client is told it: fixed, so that the
// script knows the get command before the open.
const host::Services* g_real = nullptr;
std::string g_staging_name;  // the staging fileref told last
std::int32_t info_hook(std::int64_t w1, const char* name8, host::Context* ctx, std::int32_t which, std::int64_t w5,
                       host::StagingInfo* out) {
  const Status s = g_real->yxrinfo(w1, name8, ctx, which, w5, out);
  if (s == kOk) {
    g_staging_name.assign(name8, 8);
    out->path = kStaging.data();
    out->path_len = static_cast<std::int32_t>(kStaging.size());
  }
  return s;
}

// The list read byte by byte: nullopt for an unclosed quote.
std::optional<std::vector<std::string>> list_names(std::string_view t) {
  std::vector<std::string> names;
  std::size_t pos = 1;
  for (;;) {
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (pos >= t.size() || t[pos] == ')') break;
    std::string name;
    const char q = t[pos];
    if (q == '\'' || q == '"') {
      std::size_t j = pos + 1;
      while (j < t.size() && t[j] != q) name += t[j++];
      if (j >= t.size()) return std::nullopt;
      pos = j + 2;
    } else {
      while (pos < t.size() && t[pos] != ' ') name += t[pos++];
      if (name.back() == ')') name.pop_back();
      ++pos;
    }
    // An entry holds 515 bytes: a longer name is left out, as a listing does.
    if (!name.empty() && name.size() <= kLongestName) names.push_back(name);
  }
  return names;
}

// The exchanges of the first name the open can fetch, scripted: the root
// directory is passed over, a name that cannot be sent ends the list. The
// open's status to expect; nullopt where the check's answer reads as the
// client's own words, and the run says no more.
std::optional<Status> script_first_get(ModuleHost& host, Kind kind, const std::optional<std::vector<std::string>>& want) {
  ScriptedKernel& k = host.kernel;
  const test::ClientScript cl = script_of(k, kind);
  if (!want) return kMgetQuote;
  for (const std::string& name : *want) {
    const std::string abs = name[0] == '/' ? name : "/r/" + name;  // a name that begins with "/" is absolute
    if (abs == "/") continue;
    if (unsafe_name(name)) break;
    const std::optional<EntryCheck> stat = entry_check(k, kind, abs, "/r", 1);
    if (!stat) break;
    if (stat->read_as_words) return std::nullopt;
    // OpenSSH is sent the check and the get at once; psftp the get only
    // once the check said "regular file".
    k.expect_write(stat->command + "\n{MARK}\n");
    if (kind == Kind::Prompts) k.out(stat->reply + cl.answer());
    const std::string get = cl.get_command(abs, kStaging);
    k.expect_write(literal(get) + "\n").then([&host] {
      std::ofstream(host.rt.files().path_of(g_staging_name.c_str()), std::ios::binary) << "z";
    });
    k.expect_write("{MARK}\n");
    if (kind == Kind::Echoes) k.out(stat->reply).chunk(cl.earlier_answer()).out(literal(echo_of(get)));
    ready_again(k, kind);
    return kOk;
  }
  return kReported;  // nothing fetched: a failure
}

// The open of F: its status, and the list's names in order.
void open_and_check(ModuleHost& host, const std::string& path, const std::optional<std::vector<std::string>>& want,
                    Status expected) {
  host::OpenParams params{};
  params.mode = host::kOpenInput;
  Ffcb* f = nullptr;
  const Status s = yxsopn(&f, ModuleHost::name8("f").c_str(), host.ctx, &params);
  if (s != expected) {
    const auto subs = host.rt.take_substitutions();
    check(false, "the open's status",
          std::to_string(s) + " for " + path + (subs.empty() ? "" : ": " + subs[0]) + " / " + host.kernel.report());
  }
  check((s == kOk) == (f != nullptr), "a handle only for an open that stands");
  if (f == nullptr) return;
  std::vector<std::string> got;
  for (NameEntry* e = f->name_first; e != nullptr; e = e->next) {
    check(e->text[e->length] == '\0', "a listed name is terminated");
    got.emplace_back(e->text, static_cast<std::size_t>(e->length));
  }
  check(got == *want, "the names are the list's, in order", path);
  check(f->name_next != f->name_first, "the cursor has passed the name fetched");
  check(yxsclos(f) == kOk, "close");
}

void run(FuzzedDataProvider& in) {
  const Kind kind = in.ConsumeBool() ? Kind::Echoes : Kind::Prompts;
  const std::string path = "(" + in.ConsumeBytesAsString(in.remaining_bytes());
  const auto want = list_names(path);

  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  g_real = host.rt.gcb()->services;
  host::Services wrapped = *g_real;
  wrapped.yxrinfo = &info_hook;
  host.rt.gcb()->services = &wrapped;

  check(host.assign("f", path, "host=h wait_milliseconds=1 mget") == kOk, "assign F");
  script_of(host.kernel, kind).start().pwd("/r");  // the list names no directory
  const std::optional<Status> expected = script_first_get(host, kind, want);
  if (!expected) {
    host.rt.gcb()->services = g_real;
    host.deassign("f");
    return;
  }
  open_and_check(host, path, want, *expected);
  check(host.kernel.ok(), "the client saw what the script expects", host.kernel.report());
  check(host.deassign("f") == kOk, "deassign F");
  host.rt.gcb()->services = g_real;
  check(host.rt.files().assigned() == 0 && host.rt.files().open_handles() == 0, "no staging file left");
  check_nothing_left(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  run(in);
  return 0;
}
