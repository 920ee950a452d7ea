// term: gives up an FFCB and everything it owns, in a fixed order. The client
// session belongs to the fileref and is left running, unless it has ended.
#include "session/term.h"

#include "control/staging.h"
#include "host/host.h"
#include "options/fileref.h"
#include "session/session.h"

namespace qavx {

// The access-method node is not looked up first: a failed look-up would
// leave everything the FFCB owns allocated for good.
void term(Ffcb* f) {
  if (f == nullptr) return;
  if (f->open_options != nullptr && (f->options_kept & PARSE_HOST_KEEPS) == 0) {
    yxshbfr(f->fileref, nullptr, f->open_options);
    f->open_options = nullptr;
  }
  // The gets still in flight are read before their staging files go.
  mget_release(*f);
  host::Pool* pool = f->owner->pool;
  host::pool_free(pool, f->path);
  host::pool_free(pool, f->remote_name);
  f->path = f->remote_name = nullptr;
  if (f->name_pool != nullptr) {
    host::wmpoold(f->name_pool);
    f->name_pool = nullptr;
    f->name_chunk = nullptr;
    f->name_chunk_left = 0;
    f->name_first = f->name_next = nullptr;
  }
  host::pool_free(pool, f->client_options);
  f->client_options = nullptr;
  host::pool_free(pool, f->client_optionsx);
  f->client_optionsx = nullptr;
  release_staging(*f, f->staging);
  host::heap_free(f->staging_open);
  // A client known to be gone is reaped now, not at the next open or the
  // deassign: no dead process or pipe is held meanwhile.
  if (f->fileref_rec != nullptr && f->fileref_rec->client != nullptr && f->fileref_rec->client->gone()) {
    end_client_session(*f->fileref_rec);
  }
  host::heap_free(f);
}

}  // namespace qavx
