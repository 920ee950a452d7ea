// The client start, the reply reader, the remote directory and the single
// download, played exactly by the scripted kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "file/file.h"
#include "host/messages.h"
#include "session/reply.h"
#include "session/session.h"
#include "session/term.h"
#include "tests/support/module_host.h"

namespace {

using namespace qavx;
using namespace qavx::test;

// A path with every %N replaced by `name` and %S by `staging`.
std::string fill(std::string text, const std::string& name, const std::string& staging) {
  for (std::size_t at; (at = text.find("%N")) != std::string::npos;) text.replace(at, 2, name);
  for (std::size_t at; (at = text.find("%S")) != std::string::npos;) text.replace(at, 2, staging);
  return text;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.bound); }
  void TearDown() override {
    for (const char* n : assigned_) host.deassign(n);
    EXPECT_EQ(0, k().live_processes()) << "a client outlived its fileref";
    EXPECT_EQ(0, k().live_objects());
    EXPECT_EQ(0, host.live_blocks()) << "storage left";
  }

  ScriptedKernel& k() { return host.kernel; }
  ClientScript client(ClientScript::Kind kind = ClientScript::kOpenSsh) { return ClientScript(k(), kind); }

  Ffcb* assign_and_build(const char* name, const std::string& path, const std::string& opts = kOpts,
                         OptionBlock* open = nullptr) {
    EXPECT_EQ(kOk, host.assign(name, path, opts));
    assigned_.push_back(name);
    return host.make_ffcb(name, open);
  }
  // Ends one round of a loop: the FFCB, the fileref, the messages.
  void done(Ffcb* f) {
    term(f);
    for (const char* n : assigned_) host.deassign(n);
    assigned_.clear();
    host.rt.messages.clear();
    host.rt.take_substitutions();
  }

  // The staging file of an open, assigned the way an open assigns it.
  std::string stage(Ffcb* f) {
    EXPECT_EQ(kOk, prepare_staging(*f));
    return std::string(staging_path(f->staging));
  }

  std::vector<int> numbers() const { return host.numbers(); }
  static std::string text_of(int n, const std::vector<std::string>& args = {}) {
    return minihost::format_message(msg::kSet, n, args) + '\0';
  }
  std::string attached() { return host.attached(); }

  ModuleHost host;
  std::vector<const char*> assigned_;
};

TEST_F(Session, EachClientStartsAndEntersTheDirectory) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    Ffcb* f = assign_and_build("f", "/data/in/x.csv");
    client(kind).start().cd("/data/in");
    EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
    EXPECT_EQ(kind == ClientScript::kPsftp ? &kPsftp : &kOpenSsh, f->fileref_rec->client->known_dialect());
    EXPECT_EQ("/data/in", std::string(f->fileref_rec->client->cwd()));
    EXPECT_EQ("sftp   u@h", k().commands().back());
    EXPECT_TRUE(k().ok()) << k().report();
    // Every exchange has a token of its own.
    const auto& marks = k().marks();
    ASSERT_LE(2u, marks.size());
    const std::string start = marks.front(), cd = marks.back();
    // OpenSSH's marker is a local cd that cannot succeed: echoed on one channel, refused on the other.
    const std::string lcd = "lcd /dev/null/";
    EXPECT_EQ(kind == ClientScript::kPsftp ? "Q" : lcd + "Q", cd.substr(0, kind == ClientScript::kPsftp ? 1 : lcd.size() + 1));
    EXPECT_NE(start, cd.substr(cd[0] == 'l' ? lcd.size() : 0));
    EXPECT_GE(start.size(), 17u) << "at least 64 random bits";
    done(f);
  }
}

// A host whose kernel gives no error channel of its own (the C example):
// OpenSSH's marker answer then comes on the one stream after its echo, and
// the reply waits for both.
TEST_F(Session, OneMergedStreamCarriesEachExchangeToItsEnd) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    k().one_channel(true);
    const std::string abs = "/d/x.csv";
    Ffcb* f = assign_and_build("f", abs);
    ClientScript cl = client(kind);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx)) << attached();
    const std::string staging = stage(f);
    cl.get(abs, staging, "abc");
    EXPECT_EQ(kOk, getfile(*f)) << attached();
    cl.get_missing(abs, staging);
    EXPECT_EQ(kReported, getfile(*f));
    EXPECT_NE(std::string::npos, attached().find(abs)) << attached();
    EXPECT_TRUE(k().ok()) << k().report();
    EXPECT_EQ(1, k().live_processes());
    done(f);
  }
}

TEST_F(Session, ARelativeOrMissingDirectoryIsLearntFromTheClient) {
  struct Case {
    const char* path;
    const char* cd;  // nullptr: none
  };
  const Case cases[] = {{"x.csv", nullptr}, {"in/x.csv", "in"}};
  for (auto kind : kBoth) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + c.path);
      Ffcb* f = assign_and_build("f", c.path);
      ClientScript cl = client(kind);
      cl.start();
      if (c.cd != nullptr) {
        cl.cd(c.cd, "", "/home/u/in");
      } else {
        cl.pwd("/home/u/in");
      }
      ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
      EXPECT_EQ("/home/u/in", std::string(f->fileref_rec->client->cwd()));
      EXPECT_TRUE(k().ok()) << k().report();
      done(f);
    }
  }
}

TEST_F(Session, GreetingsInTheClientsOwnWordsDoNotChangeItsKind) {
  // A banner or motd may say anything, the other client's answers included.
  // A client that then answers the marker is logged in, whatever its banner said.
  const char* greetings[] = {"sftp> sftp> \nsftp> Q0123\n", "psftp> psftp: unknown command \"Q0123\"\npsftp> \n",
                             "Invalid command.\r\nlogin as: root\n", "Host key verification failed.\r\n",
                             "ssh: connect to host 127.0.0.1 port 22: Connection refused\r\n",
                             "FATAL ERROR: Network error: Connection refused\n", "Connection closed by 1.2.3.4\r\n"};
  for (auto kind : kBoth) {
    for (const char* g : greetings) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + g);
      Ffcb* f = assign_and_build("f", "/d/x.csv");
      client(kind).start(g).cd("/d");
      ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
      EXPECT_EQ(kind == ClientScript::kPsftp ? &kPsftp : &kOpenSsh, f->fileref_rec->client->known_dialect());
      EXPECT_TRUE(k().ok()) << k().report();
      done(f);
    }
  }
}

TEST_F(Session, AClientThatAnswersNoMarkerIsNotUsed) {
  // A greeting line and then silence: neither marker form, however long it takes.
  Ffcb* f = assign_and_build("f", "/data/in/x.csv");
  host.rt.settings.client_start_timeout_ms = 300;
  k().expect_write("\r\n{MARK}\n").chunk("Welcome\n").silent();
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ(nullptr, f->fileref_rec->client);  // ended with the start
  EXPECT_EQ((std::vector<int>{msg::kStartFailed, msg::kClientSaid, msg::kNoMarker}), numbers());
  EXPECT_EQ(0, k().live_processes());
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, NoOutputInTimeEndsTheStart) {
  Ffcb* f = assign_and_build("f", "/d/x");
  // The clock is real: long enough for the chunks on a slow (sanitized) run,
  // short enough that the silence after them ends the start at once.
  host.rt.settings.client_start_timeout_ms = 300;
  k().expect_write("\r\n{MARK}\n").chunk("Conn").chunk("ecting").chunk("...").silent();
  const Status s = connect_to_server(*f, host.ctx);
  EXPECT_EQ(kReported, s);
  EXPECT_EQ(msg::kStartFailed, numbers().at(0));
  const std::string text = attached();
  EXPECT_EQ(text_of(msg::kStartTimedOut, {"0"}), text);
  EXPECT_EQ(0, k().live_processes());  // a failed start is ended at once
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, FailuresAtStart) {
  struct Case {
    std::vector<std::string> output;  // chunks; "" is a quiet wait, "<end>" the output ending
    std::vector<int> messages;
    int attached;  // the message that says why and what to do
  };
  const std::vector<int> said = {msg::kClientSaid, msg::kStartFailed};
  const Case cases[] = {
      // A client's words at its start are believed once it ends after them.
      {{"ssh: Could not resolve hostname h: Name or service not known\r\n", "<end>"}, said, msg::kNoSuchHost},
      {{"FATAL ERROR: Host does not exist\n", "<end>"}, said, msg::kNoSuchHost},
      {{"login as: ", ""}, said, msg::kLoginAsked},
      {{"u@h's password: ", ""}, said, msg::kPasswordAsked},
      {{"Passphrase for key \"k\": ", ""}, said, msg::kPasswordAsked},
      {{"ssh: connect to host h port 22: Connection refused\r\n", "<end>"}, said, msg::kConnectRefused},
      {{"FATAL ERROR: Network error: Connection refused\n", "<end>"}, said, msg::kConnectRefused},
      {{"u@h: Permission denied (publickey).\r\n", "<end>"}, said, msg::kAuthRefused},
      {{"Host key verification failed.\r\n", "<end>"}, said, msg::kHostKeyUnknown},
      {{"The host key is not cached for this server:\n  h (port 22)\n", "<end>"}, said, msg::kHostKeyUnknown},
      // A prompt that more output follows is no prompt: the output then ends.
      {{"login as: ", "root\n", "<end>"}, {msg::kStartFailed, msg::kClientSaid}, msg::kClientStart},
      {{"<end>"}, {msg::kStartFailed}, msg::kClientStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output[0]);
    Ffcb* f = assign_and_build("f", "/d/x");
    k().expect_write("\r\n{MARK}\n");
    for (const auto& o : c.output) {
      if (o.empty()) {
        k().status(kPipeTimeout);
      } else if (o == "<end>") {
        k().ended();
      } else {
        k().chunk(o);
      }
    }
    EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
    EXPECT_EQ(c.messages, numbers());
    const std::string text = attached();
    EXPECT_EQ(text_of(c.attached).substr(0, 10), text.substr(0, 10)) << text;
    EXPECT_EQ(0, k().live_processes());
    // Nothing more was written; the end of a channel the start had no need
    // to read to may stay unread.
    EXPECT_TRUE(k().failures().empty()) << k().report();
    k().forget_script();
    done(f);
  }
}

TEST_F(Session, KernelFailuresAtStart) {
  struct Case {
    ScriptedKernel::Op op;
    Status status;
    int message;  // 0: none
  };
  const Case cases[] = {
      {ScriptedKernel::Op::CreatePool, kReported, msg::kNoPool},
      {ScriptedKernel::Op::CreateJournal, kReported, msg::kNoJournal},
      {ScriptedKernel::Op::LoadExtension, kReported, msg::kNoExtension},
      {ScriptedKernel::Op::GetConverter, kReported, msg::kNoConverter},
      {ScriptedKernel::Op::PoolAllocate, kNoStorage, 0},
      {ScriptedKernel::Op::Exec, kReported, msg::kNoProgram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    Ffcb* f = assign_and_build("f", "/x");
    k().fail(c.op);
    EXPECT_EQ(c.status, connect_to_server(*f, host.ctx));
    EXPECT_EQ(std::vector<int>{}, numbers());
    if (c.message == msg::kNoProgram) {
      EXPECT_EQ(text_of(c.message, {"sftp"}), attached());
    } else if (c.message != 0) {
      EXPECT_EQ(text_of(c.message), attached());
    }
    done(f);
    EXPECT_EQ(0, k().live_objects());
  }
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Session, BatchClientRunsToTheEndAndGetsNothingWritten) {
  Ffcb* f = assign_and_build("f", "/data/in/x.csv", "host=h options='-b cmds' wait_milliseconds=1");
  k().chunk("sftp> get x.csv\n").chunk("Fetching /data/in/x.csv to x.csv\n").ended();
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(f->fileref_rec->client->batch());
  EXPECT_EQ("sftp -b cmds  h", k().commands()[0]);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, BatchFailureNamesTheBatchFile) {
  Ffcb* f = assign_and_build("f", "/x", "host=h batchfile='cmds' wait_milliseconds=1");
  k().chunk("cmds: No such file or directory\n").ended();
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ((std::vector<int>{msg::kBatchFile, msg::kStartFailed}), numbers());
  EXPECT_EQ(text_of(msg::kClientStart), attached());
  EXPECT_EQ("sftp   -b \"cmds\" h", k().commands()[0]);
  term(f);
}

TEST_F(Session, DebugEchoesEveryLineButNotTheMarkersOrTheCommandsEcho) {
  Ffcb* f = assign_and_build("f", "/d/x", "host=h debug wait_milliseconds=1");
  client().start().cd("/d");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  std::vector<std::string> echoed;
  for (const auto& m : host.rt.messages) {
    EXPECT_EQ(msg::kEcho, m.number);
    echoed.push_back(m.args.at(0));
  }
  // The lines written to the client, and what it said of its own.
  EXPECT_EQ((std::vector<std::string>{"Connected to h.", "cd \"/d\"", "pwd", "Remote working directory: /d"}), echoed);
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, OnlyTheClientsOwnAnswerToThisMarkerEndsAReply) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    Ffcb* f = assign_and_build("f", "/data/in/a.csv");
    ClientScript cl = client(kind);
    cl.start().cd("/data/in");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    const std::string content = "a,b\n";
    // Lines that look like an answer but are not this client's answer to
    // this token: an old counter marker, the start's form, the other
    // client's form, the token inside a line, the answer to the check
    // written before the get. The real one comes split.
    const std::string command = cl.get_command("/data/in/a.csv", staging);
    cl.get_written("/data/in/a.csv", staging, [&] { std::ofstream(staging, std::ios::binary) << content; })
        .stat_answer("/data/in/a.csv", cl.stat_file_reply("/data/in/a.csv", 4));
    k().chunk(cl.echo(command) + cl.fetching("/data/in/a.csv", staging))
        .chunk("sftp> #QAVX00000003\nsftp> {TOKEN}\nx sftp> {MARK}\nsftp> #{TOKEN}0\n");
    if (cl.psftp()) {
      // Any line of psftp's own form is its word: "unknown command" of
      // another text would be a failure, so only near misses are shown.
      k().chunk("x psftp: unknown command \"{TOKEN}\"\npsftp>psftp: unknown command \"{TOKEN}\"\n")
          .chunk("psftp> psftp> psftp: unknown com")
          .chunk("mand \"{TOKEN}\"")
          .chunk("\npsftp> ");
    } else {
      k().chunk("psftp: unknown command \"{TOKEN}\"\nsftp> {MARK-1}\n");
      k().chunk("sftp> ").chunk("{MARK}").chunk("\n");
    }
    // The lookalikes end nothing; being no words of this client's for a
    // get, they are no evidence of one either.
    EXPECT_EQ(kReported, getfile(*f));
    ASSERT_FALSE(host.rt.messages.empty());
    EXPECT_EQ("sftp> #QAVX00000003", host.rt.messages[0].args.at(0));
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

// Each client's failure lines for a get, whole, with the name in its place.
// The names contain the clients' own words; a line counts only in the
// client's form (OpenSSH's with CR LF), never as data.
TEST_F(Session, GetFailureTemplates) {
  enum Outcome { kFetched, kFailed, kLocal };
  struct Case {
    ClientScript::Kind kind;
    const char* name;
    const char* reply;  // %N: the absolute name, %S: the staging path
    Outcome outcome;
  };
  using CS = ClientScript;
  const Case cases[] = {
      {CS::kOpenSsh, "nope.csv", "File \"%N\" not found.\r\n", kFailed},
      {CS::kOpenSsh, "secret", "remote open \"%N\": Permission denied\r\n", kFailed},
      {CS::kOpenSsh, "sub", "download %N: not a regular file\r\n", kFailed},
      {CS::kOpenSsh, "-d", "get: Invalid flag -d\r\n", kFailed},
      {CS::kOpenSsh, "x", "read remote \"%N\" : Connection reset\r\n", kFailed},
      {CS::kOpenSsh, "x", "write local \"%S\": No space left on device\r\n", kLocal},
      {CS::kOpenSsh, "x", "Invalid command.\r\n", kFailed},
      // Words the client would not write for this get, on either channel: no
      // evidence of a fetch, so a failure that quotes them.
      {CS::kOpenSsh, "nope.csv", "File \"%N\" not found.\n", kFailed},
      {CS::kOpenSsh, "a", "File \"%N.bak\" not found.\r\n", kFailed},
      // Names that spell the client's words are data.
      {CS::kOpenSsh, "not found", "Fetching %N to %S\n", kFetched},
      {CS::kOpenSsh, "Permission denied", "Fetching %N to %S\n", kFetched},
      {CS::kOpenSsh, "login as: x", "Fetching %N to %S\n", kFetched},
      {CS::kOpenSsh, "sftp> #QAVX00000003", "Fetching %N to %S\n", kFetched},
      {CS::kOpenSsh, "Connection closed", "Fetching %N to %S\n", kFetched},
      {CS::kPsftp, "x", "%N: open for read: no such file or directory\n", kFailed},
      {CS::kPsftp, "secret", "%N: open for read: permission denied\n", kFailed},
      {CS::kPsftp, "sub", "error while reading: failure\n", kFailed},
      {CS::kPsftp, "x", "error while writing local file\n", kLocal},
      {CS::kPsftp, "-d", "get: unrecognised option '-d'\n", kFailed},
      {CS::kPsftp, "open for read: permission denied", "remote:%N => local:%S\n", kFetched},
      {CS::kPsftp, "psftp> x", "remote:%N => local:%S\n", kFetched},
      {CS::kPsftp, "y", "%N.old: open for read: no such file or directory\n", kFailed},
  };
  for (const auto& c : cases) {
    const std::string abs = std::string("/d/") + c.name;
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + c.name + " / " + c.reply);
    Ffcb* f = assign_and_build("f", abs);
    ClientScript cl = client(c.kind);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    std::function<void()> arrived;
    if (c.outcome == kFetched) arrived = [&] { std::ofstream(staging, std::ios::binary) << "a\n"; };
    cl.checked_get(abs, staging, cl.stat_file_reply(abs, 2), fill(c.reply, abs, staging), arrived);
    const Status s = getfile(*f);
    if (c.outcome == kFetched) {
      EXPECT_EQ(kOk, s) << attached();
    } else {
      EXPECT_EQ(kReported, s);
      ASSERT_EQ((std::vector<int>{msg::kClientSaid}), numbers());
      std::string said = fill(c.reply, abs, staging);
      said.erase(said.find_last_not_of("\r\n") + 1);
      EXPECT_EQ(said, host.rt.messages[0].args.at(0));
      EXPECT_EQ(c.outcome == kLocal ? text_of(msg::kLocalWriteFailed, {staging}) : text_of(msg::kStepFailed, {c.name}),
                attached());
    }
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

TEST_F(Session, EveryGetIsCheckedAgainstTheServer) {
  enum Server { kMissing, kDirectory, kShort, kChanged, kNothingArrives };
  struct Case {
    Server server;
    int message;
  };
  const Case cases[] = {{kMissing, msg::kRemoteMissing},
                        {kDirectory, msg::kNotRegular},
                        {kShort, msg::kSizeMismatch},
                        {kChanged, msg::kSizeChanged},
                        {kNothingArrives, msg::kSizeMismatch}};
  for (auto kind : kBoth) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + std::to_string(c.server));
      const std::string abs = "/d/x.csv";
      Ffcb* f = assign_and_build("f", abs);
      ClientScript cl = client(kind);
      cl.start().cd("/d");
      ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
      const std::string staging = stage(f);
      if (c.server == kMissing) {
        cl.get_missing(abs, staging);
      } else if (c.server == kDirectory) {
        cl.get_dir(abs, staging);
      } else {
        std::function<void()> arrived;
        if (c.server != kNothingArrives) arrived = [&] { std::ofstream(staging, std::ios::binary) << "short"; };
        cl.checked_get(abs, staging, cl.stat_file_reply(abs, 10), "", arrived);
        if (c.server == kShort) cl.stat_file(abs, 10);
        if (c.server == kChanged) cl.stat_file(abs, 5);
      }
      EXPECT_EQ(kReported, getfile(*f));
      const std::string text = attached();
      EXPECT_EQ(0u, text.find(text_of(c.message, {abs}).substr(0, 12))) << text;
      EXPECT_NE(std::string::npos, text.find(abs)) << text;
      EXPECT_TRUE(k().ok()) << k().report();
      EXPECT_EQ(1, k().live_processes()) << "a complete reply keeps the client";
      done(f);
    }
  }
}

// OpenSSH's get went out with its check, so a check that refuses still
// leaves the get's answer to read: it is read to its end (however it comes)
// and the next command's reply is read in step, on the same client. psftp
// would fetch whatever it is sent (a FIFO, /dev/zero): it never gets the get.
TEST_F(Session, AGetRefusedByItsCheckIsStillReadToItsEnd) {
  for (auto kind : kBoth) {
    for (bool directory : {false, true}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + (directory ? " directory" : " missing"));
      const std::string abs = "/d/x.csv";
      Ffcb* f = assign_and_build("f", abs);
      ClientScript cl = client(kind);
      cl.start().cd("/d");
      ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
      const std::string staging = stage(f);
      cl.get_written(abs, staging)
          .stat_answer(abs, directory ? cl.stat_dir_reply(abs) : cl.stat_missing_reply(abs), false);
      const std::string reply = directory ? cl.get_dir_reply(abs) : cl.get_missing_reply(abs);
      if (!cl.psftp()) {
        k().chunk(cl.echo(cl.get_command(abs, staging)))
            .chunk(reply.substr(0, 5))
            .chunk(reply.substr(5) + cl.earlier_answer())  // the check's marker again: not the end
            .chunk(cl.answer());
      }
      if (!directory) cl.dots_of(abs);
      EXPECT_EQ(kReported, getfile(*f));
      EXPECT_EQ(text_of(directory ? msg::kNotRegular : msg::kRemoteMissing, {abs}), attached());
      EXPECT_TRUE(numbers().empty()) << "the drained answer is not reported";
      cl.get(abs, staging, "ok\n");
      EXPECT_EQ(kOk, getfile(*f)) << attached();
      EXPECT_EQ(1, k().live_processes());
      EXPECT_TRUE(k().ok()) << k().report();
      done(f);
    }
  }
}

// A get that grows past the size its check gave (a file replaced by a
// device since, or written to) is ended, not left to fill the disk.
TEST_F(Session, AGetGrowingPastItsCheckedSizeIsEnded) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    const std::string abs = "/d/x.csv";
    Ffcb* f = assign_and_build("f", abs);
    ClientScript cl = client(kind);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    cl.get_written(abs, staging, [&] { std::ofstream(staging, std::ios::binary) << std::string(4096, 'z'); })
        .stat_answer(abs, cl.stat_file_reply(abs, 3));
    k().silent();
    EXPECT_EQ(kReported, getfile(*f));
    EXPECT_EQ(text_of(msg::kSizeChanged, {abs}), attached());
    EXPECT_EQ(0, k().live_processes()) << "the client that was fetching is ended";
    done(f);
  }
}

TEST_F(Session, GetCommandIsByteExact) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    Ffcb* f = assign_and_build("f", "a.csv");
    ClientScript cl = client(kind);
    cl.start().pwd("/home/u");  // no directory part: no cd
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    cl.get("/home/u/a.csv", staging, "x\n");
    EXPECT_EQ(kOk, getfile(*f)) << attached();
    // The script matched the get byte for byte.
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

TEST_F(Session, NamesAreQuotedByEachClientsRules) {
  struct Case {
    ClientScript::Kind kind;
    const char* name;
    const char* stat;  // the stat command
    const char* get;   // the get command up to the staging path
  };
  const Case cases[] = {
      {ClientScript::kOpenSsh, "a\"b\\c.csv", "ls -lna \"/d/a\\\"b\\\\c.csv\"", "get \"/d/a\\\"b\\\\c.csv\" "},
      {ClientScript::kOpenSsh, "-d", "ls -lna \"/d/-d\"", "get \"/d/-d\" "},
      {ClientScript::kOpenSsh, "*.csv", "ls -lna \"/d/*.csv\"", "get \"/d/*.csv\" "},
      // ls expands braces even inside double quotes; get does not.
      {ClientScript::kOpenSsh, "{zz}", "ls -lna \"/d/\\{zz\\}\"", "get \"/d/{zz}\" "},
      {ClientScript::kPsftp, "a\"b\\c.csv", "ls \"/d/a\"\"b\\\\c.cs[v]\"", "get \"/d/a\"\"b\\c.csv\" "},
      {ClientScript::kPsftp, " lead.txt", "ls \"/d/ lead.tx[t]\"", "get \"/d/ lead.txt\" "},
      {ClientScript::kPsftp, "a[1]*", "ls \"/d/a\\[[1]\\]\\*\"", "get \"/d/a[1]*\" "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + c.name);
    const std::string abs = std::string("/d/") + c.name;
    Ffcb* f = assign_and_build("f", abs);
    ClientScript cl = client(c.kind);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    ASSERT_EQ(c.stat, cl.stat_command(abs));
    ASSERT_EQ(std::string(c.get) + "\"" + staging + "\"", cl.get_command(abs, staging));
    cl.get(abs, staging, "x\n");
    EXPECT_EQ(kOk, getfile(*f)) << attached();
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

// A name no client can carry on one line is refused, and so is one that
// psftp would print altered (it drops control bytes and invalid UTF-8), so
// no answer about it could be confirmed: nothing is sent for either.
TEST_F(Session, NamesAClientCannotCarryAreRefusedBeforeAnythingIsSent) {
  struct Case {
    ClientScript::Kind kind;
    const char* name;
    int message;
  };
  const Case cases[] = {{ClientScript::kOpenSsh, "a\nrm -rf x", msg::kUnsafeName},
                        {ClientScript::kPsftp, "a\nrm -rf x", msg::kUnsafeName},
                        {ClientScript::kPsftp, "tab\there", msg::kCannotConfirm},
                        {ClientScript::kPsftp, "del\x7f", msg::kCannotConfirm},
                        {ClientScript::kPsftp, "bad\xff", msg::kCannotConfirm}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + c.name);
    Ffcb* f = assign_and_build("f", std::string("/d/") + c.name);
    client(c.kind).start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    stage(f);
    EXPECT_EQ(kReported, getfile(*f));  // nothing written: the script has no write for it
    const std::string text = attached();
    const std::string head = text_of(c.message, {"@"});
    EXPECT_EQ(0u, text.find(head.substr(0, head.find('@')))) << text;
    EXPECT_EQ(std::string::npos, text.find_first_of("\n\t\x7f")) << "control characters are shown escaped";
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

TEST_F(Session, MissingDirectoryWithoutNew) {
  struct Case {
    ClientScript::Kind kind;
    const char* dir;
    const char* reply;
  };
  const Case cases[] = {
      {ClientScript::kOpenSsh, "/data/out", "stat remote: No such file or directory\r\n"},
      // OpenSSH words it differently when more than one level is missing.
      {ClientScript::kOpenSsh, "/data/a/b", "realpath /data/a/b: No such file\r\n"},
      {ClientScript::kOpenSsh, "/data/f", "Can't change directory: \"/data/f\" is not a directory\r\n"},
      {ClientScript::kPsftp, "/data/out", "Directory /data/out: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string path = std::string(c.dir) + "/x.csv";
    Ffcb* f = assign_and_build("f", path);
    client(c.kind).start().cd(c.dir, c.reply);
    EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
    // Missing: named as a directory; anything else the client refused: its line.
    const bool missing = std::string(c.reply).find("is not a directory") == std::string::npos;
    EXPECT_EQ(missing ? text_of(msg::kNoRemoteDirectory, {c.dir}) : text_of(msg::kStepFailed, {path}), attached());
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

// A line of the client's own that no text explains is no evidence: the step
// fails, quoting it, and nothing after it runs (a get its check could not
// confirm is never read as done).
TEST_F(Session, AnUnexplainedAnswerFailsTheStepAndIsQuoted) {
  using CS = ClientScript;
  struct Case {
    CS::Kind kind;
    bool cd;  // else the check before a get
    const char* said;  // the line as the client writes it
  };
  const Case cases[] = {
      {CS::kOpenSsh, true, "Changed to somewhere else\r\n"},
      {CS::kPsftp, true, "Remote directory now /d\n"},
      {CS::kOpenSsh, false, "ls: something new\r\n"},
      {CS::kPsftp, false, "Listing was refused today\n"},
  };
  for (const auto& c : cases) {
    std::string said = c.said;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    SCOPED_TRACE(said);
    const std::string abs = "/d/x.csv";
    Ffcb* f = assign_and_build("f", abs);
    ClientScript cl = client(c.kind);
    cl.start();
    if (c.cd) {
      cl.cd("/d", c.said, "/d");
      EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
      EXPECT_EQ(text_of(msg::kStepFailed, {abs}), attached());
    } else {
      cl.cd("/d");
      ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
      const std::string staging = stage(f);
      // OpenSSH's get went out with its check and is still read; psftp never gets it.
      cl.checked_get(abs, staging, c.said, cl.get_missing_reply(abs), {}, false);
      EXPECT_EQ(kReported, getfile(*f));
    }
    const auto& m = host.rt.messages;
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const auto& e) {
      return e.number == msg::kClientSaid && !e.args.empty() && e.args[0] == said;
    })) << attached();
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

TEST_F(Session, NewCreatesTheDirectoryLevelByLevel) {
  // A file path: the directory is created, not one named after the file.
  Ffcb* f = assign_and_build("f", "/a/b/c/x.csv", "host=h new wait_milliseconds=1");
  ClientScript cl = client();
  cl.start()
      .cd("/a/b/c", cl.says("stat remote: No such file or directory"))
      .exchange("mkdir \"/a\"", cl.says("remote mkdir \"/a\": Failure"))
      .exchange("mkdir \"/a/b\"")
      .exchange("mkdir \"/a/b/c\"")
      .cd("/a/b/c");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ("/a/b/c", std::string(f->fileref_rec->client->cwd()));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, NewEndsAfterOneRound) {
  struct Case {
    ClientScript::Kind kind;
    const char* last_mkdir_answer;
    Status status;
  };
  const Case cases[] = {{ClientScript::kOpenSsh, "remote mkdir \"/a\": Failure", kMkdirFailed},
                        {ClientScript::kPsftp, "mkdir /a: failure", kMkdirFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_mkdir_answer);
    Ffcb* f = assign_and_build("f", "/a/x.csv", "host=h new wait_milliseconds=1");
    ClientScript cl = client(c.kind);
    const std::string missing =
        cl.says(cl.psftp() ? "Directory /a: no such file or directory" : "stat remote: No such file or directory");
    cl.start().cd("/a", missing).exchange("mkdir \"/a\"", cl.says(c.last_mkdir_answer)).cd("/a", missing);
    EXPECT_EQ(c.status, connect_to_server(*f, host.ctx));
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

TEST_F(Session, NewWhereTheMkdirIsRefusedIsNoCreationFailure) {
  Ffcb* f = assign_and_build("f", "/a/x.csv", "host=h new wait_milliseconds=1");
  ClientScript cl = client();
  const std::string missing = cl.says("stat remote: No such file or directory");
  cl.start().cd("/a", missing).exchange("mkdir \"/a\"", cl.says("remote mkdir \"/a\": Permission denied")).cd("/a", missing);
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, DirectoryComesFromTheFilerefNotTheOpenOptions) {
  ASSERT_EQ(kOk, host.assign("d", "/data/dir", "dir host=h wait_milliseconds=1"));
  assigned_.push_back("d");
  OptionBlock* open = host.options("debug");
  Ffcb* f = host.make_ffcb("d", open);
  ASSERT_EQ(OPT_DEBUG, f->flags);  // the open-time flags replaced DIR
  client().start().cd("/data/dir");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, OneLiveClientAcrossReassignRestartAndFailure) {
  Ffcb* f = assign_and_build("f", "/d/x");
  client().start().cd("/d");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  term(f);
  // Reassign keeps the client; the next start replaces it.
  ASSERT_EQ(kOk, host.assign("f", "/e/y", kOpts));
  EXPECT_TRUE(needs_client(*host.record("f")));
  f = host.make_ffcb("f");
  client().start().cd("/e");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(1, k().live_processes());
  term(f);
  // A failed start leaves none.
  f = host.make_ffcb("f");
  k().expect_write("\r\n{MARK}\n").ended();
  EXPECT_EQ(kReported, connect_to_server(*f, host.ctx));
  EXPECT_EQ(0, k().live_processes());
  term(f);
  EXPECT_TRUE(k().ok()) << k().report();
}

TEST_F(Session, AClientThatIsGoneIsReplacedAtTheNextOpen) {
  Ffcb* f = assign_and_build("f", "/d/x.csv");
  client().start().cd("/d");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  FilerefRecord* rec = f->fileref_rec;
  rec->state &= ~FR_FIRST_OPEN;
  EXPECT_FALSE(needs_client(*rec));
  const std::string staging = stage(f);

  // Its output ends in the middle of a reply.
  host.rt.messages.clear();
  ClientScript cl = client();
  cl.get_written("/d/x.csv", staging);
  k().chunk(cl.echo(cl.stat_command("/d/x.csv"))).ended();
  EXPECT_EQ(kReported, getfile(*f));
  EXPECT_EQ(text_of(msg::kStepFailed, {"/d/x.csv"}), attached());
  EXPECT_TRUE(needs_client(*rec));
  EXPECT_EQ(0, k().live_processes());
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, AClientWhoseWriteFailedIsNeverWrittenAgain) {
  Ffcb* f = assign_and_build("f", "/d/x.csv");
  client().start().cd("/d");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  FilerefRecord* rec = f->fileref_rec;
  rec->state &= ~FR_FIRST_OPEN;
  stage(f);
  k().fail(ScriptedKernel::Op::Write);
  EXPECT_EQ(kReported, getfile(*f));
  EXPECT_TRUE(needs_client(*rec));
  EXPECT_EQ(0, k().live_processes());
  EXPECT_TRUE(k().ok()) << k().report();  // a second write would be past the script
  term(f);
  // The next open starts a new client.
  f = host.make_ffcb("f");
  client().start().cd("/d");
  EXPECT_EQ(kOk, connect_to_server(*f, host.ctx));
  EXPECT_EQ(1, k().live_processes());
  EXPECT_EQ(2u, k().commands().size());
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

TEST_F(Session, AConnectionLostLineEndsTheClientInAnyReply) {
  struct Case {
    ClientScript::Kind kind;
    const char* line;
  };
  const Case cases[] = {{ClientScript::kOpenSsh, "Connection to h closed by remote host.\r\n"},
                        {ClientScript::kOpenSsh, "client_loop: send disconnect: Broken pipe\r\n"},
                        {ClientScript::kPsftp, "FATAL ERROR: Remote side unexpectedly closed network connection\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Ffcb* f = assign_and_build("f", "/d/x.csv");
    ClientScript cl = client(c.kind);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    // Whatever came before it, the marker's answer included, the reply failed.
    cl.get_written("/d/x.csv", staging);
    k().chunk(cl.echo(cl.stat_command("/d/x.csv")) + cl.stat_file_reply("/d/x.csv", 3) + c.line);
    EXPECT_EQ(kReported, getfile(*f));
    EXPECT_EQ((std::vector<int>{msg::kClientSaid, msg::kConnectionLost}), numbers());
    EXPECT_EQ(0, k().live_processes());
    EXPECT_TRUE(needs_client(*f->fileref_rec));
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

// The client's last words after a long stream of output: the newest lines
// that fit 511 bytes, whole, oldest first, whatever came before them.
TEST_F(Session, AClientThatEndsIsQuotedByItsLastLines) {
  const std::size_t widths[] = {37, 100, 170, 508, 509, 600};
  for (std::size_t width : widths) {
    SCOPED_TRACE(width);
    Ffcb* f = assign_and_build("f", "/d/x.csv");
    ClientScript cl = client();
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    cl.get_written("/d/x.csv", staging);
    std::string out = cl.echo(cl.stat_command("/d/x.csv")) + cl.stat_file_reply("/d/x.csv", 3);
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
      std::string line = "noise " + std::to_string(i) + " ";
      line.resize(width, static_cast<char>('a' + i % 26));
      lines.push_back(line);
      out += line + "\n";
    }
    k().chunk(out).ended();
    EXPECT_EQ(kReported, getfile(*f));
    const std::string& last = lines.back();
    std::string want = last.size() >= 509 ? last.substr(last.size() - std::min<std::size_t>(last.size(), 511)) : "";
    if (want.empty()) {
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string joined = want.empty() ? *it : *it + " / " + want;
        if (joined.size() > 512) break;
        want = joined;
      }
    }
    const auto& m = host.rt.messages;
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const auto& e) {
      return e.number == msg::kClientSaid && !e.args.empty() && e.args[0] == want;
    })) << (m.empty() ? std::string() : m.front().text);
    done(f);
  }
}

// A reply that did not complete in time ends the client: its late answer
// can never be read as the answer to a later command.
TEST_F(Session, AReplyThatArrivesAfterATimeoutIsNeverRead) {
  for (auto kind : kBoth) {
    SCOPED_TRACE(kind_name(kind));
    Ffcb* f = assign_and_build("f", "/d/x.csv");
    ClientScript cl = client(kind);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    FilerefRecord* rec = f->fileref_rec;
    rec->state &= ~FR_FIRST_OPEN;
    const std::string staging = stage(f);
    cl.get_written("/d/x.csv", staging);
    k().silent();
    host.rt.settings.client_stall_timeout_ms = 1;  // the clock is real: no progress for 1 ms is a stall
    EXPECT_EQ(kReported, getfile(*f));
    host.rt.settings.client_stall_timeout_ms = minihost::Settings{}.client_stall_timeout_ms;
    const std::string text = attached();
    EXPECT_TRUE(text == text_of(msg::kNoOutput) || text == text_of(msg::kStalled, {"0"})) << text;
    EXPECT_EQ(0, k().live_processes()) << "the client was ended";
    EXPECT_TRUE(needs_client(*rec));
    const std::string old_mark = k().marks().back();
    term(f);

    // The next open starts a new client. The old marker's answer, were it
    // to come now, ends nothing: the get reads its own reply.
    f = host.make_ffcb("f");
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging2 = stage(f);
    const std::string late = cl.psftp() ? "psftp> psftp: unknown command \"" + old_mark + "\"\n"
                                        : "sftp> " + old_mark + "\n";
    cl.get_written("/d/x.csv", staging2, [&] { std::ofstream(staging2, std::ios::binary) << "ok"; });
    if (cl.psftp()) {
      cl.stat_answer("/d/x.csv", late + cl.stat_file_reply("/d/x.csv", 2), false);
    } else {
      k().chunk(late + cl.echo(cl.stat_command("/d/x.csv")) + cl.stat_file_reply("/d/x.csv", 2) + cl.earlier_answer());
      k().chunk(cl.echo(cl.get_command("/d/x.csv", staging2)) + cl.answer());
    }
    // The client's words about another token: no evidence for this check,
    // which fails quoting them, and the reply still ends at its own marker.
    EXPECT_EQ(kReported, getfile(*f));
    ASSERT_FALSE(host.rt.messages.empty());
    const std::string token = old_mark.substr(old_mark.find('Q'));
    EXPECT_NE(std::string::npos, host.rt.messages.front().args.at(0).find(token)) << host.rt.messages.front().args.at(0);
    EXPECT_EQ(1, k().live_processes());
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

TEST_F(Session, A255ByteMessageKeepsItsTerminator) {
  const std::string name(300, 'n');
  Ffcb* f = assign_and_build("f", "/d/" + name);
  ClientScript cl = client();
  cl.start().cd("/d");
  ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
  cl.get_missing("/d/" + name, stage(f));
  EXPECT_EQ(kReported, getfile(*f));
  const auto subs = host.rt.take_substitutions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(256u, subs[0].size());
  EXPECT_EQ('\0', subs[0].back());
  EXPECT_TRUE(k().ok()) << k().report();
  term(f);
}

// psftp lists an entry on the channel of its own words: a file named like
// one of them is still a listed file.
TEST_F(Session, AListingLineIsDataWhateverItsNameSays) {
  for (const char* base : {"a: nothing matched", "a: no such file or directory"}) {
    SCOPED_TRACE(base);
    const std::string abs = std::string("/d/") + base;
    Ffcb* f = assign_and_build("f", abs);
    ClientScript cl = client(ClientScript::kPsftp);
    cl.start().cd("/d");
    ASSERT_EQ(kOk, connect_to_server(*f, host.ctx));
    const std::string staging = stage(f);
    cl.get(abs, staging, "abc");
    EXPECT_EQ(kOk, getfile(*f)) << attached();
    EXPECT_TRUE(k().ok()) << k().report();
    done(f);
  }
}

}  // namespace
