// minihost: a host runtime over POSIX. It builds the global control block and
// every service table the module reaches through it, loads the module the way
// a host does, and keeps the host's side of every record (storage accounting,
// message log, fileref records, variables, settings).
//
// The service tables hold plain function pointers, so the services find their
// runtime through Runtime::current(): one runtime is live at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"
#include "minihost/settings.h"

namespace minihost {

using qavx::Status;
namespace host = qavx::host;

class FileServices;
class CountingPool;

// Statuses of the host's own failures.
constexpr Status kHostNoAccessMethod = qavx::to_status(0x80C00101);  // no node of that name
constexpr Status kHostNoModule = qavx::to_status(0x80C00102);        // no module loaded
constexpr Status kHostBadRelease = qavx::to_status(0x80C00103);      // pointer not from this pool
constexpr Status kHostBadToken = qavx::to_status(0x80C00104);        // no token source or scan
constexpr Status kHostBadNumber = qavx::to_status(0x80C00105);       // not a signed decimal integer
constexpr Status kHostBadEncoding = qavx::to_status(0x80C00106);     // encoding name unknown
constexpr Status kHostNoSetting = qavx::to_status(0x80C00107);       // setting number unknown
constexpr Status kHostNoVariable = 1;                                 // variable look-up: unknown name

// The host's own messages: their set, and one number for what its native
// file services say of a failure (text: the words).
constexpr std::int32_t kHostMessageSet = 1;
constexpr std::int32_t kHostMsgFiles = 1;

struct LoggedMessage {
  std::int32_t set = 0;
  std::int32_t number = 0;
  std::vector<std::string> args;  // numbers in decimal
  std::string text;               // formatted from the catalogue
};

// Message catalogue of set 566: the text of a number with %1, %2 for its
// arguments; null for a number it does not know.
const char* catalogue_text(std::int32_t number);
// Formats a catalogue text (set 566, or the host's own) with its arguments;
// unknown numbers give "message N" followed by the arguments.
std::string format_message(std::int32_t set, std::int32_t number, const std::vector<std::string>& args);

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime the host services belong to (the one most recently made).
  static Runtime& current();
  // The live runtime, or null.
  static Runtime* live();

  host::Gcb* gcb() { return &gcb_; }
  Settings settings;
  // Copies what lives in the control block (the translation switch, whether a
  // variable look-up is offered) into it; load_module does this too.
  void apply_settings();

  // --- storage -------------------------------------------------------------
  host::Pool* heap();
  host::Pool* new_pool();
  // Frees everything the pool holds.
  void delete_pool(host::Pool* pool);
  // Blocks and bytes live in one pool, or in all pools (the allocator
  // included) when pool is null.
  std::int64_t live_blocks(const host::Pool* pool = nullptr) const;
  std::int64_t live_bytes(const host::Pool* pool = nullptr) const;
  // Releases of pointers a pool did not give out (each one a fault of the caller).
  std::int64_t bad_releases() const { return bad_releases_; }
  // The nth allocation from now on (1-based, counted over every pool) is
  // refused; 0 refuses none.
  void refuse_allocation(std::int64_t nth) { refuse_countdown_ = nth; }
  // A refusal asked for is still to come.
  bool refusal_pending() const { return refuse_countdown_ > 0; }
  // Host contexts, each with a memory pool of its own.
  host::Context* new_context();
  void delete_context(host::Context* ctx);
  void set_current_context(host::Context* ctx) { gcb_.current_context = ctx; }

  // --- messages ------------------------------------------------------------
  // Receives every ypmlog; by default messages are only recorded.
  std::function<void(const LoggedMessage&)> log_sink;
  std::vector<LoggedMessage> messages;
  // What a status of the host's own services means in words (for a staging
  // file: its path, the system's error and, where the staging directory is
  // the cause, TMPDIR), as the host would show it with the status; "" for a
  // status that is not the host's. Its failures the user can act on are also
  // issued as messages of kHostMessageSet when they happen.
  std::string status_text(Status status) const;
  // The values attached by the last wrmksub, handed over once.
  std::vector<std::string> take_substitutions();
  // The message behind the attached text, when the module formatted it with
  // ypmstr just before attaching it (a failure told by a message): its
  // number and its arguments uncut; null otherwise. Cleared with the values.
  const LoggedMessage* attached_message() const { return attached_message_ ? &*attached_message_ : nullptr; }
  const std::vector<std::string>& substitutions() const { return substitutions_; }

  // --- module --------------------------------------------------------------
  // dlopen, mcn_main, check the image information, follow the program-control
  // nodes to the factory, call it and register the AMEC block as the node of
  // access method "QAVXBAMS". Call set_kernel first.
  bool load_module(const std::string& path, std::string* error);
  // The same binding for a module linked into this program (unit tests).
  bool bind_module(const host::ImageInfo* (*mcn_main)(host::Gcb*, void*), std::string* error);
  host::AmecBlock* module_node() const { return node_; }
  host::Routine routine(int slot) const;
  void* module_symbol(const char* name) const;
  // The host's record of which access method a fileref is assigned to.
  void note_fileref(const char* name8, host::AmecBlock* node);
  void forget_fileref(const char* name8);

  // --- kernel --------------------------------------------------------------
  void set_kernel(host::TkHandle* tk) { gcb_.tk_handle = tk; }

  // --- variables, environment, timer --------------------------------------
  void set_variable(const std::string& name, double value);
  bool offer_variable_lookup = true;
  void set_use_amscp(bool on) { env_.use_amscp = on ? 1 : 0; }
  std::vector<std::int64_t> sleeps;  // every wttimer, in milliseconds

  // --- native local files --------------------------------------------------
  FileServices& files() { return *files_; }

  // Internal: used by the service trampolines.
  void* allocate(CountingPool* pool, std::uint64_t size);
  std::int32_t release(CountingPool* pool, void* p);
  const double* variable(std::string_view upper_name) const;
  void set_substitutions(std::vector<std::string> values) {
    substitutions_ = std::move(values);
    attached_message_.reset();
  }
  // What ypmstr formatted last, for attached_message().
  void note_formatted(LoggedMessage m) { formatted_ = std::move(m); }
  void match_formatted();
  host::AmecBlock* fileref_node(const char* name8) const;
  std::uint32_t next_unique_ = 0;
  std::vector<std::unique_ptr<host::ScanState>> scans_;  // token scans begun and not ended

 private:
  void install_services();

  host::Gcb gcb_{};
  host::Services services_{};
  host::Environment env_{};
  host::EnvTable env_table_{};
  std::uint8_t xlate_[host::kXlateTables][256]{};
  std::unique_ptr<CountingPool> heap_;
  std::vector<std::unique_ptr<CountingPool>> pools_;
  std::vector<std::unique_ptr<host::Context>> contexts_;
  std::int64_t refuse_countdown_ = 0;
  std::int64_t bad_releases_ = 0;
  std::vector<std::string> substitutions_;
  std::optional<LoggedMessage> formatted_;
  std::optional<LoggedMessage> attached_message_;
  std::map<std::string, std::unique_ptr<double>> variables_;
  std::map<std::string, host::AmecBlock*> filerefs_;
  void* dl_ = nullptr;
  host::AmecBlock* node_ = nullptr;
  std::unique_ptr<FileServices> files_;
  Runtime* previous_ = nullptr;
};

}  // namespace minihost
