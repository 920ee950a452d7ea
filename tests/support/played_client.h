// OpenSSH sftp or psftp played over an in-memory remote tree, one client per
// process the module execs (ScriptedKernel::play): it reads each command line
// as written and answers as that client does, with ClientScript's texts
// (the captured ones), markers included. It knows what an MGET open and its
// helpers' start send: the start, cd, pwd, ls of a directory, of a pattern or
// of one entry, and get, which writes the staging file it names through
// `store`. Faults come from the tree's files and from each process's own.
//
//   PlayedClients sftp(host.kernel, ClientScript::kOpenSsh, store);
//   sftp.add("/r/a.csv", {'-', "1\n"});
//   sftp.add("/r/b.csv", {'-', "2\n", PlayedClients::kDenied});
//   sftp.process(2, {.ends_at_get = 1});  // the first helper is lost at its first get
//   ... the open and reads ...
//   EXPECT_LE(sftp.most_in_flight(), kMgetWindow);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/module_host.h"
#include "tests/support/scripted_kernel.h"

namespace qavx::test {

class PlayedClients {
 public:
  enum Fault {
    kServed,
    kGone,        // in the listing that named it, gone for everything after
    kDenied,      // the server refuses to open it
    kLocalFails,  // the client cannot write the staging file
    kShort,       // the staging file gets less than the server has
    kClientEnds,  // the client that is sent its get ends there
  };
  struct File {
    char type = '-';  // '-', 'd', or 'l': a link to `target`
    std::string content;
    Fault fault = kServed;
    std::string target{};  // a link's: a regular file of the tree
  };
  // Faults of the nth process execed (1: the fileref's own client).
  struct Process {
    bool no_program = false;  // the exec fails
    bool refuses = false;     // says "no more sessions" and ends before its start's answer
    int ends_at_get = 0;      // ends when it reads its nth get, echoing it
    int gone_at_get = 0;      // gone when sent its nth get: the write fails
  };
  // The client wrote `content` into the local file `local`.
  using Store = std::function<void(const std::string& local, const std::string& content)>;

  PlayedClients(ScriptedKernel& k, ClientScript::Kind kind, Store store);
  ~PlayedClients();  // back to the script
  PlayedClients(const PlayedClients&) = delete;
  PlayedClients& operator=(const PlayedClients&) = delete;

  void add(const std::string& abs, File f);
  // The directory `dir` and all in it are removed when the nth get of any
  // process is read, before it is answered.
  void remove_at_get(int nth, const std::string& dir);
  void process(int nth, Process p);
  // Replies held back until the module waits for them, one a wait: the
  // staging file arrives only then, and the gets written meanwhile are all
  // in flight.
  void slow(bool on);

  int execs() const;
  // Gets read by each process, in exec order.
  std::vector<int> gets() const;
  // The most gets written and not yet answered to the module's reads, over all processes.
  int most_in_flight() const;
  // The remote name whose get a client ended at (kClientEnds, ends_at_get, gone_at_get), or empty.
  std::string ended_at() const;
  // The local name the last get of `abs` was told.
  std::string local_of(const std::string& abs) const;

  struct State;

 private:
  ScriptedKernel& k_;
  std::shared_ptr<State> state_;
};

}  // namespace qavx::test
