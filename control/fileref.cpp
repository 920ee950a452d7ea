/*
 * Gives up what a fileref record holds beyond its texts: the kept listing and the running client.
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
  // Without a node or chain the siblings cannot be reached, so this record alone is cleared.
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
  if (r.client != nullptr && r.end_client != nullptr) r.end_client(r.client);
  r.client = nullptr;
  r.end_client = nullptr;
}

}  // namespace qavx
