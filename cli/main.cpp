// qavx: runs scripts of statements against the module through minihost:
// finds and loads the module, then runs the job under a host of its own.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "cli/causes.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/script.h"
#include "host/names.h"
#include "minihost/kernel.h"
#include "minihost/runtime.h"

namespace {

namespace host = qavx::host;

using qavx::cli::Cause;
using qavx::cli::exit_code;
using qavx::cli::kErrorPrefix;
using qavx::cli::Options;
using qavx::cli::Source;

constexpr int kExitOk = 0;
constexpr int kExitUsage = exit_code(Cause::kUsage);
constexpr int kSignalExitBase = 128;

#ifndef QAVX_CLI_VERSION
#define QAVX_CLI_VERSION "unknown"
#endif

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
  if (e == EPIPE) return kSignalExitBase + SIGPIPE;  // as the signal would have ended it, quietly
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

// Every script is checked for syntax before the module loads.
bool parse_texts(const std::vector<Source>& sources, std::vector<qavx::cli::Job::Text>* texts) {
  for (const Source& src : sources) {
    qavx::cli::Job::Text& text = texts->emplace_back();
    text.label = src.label.empty() ? "" : src.label + ": ";
    std::string error;
    if (!qavx::cli::parse_script(src.text, &text.script, &error)) {
      std::cerr << kErrorPrefix << text.label << error << "\n";
      return false;
    }
  }
  return true;
}

// The job, in a host context of its own: the exit status.
int run_job(minihost::Runtime& runtime, const Options& opt, const std::vector<qavx::cli::Job::Text>& texts) {
  host::Context* ctx = runtime.new_context();
  runtime.set_current_context(ctx);
  int rc = kExitOk;
  {
    qavx::cli::Job job(runtime, ctx, std::cout, std::cerr);
    job.set_verbose(opt.verbose);
    job.set_notes(!opt.quiet);
    const bool ran = job.run(texts) == qavx::cli::kJobOk;
    // Deassigning ends every client before the kernel goes.
    const bool finished = job.finish() == qavx::cli::kJobOk;
    if (!ran || !finished) rc = job.cause() == Cause::kNone ? exit_code(Cause::kOther) : exit_code(job.cause());
    if (job.reader_gone()) rc = kSignalExitBase + SIGPIPE;
  }
  runtime.set_current_context(nullptr);
  runtime.delete_context(ctx);
  return rc;
}

int run(const Options& opt) {
  std::vector<qavx::cli::Job::Text> texts;
  if (!parse_texts(opt.sources, &texts)) return kExitUsage;
  qavx::cli::Progress::set_quiet(opt.quiet);

  minihost::Runtime runtime;
  if (opt.client_timeout_ms > 0) {
    runtime.settings.client_read_timeout_ms = opt.client_timeout_ms;
    runtime.settings.client_stall_timeout_ms = opt.client_timeout_ms;
  }
  if (opt.start_timeout_ms > 0) runtime.settings.client_start_timeout_ms = opt.start_timeout_ms;
  minihost::PosixKernel kernel(runtime.settings);
  runtime.set_kernel(kernel.handle());

  std::string error;
  if (!load_module(runtime, opt.module, &error)) {
    std::cerr << kErrorPrefix << error << "\n";
    return exit_code(Cause::kOther);
  }
  if (opt.version) return print_version(runtime);
  return run_job(runtime, opt, texts);
}

}  // namespace

namespace {

// Memory ran out where no handler of the job could catch it (another
// thread, a destructor): said without allocating, with the exit status of
// a local limit, never an abort.
[[noreturn]] void ended_unhandled() {
  static constexpr char kOutOfMemory[] = "qavx: ERROR: out of memory; raise ulimit -v\n";
  static constexpr char kOther[] = "qavx: ERROR: an internal failure ended qavx\n";
  bool memory = false;
  try {
    if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    memory = true;
  } catch (const std::system_error&) {
    memory = true;  // a thread that could not start: memory or the process limit
  } catch (...) {
  }
  const char* text = memory ? kOutOfMemory : kOther;
  const std::size_t n = memory ? sizeof kOutOfMemory - 1 : sizeof kOther - 1;
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, text, n);
  std::_Exit(memory ? exit_code(Cause::kLocal) : exit_code(Cause::kOther));
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(&ended_unhandled);
  // A closed standard output fails the statement (EPIPE), so filerefs are still deassigned.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  int rc = exit_code(Cause::kOther);
  try {
    // What needs no thread comes first: qavx's own version is told even
    // where no thread (and no module) can be had.
    Options opt;
    if (rc = qavx::cli::parse_args(argc, argv, &opt); rc >= 0) return rc;
    if (opt.help) {
      std::cout << qavx::cli::usage();
      return finish_output();
    }
    if (opt.version) {
      std::cout << "qavx: " << QAVX_CLI_VERSION << "\n";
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
  if (const int sig = qavx::cli::interrupt::signal(); sig != 0) {
    std::cerr << "qavx: interrupted by " << qavx::cli::interrupt::signal_name(sig)
              << "; every client was ended and nothing more ran\n";
    return kSignalExitBase + sig;
  }
  return rc;
}
