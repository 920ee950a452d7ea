#include "control/fileref.h"

#include "host/host.h"

namespace qavx {

void end_client_session(FilerefRecord& r) {
  host::TkHandle* tk = host::tk();
  if (r.journal != nullptr) {
    tk->ops->release(tk, r.journal);
    r.journal = nullptr;
  }
  if (r.client != nullptr) {
    r.client->ops->end(r.client);
    r.client->ops->release(r.client);
    r.client = nullptr;
  }
  if (r.tk_ext != nullptr) {
    tk->ops->release(tk, r.tk_ext);
    r.tk_ext = nullptr;
  }
}

}  // namespace qavx
