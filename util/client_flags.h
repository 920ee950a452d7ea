// Words of OPTIONS= that a client takes for something else than was meant,
// or refuses only after a wait: qavx's job check refuses them before any
// client starts. Data only, beside the option table; the module does not
// read it (a client may well take a word its own way).
#pragma once

#include <string_view>

namespace qavx {

enum class ClientFamily { kOpenSsh, kPsftp };

struct RefusedFlag {
  ClientFamily client;
  const char* word;       // as a word of its own in OPTIONS=
  bool before_number;     // refused only when the next word is a number
  const char* why;        // the sentence after "OPTIONS= has WORD:"
};

inline constexpr RefusedFlag kRefusedFlags[] = {
    // sftp reads -p as "preserve" and the number as the host: it waits out the start.
    {ClientFamily::kOpenSsh, "-p", true,
     "sftp takes -p as \"preserve\" and the number as the host to connect to. A port goes as -P N"},
    // Quiet, sftp says nothing of a remove or a chmod it did: ATOMIC could never tell its steps were done.
    {ClientFamily::kOpenSsh, "-q", false,
     "sftp's -q hides the words with which it says a step was done, and every step needs them. qavx's own -q "
     "quiets qavx"},
    {ClientFamily::kOpenSsh, "-pw", false, "that is psftp's option; give path='psftp' to run psftp"},
    {ClientFamily::kOpenSsh, "-pwfile", false, "that is psftp's option; give path='psftp' to run psftp"},
    {ClientFamily::kOpenSsh, "-batch", false,
     "that is psftp's option (sftp reads it as -b atch, a batch file); give path='psftp' to run psftp, or "
     "-o BatchMode=yes for sftp"},
    {ClientFamily::kOpenSsh, "-hostkey", false,
     "that is psftp's option; give path='psftp' to run psftp, or -o UserKnownHostsFile= for sftp"},
    {ClientFamily::kOpenSsh, "-load", false, "that is psftp's option; give path='psftp' to run psftp"},
    {ClientFamily::kOpenSsh, "-noagent", false, "that is psftp's option; give path='psftp' to run psftp"},
    {ClientFamily::kOpenSsh, "-proxycmd", false,
     "that is psftp's option; give path='psftp' to run psftp, or -o ProxyCommand= for sftp"},
    {ClientFamily::kPsftp, "-p", true, "psftp has no -p. A port goes as -P N"},
    {ClientFamily::kPsftp, "-o", false, "that is sftp's option; psftp has no -o (path='sftp' runs sftp)"},
    {ClientFamily::kPsftp, "-F", false, "that is sftp's option; psftp has no -F (path='sftp' runs sftp)"},
};

// The family of a client program as path= names it: its last part, "psftp"
// or "sftp" with or without a version after a hyphen. False for a program
// of another name, whose words nobody here knows.
constexpr bool family_of_program(std::string_view path, ClientFamily* family) {
  const std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) base = base.substr(0, dash);
  if (base == "sftp") {
    *family = ClientFamily::kOpenSsh;
    return true;
  }
  if (base == "psftp") {
    *family = ClientFamily::kPsftp;
    return true;
  }
  return false;
}

}  // namespace qavx
