// A throwaway sshd on 127.0.0.1 from scripts/sftpd, and the checks the
// end-to-end tests share (tools present, descriptors open).
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef QAVX_SOURCE_DIR
#error "QAVX_SOURCE_DIR must name the source tree"
#endif

namespace qavx::test {

namespace sftpd_detail {
namespace fs = std::filesystem;
inline constexpr char kSftpd[] = QAVX_SOURCE_DIR "/scripts/sftpd";
inline constexpr char kScriptTimeout[] = "timeout 120";  // the script bounds itself; this bounds the test
inline constexpr auto kReloadDeadline = std::chrono::seconds(10);
inline constexpr auto kPollStep = std::chrono::milliseconds(50);
}  // namespace sftpd_detail

inline bool executable_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// "" when sshd and both clients are there, else which are not.
inline std::string missing_tools() {
  std::string missing;
  for (const char* tool : {"sshd", "sftp", "psftp"}) {
    if (!executable_in_path(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  return missing.empty() ? "" : "not installed: " + missing;
}

inline int open_fds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : sftpd_detail::fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs a command, its standard error joined; the exit status, or -1.
inline int run(const std::string& command, std::string* output) {
  output->clear();
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) output->append(buf, n);
  int status = ::pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One server from scripts/sftpd, its state in a fresh directory.
class SftpdServer {
 public:
  SftpdServer() = default;
  SftpdServer(const SftpdServer&) = delete;
  SftpdServer& operator=(const SftpdServer&) = delete;
  ~SftpdServer() { stop(); }

  // "" on success, else why not. `args` are the script's options of start
  // (--sftp-flags, --banner, --shell-says, --extra, --proftpd).
  std::string start(const std::vector<std::string>& args = {}) {
    using namespace sftpd_detail;
    char tmpl[] = "/tmp/qavx-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    std::string out;
    std::string words;
    for (const std::string& a : args) {
      words += " '";
      for (char c : a) words += c == '\'' ? std::string("'\\''") : std::string(1, c);
      words += "'";
    }
    if (run(std::string(kScriptTimeout) + " '" + kSftpd + "' start '" + dir_ + "'" + words, &out) != 0)
      return "sftpd start failed:\n" + out;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // The script quotes each value so that its lines can be sourced.
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      vars_[line.substr(0, eq)] = v;
    }
    for (const char* key : {"PORT", "HOST", "USER", "SFTP_OPTIONS", "PSFTP_OPTIONS"}) {
      if (value(key).empty()) return std::string("sftpd printed no ") + key + ":\n" + out;
    }
    return "";
  }

  // The script's exit status; the directory goes too.
  int stop() {
    using namespace sftpd_detail;
    if (dir_.empty()) return 0;
    std::string out;
    int rc = run(std::string(kScriptTimeout) + " '" + kSftpd + "' stop '" + dir_ + "'", &out);
    if (rc != 0) ADD_FAILURE() << "sftpd stop: " << out;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
    return rc;
  }

  // Lets one more local user log in with the same key. The script admits only
  // the user who started it, so its configuration gets one more AllowUsers line
  // and the listener rereads it (SIGHUP). sshd reads authorized_keys as the
  // user logging in, so the key file and its directory are made readable.
  // "" on success, else why not.
  std::string admit_user(const std::string& user) {
    using namespace sftpd_detail;
    if (dir_.empty()) return "no server";
    const std::string config = dir_ + "/sshd_config", log = dir_ + "/sshd.log";
    if (::chmod(dir_.c_str(), 0755) != 0 || ::chmod((dir_ + "/authorized_keys").c_str(), 0644) != 0)
      return "cannot make the key readable in " + dir_;
    {
      std::ofstream out(config, std::ios::app);
      out << "AllowUsers " << user << "\n";
      if (!out) return "cannot extend " + config;
    }
    std::string out;
    if (run("timeout 10 " + tool_path("sshd") + " -t -f '" + config + "'", &out) != 0)
      return "sshd rejects the extended " + config + ":\n" + out;

    pid_t pid = 0;
    std::ifstream(dir_ + "/sshd.pid") >> pid;
    const std::size_t mark = file_size(log);
    if (pid <= 0 || ::kill(pid, SIGHUP) != 0) return "cannot signal the listener in " + dir_;
    // Ready again once the restarted listener logs that it listens.
    const auto deadline = std::chrono::steady_clock::now() + kReloadDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      in.seekg(static_cast<std::streamoff>(mark));
      std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (tail.find("Server listening on") != std::string::npos) return "";
      std::this_thread::sleep_for(kPollStep);
    }
    return "the listener did not come back after SIGHUP; see " + log;
  }

  std::string value(const std::string& key) const {
    auto it = vars_.find(key);
    return it == vars_.end() ? "" : it->second;
  }
  const std::string& dir() const { return dir_; }

 private:
  static std::string tool_path(const std::string& name) {
    for (const char* d : {"/usr/sbin/", "/usr/bin/"}) {
      if (::access((d + name).c_str(), X_OK) == 0) return d + name;
    }
    return name;
  }
  static std::size_t file_size(const std::string& path) {
    std::error_code ec;
    auto n = sftpd_detail::fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }

  std::string dir_;
  std::map<std::string, std::string> vars_;
};

// Tests that share one throwaway server per suite, skipped with the reason
// where a tool is missing. A fixture's own SetUp calls this one first and
// returns unless ready().
// A client as the qavx scripts name it: the program, the path= option that
// picks it, and the server's option line for it.
struct ScriptClient {
  const char* name;
  const char* path_option;
  const char* options_key;
};
inline constexpr ScriptClient kScriptClients[] = {{"sftp", "", "SFTP_OPTIONS"},
                                                  {"psftp", " path='psftp'", "PSFTP_OPTIONS"}};
inline void PrintTo(const ScriptClient& c, std::ostream* os) { *os << c.name; }

template <class Param>
class ServerSuite : public ::testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    skip_ = missing_tools();
    if (!skip_.empty()) return;
    server_ = new SftpdServer;
    error_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ("", error_);
  }
  static bool ready() { return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure(); }
  // A fresh 0755 directory for the suite's remote tree: empty on failure,
  // with error_ said.
  static std::filesystem::path make_root(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return {};
    }
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
  }

  static inline std::string skip_, error_;
  static inline SftpdServer* server_ = nullptr;
};

}  // namespace qavx::test
