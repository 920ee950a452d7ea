/*
 * Takes down what a fileref record holds for its client, clearing each pointer after its release
 * so that a repeated call finds nothing left to do.
 */
#include "control/fileref.h"

#include "host/host.h"

namespace qavx {

void drop_kept_listing(FilerefRecord& r) {
  if (r.kept_pool != nullptr) host::wmpoold(r.kept_pool);
  r.kept_pool = nullptr;
  r.kept = nullptr;
}

void drop_kept_listings(FilerefRecord& any) {
  // Without a node or a chain head the other records cannot be reached, so this one's listing
  // alone is dropped.
  if (any.am_node == nullptr || any.am_node->chain_head == nullptr) {
    drop_kept_listing(any);
    return;
  }
  for (auto* r = static_cast<FilerefRecord*>(*any.am_node->chain_head); r != nullptr; r = r->next) {
    drop_kept_listing(*r);
  }
}

void end_client_session(FilerefRecord& r) {
  drop_kept_listing(r);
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
