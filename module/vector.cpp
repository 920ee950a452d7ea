// The routine vector's contents, filled slot by slot by name, and the
// per-open record table copied from it. Each slot is typed, so a routine
// whose signature leaves its slot's does not compile.
#include "module/vector.h"

#include <cstddef>

#include "control/ffcb.h"
#include "file/file.h"
#include "host/host.h"

namespace qavx {

namespace {

template <std::size_t N>
void unsupported(host::UnsupportedEntry (&run)[N]) {
  for (host::UnsupportedEntry& e : run) e.routine = &yxsnsup;
}

}  // namespace

void fill_vector(host::RoutineVector& v) {
  v.assign = &yxsasgn;
  v.deassign = &yxsdasg;
  v.exists_fileref = &yxsexl;
  v.exists_file = &yxsexp;
  v.validate = &yxsval;
  v.info = &yxsinfo;
  v.info_items = &yxsins;
  v.info_free = &yxsinf;
  v.open = &yxsopn;
  v.read = &yxsread;
  v.write = &yxswrit;
  v.close = &yxsclos;
  v.dir_close = &yxsdcls;
  v.dir_info_items = &yxsdins;
  v.dir_info_free = &yxsdinf;
  v.dir_next = &yxsdnxt;
  v.dir_open = &yxsdopn;
  v.member_close = &yxsmcls;
  v.member_exists = &yxsmexp;
  v.member_open = &yxsmopn;
  v.parse = &yxspars;
  v.direct_vector = &yxsamvc;
  v.free_options = &yxshbfr;
  unsupported(v.unsupported4);
  unsupported(v.unsupported12);
  unsupported(v.unsupported20);
  unsupported(v.unsupported31);
  unsupported(v.unsupported37);
}

}  // namespace qavx

using namespace qavx;

// A stream input reads through yxsrds; every other slot is the vector's own.
extern "C" std::int32_t yxsamvc(Ffcb* ffcb, host::DirectVector** table) {
  auto* t = static_cast<host::DirectVector*>(host::heap_alloc(sizeof(host::DirectVector), host::kAllocTable));
  if (t == nullptr) return kNoStorage;
  const host::RoutineVector& v = *ffcb->am_node->vector;
  t->ffcb = ffcb;
  const bool stream = (ffcb->open_mode & host::kOpenInput) && (ffcb->recfm & host::kRecfmS);
  t->read = stream ? &yxsrds : v.read;
  t->write = v.write;
  t->unused[0] = v.unsupported12[0].routine;
  t->unused[1] = v.unsupported12[1].routine;
  t->unused[2] = v.unsupported12[3].routine;
  t->unused[3] = v.unsupported12[5].routine;
  ffcb->direct_vector = t;
  *table = t;
  return kOk;
}
