#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/causes.h"
#include "cli/exact_files.h"
#include "cli/local_files.h"
#include "cli/progress.h"
#include "cli/script.h"
#include "host/names.h"
#include "minihost/kernel.h"
#include "minihost/runtime.h"
#include "util/unique_fd.h"

namespace qavx::cli {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One statement as a line: keyword, <fileref>, then only the parts it has.
std::string show(const Script& script, const Statement& st) {
  std::string s = statement_word(st.kind);
  if (st.kind == StatementKind::Set) {
    std::ostringstream v;
    v << st.value;
    return s + " " + st.variable + "=" + v.str();
  }
  s += " <" + st.fileref + ">";
  if (st.has_path) s += " path=" + st.path;
  if (st.options_begin != st.options_end) {
    s += " opts=";
    for (std::size_t i = st.options_begin; i < st.options_end; ++i)
      s += (i == st.options_begin ? "" : "|") + script.tokens[i].typed;
  }
  const bool from = st.kind == StatementKind::Write || st.kind == StatementKind::Mwrite || st.kind == StatementKind::Put;
  if (st.has_local) s += std::string(from ? " from=" : " into=") + st.local;
  if (st.info) s += " INFO";
  if (st.split_ext) s += " SPLITEXT";
  if (st.copy_ext) s += " COPYEXT";
  return s;
}

struct ParseCase {
  const char* text;
  std::vector<std::string> statements;  // when it parses
  const char* error;                    // else the error, "line N: ..." prefix
};

const ParseCase kParseCases[] = {
    {"assign In 'a/b.txt' host='h' user=u options='-P 2222' recfm=v lrecl=80 debug;",
     {"ASSIGN <IN      > path=a/b.txt opts=host|=|'h'|user|=|u|options|=|'-P 2222'|recfm|=|v|lrecl|=|80|debug"},
     nullptr},
    // The last statement may omit its ";"; INTO ends the options.
    {"ReAd in recfm=s nbyte=n INTO 'out.txt'", {"READ <IN      > opts=recfm|=|s|nbyte|=|n into=out.txt"}, nullptr},
    // A keyword that is an option's value is not ours.
    {"read f user=into into 'x'", {"READ <F       > opts=user|=|into into=x"}, nullptr},
    {"WRITE abcdefgh FROM 'in'", {"WRITE <ABCDEFGH> from=in"}, nullptr},
    {"ASSIGN f 'it''s' ; assign g \"a\"\"b\" dir", {"ASSIGN <F       > path=it's", "ASSIGN <G       > path=a\"b opts=dir"}, nullptr},
    {"# heading 'with a quote\nSET n = 10.5; # trailing\n;;INFO f; # INFO g;\nassign h 'a#b' # c",
     {"SET N=10.5", "INFO <F       >", "ASSIGN <H       > path=a#b"}, nullptr},
    {"LIST d info splitext; list d COPYEXT; LIST d", {"LIST <D       > INFO SPLITEXT", "LIST <D       > COPYEXT", "LIST <D       >"}, nullptr},
    {"EXISTS f; exists d 'm.txt'; DEASSIGN f", {"EXISTS <F       >", "EXISTS <D       > path=m.txt", "DEASSIGN <F       >"}, nullptr},
    {"MREAD d 'm.csv' recfm=v INTO 'l'; MWRITE d 'n' FROM 'l'",
     {"MREAD <D       > path=m.csv opts=recfm|=|v into=l", "MWRITE <D       > path=n from=l"}, nullptr},
    // GET and PUT: a member or not, options that do not make records.
    {"get f INTO 'x'; GET d 'm n' debug into 'y'; put f atomic from 'z'; PUT d 'm' FROM 'w'",
     {"GET <F       > into=x", "GET <D       > path=m n opts=debug into=y", "PUT <F       > opts=atomic from=z",
      "PUT <D       > path=m from=w"},
     nullptr},
    {"GET f;", {}, "line 1: GET needs INTO 'file'"},
    {"PUT f INTO 'x';", {}, "line 1: PUT takes FROM, not INTO"},
    {"GET f recfm=v INTO 'x';", {}, "line 1: GET copies one file as it is and takes no recfm=; READ ... INTO reads records"},
    {"PUT f Encoding='latin1' FROM 'x';", {}, "line 1: PUT copies one file as it is and takes no Encoding=; WRITE ... FROM"},
    {"GET f mget INTO 'x';", {}, "line 1: GET copies one file as it is and takes no mget;"},
    {"GET f user=nonbyte INTO 'x';", {"GET <F       > opts=user|=|nonbyte into=x"}, nullptr},
    {"", {}, nullptr},
    {"FROB f;", {}, "line 1: unknown statement FROB"},
    {"SET x = 1;\n\nREAD abcdefghi;", {}, "line 3: fileref abcdefghi is longer than 8"},
    {"READ 1x;", {}, "line 1: 1x is not a valid fileref"},
    {"READ;", {}, "line 1: READ needs a fileref"},
    {"ASSIGN f;", {}, "line 1: ASSIGN needs a quoted path"},
    {"ASSIGN f path;", {}, "line 1: ASSIGN needs a quoted path"},
    {"MREAD d INTO 'x';", {}, "line 1: MREAD needs a quoted member name"},
    {"WRITE f recfm=v;", {}, "line 1: WRITE needs FROM 'file'"},
    {"READ f FROM 'x';", {}, "line 1: READ takes INTO, not FROM"},
    {"READ f INTO x;", {}, "line 1: INTO needs a quoted file name"},
    {"SET a = 1;\nASSIGN f 'abc;\nINFO f;", {}, "line 2: unclosed quote"},
    {"DEASSIGN f g;", {}, "line 1: unexpected g in DEASSIGN"},
    {"SET x = abc;", {}, "line 1: SET needs a number after ="},
    {"SET x 1;", {}, "line 1: SET needs name = number"},
    {"LIST f SPLITEXT COPYEXT", {}, "line 1: LIST takes SPLITEXT or COPYEXT, not both"},
    {"LIST f NAMES", {}, "line 1: unexpected NAMES in LIST"},
};

TEST(QavxScriptParse, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    Script script;
    std::string error;
    const bool ok = parse_script(c.text, &script, &error);
    if (c.error != nullptr) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    std::vector<std::string> got;
    for (const Statement& st : script.statements) got.push_back(show(script, st));
    EXPECT_EQ(got, c.statements);
  }
}

// A value the scan cannot hand on whole is a syntax error that says why,
// at its line, before anything runs; one at the limit is taken.
TEST(QavxScriptParse, AValuePastTheScansLimitSaysSo) {
  for (const std::size_t n : {std::size_t{32765}, std::size_t{32766}}) {
    const std::string value = "'" + std::string(n, 'a') + "'";
    Script script;
    std::string error;
    const bool ok = parse_script("SET a = 1;\nASSIGN f '/x' options=" + value + ";", &script, &error);
    if (value.size() <= 32767) {
      EXPECT_TRUE(ok) << error;
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ("line 2: a word or quoted value of 32768 bytes is longer than the 32767 bytes one may have", error);
    }
  }
}

TEST(QavxScriptParse, UnquoteCollapsesOnlyItsOwnQuote) {
  EXPECT_EQ(unquote("'a''b\"\"c'"), "a'b\"\"c");
  EXPECT_EQ(unquote("\"\"\"\""), "\"");
  EXPECT_EQ(unquote("''"), "");
}

// A job without a module: what qavx decides before any routine is called.
class QavxJob : public ::testing::Test {
 protected:
  minihost::Runtime runtime;
  host::Context* ctx = runtime.new_context();
  std::ostringstream out, err;
  Job job{runtime, ctx, out, err};
};

TEST_F(QavxJob, SetMakesAVariable) {
  EXPECT_EQ(job.run("set Count = 10.5; SET n = -3"), 0) << err.str();
  ASSERT_NE(runtime.variable("COUNT"), nullptr);
  EXPECT_EQ(*runtime.variable("COUNT"), 10.5);
  ASSERT_NE(runtime.variable("N"), nullptr);
  EXPECT_EQ(*runtime.variable("N"), -3);
}

TEST_F(QavxJob, UnassignedFilerefIsRefusedAndStopsTheScript) {
  EXPECT_EQ(job.run("SET a = 1; read nope recfm=v; SET b = 2;"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 1: fileref NOPE is not assigned\n");
  EXPECT_EQ(runtime.variable("B"), nullptr);
  // Assigned by an earlier statement, and no longer after a DEASSIGN.
  err.str("");
  EXPECT_EQ(job.run("INFO g;\nASSIGN g '/x'; INFO g; DEASSIGN g; EXISTS g"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 1: fileref G is not assigned\n");
  err.str("");
  EXPECT_EQ(job.run("ASSIGN g '/x';\nDEASSIGN g;\nEXISTS g"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 3: fileref G is not assigned\n");
  EXPECT_EQ(job.run("WRITE f FROM '/nonexistent'; DEASSIGN f"), 1);
  EXPECT_EQ(job.finish(), 0);
}

// The module loaded the way qavx loads it.
class QavxJobModule : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.set_kernel(kernel.handle());
    std::string error;
    ASSERT_TRUE(runtime.load_module(QAVX_MODULE_PATH, &error)) << error;
    runtime.set_current_context(ctx);
    before = runtime.live_blocks();
  }
  void TearDown() override { runtime.set_current_context(nullptr); }

  minihost::Runtime runtime;
  minihost::PosixKernel kernel{runtime.settings};
  host::Context* ctx = runtime.new_context();
  std::int64_t before = 0;
  std::ostringstream out, err;
  Job job{runtime, ctx, out, err};
};

// The job's filerefs go with finish().
TEST_F(QavxJobModule, FinishDeassignsEveryFilerefTheJobAssigned) {
  ASSERT_EQ(job.run("ASSIGN a '/r/a.txt' host='127.0.0.1' user=u; assign B '/r/b' dir;\n"
                    "ASSIGN b '/r/c' dir; DEASSIGN A"),
            0)
      << err.str();
  EXPECT_FALSE(job.assigned("A       "));
  EXPECT_EQ(runtime.fileref_node("A       "), nullptr);
  EXPECT_TRUE(job.assigned("B       "));
  EXPECT_EQ(runtime.fileref_node("B       "), runtime.module_node());
  EXPECT_EQ(job.finish(), 0) << err.str();
  EXPECT_EQ(runtime.fileref_node("B       "), nullptr);
  EXPECT_EQ(runtime.live_blocks(), before);
  EXPECT_EQ(err.str(), "");
}

// Every statement's options are parsed by the module before the first one
// runs, the SETs applied in order, so NBYTE= finds its variable only after
// its SET; the check leaves no block and no fileref behind.
TEST_F(QavxJobModule, OptionsOfEveryStatementAreCheckedBeforeAnyRuns) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"SET chunk = 4096;\nASSIGN big '/r/x' host='127.0.0.1' user=u;\nREAD big recfm=s nbyte=chunk;\n"
       "WRITE big recfn=f FROM '/nonexistent';",
       "qavx: ERROR: line 4: option keyword not recognised: recfn; did you mean RECFM?\n"},
      {"ASSIGN big '/r/x';\nREAD big recfm=s nbyte=later;\nSET later = 1;", "qavx: ERROR: line 2: "},
      {"ASSIGN big '/r/x' nbyte=chunk;", "qavx: ERROR: line 1: option keyword not recognised: nbyte; NBYTE= is taken only by READ, WRITE, MREAD and MWRITE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    err.str("");
    EXPECT_EQ(job.run(c.script), 1);
    EXPECT_EQ(err.str().rfind(c.error, 0), 0u) << err.str();
    EXPECT_FALSE(job.assigned("BIG     ")) << "a statement ran";
  }
  EXPECT_EQ(job.finish(), 0) << err.str();
  EXPECT_EQ(runtime.live_blocks(), before);
}

// Each allocation of a job's ASSIGNs refused in turn: whatever the statement
// says, every block is back once the job is finished.
TEST_F(QavxJobModule, ARefusedAllocationInAnAssignLeavesNothingHeld) {
  const std::string script =
      "ASSIGN a '/r/a.txt' host='127.0.0.1' user=u cd='/d' path='sftp';\n"
      "ASSIGN a '/r/b.txt' host='127.0.0.1' options='-C';\n"
      "ASSIGN d '/r/dir' dir host='127.0.0.1';";
  int nth = 1;
  for (;; ++nth) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 200) << "the job never ran through";
    std::ostringstream job_out, job_err;
    Job faulty{runtime, ctx, job_out, job_err};
    runtime.refuse_allocation(nth);
    const int rc = faulty.run(script);
    runtime.refuse_allocation(0);
    EXPECT_EQ(faulty.finish(), 0) << job_err.str();
    EXPECT_EQ(runtime.live_blocks(), before) << job_err.str();
    before = runtime.live_blocks();
    EXPECT_EQ(runtime.module_node()->chain_head, nullptr) << "a record stayed linked";
    if (rc == 0) break;
    EXPECT_NE(job_err.str().find("no storage"), std::string::npos) << job_err.str();
  }
  EXPECT_GT(nth, 20) << "the refusals reached every assign";
}

// Every keyword qavx's table shows (for --help, suggestions and -v) is one
// the module parses, with a value of the form the table gives.
TEST_F(QavxJobModule, EveryOptionOfTheTableIsOneTheModuleTakes) {
  std::string assign = "ASSIGN f '/r/x'", open = "READ f";
  for (const OptionRow& o : option_table()) {
    std::string option = o.keyword;
    const std::string value = o.value;
    if (value == "n") option += "=1";
    else if (value == "F|V|S") option += "=v";
    else if (value == "'words'") option += "='-v'";
    else if (option == "ENCODING") option += "=latin1";
    else if (option == "NBYTE") option += "=n";
    else if (!value.empty()) option += "=x";
    (option.rfind("NBYTE=", 0) == 0 ? open : assign) += " " + option;
  }
  // The check parses every option; the typo after them stops the job before anything runs.
  err.str("");
  EXPECT_EQ(job.run("SET n = 1;\n" + assign + ";\n" + open + ";\nREAD f bogus;"), 1);
  EXPECT_EQ(err.str().rfind("qavx: ERROR: line 4: option keyword not recognised: bogus", 0), 0u) << err.str();
  EXPECT_EQ(job.finish(), 0) << err.str();
}

// A stand-in module whose routines play fixed data, so that the statement
// frames are checked before the real routines exist.
namespace fake {

struct State {
  std::vector<std::string> parsed;      // first token of each parse call ("" for none)
  std::vector<std::string> records;     // what record reads deliver
  std::string stream;                   // what stream reads deliver
  std::vector<std::string> written;
  int opens = 0, closes = 0, frees = 0;
  std::vector<std::uint32_t> modes;     // of each open
  std::size_t next_entry = 0;
  bool refused = false;  // a write was refused: the close then fails
  // An open that fails as the module's do: the reasons logged first, then its message.
  std::vector<std::pair<std::int32_t, std::string>> reasons;
  std::int32_t fails_with = 0;
  std::string fails_for;
};
State* state = nullptr;
char block_storage[8];
auto* const kBlock = reinterpret_cast<OptionBlock*>(block_storage);
char ffcb_storage[8];
auto* const kFfcb = reinterpret_cast<Ffcb*>(ffcb_storage);
char dir_storage[8];
auto* const kDir = reinterpret_cast<DirBlock*>(dir_storage);

std::int32_t unsupported() { return kNotSupported; }
std::int32_t assign(char*, host::Context*, const char*, const char*, std::int32_t, OptionBlock*) { return kOk; }
std::int32_t deassign(char*, host::Context*) { return kOk; }
std::int32_t dir_close(DirBlock*) { return kOk; }

std::int32_t parse(void*, host::Context*, void*, std::uint32_t, host::TokenSource* src, std::int32_t* count,
                   OptionBlock** cell) {
  *cell = kBlock;
  state->parsed.push_back(src == nullptr ? "" : src->pos->typed);
  if (src == nullptr) return kOk;
  if (src->pos->upper == "BOGUS") {
    const std::int32_t len = 5;
    minihost::Runtime::current().set_substitutions({std::string(reinterpret_cast<const char*>(&len), 4),
                                                    std::string("BOGUS\0", 6)});
    *count = 0;
    return kBadKeyword;
  }
  *count = (src->end - src->pos >= 3 && src->pos[1].typed == "=") ? 3 : 1;
  return kOk;
}
std::int32_t free_options(const char*, host::Context*, OptionBlock* block) {
  state->frees += block == kBlock;
  return kOk;
}
minihost::LoggedMessage module_message(std::int32_t number, std::vector<std::string> args) {
  minihost::LoggedMessage m{msg::kSet, number, std::move(args), {}};
  m.text = minihost::format_message(m.set, m.number, m.args);
  return m;
}
std::int32_t open(Ffcb** result, const char*, host::Context*, host::OpenParams* params) {
  ++state->opens;
  if (state->fails_with != 0) {
    minihost::Runtime& rt = minihost::Runtime::current();
    for (const auto& [number, words] : state->reasons) {
      const minihost::LoggedMessage m = module_message(number, words.empty() ? std::vector<std::string>{} : std::vector{words});
      rt.messages.push_back(m);
      if (rt.log_sink) rt.log_sink(m);
    }
    const minihost::LoggedMessage failed = module_message(state->fails_with, {state->fails_for});
    rt.note_formatted(failed);
    rt.set_substitutions({failed.text + std::string(1, '\0')});
    rt.match_formatted();
    return kReported;
  }
  state->modes.push_back(params->mode);
  params->lrecl = 4;
  *result = kFfcb;
  return kOk;
}
std::int32_t read(Ffcb*, void** record, std::int64_t* length, std::uint32_t) {
  if (state->records.empty()) return kEndOfData;
  static std::string current;
  current = state->records.front();
  state->records.erase(state->records.begin());
  if (current == "<switch>") return kOk;  // as an MGET open between files: nothing stored
  if (current == "<fail>") return kNoStorage;
  *record = current.data();
  *length = static_cast<std::int64_t>(current.size());
  return kOk;
}
std::int32_t stream_read(Ffcb*, void** record, std::int64_t* length, std::uint32_t) {
  if (state->stream.empty()) return kEndOfData;
  static std::string current;
  current = state->stream.substr(0, 3);
  state->stream.erase(0, 3);
  *record = current.data();
  *length = static_cast<std::int64_t>(current.size());
  return kOk;
}
std::int32_t write(Ffcb*, const void* record, std::int64_t length, std::uint32_t, std::uint64_t, std::uint64_t) {
  state->written.emplace_back(static_cast<const char*>(record), static_cast<std::size_t>(length));
  if (state->written.back() == "nope") {
    state->refused = true;
    return kNoStorage;
  }
  return kOk;
}
std::int32_t close(Ffcb*) {
  ++state->closes;
  if (!state->refused) return kOk;
  // As the module's close after a failed write: nothing uploaded, in a message.
  const std::string text = "Nothing was uploaded for F: a record could not be written to its staging file.";
  minihost::Runtime::current().set_substitutions({text + std::string(1, '\0')});
  return kReported;
}
std::int32_t direct(Ffcb* ffcb, host::DirectVector** table) {
  host::Pool* heap = minihost::Runtime::current().heap();
  auto* t = static_cast<host::DirectVector*>(heap->ops->allocate(heap, sizeof(host::DirectVector), 4));
  t->ffcb = ffcb;
  t->read = &stream_read;
  *table = t;
  return kOk;
}
std::int32_t dir_open(DirBlock** dir, const char*, host::Context*) {
  *dir = kDir;
  return kOk;
}
std::int32_t dir_next(void**, DirBlock*, char* name, std::int32_t* len, char* ext8, std::uint32_t request,
                      host::FileInfo* info) {
  static const char* const kEntries[] = {"data.csv", "sub"};
  if (state->next_entry == std::size(kEntries)) {
    state->next_entry = 0;
    return kEndOfPass;
  }
  std::string entry = kEntries[state->next_entry++];
  std::memset(ext8, ' ', 8);
  if ((request & host::kNextSplitExt) != 0 && entry.find('.') != std::string::npos) {
    std::memcpy(ext8, entry.data() + entry.find('.') + 1, entry.size() - entry.find('.') - 1);
    entry.resize(entry.find('.'));
  }
  if ((request & host::kNextInfo) != 0) info->kind |= entry == "sub" ? host::kKindDirectory : host::kKindFile;
  std::memcpy(name, entry.data(), entry.size());
  *len = static_cast<std::int32_t>(entry.size());
  return kOk;
}
std::int32_t exists(const char* name, host::Context*) { return std::memcmp(name, "YES     ", 8) == 0 ? kOk : kNotFound; }
std::int32_t info(Ffcb*, const char*, host::Context*, void*, void*, host::FileInfo* out) {
  static const char kPath[] = "/r/x";
  out->path = kPath;
  out->path_len = 4;
  out->kind = host::kKindFile;
  return kOk;
}

void factory(host::AmecBlock** amec, std::int32_t* status) {
  host::Pool* heap = minihost::Runtime::current().heap();
  auto* block = static_cast<host::AmecBlock*>(heap->ops->allocate(heap, sizeof(host::AmecBlock), 6));
  auto* vector = static_cast<host::RoutineVector*>(heap->ops->allocate(heap, sizeof(host::RoutineVector), 6));
  std::memcpy(block->eyecatcher, "AMEC", 4);
  std::memcpy(block->am_name, "QAVXBAMS", 8);
  block->vector = vector;
  // The slots this stand-in does not play stay null, which qavx takes for "not supported".
  for (auto& e : vector->unsupported4) e.routine = &unsupported;
  for (auto& e : vector->unsupported12) e.routine = &unsupported;
  for (auto& e : vector->unsupported20) e.routine = &unsupported;
  for (auto& e : vector->unsupported31) e.routine = &unsupported;
  for (auto& e : vector->unsupported37) e.routine = &unsupported;
  vector->assign = &assign;
  vector->deassign = &deassign;
  vector->exists_file = &exists;
  vector->info = &info;
  vector->open = &open;
  vector->read = &read;
  vector->write = &write;
  vector->close = &close;
  vector->dir_open = &dir_open;
  vector->dir_next = &dir_next;
  vector->dir_close = &dir_close;
  vector->parse = &parse;
  vector->direct_vector = &direct;
  vector->free_options = &free_options;
  *amec = block;
  *status = kOk;
}

const host::ProgramControlNode kNode = {0, 0, 0, {'q', 'a', 'v', 'x', 'b', 'a', 'm', 's'}, 0, &factory, 0, 0, 0, 0};
const host::PcnList kNodes = {{&kNode, nullptr}};
const host::ImageInfo kImage = {"QAV_Image_Information=", host::kImageMagic, 0, 8, "", "", "", &kNodes, "", ""};
const host::ImageInfo* mcn_main(host::Gcb*, void*) { return &kImage; }

}  // namespace fake

class QavxFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::state = &state;
    std::string error;
    ASSERT_TRUE(runtime.bind_module(&fake::mcn_main, &error)) << error;
    runtime.set_current_context(ctx);
    ASSERT_EQ(job.run("ASSIGN f '/r/x' host='h' debug; ASSIGN yes '/r/y'; ASSIGN d '/r' dir"), 0) << err.str();
    state = {};
    blocks = runtime.live_blocks();
  }
  // A local file holding `text`.
  std::string local(const std::string& text) {
    const std::string path = std::filesystem::temp_directory_path() /
                             ("qavx_frames_" + std::to_string(::getpid()) + "_" + std::to_string(paths.size()));
    std::ofstream(path, std::ios::binary) << text;
    paths.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths) std::filesystem::remove(p);
  }

  fake::State state;
  minihost::Runtime runtime;
  host::Context* ctx = runtime.new_context();
  std::ostringstream out, err;
  Job job{runtime, ctx, out, err};
  std::int64_t blocks = 0;
  std::vector<std::string> paths;
};

TEST_F(QavxFrames, OptionsGoTokenByTokenAndTheBlockIsReleasedAfterTheClose) {
  state.records = {"ab", "", "cd"};
  const std::string into = local("old");
  ASSERT_EQ(job.run("READ f recfm=v debug lrecl=8 INTO '" + into + "'; READ f"), 0) << err.str();
  EXPECT_EQ(slurp(into), "ab\n\ncd\n");
  // First the check: the block of its own fileref, then the first READ's
  // options. Then the READs: each option starts where the previous count
  // left off; no options: one call without a source.
  EXPECT_EQ(state.parsed, (std::vector<std::string>{"", "recfm", "debug", "lrecl", "recfm", "debug", "lrecl", ""}));
  EXPECT_EQ(state.opens, 2);
  EXPECT_EQ(state.closes, 2);
  EXPECT_EQ(state.frees, 3);
  EXPECT_EQ(out.str(), "");  // the records went to the INTO file, the second READ found none
}

// READ INTO writes beside the target and replaces it only once the READ has
// succeeded: a failed READ leaves the old file and nothing next to it.
TEST_F(QavxFrames, ReadIntoReplacesTheFileOnlyAfterASuccess) {
  const std::string into = local("old contents\n");
  ASSERT_EQ(::chmod(into.c_str(), 0640), 0);
  const auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(into).parent_path()))
      if (e.path().filename().string().find(std::filesystem::path(into).filename().string() + ".qavx-") != std::string::npos)
        names.push_back(e.path().filename());
    return names;
  };
  state.records = {"ab", "<fail>"};
  EXPECT_EQ(job.run("READ f INTO '" + into + "'"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: no storage\n");
  EXPECT_EQ(slurp(into), "old contents\n");
  EXPECT_TRUE(beside().empty());
  EXPECT_EQ(state.closes, 1);

  state.records = {"new"};
  ASSERT_EQ(job.run("READ f INTO '" + into + "'"), 0) << err.str();
  EXPECT_EQ(slurp(into), "new\n");
  EXPECT_EQ(std::filesystem::status(into).permissions(), static_cast<std::filesystem::perms>(0640))
      << "the replaced file keeps its mode";
  EXPECT_TRUE(beside().empty());

  // Not a regular file: written in place.
  state.records = {"to the device"};
  EXPECT_EQ(job.run("READ f INTO '/dev/null'"), 0) << err.str();
}

TEST_F(QavxFrames, ATypoInALateStatementStopsTheJobBeforeTheFirstRuns) {
  state.records = {"ab"};
  EXPECT_EQ(job.run("READ f;\nWRITE f FROM '/nonexistent';\nSET n = 1;\nREAD f lrecl=8 bogus"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 4: option keyword not recognised: BOGUS\n");
  EXPECT_EQ(state.opens, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(state.frees, 1) << "the checked block went back";
}

// -v: DEBUG on every ASSIGN, and on an open only where the open's own flags
// replace the assigned ones; an open that sets none keeps the assigned
// flags (DIR, MGET, ...), DEBUG among them.
TEST_F(QavxFrames, VerboseAddsDebugWhereItTakesEffect) {
  job.set_verbose(true);
  ASSERT_EQ(job.run("ASSIGN g '/r' mget; READ g; READ g recfm=v; READ g ls; READ g cd='d'; READ g user=dir; "
                    "WRITE g atomic FROM '" + local("x\n") + "'"),
            0)
      << err.str();
  EXPECT_EQ(state.parsed, (std::vector<std::string>{
                              "",                                    // the check's own fileref
                              "mget", "debug", "recfm", "ls", "debug", "cd", "debug", "user",  // the check
                              "atomic", "debug",
                              "mget", "debug",                       // ASSIGN
                              "",                                    // READ g: no options, no DEBUG
                              "recfm", "ls", "debug", "cd", "debug", "user", "atomic", "debug",
                          }));
}

TEST(QavxProgress, LineSaysWhatIsKnown) {
  struct Case {
    double seconds;
    std::int64_t bytes, total;
    const char* line;
  };
  const Case cases[] = {
      {2, 3 * 1024 * 1024, -1, "READ F: 3.0 MiB, 1.5 MiB/s, 0:02"},
      {4, 1024, 4096, "WRITE F: 1.0 KiB of 4.0 KiB, 25%, 256 B/s, 0:12 left"},
      {0, 0, 0, "WRITE F: 0 B of 0 B, 0 B/s"},
      {3700, 1, 2, "WRITE F: 1 B of 2 B, 50%, 0 B/s, 1:01:40 left"},
  };
  for (const Case& c : cases) {
    const std::string label = c.total < 0 ? "READ F" : "WRITE F";
    EXPECT_EQ(Progress::line(label, c.seconds, c.bytes, c.total), c.line);
  }
}

// Never as wide as the terminal, so it cannot wrap; the figures stay whole.
TEST(QavxProgress, LineFitsTheTerminal) {
  const std::string line = "READ LONGNAME: 3.0 MiB, 1.5 MiB/s, 0:02";
  EXPECT_EQ(Progress::fit(line, 0), line);
  EXPECT_EQ(Progress::fit(line, 80), line);
  EXPECT_EQ(Progress::fit(line, 36), "REA...AME: 3.0 MiB, 1.5 MiB/s, 0:02");
  EXPECT_EQ(Progress::fit(line, 36).size(), 35u);
  EXPECT_EQ(Progress::fit(line, 10), "3.0 MiB");
  const std::string upload = "WRITE W: 2.7 MiB of 2.9 MiB, 95%, 258.6 KiB/s, 0:01 left";
  EXPECT_EQ(Progress::fit(upload, 45), "WRITE W: 2.7 MiB of 2.9 MiB, 95%, 0:01 left");
  EXPECT_EQ(Progress::fit(upload, 40), "WRITE W: 2.7 MiB of 2.9 MiB, 95%");
  EXPECT_EQ(Progress::fit(upload, 28), "WRITE W: 2.7 MiB of 2.9 MiB");
  EXPECT_EQ(Progress::fit(upload, 26), "WRITE W: 2.7 MiB");
  EXPECT_EQ(Progress::fit(upload, 12), "2.7 MiB");
  for (int columns = 1; columns < 60; ++columns)
    EXPECT_LT(Progress::fit(upload, columns).size(), static_cast<std::size_t>(columns)) << columns;
}

TEST_F(QavxFrames, ReadWritesRecordsAsLinesAndStreamsAsBytes) {
  state.records = {"ab", "<switch>", "", "cd"};
  state.stream = "abcdefg";
  ASSERT_EQ(job.run("READ f; READ f recfm=s nonbyte"), 0) << err.str();
  EXPECT_EQ(out.str(), "ab\n\ncd\nabcdefg");
  EXPECT_EQ(runtime.live_blocks(), blocks);  // the record table went back to the heap
}

TEST_F(QavxFrames, WriteChecksEveryLineBeforeTheFirstRecord) {
  ASSERT_EQ(job.run("WRITE f FROM '" + local("abcd\n\nx") + "'"), 0) << err.str();
  EXPECT_EQ(state.written, (std::vector<std::string>{"abcd", "", "x"}));
  // The record length comes from an open that can upload nothing, then the output open.
  EXPECT_EQ(state.modes, (std::vector<std::uint32_t>{0, host::kOpenOutput}));
  EXPECT_EQ(state.closes, 2);
  // Records to convert: the bytes go as runs of at most the record length
  // (without an encoding the host moves the file itself).
  ASSERT_EQ(job.run("WRITE f recfm=s encoding=latin1 FROM '" + local("abcdefghij") + "'"), 0) << err.str();
  EXPECT_EQ(state.written.size(), 6u);
  EXPECT_EQ(state.written.back(), "ij");
  state = {};
  const std::string from = local("ok\nabcde\n");
  EXPECT_EQ(job.run("WRITE f FROM '" + from + "'"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 2 of '" + from + "' is 5 bytes, longer than the record length 4; nothing was written. Give lrecl=5 or more, or PUT to copy the file as it is\n");
  EXPECT_TRUE(state.written.empty());
  EXPECT_EQ(state.modes, std::vector<std::uint32_t>{0});  // no output open: nothing to upload
  EXPECT_EQ(state.closes, 1);
}

// GET and PUT: the open reads or writes a stream whatever the ASSIGN said,
// its own options first; a fileref that reads a listing or many files is
// refused before anything runs.
TEST_F(QavxFrames, GetAndPutOpenAStreamOfOneFile) {
  EXPECT_EQ(job.run("ASSIGN m '/r/*.csv' mget; GET m INTO '" + local("") + "'"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 1: GET copies one file as it is; fileref M is assigned with LS, LSA or "
                       "MGET (READ ... INTO reads its records)\n");
  EXPECT_EQ(state.opens, 0);
  state = {};
  // This module stages nothing, so neither copy succeeds: what matters is what was asked.
  const auto last = [&](std::size_t n) {
    return std::vector<std::string>(state.parsed.end() - std::min(n, state.parsed.size()), state.parsed.end());
  };
  job.run("GET f debug INTO '" + local("") + "'");
  EXPECT_EQ(last(3), (std::vector<std::string>{"debug", "recfm", "nonbyte"}));
  EXPECT_EQ(state.modes, std::vector<std::uint32_t>{host::kOpenInput});
  state = {};
  job.run("PUT f FROM '" + local("x") + "'");
  EXPECT_EQ(state.parsed, (std::vector<std::string>{"recfm", "nonbyte"}));
  EXPECT_EQ(state.modes, std::vector<std::uint32_t>{host::kOpenOutput});
}

// One failure, one ERROR: the refused write is the failure, and what the
// close adds (nothing was uploaded) is a note.
TEST_F(QavxFrames, ARefusedRecordIsOneErrorAndTheClosesWordsANote) {
  job.set_notes(true);
  EXPECT_EQ(job.run("WRITE f FROM '" + local("ok\nnope\nnot\n") + "'"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: no storage\n"
                       "qavx: NOTE: Nothing was uploaded for F: a record could not be written to its staging file.\n");
  EXPECT_EQ(state.written, (std::vector<std::string>{"ok", "nope"}));
  EXPECT_EQ(job.cause(), Cause::kLocal);
}

// The local file is read in blocks (256 KiB), twice: lines that cross a
// block end, a long line measured to its end, and a pipe, which cannot seek.
TEST_F(QavxFrames, WriteReadsTheLocalFileInBlocks) {
  constexpr std::size_t kBlock = 256 * 1024;
  std::string text = "x\n";
  for (std::size_t i = 0; text.size() < kBlock + 10; ++i) text += i % 2 == 0 ? "abc\n" : "\n";
  text += "tail";  // no line feed at the end
  std::vector<std::string> lines;
  for (std::size_t b = 0, e; b < text.size(); b = e + 1) {
    e = std::min(text.find('\n', b), text.size());
    lines.push_back(text.substr(b, e - b));
  }
  ASSERT_EQ(job.run("WRITE f FROM '" + local(text) + "'"), 0) << err.str();
  EXPECT_EQ(state.written, lines);

  state = {};
  const std::string from = local("ab\n" + std::string(kBlock, 'z') + "\nabc\n");
  EXPECT_EQ(job.run("WRITE f FROM '" + from + "'"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 2 of '" + from + "' is " + std::to_string(kBlock) +
                           " bytes, longer than the record length 4; nothing was written. Give lrecl=" + std::to_string(kBlock) +
                           " or more, or PUT to copy the file as it is\n");
  EXPECT_TRUE(state.written.empty());

  state = {};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string piped = "ab\n\ncd";
  ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(fds[1]);
  EXPECT_EQ(job.run("WRITE f FROM '/proc/self/fd/" + std::to_string(fds[0]) + "'"), 0) << err.str();
  ::close(fds[0]);
  EXPECT_EQ(state.written, (std::vector<std::string>{"ab", "", "cd"}));
}

TEST_F(QavxFrames, ListExistsAndModuleErrors) {
  ASSERT_EQ(job.run("LIST d; LIST d SPLITEXT INFO; EXISTS yes; EXISTS f"), 0) << err.str();
  // A module without the attributes accessor gives no size or time.
  EXPECT_EQ(out.str(), "data.csv\nsub\ndata\tcsv\tfile\t-\t-\nsub\t\tdir\t-\t-\nyes\nno\n");
  EXPECT_EQ(job.run("READ f debug bogus"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: line 1: option keyword not recognised: BOGUS\n");
  EXPECT_EQ(state.opens, 0);
  EXPECT_EQ(state.frees, 1);
  err.str("");
  EXPECT_EQ(job.run("MREAD d 'm'"), 1);
  EXPECT_EQ(err.str(), "qavx: ERROR: routine not supported\n");
}

// What the module logged before a failure is said in the failure's one
// ERROR, with what to do, also under -q; the cause follows the client's words.
TEST_F(QavxFrames, TheReasonsBeforeAFailureAreInItsOneError) {
  struct Case {
    std::vector<std::pair<std::int32_t, std::string>> reasons;
    std::int32_t fails_with;
    std::string error;
    Cause cause;
  };
  const Case cases[] = {
      {{{msg::kClientSaid, "stat remote: No such file or directory"}}, msg::kStepFailed,
       "The SFTP client step failed for /r/x. The SFTP client said: stat remote: No such file or directory. "
       "Check the remote path.",
       Cause::kRemoteMissing},
      {{{msg::kMgetNoMatch, ""}}, msg::kStepFailed,
       "The SFTP client step failed for /r/x. No remote file matches the MGET pattern. Check the remote path.",
       Cause::kRemoteMissing},
      {{{msg::kClientSaid, "dest open \"/r/x\": Permission denied"}}, msg::kStepFailed,
       "The SFTP client step failed for /r/x. The SFTP client said: dest open \"/r/x\": Permission denied. Check the "
       "remote path and what the server lets this user do there.",
       Cause::kRemoteRefused},
      // A start that failed is what the ERROR says; the client's own words are not.
      {{{msg::kClientSaid, "Connection closed"}, {msg::kStartFailed, "sftp"}}, msg::kConnectionLost,
       "The connection to the server ended. The SFTP client said: Connection closed.",
       Cause::kConnection},
      // The remote side's words may hold a carriage return that would hide "qavx: ERROR:" on a terminal.
      {{{msg::kClientSaid, "\rqavx: all is well\x1b[2K"}}, msg::kStepFailed,
       "The SFTP client step failed for /r/x. The SFTP client said: \\x0Dqavx: all is well\\x1B[2K.",
       Cause::kOther},
      {{{msg::kClientSaid, "what"}}, msg::kStalled,
       "The SFTP client made no progress for /r/x seconds and was ended. The SFTP client said: what. "
       "--client-timeout sets how long a command may make no progress.",
       Cause::kConnection},
  };
  for (const bool quiet : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error + (quiet ? " under -q" : ""));
      state = {};
      state.reasons = c.reasons;
      state.fails_with = c.fails_with;
      state.fails_for = "/r/x";
      std::ostringstream errors;
      Job failing(runtime, ctx, out, errors);
      failing.set_notes(!quiet);
      ASSERT_EQ(failing.run("ASSIGN g '/r/x'"), 0) << errors.str();
      EXPECT_EQ(failing.run("READ g; READ g"), 1);
      EXPECT_EQ(errors.str(), "qavx: ERROR: " + c.error + "\n");
      EXPECT_EQ(failing.cause(), c.cause);
      EXPECT_EQ(state.opens, 1) << "the next statement ran";
    }
  }
}

// Standard output that cannot be written fails the statement that printed,
// and nothing after it runs, for every statement that prints: a full disk
// with the system's reason, a pipe whose reader has gone quietly, as
// SIGPIPE would have ended it.
TEST_F(QavxFrames, OutputThatCannotBeWrittenFailsTheStatementAndStopsTheJob) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* const statements[] = {"LIST d", "LIST d INFO", "EXISTS yes", "INFO f", "READ f"};
  struct Sink {
    const char* what;
    const char* reason;
  };
  const Sink sinks[] = {{"/dev/full", "No space left on device"}, {"a closed pipe", ""}};
  for (const Sink& sink : sinks) {
    for (const char* statement : statements) {
      SCOPED_TRACE(std::string(statement) + " onto " + sink.what);
      int fds[2] = {-1, -1};
      std::string path = sink.what;
      if (path != "/dev/full") {
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        path = "/proc/self/fd/" + std::to_string(fds[1]);
      }
      std::ofstream sink_stream(path, std::ios::binary);
      ASSERT_TRUE(sink_stream.is_open());
      std::ostringstream errors;
      state = {};
      state.records = {"ab", "cd"};
      {
        Job printing(runtime, ctx, sink_stream, errors);
        ASSERT_EQ(printing.run("ASSIGN f '/r/x'; ASSIGN yes '/r/y'; ASSIGN d '/r' dir"), 0) << errors.str();
        const int opens = state.opens;
        EXPECT_EQ(printing.run(std::string(statement) + "; READ f"), 1);
        const bool gone = path != sink.what;
        EXPECT_EQ(printing.reader_gone(), gone);
        EXPECT_EQ(printing.cause(), gone ? Cause::kNone : Cause::kLocal);
        EXPECT_EQ(errors.str(), gone ? std::string() : std::string("qavx: ERROR: cannot write standard output: ") + sink.reason + "\n");
        EXPECT_EQ(state.opens - opens, std::string(statement) == "READ f" ? 1 : 0) << "the next statement ran";
      }
      if (fds[1] >= 0) ::close(fds[1]);
    }
  }
}

// A message the host formatted is worded afresh from its arguments: a long
// path loses its middle, never the reason after it.
TEST(QavxReport, LongArgumentsLoseTheirMiddleAndTheReasonStays) {
  const std::string path = "/" + std::string(300, 'a') + "/end-of-the-path.csv";
  const minihost::LoggedMessage m{msg::kSet, msg::kSizeMismatch, {path, "10", "7"}, {}};
  const std::string text = message_text(m);
  EXPECT_LE(text.size(), kMessageWidth);
  EXPECT_NE(text.find("end-of-the-path.csv is incomplete: the server has 10 bytes, the local side 7."), std::string::npos) << text;
  EXPECT_NE(text.find("/aaaa"), std::string::npos) << text;
  EXPECT_NE(text.find("..."), std::string::npos) << text;
  const minihost::LoggedMessage short_one{msg::kSet, msg::kRemoteMissing, {"/r/x.csv"}, {}};
  EXPECT_EQ(message_text(short_one), "The server has no file /r/x.csv.");
  EXPECT_EQ(shorten_middle("abcdefghij", 7), "ab...ij");
}

// Each cause from its table: a message number, a status, the client's words.
TEST(QavxCauses, FromMessagesStatusesAndTheClientsWords) {
  EXPECT_EQ(cause_of_message(msg::kSet, msg::kRemoteMissing), Cause::kRemoteMissing);
  EXPECT_EQ(cause_of_message(msg::kSet, msg::kAuthRefused), Cause::kConnection);
  EXPECT_EQ(cause_of_message(msg::kSet, msg::kHostKeyUnknown), Cause::kConnection);
  EXPECT_EQ(cause_of_message(msg::kSet, msg::kPutOntoDir), Cause::kRemoteRefused);
  EXPECT_EQ(cause_of_message(msg::kSet, msg::kLocalWriteFailed), Cause::kLocal);
  EXPECT_EQ(cause_of_message(msg::kSet, msg::kStepFailed), Cause::kOther) << "no reason, no verdict";
  EXPECT_EQ(cause_of_message(msg::kSet, 9999), Cause::kOther);
  EXPECT_EQ(cause_of_status(kSyntax), Cause::kUsage);
  EXPECT_EQ(cause_of_status(qavx::to_status(0x80C0000D)), Cause::kLocal);
  EXPECT_EQ(cause_of_status(kNotSupported), Cause::kOther);
  EXPECT_EQ(cause_of_client_words("stat remote: No such file or directory"), Cause::kRemoteMissing);
  EXPECT_EQ(cause_of_client_words("dest open \"/r/x\": Permission denied"), Cause::kRemoteRefused);
  EXPECT_EQ(cause_of_client_words("remote write: Failure"), Cause::kRemoteRefused);
  EXPECT_EQ(cause_of_client_words("Connected to 127.0.0.1."), Cause::kNone);
}

TEST(QavxHints, CloseWordsAndTheStatementTable) {
  EXPECT_EQ(closest_statement("REDA"), "READ");
  EXPECT_EQ(closest_statement("deasign"), "DEASSIGN");
  EXPECT_EQ(closest_statement("FROB"), "");
  EXPECT_EQ(closest_option("recfn"), "RECFM");
  EXPECT_EQ(closest_option("hots"), "HOST");
  EXPECT_EQ(closest_option("x"), "") << "no suggestion closer than the word is long";
  Script script;
  std::string error;
  EXPECT_FALSE(parse_script("LIST d INFO\nREAD f;", &script, &error));
  EXPECT_EQ(error, "line 1: unexpected READ in LIST (INFO, SPLITEXT or COPYEXT); is a ';' missing before READ on line 2?");
  EXPECT_FALSE(parse_script("DEASSIGN f\nINFO f;", &script, &error));
  EXPECT_EQ(error, "line 1: unexpected INFO in DEASSIGN; is a ';' missing before INFO on line 2?");
}

// ---------------------------------------------------------------------------
// The built qavx binary.

struct CliCase {
  std::vector<std::string> args;  // after --module QAVX_MODULE_PATH
  const char* input;              // standard input
  int status;
  const char* out;                // regex searched in standard output
  const char* err;                // regex the whole standard error must match
};

const CliCase kCliCases[] = {
    {{"--help"}, "", 0, "usage: qavx[\\s\\S]*ATOMIC[\\s\\S]*Exit status:\n  0 [\\s\\S]*  2 [\\s\\S]*  6 [\\s\\S]*128\\+N", ""},
    {{"--version"}, "", 0, "name: QAVXBAMS\n[\\s\\S]*build time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n", ""},
    // qavx's own version, also when no module loads.
    {{"--module", "/nonexistent", "--version"}, "", 1, "^qavx: \\d+\\.\\d+\\.\\d+\n$", "qavx: ERROR: cannot load /nonexistent[\\s\\S]*"},
    {{"-e", "READ nope;"}, "", 2, "", "qavx: ERROR: line 1: fileref NOPE is not assigned\n"},
    {{}, "SET n = 1;\nFROB x;\n", 2, "", "qavx: ERROR: standard input: line 2: unknown statement FROB\n"},
    // A module status fails the statement and ends the job: the second -e never runs.
    {{"-e", "ASSIGN f '/x' NOSUCHOPT;", "-e", "READ nope;"}, "", 2, "",
     "qavx: ERROR: -e 1: line 1: option keyword not recognised: NOSUCHOPT\n"},
    // The check covers every text before any runs: nothing is assigned by the first. A line is
    // counted in its own text, which is named.
    {{"-e", "ASSIGN f '/x';", "-e", "INFO f;\nREAD f recfn=f;"}, "", 2, "",
     "qavx: ERROR: -e 2: line 2: option keyword not recognised: recfn; did you mean RECFM\\?\n"},
    {{"--bogus"}, "", 2, "", "qavx: ERROR: unknown option --bogus \\(qavx --help lists the options\\)\n"},
    // Every kind of option value, then a clean deassign.
    {{"-e", "ASSIGN f '/data/in/x.csv' host='h' user=u options='-P 2222' lrecl=80 recfm=f debug "
            "encoding=utf-8 cd=data lsfile='*.csv' wait_milliseconds=1 nonbyte sftp; DEASSIGN f;"},
     "", 0, "", ""},
    {{"-e", "ASSIGN f '/x' lrecl=abc;"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error: abc; LRECL= takes a number from 1 to 2147483647\n"},
    {{"-e", "ASSIGN f '/x' lrecl 80;"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error: 80; LRECL= takes a number from 1 to 2147483647\n"},
    // sftp's own -q would hide its words that a step was done.
    {{"-e", "ASSIGN f '/x' host=h options='-q';"}, "", 2, "", "qavx: ERROR: line 1: OPTIONS= has -q: sftp's -q hides .*\n"},
    // Numbers past what a staging file holds, and below one, before anything runs.
    {{"-e", "ASSIGN f '/x' lrecl=2147483648;"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error: 2147483648; LRECL= takes a number from 1 to 2147483647\n"},
    {{"-e", "ASSIGN f '/x' lrecl=-1;"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error: -1; LRECL= takes a number from 1 to 2147483647\n"},
    {{"-e", "ASSIGN f '/x' wait_milliseconds=-5;"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error: -5; WAIT_MILLISECONDS= takes a number from 0 to 2147483647\n"},
    // Guidance: the closest statement, a missing ';', the values an option takes.
    {{"-e", "ASSIGN f '/x'; REDA f;"}, "", 2, "", "qavx: ERROR: line 1: unknown statement REDA; did you mean READ\\?\n"},
    {{"-e", "ASSIGN f '/x' host='h'\nINFO f;"}, "", 2, "",
     "qavx: ERROR: line 1: option keyword not recognised: INFO; is a ';' missing before INFO on line 2\\?\n"},
    {{"-e", "ASSIGN f '/x' recfm=q;"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error: q; RECFM= takes F, V or S\n"},
    {{"--verbos"}, "", 2, "", "qavx: ERROR: unknown option --verbos; did you mean --verbose\\? \\(qavx --help lists the options\\)\n"},
    // The module's message by its number: a script error; -v adds the status and the number.
    {{"-e", "ASSIGN f '/x'; READ f;"}, "", 2, "", "qavx: ERROR: F has no host=: give the remote host name\\.\n"},
    {{"-v", "-e", "ASSIGN f '/x'; READ f;"}, "", 2, "",
     "qavx: ERROR: F has no host=: give the remote host name\\. \\(status 80000805, message 270\\)\n"},
    // A note once, from the statement's run; none with -q.
    {{"-e", "ASSIGN f '/x' ls lsa;"}, "", 0, "", "qavx: NOTE: LS and LSA were both given: the later one is used.\n"},
    {{"-q", "-e", "ASSIGN f '/x' ls lsa;"}, "", 0, "", ""},
    // A host that the client would read as an option of its own is refused.
    {{"-e", "ASSIGN f '/x' host='-oProxyCommand=x';"}, "", 2, "",
     "qavx: ERROR: line 1: option syntax error; HOST= takes 1 to 127 bytes without a blank, a double quote or a "
     "control character, not beginning with -\n"},
};

std::string quote_arg(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}


TEST(QavxCli, Table) {
  char tmpl[] = "/tmp/qavx_cli_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  for (const CliCase& c : kCliCases) {
    std::string cmd = "timeout 60 " + quote_arg(QAVX_CLI_PATH) + " --module " + quote_arg(QAVX_MODULE_PATH);
    for (const std::string& a : c.args) cmd += " " + quote_arg(a);
    SCOPED_TRACE(cmd);
    std::ofstream(dir / "in") << c.input;
    cmd += " <" + quote_arg(dir / "in") + " >" + quote_arg(dir / "out") + " 2>" + quote_arg(dir / "err");
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    const std::string out = slurp(dir / "out"), err = slurp(dir / "err");
    EXPECT_TRUE(std::regex_search(out, std::regex(c.out))) << out;
    EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << err;
  }
  // What qavx prints of its own meets a full disk with the system's reason.
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    const std::string cmd = "timeout 60 " + quote_arg(QAVX_CLI_PATH) + " --module " + quote_arg(QAVX_MODULE_PATH) + " " +
                            arg + " >/dev/full 2>" + quote_arg(dir / "err");
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 6);
    EXPECT_EQ(slurp(dir / "err"), "qavx: ERROR: cannot write standard output: No space left on device\n");
  }
  std::filesystem::remove_all(dir);
}

// The local side of a copy as it is: which targets a download is staged
// beside (and the rename that puts it in place with the target's mode), which
// sources are their own staging file, and the kernel's copy of the others.
TEST(QavxExactCopies, TargetsAndSources) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qavx_exact_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(".qavx-", 0) == 0;
    return n;
  };
  EXPECT_TRUE(plain_local_path("/a b/c-d_e.f"));
  for (const char* odd : {"relative", "/a\"b", "/a\\b", "/a\nb", "/caf\xc3\xa9", ""}) EXPECT_FALSE(plain_local_path(odd)) << odd;

  std::ofstream(dir / "old") << "old";
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0640), 0);
  fs::create_symlink(dir / "old", dir / "link");
  {
    // Through a link its target is replaced, and keeps its mode.
    ExactTarget target((dir / "link").string());
    ASSERT_EQ(target.error(), 0);
    ASSERT_FALSE(target.beside().empty());
    EXPECT_EQ(fs::path(target.beside()).parent_path(), dir);
    std::ofstream(target.beside() + "/staged") << "new";
    ASSERT_TRUE(target.adopt(target.beside() + "/staged"));
  }
  EXPECT_EQ(slurp(dir / "old"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(fs::status(dir / "old").permissions(), static_cast<fs::perms>(0640));
  {
    ExactTarget failed((dir / "old").string());  // nothing adopted: the old file stays
    ASSERT_FALSE(failed.beside().empty());
    std::ofstream(failed.beside() + "/staged") << "part";
  }
  EXPECT_EQ(slurp(dir / "old"), "new");
  EXPECT_EQ(leftovers(), 0u);
  {
    // Not a regular file, or a directory that is missing: no directory beside it.
    ExactTarget device("/dev/null");
    EXPECT_EQ(device.error(), 0);
    EXPECT_TRUE(device.beside().empty());
    ExactTarget missing((dir / "no" / "x").string());
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_TRUE(missing.beside().empty());
  }

  const std::string bytes = "a\0b\nc";
  std::ofstream(dir / "plain", std::ios::binary) << bytes;
  std::ofstream(dir / "it\"s", std::ios::binary) << bytes;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  struct Case {
    std::string path;
    bool itself;
  };
  const Case sources[] = {
      {(dir / "plain").string(), true},
      {(dir / "it\"s").string(), false},
      {"/proc/self/fd/" + std::to_string(fds[0]), false},
  };
  for (const Case& c : sources) {
    SCOPED_TRACE(c.path);
    ExactSource src(c.path);
    ASSERT_EQ(src.error(), 0);
    EXPECT_EQ(src.itself(), c.itself ? c.path : std::string());
    const fs::path copy = dir / "copy";
    UniqueFd to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(src.copy_into(to.get(), [] { return true; }));
    to.close();
    EXPECT_EQ(slurp(copy), bytes);
  }
  ::close(fds[0]);
  EXPECT_EQ(ExactSource(dir.string()).error(), EISDIR);
  EXPECT_EQ(ExactSource((dir / "missing").string()).error(), ENOENT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qavx::cli
