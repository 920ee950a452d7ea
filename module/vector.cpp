// The routine vector's contents, filled slot by slot by name. Each slot is
// typed, so a routine whose signature leaves its slot's does not compile.
#include "module/vector.h"

#include <cstddef>

#include "host/names.h"
#include "module/exports.h"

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
