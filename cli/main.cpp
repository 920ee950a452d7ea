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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
#define QAVX_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

namespace host = qavx::host;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: qavx [OPTION]... [SCRIPT]\n"
    "Runs the statements of SCRIPT (a file, - for standard input), of each -e TEXT,\n"
    "or of standard input when neither is given, against the QAVXBAMS module.\n"
    "Every statement is checked (syntax, filerefs, options) before any runs.\n"
    "\n"
    "  -e TEXT                   statements to run (repeatable; before SCRIPT)\n"
    "  --module PATH             the module to load (default: the first that loads of\n"
    "                            " QAVX_MODULE_FILE " beside qavx, in the installed\n"
    "                            library directory, and $QAVX_MODULE)\n"
    "  --client-timeout SECONDS  longest a command may go on without progress (default 3600)\n"
    "  --start-timeout SECONDS   longest a client may take to become ready (default 60)\n"
    "  -q, --quiet               no progress line\n"
    "  -v, --verbose             DEBUG on every fileref: the client's output as NOTE lines\n"
    "  --version                 print the module's version texts\n"
    "  --help                    print this help\n"
    "\n"
    "Statements (end each with ;):\n"
    "  ASSIGN fileref 'path' option ... ;\n"
    "  DEASSIGN fileref ;\n"
    "  SET name = number ;                      a variable for NBYTE=\n"
    "  READ fileref option ... [INTO 'file'] ;\n"
    "  WRITE fileref option ... FROM 'file' ;\n"
    "  LIST fileref [INFO] [SPLITEXT | COPYEXT] ;\n"
    "  MREAD fileref 'member' option ... [INTO 'file'] ;\n"
    "  MWRITE fileref 'member' option ... FROM 'file' ;\n"
    "  EXISTS fileref ['member'] ;\n"
    "  INFO fileref ;\n"
    "\n"
    "Options (at ASSIGN, or at an open to win for that open):\n"
    "  HOST= HOSTNAME= USER=     the remote host and login\n"
    "  OPTIONS= OPTIONSX=        words for the client's command line, quoted\n"
    "  PATH=                     the client program (sftp, psftp)\n"
    "  BATCHFILE= CD=            a batch file for the client; a remote directory\n"
    "  DIR NEW                   a directory fileref; create it when missing\n"
    "  RECFM=F|V|S LRECL=n       record format and length\n"
    "  ENCODING=                 the remote file's encoding, e.g. latin1\n"
    "  NBYTE=name NONBYTE        bytes of each stream read (open only)\n"
    "  LS LSA LSFILE= MGET       listings as records; many files as one stream\n"
    "  FILEEXT SFTP              members take LIST's extension; no effect\n"
    "  WAIT_MILLISECONDS=n       pause before each read of the client's output\n"
    "  DEBUG                     echo the client's output as NOTE: lines\n"
    "\n"
    "Module messages go to standard error as NOTE: lines; a failing statement\n"
    "prints an ERROR: line and qavx exits with status 1. SIGINT, SIGTERM and\n"
    "SIGHUP end every client and exit with 128 + the signal.\n";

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
  std::int64_t client_timeout_ms = -1;
  std::int64_t start_timeout_ms = -1;
  std::vector<Source> sources;
};

std::string executable_dir() {
  char buf[4096];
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
  if (!given.empty()) return runtime.load_module(given, error);
  const std::filesystem::path dir = executable_dir();
  std::vector<std::pair<std::string, std::string>> places = {
      {(dir / QAVX_MODULE_FILE).string(), "beside qavx"},
      {(dir / QAVX_LIBDIR_FROM_BINDIR / QAVX_MODULE_FILE).lexically_normal().string(),
       "in the installed library directory"},
  };
  const char* env = std::getenv("QAVX_MODULE");
  if (env != nullptr && *env != '\0') places.emplace_back(env, "from QAVX_MODULE");
  std::string looked;
  for (const auto& [path, where] : places) {
    std::string why = "not there";
    if (::access(path.c_str(), F_OK) == 0 && runtime.load_module(path, &why)) return true;
    looked += "\n  " + path + " (" + where + "): " + why;
  }
  if (env == nullptr || *env == '\0') looked += "\n  QAVX_MODULE is not set";
  *error = "no module could be loaded; looked at:" + looked + "\ngive the module's path with --module PATH";
  return false;
}

bool read_stream(std::istream& in, std::string* text) {
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Returns -1 to go on, else the exit status.
int parse_args(int argc, char** argv, Options* opt) {
  std::vector<std::string> files;
  auto value_of = [&](int& i, std::string_view arg, std::string_view name, std::string* value) {
    if (arg == name) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    }
    *value = std::string(arg.substr(name.size() + 1));  // --name=value
    return true;
  };
  auto is_option = [](std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
  };
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      files.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      opt->help = true;
    } else if (arg == "--version") {
      opt->version = true;
    } else if (arg == "--quiet" || arg == "-q") {
      opt->quiet = true;
    } else if (arg == "--verbose" || arg == "-v") {
      opt->verbose = true;
    } else if (arg == "-e") {
      if (i + 1 >= argc) {
        std::cerr << "qavx: -e needs a text\n";
        return kExitUsage;
      }
      opt->sources.push_back({"", argv[++i]});
    } else if (is_option(arg, "--module")) {
      if (!value_of(i, arg, "--module", &opt->module) || opt->module.empty()) {
        std::cerr << "qavx: --module needs a path\n";
        return kExitUsage;
      }
    } else if (is_option(arg, "--client-timeout") || is_option(arg, "--start-timeout")) {
      const bool start = is_option(arg, "--start-timeout");
      const char* name = start ? "--start-timeout" : "--client-timeout";
      char* end = nullptr;
      double seconds = 0;
      if (value_of(i, arg, name, &value)) {
        errno = 0;
        seconds = std::strtod(value.c_str(), &end);
      }
      if (value.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(seconds) ||
          seconds <= 0 || seconds > 1e9) {
        std::cerr << "qavx: " << name << " needs a number of seconds above 0\n";
        return kExitUsage;
      }
      (start ? opt->start_timeout_ms : opt->client_timeout_ms) = std::max<std::int64_t>(1, std::llround(seconds * 1000));
    } else {
      std::cerr << "qavx: unknown option " << arg << "\n" << "Try qavx --help.\n";
      return kExitUsage;
    }
  }
  if (opt->help || opt->version) return -1;
  if (files.size() > 1) {
    std::cerr << "qavx: one script file at most\n";
    return kExitUsage;
  }
  if (files.empty() && opt->sources.empty()) files.emplace_back("-");
  for (const std::string& f : files) {
    Source src{f == "-" ? "standard input" : f, {}};
    bool ok = false;
    if (f == "-") {
      ok = read_stream(std::cin, &src.text);
    } else {
      std::ifstream in(f, std::ios::binary);
      ok = in && read_stream(in, &src.text);
    }
    if (!ok) {
      std::cerr << "ERROR: cannot read " << src.label << ": " << std::strerror(errno) << "\n";
      return kExitFailed;
    }
    opt->sources.push_back(std::move(src));
  }
  return -1;
}

std::string utc_time(std::uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return std::to_string(seconds);
  return buf;
}

int print_version(minihost::Runtime& runtime) {
  auto version = reinterpret_cast<host::VersionFn>(runtime.module_symbol("tkvercn1"));
  if (version == nullptr) {
    std::cerr << "ERROR: the module has no tkvercn1\n";
    return kExitFailed;
  }
  alignas(host::VersionInfo) unsigned char buffer[host::kVersionInfoSize] = {};
  const qavx::Status s = version(buffer);
  if (s != qavx::kOk) {
    std::cerr << "ERROR: tkvercn1 answered " << qavx::cli::status_meaning(s) << "\n";
    return kExitFailed;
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
    const std::string value = i + 1 < kAfter ? text(info.texts_after[i + 1]) : std::string();
    if (!key.empty() && !value.empty()) {
      std::cout << key << ": " << value << "\n";
    } else if (!key.empty() || !value.empty()) {
      std::cout << key << value << "\n";
    }
  }
  return kExitOk;
}

int run(int argc, char** argv) {
  Options opt;
  if (const int rc = parse_args(argc, argv, &opt); rc >= 0) return rc;
  if (opt.help) {
    std::cout << kUsage;
    return kExitOk;
  }

  // Every script is checked for syntax before the module loads.
  std::vector<qavx::cli::Job::Text> texts;
  for (const Source& src : opt.sources) {
    qavx::cli::Job::Text& text = texts.emplace_back();
    text.label = src.label.empty() ? "" : src.label + ": ";
    std::string error;
    if (!qavx::cli::parse_script(src.text, &text.script, &error)) {
      std::cerr << "ERROR: " << text.label << error << "\n";
      return kExitFailed;
    }
  }
  qavx::cli::Progress::set_quiet(opt.quiet);

  minihost::Runtime runtime;
  if (opt.client_timeout_ms > 0) {
    runtime.settings.client_read_timeout_ms = opt.client_timeout_ms;
    runtime.settings.client_stall_timeout_ms = opt.client_timeout_ms;
  }
  if (opt.start_timeout_ms > 0) runtime.settings.client_start_timeout_ms = opt.start_timeout_ms;
  minihost::PosixKernel kernel(runtime.settings);
  runtime.set_kernel(kernel.handle());
  // Once interrupted, what the ended clients leave is no news.
  runtime.log_sink = [](const minihost::LoggedMessage& m) {
    if (qavx::cli::interrupt::signal() == 0) std::cerr << "NOTE: " << m.text << "\n";
  };

  std::string error;
  if (!load_module(runtime, opt.module, &error)) {
    std::cerr << "ERROR: " << error << "\n";
    return kExitFailed;
  }
  if (opt.version) return print_version(runtime);

  host::Context* ctx = runtime.new_context();
  runtime.set_current_context(ctx);
  int rc = kExitOk;
  {
    qavx::cli::Job job(runtime, ctx, std::cout, std::cerr);
    job.set_verbose(opt.verbose);
    rc = job.run(texts);
    // Deassigning ends every client before the kernel goes.
    if (job.finish() != kExitOk) rc = kExitFailed;
  }
  std::cout.flush();
  runtime.set_current_context(nullptr);
  runtime.delete_context(ctx);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread leaves the signals to the watcher.
  qavx::cli::interrupt::watch();
  // A closed standard output fails the statement, so filerefs are still deassigned.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  int rc = kExitFailed;
  try {
    rc = run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  }
  if (const int sig = qavx::cli::interrupt::signal(); sig != 0) {
    std::cerr << "qavx: interrupted by " << qavx::cli::interrupt::signal_name(sig)
              << "; every client was ended and nothing more ran\n";
    return kSignalExitBase + sig;
  }
  return rc;
}
