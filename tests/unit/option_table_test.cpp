// Every option keyword the parser knows is known where docs/design.md's
// "Adding an option" says it must be: qavx's statement rules, the fuzz
// dictionary and the manual page.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "cli/statements.h"
#include "util/option_table.h"
#include "tests/support/module_host.h"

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

TEST(AddingAnOption, EveryKeywordOfTheParserIsKnownEverywhere) {
  const std::string manual = read_source("docs/qavx.1");
  const std::string dictionary = read_source("fuzz/options.dict");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(dictionary.empty());
  test::ModuleHost host;
  ASSERT_TRUE(host.bound);
  for (const OptionSpec& spec : kOptionSpecs) {
    const std::string kw = spec.keyword;
    SCOPED_TRACE(kw);
    EXPECT_NE(std::string::npos, dictionary.find("\"" + kw + "\"")) << "not in fuzz/options.dict";
    // Its entry: the keyword as a word of a bold line.
    const std::regex entry("(^|\n)\\.BR?[^\n]*[ \"]" + kw + "(=|\"| |\n)");
    EXPECT_TRUE(std::regex_search(manual, entry)) << "no entry in docs/qavx.1";

    // qavx must see every option that sets a flag: an open's flags replace
    // the assigned ones as a whole.
    for (const char* value : {"", "='x'", "=80"}) {
      const std::string option = kw + value;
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
