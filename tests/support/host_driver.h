// A host that drives the module's routines the way qavx does: the real host
// runtime with the module linked in, over a kernel of the test's choice (the
// scripted one for unit tests, the POSIX one end to end).
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "control/ffcb.h"
#include "host/host.h"
#include "host/names.h"
#include "minihost/runtime.h"
#include "minihost/tokenizer.h"
#include "options/fileref.h"
#include "options/settings.h"

namespace qavx::test {

struct ParseResult {
  Status status = kOk;
  std::int32_t count = -1;
  std::vector<std::string> subs;  // values attached to the status
};

// The scripted kernel answers at once; the real one waits for real clients,
// each read bounded.
constexpr std::int64_t kE2eClientReadTimeoutMs = 30000;

template <typename Kernel>
class HostDriver {
 public:
  HostDriver() : kernel(make_kernel()) {
    rt.set_kernel(kernel.handle());  // before the bind: the module keeps the handle
    bound = rt.bind_module(&mcn_main, &bind_error);
    ctx = rt.new_context();
    rt.set_current_context(ctx);
  }
  HostDriver(const HostDriver&) = delete;
  HostDriver& operator=(const HostDriver&) = delete;

  static std::string name8(std::string_view name) {
    std::string n(name);
    n.resize(8, ' ');
    return n;
  }

  // Parses `text` as the options of one statement, option by option, the way
  // the host does. The first failing option's result is returned.
  ParseResult parse(std::string_view text, std::uint32_t flags, OptionBlock** cell) {
    std::string error;
    tokens_.push_back(minihost::tokenize(text, &error));
    const auto& ts = tokens_.back();
    ParseResult r;
    if (ts.empty()) {
      r.status = yxspars(nullptr, ctx, nullptr, flags, nullptr, &r.count, cell);
      return r;
    }
    const minihost::Token* pos = ts.data();
    const minihost::Token* end = ts.data() + ts.size();
    while (pos < end) {
      host::TokenSource src{pos, end};
      r.count = -1;
      r.status = yxspars(nullptr, ctx, nullptr, flags, &src, &r.count, cell);
      r.subs = rt.take_substitutions();
      if (r.status != kOk || r.count <= 0) return r;
      pos += r.count;
    }
    return r;
  }

  OptionBlock* options(std::string_view text, std::uint32_t flags = 0) {
    OptionBlock* block = nullptr;
    last_parse = parse(text, flags, &block);
    return block;
  }

  Status assign(std::string_view name, std::string_view path, std::string_view opts) {
    OptionBlock* block = options(opts);
    if (last_parse.status != kOk) {
      if (block != nullptr) yxshbfr(name8(name).c_str(), ctx, block);
      return last_parse.status;
    }
    std::string n = name8(name);
    const Status s = yxsasgn(n.data(), ctx, "QAVXBAMS", path.data(), static_cast<std::int32_t>(path.size()), block);
    if (s == kOk) {
      rt.note_fileref(n.data(), rt.module_node());
    } else {
      const auto subs = rt.take_substitutions();
      yxshbfr(n.c_str(), ctx, block);  // the block stays the host's; given back if the name is known
      rt.set_substitutions(subs);
    }
    return s;
  }

  Status deassign(std::string_view name) {
    std::string n = name8(name);
    const Status s = yxsdasg(n.data(), ctx);
    if (s == kOk) rt.forget_fileref(n.data());
    return s;
  }

  FilerefRecord* record(std::string_view name) {
    host::AmecBlock* node = nullptr;
    FilerefRecord* rec = nullptr;
    return fileref_lookup(name8(name).c_str(), ctx, &node, &rec) == kOk ? rec : nullptr;
  }

  // An FFCB built the way an open builds it, through the settings step: the
  // identity, the path and remote name copies, wait_ms 1500, then the merge.
  Ffcb* make_ffcb(std::string_view name, OptionBlock* open_options = nullptr) {
    FilerefRecord* rec = record(name);
    if (rec == nullptr) return nullptr;
    Ffcb* f = new_ffcb(*rec, rt.module_node(), ctx);
    if (f == nullptr) return nullptr;
    last_status = yxshbag(*f, open_options);
    return f;
  }
  void set_staging_path(Ffcb* f, std::string_view path) {
    host::pool_free(ctx->pool, f->staging.path);
    f->staging.path = copy(path.data(), static_cast<std::int32_t>(path.size()), &f->staging.path_len);
  }
  // Another file of the same directory, as a listing would move on to it.
  void set_remote_name(Ffcb* f, std::string_view name) {
    host::pool_free(ctx->pool, f->remote_name);
    f->remote_name = copy(name.data(), static_cast<std::int32_t>(name.size()), &f->remote_name_len);
  }
  // The number of every message logged so far, in order.
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const auto& m : rt.messages) out.push_back(m.number);
    return out;
  }
  // The one text attached to the last failure, or "<none>".
  std::string attached() {
    const auto subs = rt.take_substitutions();
    return subs.size() == 1 ? subs[0] : std::string("<none>");
  }
  Status last_status = kOk;

  // Storage still held anywhere but in the records the factory made (the
  // AMEC block and vector) and the context's empty pool.
  std::int64_t live_blocks() const { return rt.live_blocks() - 2; }

  minihost::Runtime rt;
  Kernel kernel;  // after rt: the real kernel reads rt.settings
  host::Context* ctx = nullptr;
  bool bound = false;
  std::string bind_error;
  ParseResult last_parse;

 private:
  Kernel make_kernel() {
    if constexpr (std::is_constructible_v<Kernel, const minihost::Settings&>) {
      rt.settings.client_read_timeout_ms = kE2eClientReadTimeoutMs;
      return Kernel(rt.settings);
    } else {
      rt.settings.instant_timer = true;
      return Kernel();
    }
  }
  char* copy(const char* text, std::int32_t len, std::int32_t* out_len) {
    *out_len = 0;
    if (text == nullptr || len == 0) return nullptr;
    auto* p = static_cast<char*>(host::pool_alloc(ctx->pool, static_cast<std::uint64_t>(len) + 1));
    std::memcpy(p, text, static_cast<std::size_t>(len));
    p[len] = '\0';
    *out_len = len;
    return p;
  }
  std::vector<std::vector<minihost::Token>> tokens_;
};

}  // namespace qavx::test
