// qavx's command line: its options, the table --help shows them from, and
// the scripts it names, read whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The module's file name (its SONAME) and the library directory seen from
// the directory qavx is installed in; the build passes both.
#ifndef QAVX_MODULE_FILE
#define QAVX_MODULE_FILE "libqavxbams.so.1"
#endif
#ifndef QAVX_LIBDIR_FROM_BINDIR
#define QAVX_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace qavx::cli {

// Statements to run: a script's text, or one -e TEXT.
struct Source {
  std::string label;  // "" for the one -e text of a job; "-e N" where there are more texts
  std::string text;
};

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

// Fills *opt from the arguments and, unless --help or --version is asked,
// reads the scripts they name (standard input when they name no text and
// it is no terminal; on a terminal the usage is the answer).
// Returns -1 to go on, else the exit status, its ERROR line written.
int parse_args(int argc, char** argv, Options* opt);

// What --help prints.
std::string usage();

}  // namespace qavx::cli
