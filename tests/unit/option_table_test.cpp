// The one option table against what it stands for: qavx sees every flag the
// module's parser sets, and every field an option fills is read by the code
// the table names (docs/design.md, "Where to add: an option"). The manual
// page, the README's table and the fuzz dictionary are checked by
// option_docs_current.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/statements.h"
#include "tests/support/module_host.h"
#include "util/option_table.h"

namespace {

using namespace qavx;

std::string read_source(const std::string& path) {
  std::ifstream in(std::string(QAVX_SOURCE_DIR) + "/" + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the option, parsed by the module, sets one of the block's flags;
// nullopt when none of the sample values suits it.
std::optional<bool> module_sets_flags(test::ModuleHost& host, const std::string& option) {
  OptionBlock* block = host.options(option);
  std::optional<bool> sets;
  if (host.last_parse.status == kOk && block != nullptr) sets = block->flags != 0;
  host.rt.take_substitutions();
  if (block != nullptr) {
    // Released through a fileref, the only way the module takes a block back.
    EXPECT_EQ(kOk, host.assign("t", "/t", "host=h"));
    EXPECT_EQ(kOk, yxshbfr("T       ", host.ctx, block));
    EXPECT_EQ(kOk, host.deassign("t"));
  }
  return sets;
}

// qavx must see every option that sets a flag: an open's flags replace the
// assigned ones as a whole.
TEST(AddingAnOption, QavxSeesEveryFlagTheParserSets) {
  test::ModuleHost host;
  ASSERT_TRUE(host.bound);
  for (const OptionRow& row : kOptionRows) {
    SCOPED_TRACE(row.keyword);
    for (const char* value : {"", "='x'", "=80"}) {
      const std::string option = row.keyword + std::string(value);
      const std::optional<bool> sets = module_sets_flags(host, option);
      if (!sets) continue;
      cli::Script script;
      std::string error;
      ASSERT_TRUE(cli::parse_script("READ f " + option + ";", &script, &error)) << error;
      EXPECT_EQ(*sets, cli::sets_flags(script, script.statements.at(0))) << option;
      break;
    }
  }
  EXPECT_EQ(0, host.live_blocks());
}

// --- who reads what ------------------------------------------------------
//
// A textual check over the module's sources with their comments taken out:
// a member is read where it is not assigned, given by address, cleared by a
// mem* call or released; a flag where it is not set or cleared with |= or &=.
// A field of the same name in another record reads alike, so the table names
// the sources that act on each field and the check looks there.

// Named by the host contract and read by nothing now: each must stay unread,
// or come off this list.
const std::map<std::string, std::string> kKept = {
    {"Ffcb::wait_ms",
     "the host contract names it: the pause before each read of the client's output. A read now waits in the "
     "kernel for the output itself, and the client that answered no marker, the one that was paced, is refused"},
    {"OPT_PATH",
     "the host contract names it: PATH= was given. The program itself goes into the fileref record "
     "(client_program), which the command line reads"},
    {"OPT_BATCH",
     "the host contract names it: batch mode was asked for. Whether a client runs a batch file is decided from "
     "the command line it starts with (session::Client::batch)"},
    {"FR_DIR_FRESH",
     "the host contract names it: a directory fileref no member open has used yet; set with FR_DIRECTORY at "
     "assign, cleared by the first member open, asked by nothing"},
};

// Fields of an option block that no option fills.
const std::set<std::string> kBlockOwn = {"owner", "parse_flags"};

const char* const kModuleRooms[] = {"host", "util", "control", "options", "session", "file", "directory", "module"};

std::string without_comments(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {  // a literal, kept whole
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      out.append(s, i, j + 1 - i);
      i = j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      out += '\n';
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = s.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

struct Source {
  std::string path;  // from the source directory
  std::string text;  // without comments
};

// The module's sources, but for the table itself.
const std::vector<Source>& module_sources() {
  static const std::vector<Source> sources = [] {
    std::vector<Source> out;
    const std::filesystem::path root(QAVX_SOURCE_DIR);
    for (const char* room : kModuleRooms) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root / room)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        const std::string rel = std::filesystem::relative(e.path(), root).string();
        if (rel == "util/option_table.h") continue;
        out.push_back({rel, without_comments(read_source(rel))});
      }
    }
    return out;
  }();
  return sources;
}

const Source* module_source(const std::string& path) {
  for (const Source& s : module_sources())
    if (s.path == path) return &s;
  return nullptr;
}

bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The statement up to `at`: from the last ; { or } before it.
std::string statement_before(const std::string& t, std::size_t at) {
  const std::size_t b = t.find_last_of(";{}", at == 0 ? 0 : at - 1);
  return t.substr(b == std::string::npos ? 0 : b + 1, at - (b == std::string::npos ? 0 : b + 1));
}

char prev_char(const std::string& t, std::size_t at, std::size_t* where = nullptr) {
  while (at > 0 && std::isspace(static_cast<unsigned char>(t[at - 1]))) --at;
  if (where != nullptr) *where = at == 0 ? 0 : at - 1;
  return at == 0 ? '\0' : t[at - 1];
}

// Where the object whose member starts at `dot` begins: back over a.b->c.
std::size_t object_start(const std::string& t, std::size_t dot) {
  std::size_t i = dot;
  while (i > 0) {
    if (ident(t[i - 1]) || t[i - 1] == '.') {
      --i;
    } else if (i >= 2 && t[i - 1] == '>' && t[i - 2] == '-') {
      i -= 2;
    } else {
      break;
    }
  }
  return i;
}

bool member_read_at(const std::string& t, std::size_t dot, std::size_t end) {
  std::size_t n = end;
  while (n < t.size() && std::isspace(static_cast<unsigned char>(t[n]))) ++n;
  if (n < t.size() && t[n] == '=' && (n + 1 == t.size() || t[n + 1] != '=')) return false;
  if (n + 1 < t.size() && t[n + 1] == '=' && std::string_view("|&+-^").find(t[n]) != std::string_view::npos) return false;
  const std::size_t obj = object_start(t, dot);
  std::size_t amp = 0;
  if (prev_char(t, obj, &amp) == '&' && std::string_view("(,=").find(prev_char(t, amp)) != std::string_view::npos) {
    return false;  // given by address: an out-argument
  }
  const std::string before = statement_before(t, obj);
  if (before.find("free(") != std::string::npos) return false;
  static const std::regex kFirstArgOfMem(R"(mem(set|cpy|move)\(\s*$)");
  return !std::regex_search(before, kFirstArgOfMem);
}

bool reads_member(const std::string& t, const std::string& name) {
  const std::regex use("(\\.|->)" + name + "\\b");
  for (auto it = std::sregex_iterator(t.begin(), t.end(), use); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    if (member_read_at(t, at, at + static_cast<std::size_t>(it->length()))) return true;
  }
  // A pointer to the member, as the merge takes some.
  return t.find("OptionBlock::" + name) != std::string::npos;
}

bool reads_constant(const std::string& t, const std::string& name) {
  const std::regex use("\\b" + name + "\\b");
  for (auto it = std::sregex_iterator(t.begin(), t.end(), use); it != std::sregex_iterator(); ++it) {
    const std::string before = statement_before(t, static_cast<std::size_t>(it->position()));
    if (before.find("|=") == std::string::npos && before.find("&=") == std::string::npos &&
        before.find("constexpr") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// "Ffcb::lrecl" is a member, "OPT_DEBUG" a constant.
bool reads(const std::string& t, const std::string& item) {
  const std::size_t colons = item.find("::");
  return colons == std::string::npos ? reads_constant(t, item) : reads_member(t, item.substr(colons + 2));
}

std::vector<std::string> words(const char* list) {
  std::istringstream in(list);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}


// The members of a struct as its header declares them.
std::set<std::string> fields_of(const std::string& header, const std::string& record) {
  const std::string t = without_comments(read_source(header));
  std::set<std::string> out;
  const std::size_t b = t.find("struct " + record + " {");
  if (b == std::string::npos) return out;
  const std::size_t e = t.find("\n};", b);
  std::istringstream body(t.substr(b, e - b));
  static const std::regex kMember(R"(([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*;\s*$)");
  for (std::string line; std::getline(body, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kMember)) out.insert(m[1]);
  }
  return out;
}

std::set<std::string> constants_of(const std::string& header, const std::string& prefix) {
  const std::string t = read_source(header);
  std::set<std::string> out;
  const std::regex def("constexpr std::uint32_t (" + prefix + "\\w+) =");
  for (auto it = std::sregex_iterator(t.begin(), t.end(), def); it != std::sregex_iterator(); ++it) out.insert((*it)[1]);
  return out;
}

struct Records {
  std::map<std::string, std::set<std::string>> fields = {
      {"OptionBlock", fields_of("control/option_block.h", "OptionBlock")},
      {"Ffcb", fields_of("control/ffcb.h", "Ffcb")},
      {"FilerefRecord", fields_of("control/fileref.h", "FilerefRecord")},
  };
  std::set<std::string> constants = [] {
    std::set<std::string> c = constants_of("util/option_table.h", "OPT_");
    for (const std::string& fr : constants_of("control/fileref.h", "FR_")) c.insert(fr);
    return c;
  }();

  bool knows(const std::string& item) const {
    const std::size_t colons = item.find("::");
    if (colons == std::string::npos) return constants.count(item) != 0;
    const auto r = fields.find(item.substr(0, colons));
    return r != fields.end() && r->second.count(item.substr(colons + 2)) != 0;
  }
};

// The merge reads the blocks' fields, which share many names with the
// FFCB's: there, only an FFCB field of its own name counts.
bool source_reads(const Source& s, const std::string& item, const Records& records) {
  if (s.path == "options/settings.cpp" && item.rfind("Ffcb::", 0) == 0 &&
      records.fields.at("OptionBlock").count(item.substr(6)) != 0) {
    return false;
  }
  return reads(s.text, item);
}

// The module's sources that read the item, but for `except`.
std::string readers_of(const std::string& item, const Records& records, const std::string& except = "") {
  std::string found;
  for (const Source& s : module_sources())
    if (s.path != except && source_reads(s, item, records)) found += " " + s.path;
  return found.empty() ? " none" : found;
}

TEST(AddingAnOption, WhereEachOptionLandsIsReadByTheCodeTheTableNames) {
  const Records records;
  ASSERT_GT(records.fields.at("Ffcb").size(), 20u) << "control/ffcb.h no longer reads as expected";
  ASSERT_GT(records.fields.at("OptionBlock").size(), 10u) << "control/option_block.h no longer reads as expected";
  for (const OptionRow& row : kOptionRows) {
    SCOPED_TRACE(row.keyword);
    for (const std::string& field : words(row.field))
      EXPECT_TRUE(records.knows("OptionBlock::" + field)) << field << " is no field of OptionBlock";
    for (const std::string& item : words(row.lands)) {
      EXPECT_TRUE(records.knows(item)) << item << " is no field or flag of the records";
      if (kKept.count(item) != 0) continue;
      bool read = false;
      for (const std::string& reader : words(row.readers)) {
        const Source* s = module_source(reader);
        ASSERT_NE(nullptr, s) << reader << " is no module source";
        read = read || source_reads(*s, item, records);
      }
      EXPECT_TRUE(read) << item << " is read in none of \"" << row.readers << "\"; it is read in:" << readers_of(item, records);
    }
  }
}

// Whatever an option fills is read somewhere, or its name is kept on the
// list above for the reason it gives.
TEST(AddingAnOption, NoFieldOrFlagAnOptionFillsGoesUnread) {
  const Records records;
  std::set<std::string> filled;
  for (const OptionRow& row : kOptionRows) {
    for (const std::string& field : words(row.field)) filled.insert(field);
    for (const std::string& item : words(row.lands)) filled.insert(item);
  }

  for (const std::string& field : records.fields.at("OptionBlock")) {
    SCOPED_TRACE("OptionBlock::" + field);
    EXPECT_TRUE(filled.count(field) != 0 || kBlockOwn.count(field) != 0) << "no option fills it";
    EXPECT_NE(" none", readers_of("OptionBlock::" + field, records, "options/parse.cpp")) << "nothing but the parser touches it";
  }

  // The FFCB fields the merge writes: what an open takes of its options.
  std::set<std::string> merged;
  const std::string settings = module_source("options/settings.cpp")->text;
  const std::regex write(R"((\.|->)(\w+)\s*(=[^=]|\|=)|mem(cpy|move)\(\s*\w+(\.|->)(\w+))");
  for (auto it = std::sregex_iterator(settings.begin(), settings.end(), write); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2].matched ? (*it)[2].str() : (*it)[6].str();
    if (records.fields.at("Ffcb").count(name) != 0) merged.insert("Ffcb::" + name);
  }
  EXPECT_TRUE(merged.count("Ffcb::lrecl") != 0 && merged.count("Ffcb::user") != 0) << "options/settings.cpp no longer reads as expected";
  std::set<std::string> items = merged;
  for (const std::string& c : records.constants)
    if (c.rfind("OPT_", 0) == 0) items.insert(c);
  for (const std::string& item : filled)
    if (item.find("::") != std::string::npos || item.rfind("FR_", 0) == 0) items.insert(item);

  for (const std::string& item : items) {
    if (item.rfind("OptionBlock::", 0) == 0 || !records.knows(item)) continue;
    SCOPED_TRACE(item);
    const std::string where = readers_of(item, records, "options/parse.cpp");
    if (const auto kept = kKept.find(item); kept != kKept.end()) {
      EXPECT_EQ(" none", where) << "it is read now: take it off the kept list (" << kept->second << ")";
    } else {
      EXPECT_NE(" none", where) << "nothing reads it: give it a reader, or keep it on the list with why";
    }
  }
  for (const auto& kept : kKept) EXPECT_TRUE(records.knows(kept.first)) << kept.first << " is kept but no longer declared";
}

// The statements --help and the parser take from one table have their entry
// in the manual page and their row in the README.
TEST(AddingAStatement, EveryStatementIsInTheManualAndTheReadme) {
  const std::string manual = read_source("docs/qavx.1");
  const std::string readme = read_source("README.md");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(readme.empty());
  for (const cli::StatementRow& row : cli::statement_table()) {
    SCOPED_TRACE(row.word);
    EXPECT_NE(std::string::npos, manual.find(std::string("\n.BI \"") + row.word + " ")) << "no entry in docs/qavx.1";
    EXPECT_NE(std::string::npos, readme.find(std::string("\n| `") + row.word + " ")) << "no row in README.md";
  }
}

}  // namespace
