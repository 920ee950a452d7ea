// The routine vector's contents, slot by slot. The slot order is what the host
// and yxsamvc rely on; a slot whose routine is not built yet holds yxsnsup.
#include "module/vector.h"

#include <array>

#include "module/exports.h"

namespace qavx {

namespace {

using host::Routine;

template <typename F>
Routine as_routine(F* f) {
  return reinterpret_cast<Routine>(f);
}

// Index = slot. Comments name the routine each slot holds once it is built.
const std::array<Routine, host::kFirstEmptyEntry> kSlots = {
    as_routine(&yxsasgn),  // 0  yxsasgn
    as_routine(&yxsdasg),  // 1  yxsdasg
    as_routine(&yxsexl),  // 2  yxsexl
    as_routine(&yxsexp),  // 3  yxsexp
    as_routine(&yxsnsup),  // 4
    as_routine(&yxsnsup),  // 5
    as_routine(&yxsnsup),  // 6
    as_routine(&yxsval),   // 7  yxsval
    as_routine(&yxsinfo),  // 8  yxsinfo
    as_routine(&yxsins),  // 9  yxsins
    as_routine(&yxsinf),  // 10 yxsinf
    as_routine(&yxsopn),  // 11 yxsopn
    as_routine(&yxsnsup),  // 12
    as_routine(&yxsnsup),  // 13
    as_routine(&yxsnsup),  // 14
    as_routine(&yxsnsup),  // 15
    as_routine(&yxsnsup),  // 16
    as_routine(&yxsnsup),  // 17
    as_routine(&yxsread),  // 18 yxsread
    as_routine(&yxswrit),  // 19 yxswrit
    as_routine(&yxsnsup),  // 20
    as_routine(&yxsclos),  // 21 yxsclos
    as_routine(&yxsdcls),  // 22 yxsdcls
    as_routine(&yxsdins),  // 23 yxsdins
    as_routine(&yxsdinf),  // 24 yxsdinf
    as_routine(&yxsdnxt),  // 25 yxsdnxt
    as_routine(&yxsdopn),  // 26 yxsdopn
    as_routine(&yxsmcls),  // 27 yxsmcls
    as_routine(&yxsmexp),  // 28 yxsmexp
    as_routine(&yxsmopn),  // 29 yxsmopn
    as_routine(&yxspars),  // 30 yxspars
    as_routine(&yxsnsup),  // 31
    as_routine(&yxsnsup),  // 32
    as_routine(&yxsnsup),  // 33
    as_routine(&yxsnsup),  // 34
    as_routine(&yxsamvc),  // 35 yxsamvc
    as_routine(&yxshbfr),  // 36 yxshbfr
    as_routine(&yxsnsup),  // 37
};

}  // namespace

void fill_vector(host::RoutineVector& vector) {
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    vector.entry[i].zero = 0;
    vector.entry[i].routine = kSlots[i];
  }
}

}  // namespace qavx
