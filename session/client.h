// A running client program and the clients an open may use at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/ffcb.h"
#include "control/fileref.h"
#include "host/names.h"
#include "session/dialect.h"

namespace qavx {

// One command line or several, as the client reads them (session/command.h
// builds them): each exchange has its own, never a buffer of the FFCB.
struct CommandLine {
  char text[kCommandSize];
  std::size_t len = 0;
  std::string_view view() const { return {text, len}; }
};

// What a channel wrote after the last reply's marker: the start of the next.
struct Carry {
  std::size_t len = 0;
  char text[8192 + 1];
};

// The client program of a fileref, or one of an open's pool: its process,
// what its start learned (its dialect, batch mode, how the kernel gives its
// channels), what followed its last reply and its absolute working
// directory. It lives in the host's heap; `end` gives it back.
class Client {
 public:
  // A client for `line`, the whole command line: its process runs, nothing
  // is written to it yet. `owner`: the record whose own client it is (its
  // kept listing goes with the client), or null for a helper.
  static Status exec(const Ffcb& f, std::string_view line, FilerefRecord* owner, Client** out);
  // Ends the process and gives the client back (the record's ender).
  static void end(Client* c);

  host::TkProcess* process() const { return process_; }
  host::TkJournal* journal() const { return journal_; }
  bool alive() const { return process_ != nullptr && !gone_; }
  bool gone() const { return gone_; }
  // A write to it failed: it takes no more commands, though replies already
  // owed may still be read until it is ended.
  void refuses_writes() { gone_ = true; }
  // Its output ended or a reply did not complete: the process is ended at
  // once, so that no later command reads an earlier reply, and whatever it
  // listed is no evidence any more.
  void lost();

  // The dialect the start learned, or null while it has not.
  const Dialect* known_dialect() const { return dialect_; }
  // The one to speak: the learned one, the registry's first until then.
  const Dialect& dialect() const;
  void learn(const Dialect& d) { dialect_ = &d; }
  bool batch() const { return batch_; }
  // Takes commands and answers markers.
  bool interactive() const { return dialect_ != nullptr && !batch_; }
  // The kernel gives standard error apart.
  bool separate_channels() const { return separate_; }
  // A helper of an open's pool keeps no listing: it is outside the chain of
  // records through which another fileref's change drops listings.
  bool helper() const { return owner_ == nullptr; }

  Carry& carry(bool error_channel) { return error_channel ? err_carry_ : out_carry_; }
  void drop_carries() { out_carry_.len = err_carry_.len = 0; }

  std::string_view cwd() const { return {cwd_, cwd_len_}; }
  // The session's working directory; one too long to hold is none.
  void set_cwd(std::string_view dir);
  static constexpr std::size_t kCwdMax = 4096;

 private:
  Client() = default;
  void release_process();

  host::TkProcess* process_ = nullptr;
  host::TkJournal* journal_ = nullptr;
  host::TkExtension* ext_ = nullptr;
  FilerefRecord* owner_ = nullptr;
  const Dialect* dialect_ = nullptr;
  bool batch_ = false;
  bool separate_ = false;
  bool gone_ = false;
  Carry out_carry_, err_carry_;
  std::size_t cwd_len_ = 0;
  char cwd_[kCwdMax];
};

// The fileref's own client, or null.
inline Client* own_client(const Ffcb& f) { return f.fileref_rec == nullptr ? nullptr : f.fileref_rec->client; }

// The clients an MGET open fetches with: the fileref's own first, then the
// helpers started for this open (PARALLEL=), each a client of its own over
// the open's command line, ended with the open, the last started first.
class ClientPool {
 public:
  static constexpr int kMost = kMaxParallel;

  explicit ClientPool(FilerefRecord& own) : own_(own), count_(1) {}
  ~ClientPool() { release(); }
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  int size() const { return count_; }
  // 0 is the fileref's own client, whichever runs now.
  Client& at(int i) const { return i == 0 ? *own_.client : *clients_[i]; }
  bool alive(int i) const { return i == 0 ? own_.client != nullptr && own_.client->alive() : clients_[i]->alive(); }
  // Up to `count` more clients, from the FFCB's start command line, brought
  // into the remote directory; `shared`: a control socket's path where the
  // dialect can share the first helper's connection, else empty. They start
  // side by side; one the server refuses is tried once more, in turn. 0
  // with as many as started (size() says how many), or kNoStorage.
  Status grow(Ffcb& f, std::string_view shared, int count);
  // Ends every helper, the last started first.
  void release();

 private:
  FilerefRecord& own_;
  Status start_one(Ffcb& f, const Dialect& d, std::string_view shared);

  Client* clients_[kMost] = {};  // [1, count_): the helpers
  int count_;
};

}  // namespace qavx
