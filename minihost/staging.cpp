#include "minihost/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace minihost::staging {

namespace {

constexpr char kPrefix[] = "minihost-";
constexpr std::size_t kRandomLength = 6;  // mkdtemp's XXXXXX
constexpr mode_t kDirMode = 0700;
constexpr int kMaxDepth = 8;        // a client makes no deeper tree
constexpr int kRemovePasses = 3;    // entries a reading pass may miss
constexpr int kListed = 16;         // staging directories alive at once in one process

// --- removal, async-signal-safe ----------------------------------------------------

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

bool remove_tree_at(int parent, const char* name, int depth);

// Empties the open directory `fd`.
void remove_entries(int fd, int depth) {
  alignas(LinuxDirent64) char buf[4096];
  for (;;) {
    const long n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      if (is_dot(d->d_name)) continue;
      // unlinkat never follows a link: a link to elsewhere goes, not its target.
      if (::unlinkat(fd, d->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM) && depth < kMaxDepth)
        remove_tree_at(fd, d->d_name, depth + 1);
    }
  }
}

// Removes `name` in `parent` and everything below, if it is a directory of
// this user (not a link to one).
bool remove_tree_at(int parent, const char* name, int depth) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  bool gone = false;
  for (int pass = 0; pass < kRemovePasses && !gone; ++pass) {
    if (pass > 0) ::lseek(fd, 0, SEEK_SET);
    remove_entries(fd, depth);
    gone = ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  ::close(fd);
  return gone;
}

// A path split into its directory and last name, both NUL-terminated.
struct Listed {
  std::atomic<pid_t> owner{0};  // 0: free
  char path[PATH_MAX];
  std::size_t cut = 0;          // the last slash
};

Listed g_listed[kListed];
std::mutex g_list_mutex;

bool remove_path(const char* path, std::size_t cut) {
  char parent[PATH_MAX];
  if (cut >= sizeof parent) return false;
  std::memcpy(parent, path, cut);
  parent[cut == 0 ? 1 : cut] = '\0';
  if (cut == 0) parent[0] = '/';
  const int pfd = ::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return false;
  const bool gone = remove_tree_at(pfd, path + cut + 1, 0);
  ::close(pfd);
  return gone;
}

// --- owners ----------------------------------------------------------------------------

struct Owner {
  long pid = 0;
  unsigned long long start = 0;  // start time in clock ticks after boot; 0 unknown
  unsigned long long pid_ns = 0; // inode of the pid namespace; 0 unknown
};

std::string read_small(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  std::string out;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Field 22 of /proc/PID/stat; 0 when the process is not there.
unsigned long long start_time(long pid) {
  const std::string stat = read_small(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = stat.c_str() + close + 2;
  for (int field = 3; field < 22 && *p != '\0'; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

unsigned long long pid_namespace() {
  char link[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  const char* open = std::strchr(link, '[');
  return open == nullptr ? 0 : std::strtoull(open + 1, nullptr, 10);
}

Owner self_owner() {
  Owner o;
  o.pid = ::getpid();
  o.start = start_time(o.pid);
  o.pid_ns = pid_namespace();
  return o;
}

// The owner in "PREFIXPID-START-NS-XXXXXX" (start time and pid namespace
// in hex); false for any other name.
bool owner_in_name(const char* name, const char* prefix, Owner* o) {
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(name, prefix, n) != 0) return false;
  const char* p = name + n;
  char* end = nullptr;
  o->pid = std::strtol(p, &end, 10);
  if (end == p || *end != '-' || o->pid <= 0) return false;
  p = end + 1;
  o->start = std::strtoull(p, &end, 16);
  if (end == p || *end != '-') return false;
  p = end + 1;
  o->pid_ns = std::strtoull(p, &end, 16);
  return end != p && *end == '-' && std::strlen(end + 1) == kRandomLength;
}

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Gone for sure: an owner in another pid namespace, or one that cannot be
// told apart from a process that took its pid, keeps its directory.
bool owner_gone(const Owner& o, const Owner& self) {
  if (o.pid == self.pid || o.pid_ns == 0 || o.pid_ns != self.pid_ns) return false;
  if (!alive(o.pid)) return true;
  // The pid lives on in another process: the owner started at another time.
  const unsigned long long now = start_time(o.pid);
  return o.start != 0 && now != 0 && now != o.start;
}

void list(const std::string& path) {
  std::lock_guard lock(g_list_mutex);
  for (Listed& l : g_listed) {
    if (l.owner.load() != 0 && l.owner.load() == ::getpid()) continue;
    if (path.size() >= sizeof l.path) return;
    l.owner.store(0);
    std::memcpy(l.path, path.c_str(), path.size() + 1);
    l.cut = path.rfind('/');
    l.owner.store(::getpid());
    return;
  }
}

void unlist(const std::string& path) {
  std::lock_guard lock(g_list_mutex);
  for (Listed& l : g_listed) {
    if (l.owner.load() == ::getpid() && path == l.path) l.owner.store(0);
  }
}

}  // namespace

std::string base_directory() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string base_description() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? "TMPDIR=" + base_directory() : base_directory() + " (TMPDIR is not set)";
}

int remove_stale(const std::string& base, const char* prefix) {
  if (prefix == nullptr) prefix = kPrefix;
  const Owner self = self_owner();
  const int basefd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (basefd < 0) return 0;
  DIR* dir = ::fdopendir(::dup(basefd));
  if (dir == nullptr) {
    ::close(basefd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    Owner owner;
    if (!owner_in_name(e->d_name, prefix, &owner) || !owner_gone(owner, self)) continue;
    struct stat st {};
    if (::fstatat(basefd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if (remove_tree_at(basefd, e->d_name, 0)) ++removed;
  }
  ::closedir(dir);
  ::close(basefd);
  return removed;
}

namespace {

// A private directory named after this process under `base`, listed; the
// first one a process makes there sweeps the ones of owners gone first.
std::string make_owned(const std::string& base, const char* prefix, int* error) {
  {
    // Once for each base and prefix a process uses.
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    if (swept.insert(std::string(prefix) + '\0' + base).second) remove_stale(base, prefix);
  }

  const Owner self = self_owner();
  char owner[96];
  std::snprintf(owner, sizeof owner, "%s%ld-%llx-%llx-", prefix, self.pid, self.start, self.pid_ns);
  std::string path = base + "/" + owner + std::string(kRandomLength, 'X');
  // Exactly private, whatever the umask took away.
  const bool made = ::mkdtemp(path.data()) != nullptr;
  if (!made || ::chmod(path.c_str(), kDirMode) != 0) {
    *error = errno;
    if (made) ::rmdir(path.c_str());
    return {};
  }
  list(path);
  return path;
}

}  // namespace

std::string make_directory(std::string* error) {
  const std::string base = base_directory();
  int saved = 0;
  std::string path = make_owned(base, kPrefix, &saved);
  if (path.empty() && error != nullptr)
    *error = "The staging directory cannot be made in " + base_description() + ": " + std::strerror(saved) + ".";
  return path;
}

std::string make_directory_beside(const std::string& dir, int* error) {
  int saved = 0;
  std::string path = make_owned(dir.empty() ? std::string(".") : dir, kBesidePrefix, &saved);
  if (error != nullptr) *error = saved;
  return path;
}

void remove_directory(const std::string& path) {
  if (path.empty()) return;
  remove_path(path.c_str(), path.rfind('/'));
  unlist(path);
}

void remove_listed() {
  const int saved = errno;
  const pid_t self = ::getpid();
  for (Listed& l : g_listed) {
    if (l.owner.load() == self) remove_path(l.path, l.cut);
  }
  errno = saved;
}

}  // namespace minihost::staging
