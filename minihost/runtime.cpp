// The host runtime: the control block and its tables, storage with
// accounting, host contexts, the message log, the fileref look-ups and the
// variables. The services of its table are in services.cpp, the module
// loader in loader.cpp.
#include "minihost/runtime.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/names.h"
#include "minihost/ascii.h"
#include "minihost/files.h"

namespace minihost {

// A pool that counts what it holds, so a test can prove nothing leaks.
class CountingPool : public host::Pool {
 public:
  // Callers see only the host::Pool base, so pointing ops at kOps is what routes their calls back
  // to this class.
  explicit CountingPool(Runtime* rt) : rt_(rt) { ops = &kOps; }
  // Blocks still in the map are freed here, so destroying a pool releases all it gave out without
  // a separate sweep.
  ~CountingPool() {
    for (auto& [p, size] : blocks_) std::free(p);
  }
  Runtime* runtime() const { return rt_; }
  std::unordered_map<void*, std::uint64_t> blocks_;
  std::int64_t bytes_ = 0;

 private:
  // The downcast holds because kOps is installed by this class's constructor alone. Size and flags
  // passed to release are ignored: the size recorded at allocation counts.
  static void* allocate(host::Pool* pool, std::uint64_t size, std::uint32_t) {
    auto* self = static_cast<CountingPool*>(pool);
    return self->rt_->allocate(self, size);
  }
  static std::int32_t release(host::Pool* pool, void* p, std::uint64_t, std::uint32_t) {
    auto* self = static_cast<CountingPool*>(pool);
    return self->rt_->release(self, p);
  }
  static constexpr host::PoolOps kOps = {nullptr, &CountingPool::allocate, &CountingPool::release};
  Runtime* rt_;
};

namespace {

// The newest runtime; older ones are reached through previous_, which the destructor puts back.
Runtime* g_current = nullptr;

}  // namespace

Runtime::Runtime() : heap_(std::make_unique<CountingPool>(this)) {
  previous_ = g_current;
  g_current = this;
  install_services();
  files_ = std::make_unique<FileServices>(settings);
  files_->install(services_);
  // The message is recorded before the sink runs, so a sink that looks at messages already finds
  // it there.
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
    // The vector goes first because its address is read from the node. Both must have come from
    // heap_: release counts a foreign pointer as bad and does not free it.
    release(heap_.get(), node_->vector);
    release(heap_.get(), node_);
    node_ = nullptr;
  }
  files_.reset();
  contexts_.clear();
  pools_.clear();
  scans_.clear();
  if (dl_ != nullptr) dlclose(dl_);
  // g_current stays set through the teardown above, so a host service called from there still
  // finds this runtime.
  if (g_current == this) g_current = previous_;
}

Runtime* Runtime::live() { return g_current; }

// It returns a reference and so has no way to report absence; callers that can cope with no
// runtime use live().
Runtime& Runtime::current() {
  if (g_current == nullptr) {
    std::fputs("minihost: a host service was called with no runtime\n", stderr);
    std::abort();
  }
  return *g_current;
}

// --- storage -------------------------------------------------------------------

host::Pool* Runtime::heap() { return heap_.get(); }

host::Pool* Runtime::new_pool() {
  // Making a pool counts as an allocation too. With refuse_allocation(3), two calls bring the
  // countdown to 2 and 1, the third reaches 0 and gets null, and later calls pass because 0
  // switches the check off.
  if (refuse_countdown_ > 0 && --refuse_countdown_ == 0) return nullptr;
  pools_.push_back(std::make_unique<CountingPool>(this));
  return pools_.back().get();
}

// Only pools in pools_ can be deleted; the heap or an unknown pointer just raises bad_releases_.
void Runtime::delete_pool(host::Pool* pool) {
  for (auto it = pools_.begin(); it != pools_.end(); ++it) {
    if (it->get() == pool) {
      pools_.erase(it);
      return;
    }
  }
  ++bad_releases_;
}

void* Runtime::allocate(CountingPool* pool, std::uint64_t size) {
  if (refuse_countdown_ > 0 && --refuse_countdown_ == 0) return nullptr;
  // The storage comes zeroed. A request for 0 bytes still gets an address of its own, but is
  // recorded with size 0, so it adds one to live_blocks and nothing to live_bytes.
  void* p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  pool->blocks_.emplace(p, size);
  pool->bytes_ += static_cast<std::int64_t>(size);
  return p;
}

// Null is accepted and not counted. The lookup comes before the free, so a second release of the
// same pointer is reported as kHostBadRelease and never reaches std::free.
std::int32_t Runtime::release(CountingPool* pool, void* p) {
  if (p == nullptr) return 0;
  auto it = pool->blocks_.find(p);
  if (it == pool->blocks_.end()) {
    ++bad_releases_;
    return kHostBadRelease;
  }
  pool->bytes_ -= static_cast<std::int64_t>(it->second);
  pool->blocks_.erase(it);
  std::free(p);
  return 0;
}

// A pool that is neither the heap nor in pools_ matches nothing and gives 0.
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
  // The pool is made directly, not through new_pool, so a pending refusal is not used up here.
  // pools_ owns it and the context only borrows it.
  pools_.push_back(std::make_unique<CountingPool>(this));
  ctx->pool = pools_.back().get();
  ctx->owner_word = contexts_.size() + 1;
  contexts_.push_back(std::move(ctx));
  return contexts_.back().get();
}

void Runtime::delete_context(host::Context* ctx) {
  for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
    if (it->get() == ctx) {
      // The pool goes while ctx can still be read, since the erase below destroys the context.
      // Clearing current_context keeps the control block from pointing at freed memory.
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
    // Statuses outside the host's own list are left to the file services to explain.
    default: return files_->describe(status);
  }
}

void Runtime::match_formatted() {
  std::optional<LoggedMessage> m;
  // The swap empties formatted_ whatever the outcome, so a formatted message can be matched
  // against one attachment at most.
  m.swap(formatted_);
  if (!m || substitutions_.size() != 1) return;
  // Trailing NULs are dropped before a prefix comparison: an attached "disk fu\0\0" matches the
  // formatted text "disk full". Text made up of NULs alone matches nothing.
  std::string_view attached = substitutions_[0];
  while (!attached.empty() && attached.back() == '\0') attached.remove_suffix(1);
  // The module attaches what it formatted, perhaps cut to its buffer.
  if (!attached.empty() && m->text.compare(0, attached.size(), attached) == 0) attached_message_ = std::move(m);
}

std::vector<std::string> Runtime::take_substitutions() {
  std::vector<std::string> out;
  out.swap(substitutions_);
  // A pointer obtained from attached_message() is no longer valid after this.
  attached_message_.reset();
  return out;
}

// --- filerefs ------------------------------------------------------------------

void Runtime::note_fileref(const char* name8, host::AmecBlock* node) { filerefs_[key8(name8)] = node; }

void Runtime::forget_fileref(const char* name8) { filerefs_.erase(key8(name8)); }

// Null means the name has no record. The map does not own the nodes it returns.
host::AmecBlock* Runtime::fileref_node(const char* name8) const {
  auto it = filerefs_.find(key8(name8));
  return it == filerefs_.end() ? nullptr : it->second;
}

// --- variables -------------------------------------------------------------------

void Runtime::set_variable(const std::string& name, double value) {
  // Names are stored in upper case, so "Rate" and "RATE" share one slot.
  auto& slot = variables_[upper_ascii(name)];
  if (!slot) slot = std::make_unique<double>();
  *slot = value;  // the address stays valid: the module may hold it
}

// Changes to settings or offer_variable_lookup reach the module's view only when this runs; a null
// table is how the look-up is withheld.
void Runtime::apply_settings() {
  gcb_.xlate_active = settings.translation_active ? 1 : 0;
  env_.table = offer_variable_lookup ? &env_table_ : nullptr;
}

// The caller must pass the name already in upper case: after set_variable("rate", 2), "RATE" is
// found and "rate" gives null.
const double* Runtime::variable(std::string_view upper_name) const {
  auto it = variables_.find(std::string(upper_name));
  return it == variables_.end() ? nullptr : it->second.get();
}

}  // namespace minihost
