/*
 * Turns the arguments into an Options and builds the --help text, with kArgs as the table behind
 * both. parse_args finds each option's row with find_arg and hands the row and its value to
 * take_arg; script names are gathered on the way and read last, by read_scripts. Both take_arg and
 * read_scripts return kGoOn or an exit status, and with a status the ERROR line is already on
 * standard error, so callers just pass it up.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>

#include "cli/causes.h"
#include "cli/report.h"
#include "cli/statements.h"

namespace qavx::cli {

namespace {

constexpr int kGoOn = -1;
constexpr int kExitUsage = exit_code(Cause::kUsage);

// The command line: what parse_args takes and what --help shows.
enum class Arg { kText, kModule, kClientTimeout, kStartTimeout, kQuiet, kVerbose, kVersion, kHelp };
struct ArgRow {
  Arg arg;
  const char* short_name;  // "" for none
  const char* long_name;   // "" for none
  const char* value;       // "" for a flag
  const char* help;
};
// --help shows the rows in this order. A row with a new Arg also needs its case in take_arg, or
// the option is accepted and does nothing.
constexpr ArgRow kArgs[] = {
    {Arg::kText, "-e", "", "TEXT", "statements to run (repeatable; before SCRIPT)"},
    {Arg::kModule, "", "--module", "PATH",
     "the module to load (default: the first that loads of " QAVX_MODULE_FILE
     " beside qavx, in the installed library directory, and $QAVX_MODULE)"},
    {Arg::kClientTimeout, "", "--client-timeout", "SECONDS", "longest a command may go on without progress (default 3600)"},
    {Arg::kStartTimeout, "", "--start-timeout", "SECONDS", "longest a client may take to become ready (default 60)"},
    {Arg::kQuiet, "-q", "--quiet", "", "no NOTE lines and no progress line"},
    {Arg::kVerbose, "-v", "--verbose", "", "DEBUG on every fileref: each client's command line, its commands and its output as NOTE lines"},
    {Arg::kVersion, "", "--version", "", "print qavx's version, then the module's version texts"},
    {Arg::kHelp, "-h", "--help", "", "print this help"},
};

// Two columns: the left one padded to `width`, the right one wrapped under itself.
void help_row(std::string& out, const std::string& left, const std::string& right) {
  constexpr std::size_t kLeft = 28, kLine = 79;
  std::string line = "  " + left;
  std::string pad(kLeft, ' ');
  // A left part that leaves no blank before the second column gets a line of its own: 26
  // characters after the indent make 28, while --client-timeout SECONDS makes 26 and shares the
  // line.
  if (line.size() >= kLeft) {
    out += line + "\n";
    line = pad;
  } else {
    line.resize(kLeft, ' ');
  }
  std::size_t start = 0;
  while (start < right.size()) {
    std::size_t end = right.size();
    if (line.size() + (end - start) > kLine) {
      // Beside the 28 columns 51 characters are left, so the last blank at or before start + 51
      // ends a line of at most 79. A longer word has no such blank and runs over instead of being
      // cut.
      end = right.rfind(' ', start + (kLine - line.size()));
      if (end == std::string::npos || end <= start) end = right.find(' ', start);
      if (end == std::string::npos) end = right.size();
    }
    out += line + right.substr(start, end - start) + "\n";
    line = pad;
    start = end + (end < right.size() ? 1 : 0);
  }
}

bool read_stream(std::istream& in, std::string* text) {
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string closest_arg(std::string_view arg) {
  std::vector<const char*> names;
  for (const ArgRow& a : kArgs) {
    if (*a.long_name != '\0') names.push_back(a.long_name);
  }
  // Only the name is compared: --modul=x is looked up as --modul. Without an = eq is npos and
  // substr keeps the whole argument.
  const std::size_t eq = arg.find('=');
  return closest_word(arg.substr(0, eq), names);
}

std::string usage_head() {
  return "usage: qavx [OPTION]... [SCRIPT]\n"
         "Runs the statements of SCRIPT (a file, - for standard input), of each -e TEXT,\n"
         "or of standard input when neither is given, against the QAVXBAMS module.\n"
         "Every statement is checked (syntax, filerefs, options) before any runs.\n";
}

int usage_error(const std::string& text) {
  std::cerr << kErrorPrefix << text << " (qavx --help lists the options)\n";
  return kExitUsage;
}

// The row of one argument that begins with "-"; a value given with it
// (--name=value) goes to *value. Null for none.
const ArgRow* find_arg(std::string_view arg, std::optional<std::string>* value) {
  for (const ArgRow& a : kArgs) {
    if (arg == a.short_name || arg == a.long_name) return &a;
    const std::size_t n = std::strlen(a.long_name);
    // Only a long name whose row takes a value may carry it after =. So --quiet=1 finds no row and
    // is reported as unknown, and so is -e=TEXT.
    if (*a.value != '\0' && n > 0 && arg.size() > n && arg.substr(0, n) == a.long_name && arg[n] == '=') {
      *value = std::string(arg.substr(n + 1));
      return &a;
    }
  }
  return nullptr;
}

// A number of seconds above 0, in milliseconds (at least 1); nullopt for anything else.
std::optional<std::int64_t> milliseconds_of(const std::string& value) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(value.c_str(), &end);
  // strtod stops at the first character it cannot use, so 10s fails on *end, and it accepts inf
  // and nan, which isfinite turns away. The upper bound keeps the product at 1e12, well within 64
  // bits.
  if (value.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 1e9)
    return std::nullopt;
  // 1.5 gives 1500; 0.0001 would round to 0 and is raised to 1.
  return std::max<std::int64_t>(1, std::llround(seconds * 1000));
}

// What one option says, into *opt: kGoOn, else the exit status.
int take_arg(const ArgRow& row, const std::string& name, const std::string& value, Options* opt) {
  switch (row.arg) {
    case Arg::kHelp: opt->help = true; break;
    case Arg::kVersion: opt->version = true; break;
    case Arg::kQuiet: opt->quiet = true; break;
    case Arg::kVerbose: opt->verbose = true; break;
    // Texts add up in the order given, while a repeated --module or timeout replaces the earlier
    // one. The label waits for parse_args, which knows only at the end how many texts there are.
    case Arg::kText: opt->sources.push_back({"", value}); break;
    case Arg::kModule:
      if (value.empty()) return usage_error("--module needs a path");
      opt->module = value;
      break;
    case Arg::kClientTimeout:
    case Arg::kStartTimeout: {
      const std::optional<std::int64_t> ms = milliseconds_of(value);
      if (!ms) return usage_error(name + " needs a number of seconds above 0, not '" + value + "'");
      (row.arg == Arg::kStartTimeout ? opt->start_timeout_ms : opt->client_timeout_ms) = *ms;
      break;
    }
  }
  return kGoOn;
}

// Each script file whole ("-": standard input): kGoOn, else the exit status.
int read_scripts(const std::vector<std::string>& files, Options* opt) {
  for (const std::string& f : files) {
    Source src{f == "-" ? "standard input" : f, {}};
    bool ok = false;
    // Cleared for each file, so that the message below cannot show an error left by an earlier
    // call; where the failure sets none, EIO stands in.
    errno = 0;
    if (f == "-") {
      ok = read_stream(std::cin, &src.text);
    } else {
      std::ifstream in(f, std::ios::binary);
      ok = in && read_stream(in, &src.text);
    }
    if (!ok) {
      std::cerr << kErrorPrefix << "cannot read the script " << (f == "-" ? src.label : "'" + f + "'") << ": "
                << std::strerror(errno != 0 ? errno : EIO) << "\n";
      return kExitUsage;
    }
    opt->sources.push_back(std::move(src));
  }
  return kGoOn;
}

}  // namespace

int parse_args(int argc, char** argv, Options* opt) {
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone dash is standard input and an empty argument counts as a script name; after --
    // everything does, so a script whose name begins with a dash can be given.
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::optional<std::string> value;  // given as --name=value
    const ArgRow* row = find_arg(arg, &value);
    if (row == nullptr) {
      const std::string near = closest_arg(arg);
      return usage_error("unknown option " + std::string(arg) + (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    const std::string name = *row->long_name != '\0' ? row->long_name : row->short_name;
    // An empty value after = still counts as given: --module= reaches take_arg as empty and does
    // not swallow the next argument. Without =, the next argument is taken whatever it looks like.
    if (*row->value != '\0' && !value) {
      if (i + 1 >= argc) return usage_error(name + " needs " + (row->arg == Arg::kText ? "a text" : row->value));
      value = argv[++i];
    }
    if (const int rc = take_arg(*row, name, value.value_or(""), opt); rc != kGoOn) return rc;
  }
  // Decided before the scripts are counted or read, so --help never waits for standard input. A
  // wrong option anywhere on the line has already ended the parse.
  if (opt->help || opt->version) return kGoOn;
  if (files.size() > 1) return usage_error("one script file at most");
  if (files.empty() && opt->sources.empty()) {
    // Nobody types a script at a terminal without being told how.
    if (::isatty(STDIN_FILENO) == 1) {
      std::cerr << usage_head() << kErrorPrefix
                << "no statements: give a SCRIPT, - for standard input, or -e TEXT (qavx --help lists the options)\n";
      return kExitUsage;
    }
    files.emplace_back("-");
  }
  // Which -e a line is of, where a job has more than one text.
  if (opt->sources.size() + files.size() > 1) {
    int n = 0;
    // Done before read_scripts appends the files, which bring their own labels. One -e beside a
    // script becomes -e 1; a single -e alone keeps its empty label.
    for (Source& s : opt->sources) s.label = "-e " + std::to_string(++n);
  }
  return read_scripts(files, opt);
}

std::string usage() {
  std::string out = usage_head() + "\n";
  for (const ArgRow& a : kArgs) {
    // The left column joins what the row has: -q, --quiet for a flag with both names, -e TEXT for
    // a short name with a value.
    std::string left = a.short_name;
    if (*a.long_name != '\0') left += std::string(left.empty() ? "" : ", ") + a.long_name;
    if (*a.value != '\0') left += std::string(" ") + a.value;
    help_row(out, left, a.help);
  }
  out += "\nStatements (end each with ;):\n";
  for (const auto& st : statement_table())
    help_row(out, std::string(st.word) + " " + st.syntax, st.help);
  out += "\nOptions (at ASSIGN, or at an open to win for that open):\n";
  for (const auto& o : option_table())
    help_row(out, std::string(o.keyword) + (*o.value != '\0' ? std::string("=") + o.value : std::string()), o.help);
  out += "\nModule messages go to standard error as NOTE lines; a failing statement\n"
         "prints one ERROR line and nothing after it runs.\n"
         "\nExit status:\n";
  help_row(out, "0", "every statement ran");
  for (const auto& c : causes()) help_row(out, std::to_string(exit_code(c.cause)), c.words);
  help_row(out, "128+N", "ended by signal N (SIGINT 130, SIGTERM 143, SIGHUP 129): every client was ended");
  return out;
}

}  // namespace qavx::cli
