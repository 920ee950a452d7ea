// libqavxhost's C entry points: the runtime, its kernel and one context
// behind an opaque handle, each call a few routines of the module's vector.
// Nothing thrown leaves a C entry point: every one ends in guarded().
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/names.h"
#include "minihost/files.h"
#include "minihost/kernel.h"
#include "minihost/qavxhost.h"
#include "minihost/runtime.h"
#include "minihost/tokenizer.h"

namespace host = qavx::host;
using qavx::Status;

namespace {

// Carries a host program's calls to the loaded module and turns the module's statuses into words
// the host can ask for. A caller starts a handle, loads a module, assigns a fileref, opens it,
// reads or writes, closes, deassigns and ends. The module's routines are fetched by slot number
// from the runtime, and options text goes through parse(), which builds the option block that
// assign and open pass on. Failures meet in result() and fail(), which keep one error text per
// handle. The handle owns its open files, so ending it closes what the caller left open.
constexpr char kAccessMethod[] = "QAVXBAMS";
constexpr char kScratchPath[] = "/";
constexpr std::size_t kFilerefBytes = QAVXHOST_FILEREF_MAX;
// With a fileref of 8 bytes the record is the name followed by 8 zero bytes.
constexpr std::size_t kNameRecordBytes = 16;  // the fileref, then zero bytes
constexpr std::uint32_t kAssignFlags = 0;
constexpr std::uint32_t kOpenFlags = qavx::PARSE_ADMIT_NBYTE | qavx::PARSE_HOST_KEEPS;
// A record read that stores nothing delivered nothing (an MGET stream's
// switch to its next file); this many in a row end the file.
constexpr int kMaxEmptyReads = 10000;
// What the runtime itself holds once the module is bound: the AMEC block and its vector.
constexpr std::int64_t kModuleBlocks = 2;
constexpr char kNotePrefix[] = "NOTE: ";

// The cast to 32 unsigned bits gives exactly eight digits whatever the sign of the status: 12
// becomes "0000000C". With the closing zero that is 9 bytes, well inside the buffer.
std::string hex8(Status s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(s)));
  return buf;
}

// The module's failure statuses a host meets, in words; the attached value follows.
const char* module_meaning(Status s) {
  // A null return is no error here: words() takes it as a sign to try its next source of text.
  switch (s) {
    case qavx::kNoStorage: return "no storage";
    case qavx::kNotSupported: return "routine not supported";
    case qavx::kNoFileref: return "no such fileref assigned to the access method";
    case qavx::kBadKeyword: return "option keyword not recognised";
    case qavx::kSyntax: return "option syntax error";
    case qavx::kInUse: return "fileref in use: opens outstanding";
    case qavx::kStreamTooLong: return "stream read longer than the record length";
    default: return nullptr;
  }
}

// Statuses this layer makes itself. QAVXHOST_NO_MODULE is absent because it is raised through
// fail() with the loader's reason as its text.
const char* own_meaning(Status s) {
  switch (s) {
    case QAVXHOST_BAD_CALL: return "a null or unknown argument, or a call out of turn";
    case QAVXHOST_BUSY: return "a host runtime is live in this process already";
    case QAVXHOST_BAD_OPTIONS: return "the options cannot be read";
    case QAVXHOST_FAILED: return "the host runtime could not start";
    default: return nullptr;
  }
}

// Removes trailing blanks and zero bytes, in any mix, as fixed-width values are padded with them.
// A value of nothing but padding becomes empty, which words() uses to leave it out.
std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// One open file and the three things to give back for it, each in its own way: ffcb through the
// close routine, table to the runtime's heap, block through the free-options routine. Any of them
// may be null when an open failed part way, and close_file() copes with that. The host pointer is
// borrowed: the handle owns this object.
struct qavxhost_file {
  qavxhost* host = nullptr;
  std::string fileref8;
  qavx::Ffcb* ffcb = nullptr;
  host::DirectVector* table = nullptr;
  qavx::OptionBlock* block = nullptr;
};

// Member order matters: kernel is built from runtime.settings, so runtime must be declared before
// it, and is destroyed after it.
struct qavxhost {
  minihost::Runtime runtime;
  minihost::PosixKernel kernel{runtime.settings};
  host::Context* ctx = nullptr;
  std::string error;
  // Only the keys count; the value is not read. qavxhost_end walks this map to deassign what the
  // caller did not.
  std::map<std::string, bool> assigned;  // 8-byte names
  // Held by pointer so that a file's address, which the caller has as its handle, stays the same
  // when the vector grows or another file is erased.
  std::vector<std::unique_ptr<qavxhost_file>> files;
  qavxhost_message_fn* on_message = nullptr;
  void* user = nullptr;
  bool quiet = false;

  qavxhost() {
    runtime.set_kernel(kernel.handle());
    ctx = runtime.new_context();
    runtime.set_current_context(ctx);
    // The sink looks at on_message and quiet when a message arrives, so qavxhost_on_message takes
    // effect at once. It captures this, so the object must stay at one address.
    runtime.log_sink = [this](const minihost::LoggedMessage& m) {
      if (on_message != nullptr) {
        on_message(user, m.set, m.number, m.text.c_str());
      } else if (!quiet) {
        std::fprintf(stderr, "%s%s\n", kNotePrefix, m.text.c_str());
      }
    };
  }

  // The slot number carries no type, so the caller must name the function type that belongs to
  // that slot. Callers test the result for null before using it.
  template <typename Fn>
  Fn routine(int slot) const {
    return reinterpret_cast<Fn>(runtime.routine(slot));
  }

  // A status as the call's result, its words kept for qavxhost_error.
  Status result(Status s) {
    // The high bit marks a failure. Any other status passes through unchanged, clears the error
    // text and drops the attached values, so they cannot turn up in the words of a later failure.
    if (s == qavx::kOk || (s & static_cast<Status>(0x80000000u)) == 0) {
      error.clear();
      runtime.take_substitutions();
      return s;
    }
    error = words(s);
    return s;
  }

  // For failures whose words are already known: the values the module attached are dropped, not
  // used.
  Status fail(Status s, std::string why) {
    runtime.take_substitutions();
    error = std::move(why);
    return s;
  }

  // Picks the most telling text for a failure: the message the module reported, then this layer's
  // own meaning, then the module's with the attached value, then the runtime's text, and last the
  // bare number. It uses up the attached values, so it can be called once per failure.
  std::string words(Status s) {
    const minihost::LoggedMessage* told = runtime.attached_message();
    // The text is copied before the attached values are taken; after that the pointer is only
    // compared with null.
    const std::string told_text = told != nullptr ? told->text : std::string();
    std::vector<std::string> attached = runtime.take_substitutions();
    if (s == qavx::kReported) {
      if (told != nullptr) return told_text;
      if (!attached.empty()) return strip(attached.front());
    }
    if (const char* own = own_meaning(s)) return own;
    if (const char* meaning = module_meaning(s)) {
      std::string out = meaning;
      // An option's status carries the token's length, then its text.
      const std::size_t at = (s == qavx::kBadKeyword || s == qavx::kSyntax) ? 1 : 0;
      if (attached.size() > at && !strip(attached[at]).empty()) out += ": " + strip(attached[at]);
      return out;
    }
    if (std::string host_words = runtime.status_text(s); !host_words.empty()) return host_words;
    return "status " + hex8(s);
  }

  // The options text parsed option by option into *block (made on the first
  // call); a failure's words are in `error`.
  Status parse(const char* text, std::uint32_t flags, qavx::OptionBlock** block) {
    // On failure *block may already be set, so the caller must still give it back.
    auto parse_fn = routine<host::ParseFn>(host::slot::kParse);
    if (parse_fn == nullptr) return fail(QAVXHOST_BAD_CALL, "no module is loaded");
    std::string unclosed;
    const std::vector<minihost::Token> tokens = minihost::tokenize(text == nullptr ? "" : text, &unclosed);
    if (!unclosed.empty()) return fail(QAVXHOST_BAD_OPTIONS, "the options cannot be read: " + unclosed);
    std::int32_t count = 0;
    // Without any token the routine is still called once, with no source, so that the caller gets
    // a block of defaults to pass on.
    if (tokens.empty()) return result(parse_fn(nullptr, ctx, nullptr, flags, nullptr, &count, block));
    for (std::size_t at = 0; at < tokens.size();) {
      // The source runs from the current token to the last one, and the routine reports in count
      // how many it used. With three tokens and counts of 1 and 2, at goes 0, 1, 3 and the loop
      // ends.
      host::TokenSource source{tokens.data() + at, tokens.data() + tokens.size()};
      count = 0;
      if (const Status s = parse_fn(nullptr, ctx, nullptr, flags, &source, &count, block); s != qavx::kOk)
        return result(s);
      // A count of zero would leave at where it is and repeat the loop forever, so it is treated
      // as an unknown keyword and the token is quoted as typed.
      if (count <= 0)
        return fail(qavx::kBadKeyword, std::string(module_meaning(qavx::kBadKeyword)) + ": " + tokens[at].typed);
      at += static_cast<std::size_t>(count);
    }
    return qavx::kOk;
  }

  // The block is freed through the fileref's name, so this must come before the fileref is
  // deassigned. No block counts as success.
  Status free_options(const std::string& name8, qavx::OptionBlock* block) {
    if (block == nullptr) return qavx::kOk;
    auto free_fn = routine<host::FreeOptionsFn>(host::slot::kFreeOptions);
    return free_fn != nullptr ? free_fn(name_record(name8).data(), ctx, block) : qavx::kNotSupported;
  }

  // A block the module did not take, given back through its fileref, or,
  // where a refused reassign took the fileref away, through a scratch one.
  // False when the fileref is gone.
  bool give_back(const std::string& name8, qavx::OptionBlock* block) {
    bool known = true;
    // The normal way is the fileref itself. Only kNoFileref leads to the detour: assign a blank
    // name, free the block under the name the record then holds, and deassign it again.
    if (block != nullptr && free_options(name8, block) == qavx::kNoFileref) {
      known = false;
      runtime.take_substitutions();
      auto parse_fn = routine<host::ParseFn>(host::slot::kParse);
      auto assign_fn = routine<host::AssignFn>(host::slot::kAssign);
      auto deassign_fn = routine<host::DeassignFn>(host::slot::kDeassign);
      const std::string scratch(kFilerefBytes, ' ');
      std::vector<char> rec = name_record(scratch);
      qavx::OptionBlock* none = nullptr;
      std::int32_t count = 0;
      Status s = parse_fn(nullptr, ctx, nullptr, kAssignFlags, nullptr, &count, &none);
      if (s == qavx::kOk) s = assign_fn(rec.data(), ctx, kAccessMethod, kScratchPath, sizeof kScratchPath - 1, none);
      if (s == qavx::kOk) {
        // A blank name is given a unique one of the host's, in the record.
        free_options(std::string(rec.data(), kFilerefBytes), block);
        deassign_fn(rec.data(), ctx);
      } else {
        // The scratch assign was refused or never tried, so its own empty block still belongs to
        // this function.
        release_to_heap(none);
      }
    }
    runtime.take_substitutions();
    return known;
  }

  // Returns a writable copy, since an assign may put a name into the record. A caller that needs
  // that name must keep the vector, as give_back() does.
  static std::vector<char> name_record(const std::string& name8) {
    std::vector<char> rec(name8.begin(), name8.end());
    rec.resize(kNameRecordBytes, '\0');
    return rec;
  }

  void release_to_heap(void* p) {
    host::Pool* heap = runtime.heap();
    if (p != nullptr) heap->ops->release(heap, p, host::kReleaseWord3, host::kReleaseWord4);
  }
};

namespace {

// An 8-byte, blank-padded, upper-cased fileref name, or "" when it cannot be one.
std::string name8(const char* fileref) {
  // An empty result can only mean a refusal, as an accepted name has 8 bytes: "abc" becomes "ABC"
  // and five blanks. A blank inside the name is refused because blanks are the padding. Only a to
  // z are changed, whatever the locale.
  if (fileref == nullptr) return {};
  const std::size_t n = std::strlen(fileref);
  if (n == 0 || n > QAVXHOST_FILEREF_MAX) return {};
  std::string out(kFilerefBytes, ' ');
  for (std::size_t i = 0; i < n; ++i) {
    const char c = fileref[i];
    if (c == ' ') return {};
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// h may be null, as in qavxhost_start where no handle exists yet; then only the status can be
// returned and no words are kept.
template <typename Fn>
Status guarded(qavxhost* h, Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return h != nullptr ? h->fail(qavx::kNoStorage, "no storage") : qavx::kNoStorage;
  } catch (const std::exception& e) {
    return h != nullptr ? h->fail(QAVXHOST_FAILED, e.what()) : QAVXHOST_FAILED;
  } catch (...) {
    return QAVXHOST_FAILED;
  }
}

// Also serves files that were opened only in part. The first failure wins, but every release is
// still attempted. f is destroyed here, so neither the caller nor this function may touch it
// afterwards.
Status close_file(qavxhost* h, qavxhost_file* f) {
  Status s = qavx::kOk;
  if (f->ffcb != nullptr) {
    auto close_fn = h->routine<host::CloseFn>(host::slot::kClose);
    s = close_fn != nullptr ? close_fn(f->ffcb) : qavx::kNotSupported;
    f->ffcb = nullptr;
  }
  // The words are taken now, before free_options() calls the module again, so that they belong to
  // the close.
  if (s != qavx::kOk) s = h->result(s);
  h->release_to_heap(f->table);
  f->table = nullptr;
  const Status freed = h->free_options(f->fileref8, f->block);
  f->block = nullptr;
  if (s == qavx::kOk) s = h->result(freed);
  for (auto it = h->files.begin(); it != h->files.end(); ++it) {
    if (it->get() == f) {
      h->files.erase(it);
      break;
    }
  }
  return s;
}

Status deassign(qavxhost* h, const std::string& n8) {
  auto deassign_fn = h->routine<host::DeassignFn>(host::slot::kDeassign);
  if (deassign_fn == nullptr) return h->result(qavx::kNotSupported);
  const Status s = deassign_fn(qavxhost::name_record(n8).data(), h->ctx);
  // The records of the name are dropped only once the module agrees; after a failure the fileref
  // still counts as assigned.
  if (s == qavx::kOk) {
    h->assigned.erase(n8);
    h->runtime.forget_fileref(n8.data());
  }
  return h->result(s);
}

}  // namespace

extern "C" {

qavx_status qavxhost_start(qavxhost** out) {
  if (out == nullptr) return QAVXHOST_BAD_CALL;
  *out = nullptr;
  // One runtime may live in a process at a time. There is no handle to hold words here, so the
  // status is all the caller gets.
  if (minihost::Runtime::live() != nullptr) return QAVXHOST_BUSY;
  return guarded(nullptr, [&] {
    *out = new qavxhost();
    return qavx::kOk;
  });
}

qavx_status qavxhost_load(qavxhost* h, const char* module_path) {
  if (h == nullptr) return QAVXHOST_BAD_CALL;
  return guarded(h, [&] {
    std::string why;
    // A path given by the caller is the only one tried; there is no fallback to the installed
    // module.
    if (module_path != nullptr) {
      if (!h->runtime.load_module(module_path, &why)) return h->fail(QAVXHOST_NO_MODULE, why);
      return h->result(qavx::kOk);
    }
    // The module installed beside this library first, as the two are one
    // release; then whichever the dynamic loader finds.
    std::string beside;
    Dl_info self{};
    // dladdr tells which file this very function was loaded from. From "/opt/q/lib.so" the part up
    // to and including the last slash, "/opt/q/", is kept and the module's file name added. A name
    // without a slash gives no directory, and this step is skipped.
    if (::dladdr(reinterpret_cast<void*>(&qavxhost_load), &self) != 0 && self.dli_fname != nullptr) {
      beside = self.dli_fname;
      const std::size_t slash = beside.rfind('/');
      beside = slash == std::string::npos ? std::string() : beside.substr(0, slash + 1) + QAVXHOST_MODULE_FILE;
    }
    // Only existence is tested. A module that is there but does not load is reported as a failure,
    // not passed over for another one.
    if (!beside.empty() && ::access(beside.c_str(), F_OK) == 0) {
      if (!h->runtime.load_module(beside, &why)) return h->fail(QAVXHOST_NO_MODULE, why);
      return h->result(qavx::kOk);
    }
    if (!h->runtime.load_module(QAVXHOST_MODULE_FILE, &why))
      return h->fail(QAVXHOST_NO_MODULE, why + (beside.empty() ? "" : " (nor is it at " + beside + ")"));
    return h->result(qavx::kOk);
  });
}

qavx_status qavxhost_set_timeout(qavxhost* h, int which, int64_t ms) {
  if (h == nullptr || ms <= 0) return QAVXHOST_BAD_CALL;
  switch (which) {
    case QAVXHOST_TIMEOUT_START: h->runtime.settings.client_start_timeout_ms = ms; break;
    // The stall limit covers two settings, the client's stall and its read timeout, which are kept
    // equal here.
    case QAVXHOST_TIMEOUT_STALL:
      h->runtime.settings.client_stall_timeout_ms = ms;
      h->runtime.settings.client_read_timeout_ms = ms;
      break;
    default: return h->fail(QAVXHOST_BAD_CALL, "no timeout of that number");
  }
  return h->result(qavx::kOk);
}

// Passing a null fn silences messages. A handle on which this was never called prints them to
// stderr instead.
void qavxhost_on_message(qavxhost* h, qavxhost_message_fn* fn, void* user) {
  if (h == nullptr) return;
  h->on_message = fn;
  h->user = user;
  h->quiet = fn == nullptr;
}

qavx_status qavxhost_assign(qavxhost* h, const char* fileref, const char* path, const char* options) {
  if (h == nullptr) return QAVXHOST_BAD_CALL;
  const std::string n8 = name8(fileref);
  if (n8.empty() || path == nullptr) return h->fail(QAVXHOST_BAD_CALL, "a fileref of 1 to 8 characters and a path");
  return guarded(h, [&] {
    auto assign_fn = h->routine<host::AssignFn>(host::slot::kAssign);
    if (assign_fn == nullptr) return h->fail(QAVXHOST_BAD_CALL, "no module is loaded");
    qavx::OptionBlock* block = nullptr;
    Status s = h->parse(options, kAssignFlags, &block);
    if (s == qavx::kOk) {
      s = h->result(assign_fn(qavxhost::name_record(n8).data(), h->ctx, kAccessMethod, path,
                              static_cast<std::int32_t>(std::strlen(path)), block));
    }
    // From here the block is the module's, so it is not given back; the failure path below does
    // that.
    if (s == qavx::kOk) {
      h->assigned[n8] = true;
      h->runtime.note_fileref(n8.data(), h->runtime.module_node());
      return s;
    }
    const std::string why = h->error;
    // False means the refused assign also removed an earlier assignment of this name, so the
    // host's own records of it must go too.
    if (!h->give_back(n8, block)) {
      h->assigned.erase(n8);
      h->runtime.forget_fileref(n8.data());
    }
    return h->fail(s, why);
  });
}

qavx_status qavxhost_deassign(qavxhost* h, const char* fileref) {
  if (h == nullptr) return QAVXHOST_BAD_CALL;
  const std::string n8 = name8(fileref);
  if (n8.empty()) return h->fail(QAVXHOST_BAD_CALL, "a fileref of 1 to 8 characters");
  return guarded(h, [&] { return deassign(h, n8); });
}

qavx_status qavxhost_open(qavxhost* h, const char* fileref, uint32_t mode, const char* options, qavxhost_file** out) {
  if (h == nullptr) return QAVXHOST_BAD_CALL;
  const std::string n8 = name8(fileref);
  // Cleared before the checks, so a refused call never leaves an old pointer in the caller's
  // variable.
  if (out != nullptr) *out = nullptr;
  if (n8.empty() || out == nullptr || (mode != QAVX_OPEN_INPUT && mode != QAVX_OPEN_OUTPUT))
    return h->fail(QAVXHOST_BAD_CALL, "a fileref, QAVX_OPEN_INPUT or QAVX_OPEN_OUTPUT, and a place for the file");
  return guarded(h, [&] {
    auto open_fn = h->routine<host::OpenFn>(host::slot::kOpen);
    auto direct_fn = h->routine<host::DirectVectorFn>(host::slot::kDirectVector);
    if (open_fn == nullptr || direct_fn == nullptr) return h->fail(QAVXHOST_BAD_CALL, "no module is loaded");
    auto f = std::make_unique<qavxhost_file>();
    f->host = h;
    f->fileref8 = n8;
    Status s = h->parse(options, kOpenFlags, &f->block);
    // Nothing is open yet, so only the block has to go back; the file object is freed on return.
    if (s != qavx::kOk) {
      const std::string why = h->error;
      h->give_back(n8, f->block);
      return h->fail(s, why);
    }
    host::OpenParams params{};
    params.mode = mode;
    params.options = f->block;
    s = open_fn(&f->ffcb, n8.c_str(), h->ctx, &params);
    // The record table's read is the stream read of a RECFM=S input, else the record read.
    if (s == qavx::kOk) s = direct_fn(f->ffcb, &f->table);
    if (s == qavx::kOk && (f->table == nullptr || f->table->read == nullptr || f->table->write == nullptr))
      s = qavx::kNoBlock;
    if (s != qavx::kOk) {
      // The words are made before the clean-up, because close_file() calls the module and may
      // replace the error text. The file joins the list first since close_file() finds and
      // destroys it there. Its own status is dropped: the caller gets the reason the open failed.
      const std::string why = h->words(s);
      h->files.push_back(std::move(f));
      close_file(h, h->files.back().get());
      return h->fail(s, why);
    }
    *out = f.get();
    h->files.push_back(std::move(f));
    return h->result(s);
  });
}

qavx_status qavxhost_read(qavxhost_file* f, const void** record, int64_t* length) {
  if (f == nullptr || record == nullptr || length == nullptr) return QAVXHOST_BAD_CALL;
  qavxhost* h = f->host;
  return guarded(h, [&] {
    // The address of this byte marks a pointer the module did not set. It tells a read that stored
    // nothing, which is tried again, from a record of length zero, which is delivered. The
    // caller's record and length are written only when there is a record.
    static const char kUntouched = 0;
    void* const untouched = const_cast<char*>(&kUntouched);
    for (int empty = 0; empty < kMaxEmptyReads; ++empty) {
      void* got = untouched;
      std::int64_t n = 0;  // a stream read: as many bytes as the record length
      const Status s = f->table->read(f->ffcb, &got, &n, 0);
      if (s != qavx::kOk) {
        // Only the outcome bits are compared, so an end of data with other bits set still reaches
        // the caller as the plain kEndOfData.
        const bool ended = (static_cast<std::uint32_t>(s) & QAVX_OUTCOME_MASK) == QAVX_END_OF_DATA;
        return ended ? h->result(qavx::kEndOfData) : h->result(s);
      }
      if (got == untouched) continue;
      if (got == nullptr || n < 0) return h->result(qavx::kEndOfData);
      *record = got;
      *length = n;
      return h->result(qavx::kOk);
    }
    return h->result(qavx::kEndOfData);
  });
}

qavx_status qavxhost_write(qavxhost_file* f, const void* record, int64_t length) {
  if (f == nullptr || (record == nullptr && length != 0) || length < 0) return QAVXHOST_BAD_CALL;
  qavxhost* h = f->host;
  return guarded(h, [&] {
    // A null record with length 0 is a valid empty record; the module then gets a real address
    // instead of null.
    static const char kEmpty = 0;
    return h->result(f->table->write(f->ffcb, record != nullptr ? record : &kEmpty, length, 0, 0, 0));
  });
}

qavx_status qavxhost_close(qavxhost_file* f) {
  if (f == nullptr) return QAVXHOST_BAD_CALL;
  // Read before the close, as f is gone once close_file() returns.
  qavxhost* h = f->host;
  return guarded(h, [&] { return close_file(h, f); });
}

qavx_status qavxhost_end(qavxhost* h) {
  if (h == nullptr) return QAVXHOST_BAD_CALL;
  const Status s = guarded(h, [&] {
    Status first = qavx::kOk;
    // Remembers the first real failure and lets the clean-up go on; statuses without the high bit
    // are ignored.
    auto keep = [&first](Status s) {
      if (first == qavx::kOk && (s & static_cast<Status>(0x80000000u)) != 0) first = s;
    };
    while (!h->files.empty()) keep(close_file(h, h->files.back().get()));
    while (!h->assigned.empty()) {
      // A copy, as the erase destroys the key it came from.
      const std::string n8 = h->assigned.begin()->first;
      keep(deassign(h, n8));
      // Erased even when the deassign failed; otherwise the loop would meet the same name forever.
      h->assigned.erase(n8);
    }
    if (first != qavx::kOk) std::fprintf(stderr, "qavxhost: %s: %s\n", hex8(first).c_str(), h->error.c_str());
    h->runtime.set_current_context(nullptr);
    h->runtime.delete_context(h->ctx);
    h->ctx = nullptr;
    // Counted after the context is deleted, so its storage is not taken for a leftover. With a
    // module loaded, 2 live blocks give 0 and 3 give 1 left behind.
    const std::int64_t blocks = h->runtime.live_blocks() - (h->runtime.module_node() != nullptr ? kModuleBlocks : 0);
    const std::size_t clients = h->kernel.live_processes();
    const std::size_t handles = h->runtime.files().open_handles();
    const std::size_t staged = h->runtime.files().assigned();
    if (blocks != 0 || clients != 0 || handles != 0 || staged != 0) {
      std::fprintf(stderr, "qavxhost: left behind: %lld storage blocks, %zu clients, %zu open files, %zu staging files\n",
                   static_cast<long long>(blocks), clients, handles, staged);
      // Leftovers are always printed, but they become the result only when no earlier step failed.
      if (first == qavx::kOk) first = QAVXHOST_LEFT_BEHIND;
    }
    return first;
  });
  // The handle is deleted whatever the steps above returned, so the caller must not use it, or any
  // file of it, after this call even when it reports a failure.
  try {
    delete h;
  } catch (...) {
    return QAVXHOST_FAILED;
  }
  return s;
}

// The pointer is into the handle's own string: copy the text before the next call on the handle,
// which may change it, and before qavxhost_end. It is empty after a call that succeeded.
const char* qavxhost_error(const qavxhost* h) { return h == nullptr ? "" : h->error.c_str(); }

qavx_gcb* qavxhost_gcb(qavxhost* h) { return h == nullptr ? nullptr : h->runtime.gcb(); }

qavx_context* qavxhost_context(qavxhost* h) { return h == nullptr ? nullptr : h->ctx; }

const qavx_routine_vector* qavxhost_vector(const qavxhost* h) {
  // Null until a module has been loaded.
  return h == nullptr || h->runtime.module_node() == nullptr ? nullptr : h->runtime.module_node()->vector;
}

}  // extern "C"
