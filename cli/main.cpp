// qavx: runs scripts of statements against the module through minihost.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/causes.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/script.h"
#include "host/names.h"
#include "minihost/kernel.h"
#include "minihost/runtime.h"

// The module's file name (its SONAME) and the library directory seen from
// the directory qavx is installed in; the build passes both.
#ifndef QAVX_MODULE_FILE
#define QAVX_MODULE_FILE "libqavxbams.so.1"
#endif
#ifndef QAVX_LIBDIR_FROM_BINDIR
// Joined to executable_dir() in load_module, so it is relative to where qavx lies, not to the
// current directory. An absolute path given by the build would replace that directory altogether,
// as joining filesystem paths does.
#define QAVX_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

namespace host = qavx::host;

using qavx::cli::Cause;
using qavx::cli::exit_code;

constexpr int kExitOk = 0;
// Taken from the cause table, as the statuses in usage() are, so the help and the real exit status
// cannot drift apart.
constexpr int kExitUsage = exit_code(Cause::kUsage);
constexpr char kErrorPrefix[] = "qavx: ERROR: ";

#ifndef QAVX_CLI_VERSION
#define QAVX_CLI_VERSION "unknown"
#endif

// The command line: what parse_args takes and what --help shows.
enum class Arg { kText, kModule, kClientTimeout, kStartTimeout, kQuiet, kVerbose, kVersion, kHelp };
// One row serves parse_args, usage() and closest_arg. Absent texts must be "" and not null: the
// code dereferences them and compares them without a check.
struct ArgRow {
  Arg arg;
  const char* short_name;  // "" for none
  const char* long_name;   // "" for none
  const char* value;       // "" for a flag
  const char* help;
};
// The order here is the order in the help. A new row also needs its case in the switch of
// parse_args, or the option is accepted and does nothing.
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
  // The right column gets 79 - 28 = 51 characters a line.
  constexpr std::size_t kLeft = 28, kLine = 79;
  std::string line = "  " + left;
  std::string pad(kLeft, ' ');
  // With the two leading blanks, a left text of 26 characters or more fills its column; it gets a
  // line of its own and the help starts below it, so the two never touch.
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
      // Looks back for a space from 51 characters past `start`, so the piece before it is at most
      // 51 long. With no space in reach, the word is longer than the column: it goes out whole,
      // past the line's end, rather than being cut.
      end = right.rfind(' ', start + (kLine - line.size()));
      if (end == std::string::npos || end <= start) end = right.find(' ', start);
      if (end == std::string::npos) end = right.size();
    }
    out += line + right.substr(start, end - start) + "\n";
    line = pad;
    // Steps over the space the line was broken at, so the next line does not begin with it. At the
    // end of the text there is none to skip, and the loop ends.
    start = end + (end < right.size() ? 1 : 0);
  }
}

std::string usage() {
  std::string out =
      "usage: qavx [OPTION]... [SCRIPT]\n"
      "Runs the statements of SCRIPT (a file, - for standard input), of each -e TEXT,\n"
      "or of standard input when neither is given, against the QAVXBAMS module.\n"
      "Every statement is checked (syntax, filerefs, options) before any runs.\n\n";
  for (const ArgRow& a : kArgs) {
    // Yields "-q, --quiet" for a row with both names, "-e TEXT" for one with only a short name and
    // "--module PATH" for one with only a long name.
    std::string left = a.short_name;
    if (*a.long_name != '\0') left += std::string(left.empty() ? "" : ", ") + a.long_name;
    if (*a.value != '\0') left += std::string(" ") + a.value;
    help_row(out, left, a.help);
  }
  out += "\nStatements (end each with ;):\n";
  for (const auto& st : qavx::cli::statement_table())
    help_row(out, std::string(st.word) + " " + st.syntax, st.help);
  out += "\nOptions (at ASSIGN, or at an open to win for that open):\n";
  for (const auto& o : qavx::cli::option_table())
    help_row(out, std::string(o.keyword) + (*o.value != '\0' ? std::string("=") + o.value : std::string()), o.help);
  out += "\nModule messages go to standard error as NOTE lines; a failing statement\n"
         "prints one ERROR line and nothing after it runs.\n"
         "\nExit status:\n";
  help_row(out, "0", "every statement ran");
  for (const auto& c : qavx::cli::causes()) help_row(out, std::to_string(exit_code(c.cause)), c.words);
  help_row(out, "128+N", "ended by signal N (SIGINT 130, SIGTERM 143, SIGHUP 129): every client was ended");
  return out;
}

// One text to run. run() turns a label into the "label: " before its error messages; an empty
// label puts nothing there.
struct Source {
  std::string label;  // "" for -e texts
  std::string text;
};

constexpr int kSignalExitBase = 128;

struct Options {
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool verbose = false;
  std::string module;
  // -1 means not given: run() then leaves the runtime's own setting as it is. parse_args stores no
  // value below 1.
  std::int64_t client_timeout_ms = -1;
  std::int64_t start_timeout_ms = -1;
  std::vector<Source> sources;
};

std::string executable_dir() {
  char buf[4096];
  // readlink writes no terminating null, so the string is built from the length it returns. On
  // failure the answer is ".", and the module is then looked for from the current directory.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The module: --module PATH when given; else the first that loads of the
// module beside qavx, in the installed library directory (found from qavx's
// own place, so an installed tree can move), and $QAVX_MODULE. The error
// names every place looked at and what was found there.
bool load_module(minihost::Runtime& runtime, const std::string& given, std::string* error) {
  // A path given by the user is the only one tried: when it fails, no other module is loaded in
  // its place, and the runtime's own error is passed on.
  if (!given.empty()) return runtime.load_module(given, error);
  const std::filesystem::path dir = executable_dir();
  // lexically_normal folds the path as text only, so /opt/bin/../lib becomes /opt/lib in the
  // messages without a look at the file system.
  std::vector<std::pair<std::string, std::string>> places = {
      {(dir / QAVX_MODULE_FILE).string(), "beside qavx"},
      {(dir / QAVX_LIBDIR_FROM_BINDIR / QAVX_MODULE_FILE).lexically_normal().string(),
       "in the installed library directory"},
  };
  const char* env = std::getenv("QAVX_MODULE");
  // A variable that is set but empty counts as not set, here and in the message below.
  if (env != nullptr && *env != '\0') places.emplace_back(env, "from QAVX_MODULE");
  std::string looked;
  for (const auto& [path, where] : places) {
    std::string why = "not there";
    // The access check tells a missing file from one that does not load: the first keeps "not
    // there", the second leaves `why` for load_module to fill. A failure goes on to the next
    // place.
    if (::access(path.c_str(), F_OK) == 0 && runtime.load_module(path, &why)) return true;
    looked += "\nqavx:   " + path + " (" + where + "): " + why;
  }
  if (env == nullptr || *env == '\0') looked += "\nqavx:   QAVX_MODULE is not set";
  // Each line begins with qavx's prefix, as every line on standard error does.
  *error = "no module could be loaded; looked at:" + looked + "\nqavx: give the module's path with --module PATH";
  return false;
}

bool read_stream(std::istream& in, std::string* text) {
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Only long names are candidates. What follows "=" is cut off first, so --modul=/x is compared as
// --modul; without "=" the whole word is taken.
std::string closest_arg(std::string_view arg) {
  std::vector<const char*> names;
  for (const ArgRow& a : kArgs) {
    if (*a.long_name != '\0') names.push_back(a.long_name);
  }
  const std::size_t eq = arg.find('=');
  return qavx::cli::closest_word(arg.substr(0, eq), names);
}

// Prints and returns the status together, so that parse_args can report and leave in one
// statement.
int usage_error(const std::string& text) {
  std::cerr << kErrorPrefix << text << " (qavx --help lists the options)\n";
  return kExitUsage;
}

// Returns -1 to go on, else the exit status.
int parse_args(int argc, char** argv, Options* opt) {
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is a script name (standard input), not an option, and so is an empty word. The
    // test for empty must come before arg[0] is looked at.
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const ArgRow* row = nullptr;
    std::optional<std::string> value;  // given as --name=value
    for (const ArgRow& a : kArgs) {
      // An option matches as a whole word, so -qv is unknown. The "=" form is for long names that
      // take a value: --quiet=1 and -e=TEXT are unknown too. Absent names are "", which cannot
      // equal `arg`, as it begins with a dash here.
      if (arg == a.short_name || arg == a.long_name) {
        row = &a;
      } else if (*a.value != '\0' && *a.long_name != '\0' && arg.size() > std::strlen(a.long_name) &&
                 arg.substr(0, std::strlen(a.long_name)) == a.long_name && arg[std::strlen(a.long_name)] == '=') {
        row = &a;
        value = std::string(arg.substr(std::strlen(a.long_name) + 1));
      }
      if (row != nullptr) break;
    }
    if (row == nullptr) {
      const std::string near = closest_arg(arg);
      return usage_error("unknown option " + std::string(arg) + (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    const std::string name = *row->long_name != '\0' ? row->long_name : row->short_name;
    // An optional, not an empty string, tells "--module=" from "--module": the first has a value,
    // an empty one, and must not swallow the next word.
    if (*row->value != '\0' && !value) {
      if (i + 1 >= argc) return usage_error(name + " needs " + (row->arg == Arg::kText ? "a text" : row->value));
      // The next word is the value whatever it looks like, even when it begins with a dash.
      value = argv[++i];
    }
    // A repeated option overwrites the earlier value, except -e, whose texts add up in the order
    // given.
    switch (row->arg) {
      case Arg::kHelp: opt->help = true; break;
      case Arg::kVersion: opt->version = true; break;
      case Arg::kQuiet: opt->quiet = true; break;
      case Arg::kVerbose: opt->verbose = true; break;
      case Arg::kText: opt->sources.push_back({"", *value}); break;
      case Arg::kModule:
        if (value->empty()) return usage_error("--module needs a path");
        opt->module = *value;
        break;
      case Arg::kClientTimeout:
      case Arg::kStartTimeout: {
        char* end = nullptr;
        // Cleared so that a range error of strtod can be told from an errno left by an earlier
        // call.
        errno = 0;
        const double seconds = std::strtod(value->c_str(), &end);
        // The end check refuses trailing text such as "5s", and isfinite refuses "nan" and "inf",
        // which strtod accepts. The upper bound keeps the milliseconds (at most 1e12) well within
        // 64 bits. So 1.5 gives 1500, and 0.0001, which would round to 0, is raised to 1.
        if (value->empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(seconds) ||
            seconds <= 0 || seconds > 1e9)
          return usage_error(name + " needs a number of seconds above 0, not '" + *value + "'");
        (row->arg == Arg::kStartTimeout ? opt->start_timeout_ms : opt->client_timeout_ms) =
            std::max<std::int64_t>(1, std::llround(seconds * 1000));
        break;
      }
    }
  }
  // Left before any script is read, so that --help and --version do not wait on standard input.
  // Errors in the options themselves have already been reported by now.
  if (opt->help || opt->version) return -1;
  if (files.size() > 1) return usage_error("one script file at most");
  if (files.empty() && opt->sources.empty()) files.emplace_back("-");
  for (const std::string& f : files) {
    Source src{f == "-" ? "standard input" : f, {}};
    bool ok = false;
    // Streams need not set errno when they fail; with 0 here, such a failure is reported as EIO
    // and not as some older error.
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
    // Put after all -e texts, wherever the script's name stood on the command line.
    opt->sources.push_back(std::move(src));
  }
  return -1;
}

std::string utc_time(std::uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time whose year does not fit into tm is printed as the plain number of seconds.
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return std::to_string(seconds);
  return buf;
}

// Standard output's last flush, checked. A write that failed before it
// left its errno: nothing runs between.
int finish_output() {
  if (std::cout) {
    errno = 0;
    std::cout.flush();
  }
  if (std::cout) return kExitOk;
  const int e = errno != 0 ? errno : EIO;
  std::cerr << kErrorPrefix << "cannot write standard output: " << std::strerror(e) << "\n";
  return exit_code(Cause::kLocal);
}

int print_version(minihost::Runtime& runtime) {
  auto version = reinterpret_cast<host::VersionFn>(runtime.module_symbol("tkvercn1"));
  if (version == nullptr) {
    std::cerr << kErrorPrefix << "the module has no tkvercn1\n";
    return exit_code(Cause::kOther);
  }
  // Zeroed, so fields the module leaves alone read as null or 0 and are skipped below. The bytes
  // are then copied into a real VersionInfo instead of being read through a cast pointer.
  alignas(host::VersionInfo) unsigned char buffer[host::kVersionInfoSize] = {};
  const qavx::Status s = version(buffer);
  if (s != qavx::kOk) {
    std::cerr << kErrorPrefix << "tkvercn1 answered " << qavx::cli::status_meaning(s) << "\n";
    return exit_code(Cause::kOther);
  }
  host::VersionInfo info;
  std::memcpy(&info, buffer, sizeof info);
  auto text = [](const char* p) { return p != nullptr ? std::string(p) : std::string(); };
  static const char* const kLeading[] = {"name", "version", "description"};
  for (int i = 0; i < 3; ++i)
    if (const std::string t = text(info.texts_before[i]); !t.empty()) std::cout << kLeading[i] << ": " << t << "\n";
  if (info.build_time != 0) std::cout << "build time: " << utc_time(info.build_time) << "\n";
  // The later fields come in pairs: a key, then its value.
  constexpr int kAfter = static_cast<int>(std::size(info.texts_after));
  for (int i = 0; i < kAfter; i += 2) {
    const std::string key = text(info.texts_after[i]);
    // With an odd number of texts the last key has no partner; the check keeps the read within the
    // array.
    const std::string value = i + 1 < kAfter ? text(info.texts_after[i + 1]) : std::string();
    if (!key.empty() && !value.empty()) {
      std::cout << key << ": " << value << "\n";
    } else if (!key.empty() || !value.empty()) {
      // One of the two is empty here, so this prints the other alone, without a colon.
      std::cout << key << value << "\n";
    }
  }
  return finish_output();
}

int run(const Options& opt) {

  // Every script is checked for syntax before the module loads.
  std::vector<qavx::cli::Job::Text> texts;
  for (const Source& src : opt.sources) {
    qavx::cli::Job::Text& text = texts.emplace_back();
    text.label = src.label.empty() ? "" : src.label + ": ";
    std::string error;
    if (!qavx::cli::parse_script(src.text, &text.script, &error)) {
      std::cerr << kErrorPrefix << text.label << error << "\n";
      return kExitUsage;
    }
  }
  qavx::cli::Progress::set_quiet(opt.quiet);

  minihost::Runtime runtime;
  // One option sets both limits. The settings are filled in before the kernel is constructed from
  // them.
  if (opt.client_timeout_ms > 0) {
    runtime.settings.client_read_timeout_ms = opt.client_timeout_ms;
    runtime.settings.client_stall_timeout_ms = opt.client_timeout_ms;
  }
  if (opt.start_timeout_ms > 0) runtime.settings.client_start_timeout_ms = opt.start_timeout_ms;
  // Declared after the runtime, so it is destroyed before it, on every return from here on.
  minihost::PosixKernel kernel(runtime.settings);
  runtime.set_kernel(kernel.handle());

  std::string error;
  if (!load_module(runtime, opt.module, &error)) {
    std::cerr << kErrorPrefix << error << "\n";
    return exit_code(Cause::kOther);
  }
  // The version needs the loaded module but no context and no job, so it leaves before either is
  // made.
  if (opt.version) return print_version(runtime);

  host::Context* ctx = runtime.new_context();
  runtime.set_current_context(ctx);
  int rc = kExitOk;
  {
    // The inner block ends the job's life before the context it was given is deleted.
    qavx::cli::Job job(runtime, ctx, std::cout, std::cerr);
    job.set_verbose(opt.verbose);
    job.set_notes(!opt.quiet);
    const bool ran = job.run(texts) == qavx::cli::kJobOk;
    // Deassigning ends every client before the kernel goes.
    const bool finished = job.finish() == qavx::cli::kJobOk;
    // finish() has run even when a statement failed: both results are kept in variables, so
    // neither call is skipped. A failure for which the job names no cause is reported as kOther.
    if (!ran || !finished) rc = job.cause() == Cause::kNone ? exit_code(Cause::kOther) : exit_code(job.cause());
  }
  // Unset before the deletion, so the runtime is not left with a current context that no longer
  // exists.
  runtime.set_current_context(nullptr);
  runtime.delete_context(ctx);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output fails the statement (EPIPE), so filerefs are still deassigned.
  std::signal(SIGPIPE, SIG_IGN);
  // Must come before the first input or output on the standard streams to have a defined effect.
  std::ios::sync_with_stdio(false);
  int rc = exit_code(Cause::kOther);
  try {
    // What needs no thread comes first: qavx's own version is told even
    // where no thread (and no module) can be had.
    Options opt;
    if (rc = parse_args(argc, argv, &opt); rc >= 0) return rc;
    if (opt.help) {
      std::cout << usage();
      return finish_output();
    }
    if (opt.version) {
      std::cout << "qavx: " << QAVX_CLI_VERSION << "\n";
      // Flushed and checked before the module is looked for, so this line is out even when loading
      // fails afterwards.
      if (rc = finish_output(); rc != kExitOk) return rc;
    }
    // Before any other thread exists, so that every thread leaves the signals to the watcher.
    qavx::cli::interrupt::watch();
    rc = run(opt);
  } catch (const std::bad_alloc&) {
    std::cerr << kErrorPrefix << "out of memory; raise ulimit -v\n";
    rc = exit_code(Cause::kLocal);
  } catch (const std::system_error& e) {
    // No thread could be made: memory (ulimit -v) or the process limit (ulimit -u).
    std::cerr << kErrorPrefix << "out of memory: a thread could not be started (" << e.what()
              << "); raise ulimit -v or ulimit -u\n";
    rc = exit_code(Cause::kLocal);
  } catch (const std::exception& e) {
    std::cerr << kErrorPrefix << e.what() << "\n";
  }
  // Asked after the handlers, so a signal decides the exit status whether run() returned or threw:
  // SIGINT, 2, gives 128 + 2 = 130 in place of the failure it caused.
  if (const int sig = qavx::cli::interrupt::signal(); sig != 0) {
    std::cerr << "qavx: interrupted by " << qavx::cli::interrupt::signal_name(sig)
              << "; every client was ended and nothing more ran\n";
    return kSignalExitBase + sig;
  }
  return rc;
}
