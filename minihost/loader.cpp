// The module loader: the library opened, its image information checked,
// the program-control nodes followed to the factory, and the AMEC block it
// gives registered as the node of the access method; then the routines of
// its vector by slot.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/names.h"
#include "minihost/runtime.h"

namespace minihost {

namespace {

// A load that failed, and why into *error.
bool failed_with(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

bool Runtime::load_module(const std::string& path, std::string* error) {
  auto fail = [error](const std::string& why) { return failed_with(error, why); };
  if (dl_ != nullptr) return fail("a module is loaded already");
  apply_settings();
  dl_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl_ == nullptr) return fail(std::string("cannot load ") + path + ": " + dlerror());

  auto main_fn = reinterpret_cast<host::MainFn>(dlsym(dl_, "mcn_main"));
  if (main_fn == nullptr) return fail(path + " has no mcn_main");
  return bind_module(main_fn, error);
}

bool Runtime::bind_module(const host::ImageInfo* (*main_fn)(host::Gcb*, void*), std::string* error) {
  auto fail = [error](const std::string& why) { return failed_with(error, why); };
  if (node_ != nullptr) return fail("a module is bound already");
  apply_settings();
  const std::string path = "the module";
  static int pidb = 0;
  const host::ImageInfo* info = main_fn(&gcb_, &pidb);
  if (info == nullptr || std::memcmp(info->eyecatcher, "QAV_Image_Information=", 22) != 0 ||
      info->magic != host::kImageMagic) {
    return fail(path + ": mcn_main gave no image information");
  }
  const host::PcnList* pcns = info->pcns;
  host::Factory factory = nullptr;
  for (int i = 0; pcns != nullptr && i < 2 && pcns->nodes[i] != nullptr; ++i) {
    if (std::memcmp(pcns->nodes[i]->factory_name, "qavxbams", 8) == 0) factory = pcns->nodes[i]->factory;
  }
  if (factory == nullptr) return fail(path + ": no program-control node for the access method");

  host::AmecBlock* amec = nullptr;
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
  std::memcpy(&entry, reinterpret_cast<const unsigned char*>(node_->vector) + slot * sizeof entry, sizeof entry);
  return entry.routine;
}

void* Runtime::module_symbol(const char* name) const { return dl_ == nullptr ? nullptr : dlsym(dl_, name); }

}  // namespace minihost
