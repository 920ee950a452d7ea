// Load-time binding: the records the host reads to learn what the module is,
// the entry point it calls once, and the factory that hands out the vector.
#include <cstring>

#include "host/host.h"
#include "module/exports.h"
#include "module/vector.h"

#ifndef QAVX_BUILD_TIME
#define QAVX_BUILD_TIME 0
#endif
#ifndef QAVX_VERSION
#define QAVX_VERSION "0.0.0"
#endif

namespace {

constexpr char kNotice[] = "QAVXBAMS SFTP file access method. Licensed to the host it runs in.";
constexpr char kBuildDate[] = __DATE__ " " __TIME__;
static_assert(sizeof(kBuildDate) <= 30);

constexpr qavx::host::VersionInfo info = {
    {"QAVXBAMS", QAVX_VERSION, "SFTP file access method"},
    static_cast<std::uint64_t>(QAVX_BUILD_TIME),
    {"BUILD", kBuildDate, "LEVEL", "001", "CONTRACT", "1", "CLIENTS", "sftp psftp", "", "", "", "", ""},
    {},
};

}  // namespace

extern "C" {

void* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;
void* Exported_TKHandle = nullptr;

const qavx::host::ProgramControlNode pcn_QAVXBAMS = {
    0xFFFFFFFFFFFF0000ull, 1024, 1024, {'q', 'a', 'v', 'x', 'b', 'a', 'm', 's'}, 0, &qavxbams, 2, 9683,
    38906769, 15,
};

const qavx::host::PcnList mcn_pcns = {{&pcn_QAVXBAMS, nullptr}};

const qavx::host::ImageInfo vi_mcn = {
    "QAV_Image_Information=",
    qavx::host::kImageMagic,
    0,
    8,
    "1.0",
    "QAVXBAMS " QAVX_VERSION,
    __DATE__ " " __TIME__,
    &mcn_pcns,
    kNotice,
    "001",
};

void himodcn() {}

const qavx::host::ImageInfo* mcn_main(qavx::host::Gcb* gcb, void* pidb) {
  v_global_gcb_anchor = gcb;
  v_global_pidb_anchor = pidb;
  himodcn();
  Exported_TKHandle = gcb != nullptr ? gcb->tk_handle : nullptr;
  return &vi_mcn;
}

std::int32_t tkvercn1(void* buffer) {
  std::memcpy(buffer, &info, qavx::host::kVersionInfoSize);
  return qavx::kOk;
}

std::int32_t yxsnsup() { return qavx::kNotSupported; }
std::int32_t yxsok() { return qavx::kOk; }
std::int32_t yxsval() { return qavx::kOk; }

void qavxbams(qavx::host::AmecBlock** amec, std::int32_t* status) {
  using namespace qavx::host;
  *amec = nullptr;
  auto* block = static_cast<AmecBlock*>(heap_alloc(sizeof(AmecBlock)));
  if (block == nullptr) {
    *status = qavx::kNoStorage;
    return;
  }
  std::memcpy(block->eyecatcher, "AMEC", 4);
  std::memcpy(block->am_name, "QAVXBAMS", 8);

  auto* vector = static_cast<RoutineVector*>(heap_alloc(sizeof(RoutineVector)));
  if (vector == nullptr) {
    heap_free(block);
    *status = qavx::kNoStorage;
    return;
  }
  block->vector = vector;
  qavx::fill_vector(*vector);
  *amec = block;
  *status = qavx::kOk;
}

}  // extern "C"
