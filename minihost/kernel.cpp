// The host kernel's tables: pools, journals, a converter, the extension
// whose one entry starts a client (spawn.cpp; the client itself is
// process.cpp's), random bytes, and the release of each.
#include "minihost/kernel.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "minihost/kernel_internal.h"
#include "minihost/lifeline.h"

namespace minihost {

using namespace tk;

namespace {

constexpr char kExtensionName[] = "tkels";
constexpr std::int32_t kExtensionNameLength = 5;
constexpr char kExecEntry[] = "exec";

struct Pool {
  Tag tag{.kind = Kind::pool};
  std::vector<std::unique_ptr<std::byte[]>> blocks;
};
struct Journal {
  Tag tag{.kind = Kind::journal};
};
struct Converter {
  Tag tag{.kind = Kind::converter};
};
struct Extension {
  host::TkExtension base;
  Tag tag{.kind = Kind::extension};
  PosixKernel::Impl* impl;
};

void delete_object(void* object, Kind kind);

PosixKernel::Impl* impl_of(host::TkHandle* tk) {
  return tk ? reinterpret_cast<PosixKernel::Impl::Handle*>(tk)->impl : nullptr;
}

host::TkPool* create_pool(host::TkHandle* tk, const host::TkPoolParams* params, std::int64_t,
                          const char*) {
  auto* impl = impl_of(tk);
  if (!impl || !params) return nullptr;
  if (std::any_of(std::begin(params->bytes), std::end(params->bytes), [](auto b) { return b != 0; }))
    return nullptr;
  try {
    return reinterpret_cast<host::TkPool*>(impl->adopt(std::make_unique<Pool>()));
  } catch (...) {
    return nullptr;
  }
}

host::TkJournal* create_journal(host::TkHandle* tk, const host::TkJournalParams* params,
                                std::int64_t, const char*) {
  auto* impl = impl_of(tk);
  if (!impl || !params || params->buffer_size != host::kJournalBufferSize ||
      params->flags != host::kJournalFlags)
    return nullptr;
  try {
    return reinterpret_cast<host::TkJournal*>(impl->adopt(std::make_unique<Journal>()));
  } catch (...) {
    return nullptr;
  }
}

std::int32_t extension_call(host::TkExtension* ext, host::TkExecRecord* record, const char* entry,
                            host::TkJournal*, host::TkProcess** process, std::int64_t) {
  if (process) *process = nullptr;
  auto* e = reinterpret_cast<Extension*>(ext);
  if (!e || e->tag.magic != kObjectMagic || e->tag.kind != Kind::extension ||
      !e->impl->holds(e, Kind::extension) || !process)
    return kTkBadArgument;
  if (!entry || std::strcmp(entry, kExecEntry) != 0) return kTkUnknownEntry;
  try {
    return e->impl->exec(record, process);
  } catch (...) {
    return kTkExecFailed;
  }
}

constexpr host::TkExtensionOps kExtensionOps{sizeof(host::TkExtensionOps), &extension_call};

host::TkExtension* load_extension(host::TkHandle* tk, const std::uint32_t* name, std::int32_t count,
                                  host::TkJournal*) {
  auto* impl = impl_of(tk);
  if (!impl || !name || count != kExtensionNameLength) return nullptr;
  for (std::int32_t i = 0; i < count; ++i) {
    if (name[i] != static_cast<unsigned char>(kExtensionName[i])) return nullptr;
  }
  try {
    auto ext = std::make_unique<Extension>();
    ext->base.ops = &kExtensionOps;
    ext->impl = impl;
    return &impl->adopt(std::move(ext))->base;
  } catch (...) {
    return nullptr;
  }
}

host::TkConverter* get_converter(host::TkHandle* tk, std::int32_t id, std::int64_t, host::TkJournal*) {
  auto* impl = impl_of(tk);
  if (!impl || id != host::kConverterUtf8) return nullptr;
  try {
    return reinterpret_cast<host::TkConverter*>(impl->adopt(std::make_unique<Converter>()));
  } catch (...) {
    return nullptr;
  }
}

void* pool_allocate(host::TkHandle* tk, host::TkPool* pool, std::uint64_t size, std::uint32_t flags) {
  auto* impl = impl_of(tk);
  if (!impl || flags != host::kTkPoolAllocFlags || !impl->holds(pool, Kind::pool)) return nullptr;
  try {
    // Zeroed, and never a null answer for a zero size.
    auto block = std::make_unique<std::byte[]>(std::max<std::uint64_t>(size, 1));
    auto* p = reinterpret_cast<Pool*>(pool);
    std::lock_guard lock(impl->mutex);
    p->blocks.push_back(std::move(block));
    return p->blocks.back().get();
  } catch (...) {
    return nullptr;
  }
}

std::int32_t convert(host::TkHandle* tk, host::TkConverter* conv, const char* src, std::int64_t src_len,
                     char* dst, std::int64_t dst_size, std::int64_t* out_len, std::int32_t) {
  if (out_len) *out_len = 0;
  auto* impl = impl_of(tk);
  if (!impl || !impl->holds(conv, Kind::converter) || src_len < 0 || (src_len > 0 && !src) || !dst ||
      dst_size <= 0)
    return kTkBadArgument;
  // The host's text is UTF-8 already: the conversion is a copy.
  if (src_len >= dst_size) {
    dst[0] = '\0';
    return kTkNoRoom;
  }
  if (src_len > 0) std::memmove(dst, src, static_cast<std::size_t>(src_len));
  dst[src_len] = '\0';
  if (out_len) *out_len = src_len;
  return qavx::kOk;
}

void release(host::TkHandle* tk, void* object) {
  auto* impl = impl_of(tk);
  if (!impl || !object) return;
  if (auto kind = impl->forget(object)) delete_object(object, *kind);
}

std::int32_t fill_random(host::TkHandle*, void* buf, std::int64_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, static_cast<std::size_t>(n), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kTkBadArgument;
    }
    p += got;
    n -= got;
  }
  return qavx::kOk;
}

constexpr host::TkOps kTkOps{
    sizeof(host::TkOps), &create_pool, &create_journal, &load_extension, &get_converter,
    &pool_allocate,      &convert,     &release,        &fill_random,
};

template <typename T>
void delete_checked(void* object, Kind kind) {
  auto* o = static_cast<T*>(object);
  if (o->tag.magic == kObjectMagic && o->tag.kind == kind) delete o;
}

void delete_object(void* object, Kind kind) {
  switch (kind) {
    case Kind::pool: delete_checked<Pool>(object, kind); break;
    case Kind::journal: delete_checked<Journal>(object, kind); break;
    case Kind::converter: delete_checked<Converter>(object, kind); break;
    case Kind::extension: delete_checked<Extension>(object, kind); break;
    case Kind::process: break;
  }
}

}  // namespace

PosixKernel::Impl::Impl(const Settings& s) : settings(s), handle{{&kTkOps}, this} {}

PosixKernel::Impl::~Impl() {
  for (Process* p : processes) {
    p->end();
    delete p;
  }
  for (auto& [object, kind] : objects) delete_object(const_cast<void*>(object), kind);
}

namespace {
thread_local int t_exec_error = 0;
std::function<void(std::string_view)> g_on_start;
}  // namespace

int last_exec_error() { return t_exec_error; }

void on_client_start(std::function<void(std::string_view command)> fn) { g_on_start = std::move(fn); }

std::int32_t PosixKernel::Impl::exec(const host::TkExecRecord* record, host::TkProcess** out) {
  if (g_on_start && record != nullptr && record->command != nullptr) g_on_start(record->command);
  int spawn_error = 0;
  const std::int32_t s = start(record, out, &spawn_error);
  t_exec_error = spawn_error;
  if (s != qavx::kOk && t_exec_error == 0) t_exec_error = errno;
  return s;
}

// Started before the host grows: the watcher is a fork, and what the host
// changes afterwards is copied for it.
PosixKernel::PosixKernel(const Settings& settings) : impl_(new Impl(settings)) { lifeline::ensure_watcher(); }

PosixKernel::~PosixKernel() { delete impl_; }

host::TkHandle* PosixKernel::handle() { return &impl_->handle.tk; }

std::size_t PosixKernel::live_processes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live;
}

void end_all_clients() { lifeline::kill_all(); }

void end_clients_started_before_interrupt() {
  static const unsigned cut = lifeline::next_generation();
  lifeline::kill_older(cut);
}

}  // namespace minihost
