// Load-time binding: the records the host reads to learn what the module is,
// the entry point it calls once, and the factory that hands out the vector.
#include <cstring>

#include "host/host.h"
#include "module/vector.h"
#include "options/fileref.h"

// The build passes the build time (seconds since 1970, UTC), the project's
// version and its major.minor release.
#ifndef QAVX_BUILD_TIME
#define QAVX_BUILD_TIME 0
#endif
#ifndef QAVX_VERSION
#define QAVX_VERSION "0.0.0"
#endif
#ifndef QAVX_RELEASE
#define QAVX_RELEASE "0.0"
#endif
// One date for the version record and the image information.
#define QAVX_BUILD_DATE __DATE__ " " __TIME__
#define QAVX_TEXT(x) QAVX_TEXT_(x)
#define QAVX_TEXT_(x) #x

namespace {

namespace host = qavx::host;

constexpr char kNotice[] = "QAVXBAMS SFTP file access method. Licensed to the host it runs in.";
static_assert(sizeof(QAVX_BUILD_DATE) <= sizeof(host::ImageInfo::build_date));
static_assert(sizeof(QAVX_RELEASE) <= sizeof(host::ImageInfo::release_short));
static_assert(sizeof("QAVXBAMS " QAVX_VERSION) <= sizeof(host::ImageInfo::release_full));

// Key words and values of the version record, after the name, version and
// description; the unused fields stay empty texts.
constexpr host::VersionInfo info = {
    {"QAVXBAMS", QAVX_VERSION, "SFTP file access method"},
    static_cast<std::uint64_t>(QAVX_BUILD_TIME),
    {"BUILD", QAVX_BUILD_DATE, "LEVEL", QAVX_IMAGE_LEVEL, "CONTRACT", QAVX_TEXT(QAVX_CONTRACT_VERSION), "CLIENTS",
     "sftp psftp", "", "", "", "", ""},
    {},
};

}  // namespace

extern "C" {

void* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;
void* Exported_TKHandle = nullptr;

const host::ProgramControlNode pcn_QAVXBAMS = {
    host::kPcnField1, host::kPcnField2, host::kPcnField3,
    {'q', 'a', 'v', 'x', 'b', 'a', 'm', 's'},  // the factory's exported name
    host::kPcnField5, &qavxbams, host::kPcnField7, host::kPcnField8, host::kPcnField9, host::kPcnField10,
};

const host::PcnList mcn_pcns = {{&pcn_QAVXBAMS, nullptr}};

const host::ImageInfo vi_mcn = {
    QAVX_IMAGE_EYECATCHER,
    host::kImageMagic,
    0,
    host::kImageEight,
    QAVX_RELEASE,
    "QAVXBAMS " QAVX_VERSION,
    QAVX_BUILD_DATE,
    &mcn_pcns,
    kNotice,
    QAVX_IMAGE_LEVEL,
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
  std::memcpy(buffer, &info, host::kVersionInfoSize);
  return qavx::kOk;
}

std::int32_t yxsnsup() { return qavx::kNotSupported; }
std::int32_t yxsok() { return qavx::kOk; }
std::int32_t yxsval() { return qavx::kOk; }

void qavxbams(qavx::host::AmecBlock** amec, std::int32_t* status) {
  using host::AmecBlock;
  using host::RoutineVector;
  using host::heap_alloc;
  using host::heap_free;
  *amec = nullptr;
  auto* block = static_cast<AmecBlock*>(heap_alloc(sizeof(AmecBlock)));
  if (block == nullptr) {
    *status = qavx::kNoStorage;
    return;
  }
  std::memcpy(block->eyecatcher, "AMEC", sizeof block->eyecatcher);
  std::memcpy(block->am_name, qavx::kAmName, sizeof block->am_name);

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
