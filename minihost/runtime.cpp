// The host runtime: control block, storage with accounting, messages, the
// module loader, access-method and fileref look-ups, conversions, settings.
#include "minihost/runtime.h"

#include <dlfcn.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/names.h"
#include "minihost/encodings.h"
#include "minihost/tokenizer.h"
#include "minihost/files.h"

namespace minihost {

// A pool that counts what it holds, so a test can prove nothing leaks.
class CountingPool : public host::Pool {
 public:
  // Pointing ops at kOps is what makes a host-side Pool call land here: a caller holds only a
  // host::Pool pointer and reaches allocate and release through that table. The runtime pointer is
  // kept because the counting and the refusals are done in Runtime.
  explicit CountingPool(Runtime* rt) : rt_(rt) { ops = &kOps; }
  // Blocks never released are freed with the pool, so dropping a pool ends the life of everything
  // allocated from it. A leak must therefore be counted through live_blocks or live_bytes before
  // the pool is deleted.
  ~CountingPool() {
    for (auto& [p, size] : blocks_) std::free(p);
  }
  Runtime* runtime() const { return rt_; }
  // Each live block with the size that was asked for. A pointer not in this map was not given by
  // this pool, and bytes_ must equal the sum of the sizes held here.
  std::unordered_map<void*, std::uint64_t> blocks_;
  std::int64_t bytes_ = 0;

 private:
  static void* allocate(host::Pool* pool, std::uint64_t size, std::uint32_t) {
    auto* self = static_cast<CountingPool*>(pool);
    return self->rt_->allocate(self, size);
  }
  // The size the caller passes is ignored; the size recorded at allocation is what comes off the
  // count, so a wrong one cannot upset bytes_. The cast relies on kOps being attached to
  // CountingPool objects alone.
  static std::int32_t release(host::Pool* pool, void* p, std::uint64_t, std::uint32_t) {
    auto* self = static_cast<CountingPool*>(pool);
    return self->rt_->release(self, p);
  }
  static constexpr host::PoolOps kOps = {nullptr, &CountingPool::allocate, &CountingPool::release};
  Runtime* rt_;
};

namespace {

// The innermost live runtime. The services are plain functions with no argument for a runtime, so
// they find theirs here; each Runtime remembers the one before it and puts it back when destroyed,
// as on a stack.
Runtime* g_current = nullptr;

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads exactly eight bytes, so the name needs no terminator but must be blank-padded to its full
// width. Folding the case here makes look-ups of filerefs and access methods case-blind.
std::string key8(const char* name8) {
  std::string k = upper_ascii(std::string_view(name8, 8));
  return k;
}

// A number is turned to decimal text whatever its text field holds. For text, a null pointer gives
// an empty string, a negative length means the text ends at its NUL, and any other length is taken
// as it is, with no terminator needed.
std::string arg_text(const host::MsgArg& a) {
  if (a.kind == host::kMsgArgNumber) return std::to_string(a.number);
  if (a.text == nullptr) return {};
  if (a.length < 0) return std::string(a.text);
  return std::string(a.text, static_cast<std::size_t>(a.length));
}

std::vector<std::string> arg_texts(std::int32_t argc, const host::MsgArg* argv) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < argc; ++i) out.push_back(arg_text(argv[i]));
  return out;
}

// --- service trampolines -----------------------------------------------------

host::Pool* svc_yymheap() { return Runtime::current().heap(); }

host::Pool* svc_ympoolc(std::int64_t, std::int64_t, std::int64_t) { return Runtime::current().new_pool(); }

std::int32_t svc_wmpoold(host::Pool* pool) {
  Runtime::current().delete_pool(pool);
  return 0;
}

// The message is stored before the sink sees it, so a sink that looks at messages finds this one
// last in the list.
std::int32_t svc_ypmlog(std::int32_t set, std::int32_t number, std::int32_t argc, const host::MsgArg* argv) {
  Runtime& rt = Runtime::current();
  LoggedMessage m;
  m.set = set;
  m.number = number;
  m.args = arg_texts(argc, argv);
  m.text = format_message(set, number, m.args);
  rt.messages.push_back(m);
  if (rt.log_sink) rt.log_sink(m);
  return 0;
}

// Returns the number of bytes put in buf, cut to size and without a terminating NUL: a text of 50
// bytes with size 20 copies and returns 20. The uncut message is kept through note_formatted, so
// that a later svc_wrmksub can tell which message the module attached.
std::int32_t svc_ypmstr(char* buf, std::int32_t size, std::int32_t set, std::int32_t number, std::int32_t argc,
                        const host::MsgArg* argv) {
  LoggedMessage m{set, number, arg_texts(argc, argv), {}};
  m.text = format_message(set, number, m.args);
  const std::string& text = m.text;
  const std::size_t n = size <= 0 ? 0 : std::min<std::size_t>(text.size(), static_cast<std::size_t>(size));
  std::memcpy(buf, text.data(), n);
  Runtime::current().note_formatted(std::move(m));
  return static_cast<std::int32_t>(n);
}

// The values are copied into strings, a negative length counting as empty, so the module may reuse
// its storage after the call. They must be set before match_formatted runs, since that compares
// against them.
std::int32_t svc_wrmksub(std::int32_t n, const host::SubValue* values) {
  std::vector<std::string> v;
  for (std::int32_t i = 0; i < n; ++i) {
    const auto len = values[i].length < 0 ? 0 : static_cast<std::size_t>(values[i].length);
    v.emplace_back(static_cast<const char*>(values[i].address), len);
  }
  Runtime& rt = Runtime::current();
  rt.set_substitutions(std::move(v));
  rt.match_formatted();
  return 0;
}

// Also installed as yxamscp. The module is checked before the name, so with nothing bound even a
// wrong name reports kHostNoModule, and node is left unset on either failure.
std::int32_t svc_yxam2am(const char* name8, host::AmecBlock** node, host::Context*) {
  Runtime& rt = Runtime::current();
  if (rt.module_node() == nullptr) return kHostNoModule;
  if (key8(name8) != "QAVXBAMS") return kHostNoAccessMethod;
  *node = rt.module_node();
  return 0;
}

// A node noted for this very fileref wins; a fileref nobody noted falls back to the bound module's
// node. It fails only when there is neither.
std::int32_t svc_yxal2am(const char* fileref8, host::Context*, host::AmecBlock** node) {
  Runtime& rt = Runtime::current();
  host::AmecBlock* found = rt.fileref_node(fileref8);
  if (found == nullptr) found = rt.module_node();
  if (found == nullptr) return kHostNoModule;
  *node = found;
  return 0;
}

std::int32_t svc_yxaunql(char* name8, host::Context*, void*) {
  Runtime& rt = Runtime::current();
  char buf[16];
  do {
    // Two characters and six digits fill the eight-byte name exactly: counter 1 gives #Q000001,
    // and 1000000 wraps to #Q000000. After a wrap a name may still be in use, hence the loop past
    // those with a noted node. The buffer has room for the NUL, which is not copied out.
    std::snprintf(buf, sizeof buf, "#Q%06u", ++rt.next_unique_ % 1000000u);
  } while (rt.fileref_node(buf) != nullptr);
  std::memcpy(name8, buf, 8);
  return 0;
}

// Takes an optional sign and then digits only; blanks, a lone sign or an empty text are refused.
// On failure neither value nor scratch is written.
std::int32_t svc_wzrlchr(const char* text, std::int32_t length, std::int32_t, std::int32_t* scratch,
                         std::int64_t* value) {
  if (text == nullptr || length <= 0) return kHostBadNumber;
  std::int32_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= length) return kHostBadNumber;
  // Accumulate negatively so the most negative value fits.
  std::int64_t v = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return kHostBadNumber;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // a next digit of 8 gives the limit -922337203685477580 and passes, reaching INT64_MIN; a 9
    // gives -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return kHostBadNumber;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is accepted only with a minus
    // sign.
    if (v == INT64_MIN) return kHostBadNumber;
    v = -v;
  }
  if (scratch != nullptr) *scratch = 0;
  *value = v;
  return 0;
}

std::int32_t svc_wztxcei(std::int32_t, const char* name, std::int32_t length, std::uint32_t* id) {
  if (name == nullptr || length <= 0) return kHostBadEncoding;
  const std::uint32_t found = encoding_id(std::string_view(name, static_cast<std::size_t>(length)));
  if (found == 0) return kHostBadEncoding;
  *id = found;
  return 0;
}

std::int32_t svc_yhqblot(host::Context*, host::ScanState*) { return 0; }

// The two timeouts come back in value with a zero word, while the default record length fills both
// from the settings. Either output pointer may be null when the caller wants just the other. The
// settings are read at each call, so a change shows at once.
std::int32_t svc_yyrn6gf(std::int32_t setting, std::int32_t, std::int64_t* value, std::uint32_t* word,
                         host::Context*) {
  const Settings& s = Runtime::current().settings;
  if (setting == QAVX_SETTING_START_TIMEOUT || setting == QAVX_SETTING_STALL_TIMEOUT) {
    if (value != nullptr) {
      *value = setting == QAVX_SETTING_START_TIMEOUT ? s.client_start_timeout_ms : s.client_stall_timeout_ms;
    }
    if (word != nullptr) *word = 0;
    return 0;
  }
  if (setting != QAVX_SETTING_DEFAULT_LRECL) return kHostNoSetting;
  if (value != nullptr) *value = s.default_lrecl;
  if (word != nullptr) *word = s.default_lrecl_word;
  return 0;
}

std::int32_t svc_wttimer(std::int64_t ms, std::int32_t, std::int32_t) {
  Runtime& rt = Runtime::current();
  // Every requested wait is recorded, even one that is then skipped, so a test with instant_timer
  // on can still check how long the module meant to sleep.
  rt.sleeps.push_back(ms);
  if (rt.settings.instant_timer || ms <= 0) return 0;
  // 1500 ms becomes 1 second and 500000000 nanoseconds, keeping the nanosecond part below one
  // second as nanosleep demands. An interrupted sleep writes the time left back into ts, so the
  // loop sleeps only the remainder.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

void svc_wzstrup(char* buf, std::int32_t length) {
  for (std::int32_t i = 0; i < length; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
}

void svc_wzstrlo(char* buf, std::int32_t length) {
  for (std::int32_t i = 0; i < length; ++i) buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buf[i])));
}

// The host's text is UTF-8 on both sides, so its translation service copies.
std::int32_t svc_translate(const char* src, std::int32_t src_len, char* dst, std::int32_t dst_len, std::int32_t) {
  // The shorter length rules: 10 bytes into a field of 8 copies 8 and still returns 0, and a
  // longer field keeps its old bytes past the copy. The move copes with overlapping buffers, and
  // in-place calls copy nothing.
  const std::int32_t n = std::min(src_len, dst_len);
  if (n > 0 && src != dst) std::memmove(dst, src, static_cast<std::size_t>(n));
  return 0;
}

std::int32_t svc_lookup_variable(const char* name, std::int32_t length, std::int32_t, std::int32_t, std::int32_t,
                                 void** value_address) {
  if (name == nullptr || length <= 0) return kHostNoVariable;
  std::string_view n(name, static_cast<std::size_t>(length));
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  // The name arrives padded, so "rc  " is trimmed and folded to "RC", the form set_variable
  // stores. The caller receives the address of the stored double itself, not a copy, and so sees
  // later changes to it.
  const double* v = Runtime::current().variable(upper_ascii(n));
  if (v == nullptr) return kHostNoVariable;
  *value_address = const_cast<double*>(v);
  return 0;
}

// Tokenizer services live in tokenizer.cpp.
}  // namespace

std::int32_t tokenizer_yxatoki(host::TokenDescriptor* desc);
std::int32_t tokenizer_yxatok(std::uint32_t flags, host::TokenSource* source, host::TokenDescriptor* desc);
std::int32_t tokenizer_yxatokt(host::TokenDescriptor* desc);

// -----------------------------------------------------------------------------

Runtime::Runtime() : heap_(std::make_unique<CountingPool>(this)) {
  // Being current comes first, so a service called while the rest is built finds this runtime. The
  // heap already exists from the initializer list, which install_services needs for the control
  // block; the file services are handed the table only after it has been filled.
  previous_ = g_current;
  g_current = this;
  install_services();
  files_ = std::make_unique<FileServices>(settings);
  files_->install(services_);
  files_->on_failure([this](const std::string& words) {
    LoggedMessage m;
    m.set = kHostMessageSet;
    m.number = kHostMsgFiles;
    m.args = {words};
    m.text = format_message(m.set, m.number, m.args);
    messages.push_back(m);
    if (log_sink) log_sink(m);
  });
}

Runtime::~Runtime() {
  // The factory's records belong to the host once handed over.
  if (node_ != nullptr) {
    // The vector goes before the node, because its address is read from the node. Both must be
    // released while the heap lives.
    release(heap_.get(), node_->vector);
    release(heap_.get(), node_);
    node_ = nullptr;
  }
  // The file services and all storage go before dlclose, after which no address inside the module
  // may be used. Contexts are dropped before pools because they point into them.
  files_.reset();
  contexts_.clear();
  pools_.clear();
  scans_.clear();
  if (dl_ != nullptr) dlclose(dl_);
  // Only the innermost runtime restores its predecessor, so runtimes should be destroyed in the
  // reverse order of their making.
  if (g_current == this) g_current = previous_;
}

Runtime* Runtime::live() { return g_current; }

Runtime& Runtime::current() {
  if (g_current == nullptr) {
    std::fputs("minihost: a host service was called with no runtime\n", stderr);
    std::abort();
  }
  return *g_current;
}

void Runtime::install_services() {
  services_.size = sizeof(services_);
  services_.version = host::kContractVersion;
  services_.yymheap = &svc_yymheap;
  services_.ympoolc = &svc_ympoolc;
  services_.wmpoold = &svc_wmpoold;
  services_.ypmlog = &svc_ypmlog;
  services_.ypmstr = &svc_ypmstr;
  services_.wrmksub = &svc_wrmksub;
  services_.yxam2am = &svc_yxam2am;
  services_.yxamscp = &svc_yxam2am;
  services_.yxal2am = &svc_yxal2am;
  services_.yxaunql = &svc_yxaunql;
  services_.yxatoki = &tokenizer_yxatoki;
  services_.yxatok = &tokenizer_yxatok;
  services_.yxatokt = &tokenizer_yxatokt;
  services_.wzrlchr = &svc_wzrlchr;
  services_.wztxcei = &svc_wztxcei;
  services_.yhqblot = &svc_yhqblot;
  services_.yyrn6gf = &svc_yyrn6gf;
  services_.wttimer = &svc_wttimer;
  services_.wzstrup = &svc_wzstrup;
  services_.wzstrlo = &svc_wzstrlo;
  services_.wzsxcch = &svc_translate;
  services_.wzsxrch = &svc_translate;

  env_table_.size = sizeof(env_table_);
  env_table_.lookup_variable = &svc_lookup_variable;
  env_.table = &env_table_;

  for (int c = 0; c < 256; ++c) {
    // Tables 0, 1 and 4 map every byte to itself; 2 and 3 fold to upper and lower case, so byte
    // 0x61 becomes 0x41 in table 2.
    xlate_[0][c] = xlate_[1][c] = xlate_[4][c] = static_cast<std::uint8_t>(c);
    xlate_[2][c] = static_cast<std::uint8_t>(std::toupper(c));
    xlate_[3][c] = static_cast<std::uint8_t>(std::tolower(c));
  }

  std::memcpy(gcb_.eyecatcher, "QAVXGCB ", 8);
  gcb_.size = sizeof(gcb_);
  gcb_.version = host::kContractVersion;
  gcb_.allocator = heap_.get();
  gcb_.services = &services_;
  gcb_.environment = &env_;
  for (int t = 0; t < host::kXlateTables; ++t) gcb_.xlate[t] = xlate_[t];
  apply_settings();
}

// --- storage -------------------------------------------------------------------

host::Pool* Runtime::heap() { return heap_.get(); }

host::Pool* Runtime::new_pool() {
  // A countdown of 3 lets two requests through and refuses the third, then rests at 0, where
  // nothing is refused. Pools and blocks share the one counter, so a test can walk a failure
  // through each request in turn.
  if (refuse_countdown_ > 0 && --refuse_countdown_ == 0) return nullptr;
  pools_.push_back(std::make_unique<CountingPool>(this));
  return pools_.back().get();
}

void Runtime::delete_pool(host::Pool* pool) {
  for (auto it = pools_.begin(); it != pools_.end(); ++it) {
    if (it->get() == pool) {
      pools_.erase(it);
      return;
    }
  }
  // Reached for a pool already deleted, one never made here, or the heap, which is not in pools_.
  // It is counted rather than touched, so a test can see the mistake.
  ++bad_releases_;
}

void* Runtime::allocate(CountingPool* pool, std::uint64_t size) {
  if (refuse_countdown_ > 0 && --refuse_countdown_ == 0) return nullptr;
  // Storage is handed out zeroed. An empty request still takes one byte, so that it gets a
  // distinct address and null can mean refusal only; it is counted as 0 bytes but as one block.
  void* p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  pool->blocks_.emplace(p, size);
  pool->bytes_ += static_cast<std::int64_t>(size);
  return p;
}

std::int32_t Runtime::release(CountingPool* pool, void* p) {
  if (p == nullptr) return 0;
  auto it = pool->blocks_.find(p);
  if (it == pool->blocks_.end()) {
    // An unknown or already released pointer is never passed to free, which would be undefined; it
    // is counted and reported instead. A null pointer is no error.
    ++bad_releases_;
    return kHostBadRelease;
  }
  pool->bytes_ -= static_cast<std::int64_t>(it->second);
  pool->blocks_.erase(it);
  std::free(p);
  return 0;
}

// A null pool totals the heap and every other pool; a pool that is no longer alive simply gives 0.
std::int64_t Runtime::live_blocks(const host::Pool* pool) const {
  std::int64_t n = 0;
  auto count = [&](const CountingPool& p) {
    if (pool == nullptr || pool == &p) n += static_cast<std::int64_t>(p.blocks_.size());
  };
  count(*heap_);
  for (const auto& p : pools_) count(*p);
  return n;
}

std::int64_t Runtime::live_bytes(const host::Pool* pool) const {
  std::int64_t n = 0;
  auto count = [&](const CountingPool& p) {
    if (pool == nullptr || pool == &p) n += p.bytes_;
  };
  count(*heap_);
  for (const auto& p : pools_) count(*p);
  return n;
}

host::Context* Runtime::new_context() {
  auto ctx = std::make_unique<host::Context>();
  std::memcpy(ctx->eyecatcher, "QAVXCTX ", 8);
  // Made here rather than through new_pool, so a context does not use up a step of the refusal
  // countdown.
  pools_.push_back(std::make_unique<CountingPool>(this));
  ctx->pool = pools_.back().get();
  ctx->owner_word = contexts_.size() + 1;
  contexts_.push_back(std::move(ctx));
  return contexts_.back().get();
}

void Runtime::delete_context(host::Context* ctx) {
  for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
    if (it->get() == ctx) {
      // The pool is deleted while ctx can still be read, and with it everything allocated there.
      // Clearing the current context keeps the control block from pointing at freed memory. A
      // context not found is ignored.
      delete_pool(ctx->pool);
      if (gcb_.current_context == ctx) gcb_.current_context = nullptr;
      contexts_.erase(it);
      return;
    }
  }
}

// --- messages ------------------------------------------------------------------

std::string Runtime::status_text(Status status) const {
  switch (static_cast<std::uint32_t>(status)) {
    case static_cast<std::uint32_t>(kHostNoAccessMethod): return "no access method of that name is known to the host";
    case static_cast<std::uint32_t>(kHostNoModule): return "no module is loaded";
    case static_cast<std::uint32_t>(kHostBadRelease): return "storage was released to a pool that did not give it";
    case static_cast<std::uint32_t>(kHostBadToken): return "no token source or scan";
    case static_cast<std::uint32_t>(kHostBadNumber): return "not a signed decimal integer";
    case static_cast<std::uint32_t>(kHostBadEncoding): return "the host knows no encoding of that name";
    case static_cast<std::uint32_t>(kHostNoSetting): return "the host has no setting of that number";
    // Statuses that are not the runtime's own are left to the file services to describe.
    default: return files_->describe(status);
  }
}

void Runtime::match_formatted() {
  std::optional<LoggedMessage> m;
  // The formatted message is taken out whatever follows, so each can be matched once only. Just a
  // single attached value qualifies, and it must be the beginning of the text: "File not" matches
  // "File not found", but an empty value, which would begin anything, does not.
  m.swap(formatted_);
  if (!m || substitutions_.size() != 1) return;
  std::string_view attached = substitutions_[0];
  while (!attached.empty() && attached.back() == '\0') attached.remove_suffix(1);
  // The module attaches what it formatted, perhaps cut to its buffer.
  if (!attached.empty() && m->text.compare(0, attached.size(), attached) == 0) attached_message_ = std::move(m);
}

// Hands over the values and leaves none behind. The attached message is forgotten with them, so a
// caller who wants it must read it first.
std::vector<std::string> Runtime::take_substitutions() {
  std::vector<std::string> out;
  out.swap(substitutions_);
  attached_message_.reset();
  return out;
}

// --- module --------------------------------------------------------------------

bool Runtime::load_module(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (dl_ != nullptr) return fail("a module is loaded already");
  apply_settings();
  // RTLD_NOW resolves the module's functions at once, so a missing one fails here with a message
  // and not in the middle of a later call; RTLD_LOCAL keeps its symbols from satisfying other
  // libraries.
  dl_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl_ == nullptr) return fail(std::string("cannot load ") + path + ": " + dlerror());

  auto main_fn = reinterpret_cast<host::MainFn>(dlsym(dl_, "mcn_main"));
  if (main_fn == nullptr) return fail(path + " has no mcn_main");
  return bind_module(main_fn, error);
}

bool Runtime::bind_module(const host::ImageInfo* (*main_fn)(host::Gcb*, void*), std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (node_ != nullptr) return fail("a module is bound already");
  // Settings may have changed since construction, and the module is about to receive the control
  // block, so the flags derived from them are brought up to date first.
  apply_settings();
  const std::string path = "the module";
  // Static, so that the address given to the module stays valid after this function returns.
  static int pidb = 0;
  const host::ImageInfo* info = main_fn(&gcb_, &pidb);
  if (info == nullptr || std::memcmp(info->eyecatcher, "QAV_Image_Information=", 22) != 0 ||
      info->magic != host::kImageMagic) {
    return fail(path + ": mcn_main gave no image information");
  }
  const auto* pcns = static_cast<const host::PcnList*>(info->pcns);
  host::Factory factory = nullptr;
  // Looks at two nodes at the most and stops at the first null one.
  for (int i = 0; pcns != nullptr && i < 2 && pcns->nodes[i] != nullptr; ++i) {
    if (std::memcmp(pcns->nodes[i]->factory_name, "qavxbams", 8) == 0) factory = pcns->nodes[i]->factory;
  }
  if (factory == nullptr) return fail(path + ": no program-control node for the access method");

  host::AmecBlock* amec = nullptr;
  // Starts as a failure, so a factory that sets no status is not taken for a success. node_ is set
  // only after every check, which keeps routine() and the node look-ups empty-handed until the
  // binding is complete.
  std::int32_t status = -1;
  factory(&amec, &status);
  if (status != 0 || amec == nullptr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ": the factory failed with %08X", static_cast<unsigned>(status));
    return fail(path + buf);
  }
  if (std::memcmp(amec->eyecatcher, "AMEC", 4) != 0 || std::memcmp(amec->am_name, "QAVXBAMS", 8) != 0) {
    return fail(path + ": the factory gave no AMEC block");
  }
  node_ = amec;
  return true;
}

host::Routine Runtime::routine(int slot) const {
  if (node_ == nullptr || slot < 0 || slot >= host::kVectorEntries) return nullptr;
  // The vector's entries all have one shape, whatever their slot's type.
  host::RoutineEntry entry;
  // Copying the bytes avoids reading a differently typed member through the wrong type. Slot 3
  // lies three entry sizes from the start of the vector; the bounds were checked above.
  std::memcpy(&entry, reinterpret_cast<const unsigned char*>(node_->vector) + slot * sizeof entry, sizeof entry);
  return entry.routine;
}

void* Runtime::module_symbol(const char* name) const { return dl_ == nullptr ? nullptr : dlsym(dl_, name); }

void Runtime::note_fileref(const char* name8, host::AmecBlock* node) { filerefs_[key8(name8)] = node; }

void Runtime::forget_fileref(const char* name8) { filerefs_.erase(key8(name8)); }

host::AmecBlock* Runtime::fileref_node(const char* name8) const {
  auto it = filerefs_.find(key8(name8));
  return it == filerefs_.end() ? nullptr : it->second;
}

// --- variables -------------------------------------------------------------------

void Runtime::set_variable(const std::string& name, double value) {
  // The map holds pointers to the doubles, so a rehash moves the pointers and not the values, and
  // setting a known name again writes in place.
  auto& slot = variables_[upper_ascii(name)];
  if (!slot) slot = std::make_unique<double>();
  *slot = value;  // the address stays valid: the module may hold it
}

// Carries the settings into what the module sees. A null table is how a host without variable
// look-up is presented. Changes take effect only when this runs again.
void Runtime::apply_settings() {
  gcb_.xlate_active = settings.translation_active ? 1 : 0;
  env_.table = offer_variable_lookup ? &env_table_ : nullptr;
}

const double* Runtime::variable(std::string_view upper_name) const {
  auto it = variables_.find(std::string(upper_name));
  return it == variables_.end() ? nullptr : it->second.get();
}

}  // namespace minihost
