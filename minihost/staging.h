// The private staging directories: one per file service, named after the
// process that made it (minihost-PID-START-NS-XXXXXX: its pid, start time and
// pid namespace, the two in hex), so a later run can tell a directory whose
// owner is gone (killed outright) from one whose pid another process took,
// and remove it. The directory itself holds only what the clients stage.
// The directories a download is staged in beside its local target are named
// the same way, with their own prefix.
#pragma once

#include <string>

namespace minihost::staging {

// $TMPDIR without trailing slashes, else /tmp.
std::string base_directory();

// Where the staging directories go, for a user's eyes: "TMPDIR=/x", or
// "/tmp (TMPDIR is not set)".
std::string base_description();

// Makes a private directory (0700) under base_directory() and lists it for
// remove_listed(). The first call of a process for a base directory first
// removes the directories there whose owners are gone. On failure "" and `error` says why.
std::string make_directory(std::string* error);

// Removes the directory and all in it (never following a link) and unlists it.
void remove_directory(const std::string& path);

// Removes every directory this process has listed. Async-signal-safe.
void remove_listed();

// Removes the directories under `base` named with `prefix` (the staging
// directories' by default) that belong to this user and whose owner process
// is gone. Returns how many went.
int remove_stale(const std::string& base, const char* prefix = nullptr);

// The prefix of the private directories a download is staged in beside its
// local target (see make_directory_beside).
inline constexpr char kBesidePrefix[] = ".qavx-get-";

// Makes a private directory (0700) named .qavx-get-PID-START-NS-XXXXXX in
// `dir`, for a download staged beside its local target, and lists it for
// remove_listed(). The first call of a process for a directory first removes
// the ones there whose owners are gone. On failure "" and `error` is the errno.
std::string make_directory_beside(const std::string& dir, int* error);

}  // namespace minihost::staging
