// Fileref records: assign, deassign, option block release, and the look-up
// the other routines use.
#include "options/fileref.h"

#include <cstring>
#include <string_view>

#include "host/host.h"

namespace qavx {

namespace {

// Reads exactly 8 bytes and adds no terminator, so the result is fit for memcmp over 8 bytes and
// not for string functions.
void upper_name(const char* name8, char out[8]) {
  std::memcpy(out, name8, 8);
  wztxxlt(kUpperCase, out, out, 8);
}

// chain_head points to a separately allocated cell that holds the first record. A null chain_head
// means an empty chain.
FilerefRecord* head(const host::AmecBlock* node) {
  return node->chain_head == nullptr ? nullptr : static_cast<FilerefRecord*>(*node->chain_head);
}

// The caller must pass the name already upper-cased, since records are stored that way and the
// bytes are compared as they are.
FilerefRecord* find(const host::AmecBlock* node, const char upper[8]) {
  for (FilerefRecord* r = head(node); r != nullptr; r = r->next) {
    if (std::memcmp(r->fileref, upper, 8) == 0) return r;
  }
  return nullptr;
}

// Hands the status back unchanged, so a caller can attach the name and return in one statement.
Status attach_name(const char* name8, Status status) {
  host::wrmksub(1, name8, 8);
  return status;
}

// With terminate set, a length of 0 still gives a one-byte empty text, so null means that the pool
// had no storage.
char* copy_text(host::Pool* pool, const char* text, std::int32_t len, bool terminate) {
  auto* p = static_cast<char*>(host::pool_alloc(pool, static_cast<std::uint64_t>(len) + (terminate ? 1 : 0)));
  if (p == nullptr) return nullptr;
  if (len > 0) std::memcpy(p, text, static_cast<std::size_t>(len));
  if (terminate) p[len] = '\0';
  return p;
}

// Gives back every text and buffer a record holds (not its client session).
void release_texts(FilerefRecord& r) {
  drop_kept_listing(r);
  // The texts came from the pool of the owner stored in the record. A reassign therefore calls
  // this before fill_record puts a new owner there.
  host::Pool* pool = r.owner->pool;
  host::pool_free(pool, r.path);
  host::pool_free(pool, r.remote_dir);
  host::pool_free(pool, r.base_name);
  host::pool_free(pool, r.client_program);
  // The record may be filled again, and fill_record sets some of these fields only for certain
  // options. Clearing them keeps old values from showing through and from being freed twice.
  r.path = r.remote_dir = r.base_name = r.client_program = nullptr;
  r.path_len = r.remote_dir_len = r.base_name_len = r.client_program_len = 0;
  r.dir_part_len = 0;
}

// The head cell lives while at least one record is on the chain.
void drop_empty_head(host::AmecBlock* node) {
  if (node->chain_head != nullptr && *node->chain_head == nullptr) {
    host::heap_free(node->chain_head);
    node->chain_head = nullptr;
  }
}

void unlink(host::AmecBlock* node, FilerefRecord* rec) {
  // The walk holds the address of the link and not the record, so the first record needs no case
  // of its own. chain_head must not be null here.
  auto** cell = reinterpret_cast<FilerefRecord**>(node->chain_head);
  while (*cell != nullptr && *cell != rec) cell = &(*cell)->next;
  if (*cell == rec) *cell = rec->next;
  drop_empty_head(node);
}

// Position of the separator before the base name, or 0.
std::int32_t dir_part(const char* path, std::int32_t len) {
  // "/data/in/a.txt" gives 8, which leaves the 5-byte base name "a.txt". In "/a.txt" the only
  // slash is at 0, which counts as none, so the result is 0 and the whole path serves as base
  // name. A backslash is looked for only when no slash is found past position 0.
  const std::string_view p(path, static_cast<std::size_t>(len));
  std::size_t i = p.rfind('/');
  if (i == std::string_view::npos || i == 0) i = p.rfind('\\');
  if (i == std::string_view::npos || i == 0) return 0;
  return static_cast<std::int32_t>(i);
}

// Steps 6 onward of assign: fill a record already on the chain. On a
// refusal the caller takes the record off again.
Status fill_record(FilerefRecord& r, host::AmecBlock* node, host::Context* owner, const char* path,
                   std::int32_t path_len, OptionBlock* options) {
  host::Pool* pool = owner->pool;
  r.am_node = node;
  r.owner = owner;

  r.path_len = path_len;
  r.path = copy_text(pool, path, path_len, true);
  if (r.path == nullptr) return kNoStorage;

  if ((options->flags & OPT_DIR) == 0 && path_len > 0 && path[0] != '(') {
    const std::int32_t i = dir_part(path, path_len);
    r.dir_part_len = i;
    r.base_name_len = i != 0 ? path_len - i - 1 : path_len;
    r.base_name = copy_text(pool, i != 0 ? path + i + 1 : path, r.base_name_len, true);
    if (r.base_name == nullptr) return kNoStorage;
  }

  // Drops the state bits of an earlier assignment when the record is being reused.
  r.state = 0;
  // From here the record points at the caller's block, so yxsasgn has to clear this pointer when a
  // later step fails.
  r.options = options;
  if (options->flags & OPT_DIR) {
    // With both options given, DIR wins: the path becomes the remote directory, and cd_path stays
    // in the block until yxshbfr frees it.
    if (options->flags & OPT_CD) host::ypmlog(msg::kSet, msg::kDirAndCd);
    r.remote_dir_len = path_len;
    if (path_len != 0) {
      r.remote_dir = copy_text(pool, path, path_len, true);
      if (r.remote_dir == nullptr) return kNoStorage;
    }
    r.state |= FR_DIRECTORY | FR_DIR_FRESH;
  } else if (options->flags & OPT_CD) {
    r.remote_dir_len = options->cd_len;
    if (options->cd_len != 0) {
      r.remote_dir = copy_text(pool, options->cd_path, options->cd_len, true);
      if (r.remote_dir == nullptr) return kNoStorage;
    }
    // Freed only once the copy exists, and from the pool of the block's owner, which may differ
    // from the record's. Clearing the pointer keeps yxshbfr from freeing the text again.
    host::pool_free(options->owner->pool, options->cd_path);
    options->cd_path = nullptr;
  }
  r.state |= FR_FIRST_OPEN;

  r.line_end = kLineEnd;
  r.line_end_len = 1;

  if (options->client_path_len > 0 && options->client_path != nullptr) {
    // Stored without a terminator, so the text has to be read together with client_program_len.
    r.client_program = copy_text(pool, options->client_path, options->client_path_len, false);
    if (r.client_program == nullptr) return kNoStorage;
    r.client_program_len = options->client_path_len;
    host::pool_free(options->owner->pool, options->client_path);
    options->client_path = nullptr;
    options->client_path_len = 0;
  } else {
    r.client_program = copy_text(pool, "sftp", 4, false);
    if (r.client_program == nullptr) return kNoStorage;
    r.client_program_len = 4;
  }
  return kOk;
}

}  // namespace

host::Context* owning_context(host::Context* ctx) {
  return ctx != nullptr ? ctx : host::gcb().current_context;
}

// Writes *node and *rec only on success. The node returned is the one whose chain holds the
// record, which after the retry may not be the kAmName node.
Status fileref_lookup(const char* name8, host::Context* ctx, host::AmecBlock** node, FilerefRecord** rec) {
  char upper[8];
  upper_name(name8, upper);
  host::AmecBlock* n = nullptr;
  if (Status s = host::yxam2am(kAmName, &n, ctx); s != kOk) return s;
  FilerefRecord* r = find(n, upper);
  if (r == nullptr) {
    if (Status s = host::yxal2am(upper, ctx, &n); s != kOk) return s;
    r = find(n, upper);
  }
  if (r == nullptr) return attach_name(upper, kNoFileref);
  *node = n;
  *rec = r;
  return kOk;
}

}  // namespace qavx

using namespace qavx;

// Creates the record for a new name or refills the existing one in its place on the chain. On kOk
// the record keeps the option block; on any other status the block passed in still belongs to the
// caller.
extern "C" std::int32_t yxsasgn(char* name_rec, host::Context* ctx, const char* am_name, const char* path,
                                std::int32_t path_len, OptionBlock* options) {
  if (options == nullptr) {
    host::ypmlog(msg::kSet, msg::kNoOptionBlock, "SFTP", "SFTP");
    return attach_name(name_rec, kNoFileref);
  }
  char upper[8];
  upper_name(name_rec, upper);

  host::AmecBlock* node = nullptr;
  const Status found_node =
      host::use_amscp() ? host::yxamscp(am_name, &node, ctx) : host::yxam2am(am_name, &node, ctx);
  if (found_node != kOk) return found_node;

  // The cell is made before the record, so failures between here and the linking must call
  // drop_empty_head, or an empty cell would stay behind.
  if (node->chain_head == nullptr) {
    node->chain_head = static_cast<void**>(host::heap_alloc(sizeof(void*)));
    if (node->chain_head == nullptr) return kNoStorage;
  }

  host::Context* owner = owning_context(ctx);
  FilerefRecord* rec = find(node, upper);
  if (rec != nullptr) {
    // Opens outstanding still borrow the assign-time block.
    if (rec->open_count > 0) return attach_name(name_rec, kInUse);
    if (rec->options != nullptr) {
      // yxshbfr looks the record up by name, so this has to run while the record is still on the
      // chain.
      if (Status s = yxshbfr(name_rec, ctx, rec->options); s != kOk) return s;
      rec->options = nullptr;
    }
    // The client session is left alone, so a successful reassign keeps it.
    release_texts(*rec);
  } else {
    rec = host::heap_new<FilerefRecord>();
    if (rec == nullptr) {
      drop_empty_head(node);
      return kNoStorage;
    }
    if (vzatl(' ', name_rec, 8) == 1 || name_rec[0] == '\0') {
      // upper was taken from the empty name, so it is worked out again from name_rec after this
      // call; otherwise the record would be filed under the old bytes. The record is not linked
      // yet, so on failure freeing it is enough.
      if (Status s = host::yxaunql(name_rec, ctx, node->chain_head); s != kOk) {
        host::heap_free(rec);
        drop_empty_head(node);
        return s;
      }
      upper_name(name_rec, upper);
    }
    // Stored upper-cased: every look-up compares the upper-cased name.
    std::memcpy(rec->fileref, upper, 8);
    rec->next = static_cast<FilerefRecord*>(*node->chain_head);
    *node->chain_head = rec;
  }

  // The record is already linked at this point, which is why the refusal below has to unlink it
  // before freeing it.
  const Status s = fill_record(*rec, node, owner, path, path_len, options);
  if (s != kOk) {
    // Refused part-way: nothing half-filled stays linked, and a reassign's
    // fileref is gone with its client. The block is still the caller's.
    rec->options = nullptr;
    // Works for a new record too, because fill_record sets the owner before its first step that
    // can fail.
    release_texts(*rec);
    end_client_session(*rec);
    unlink(node, rec);
    host::heap_free(rec);
  }
  return s;
}

extern "C" std::int32_t yxsdasg(char* name_rec, host::Context* ctx) {
  char upper[8];
  upper_name(name_rec, upper);
  host::AmecBlock* node = nullptr;
  if (Status s = host::yxam2am(kAmName, &node, ctx); s != kOk) return s;
  FilerefRecord* rec = find(node, upper);
  if (rec == nullptr) return attach_name(name_rec, kNoFileref);
  // Refused before anything is changed, so the fileref stays usable for its open files.
  if (rec->open_count > 0) return attach_name(name_rec, kInUse);
  if (rec->options != nullptr) {
    // Comes before unlink because yxshbfr must find the record by name. If it fails, the fileref
    // is still assigned.
    if (Status s = yxshbfr(name_rec, ctx, rec->options); s != kOk) return s;
    rec->options = nullptr;
  }
  unlink(node, rec);
  release_texts(*rec);
  end_client_session(*rec);
  host::heap_free(rec);
  return kOk;
}

// Frees a block only when name_rec leads to a record. The block need not be the one that record
// holds; when it is, the record's pointer is cleared as well.
extern "C" std::int32_t yxshbfr(const char* name_rec, host::Context* ctx, OptionBlock* options) {
  if (options == nullptr) return kNoBlock;
  if (options->owner == nullptr) options->owner = host::gcb().current_context;
  host::AmecBlock* node = nullptr;
  FilerefRecord* rec = nullptr;
  // Done before the first free, so a failed look-up leaves the block's texts whole and still the
  // caller's.
  if (Status s = fileref_lookup(name_rec, ctx, &node, &rec); s != kOk) return s;

  host::Pool* pool = options->owner->pool;
  host::pool_free(pool, options->batchfile);
  host::pool_free(pool, options->options);
  host::pool_free(pool, options->optionsx);
  // Texts that assign did not take over are the block's to give back too.
  host::pool_free(pool, options->cd_path);
  host::pool_free(pool, options->client_path);
  // The block itself comes from the heap and its texts from the pool, so the texts go first, while
  // their pointers can still be read.
  host::heap_free(options);
  if (rec->options == options) rec->options = nullptr;
  return kOk;
}
