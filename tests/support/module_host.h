// The unit tests' host: the scripted kernel plays the client.
#pragma once

#include <cctype>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/host_driver.h"
#include "tests/support/scripted_kernel.h"

namespace qavx::test {

using ModuleHost = HostDriver<ScriptedKernel>;

// Options that let an assign start a scripted client, the module waiting as
// little as it can.
constexpr const char* kOpts = "host=h user=u wait_milliseconds=1";

// OpenSSH sftp or psftp written into a script the way the session talks to
// them: every command is followed by a marker line, and the reply ends with
// that client's own answer to it. Names given here are written as the
// module must send them; tests of hostile names spell their commands out.
class ClientScript {
 public:
  enum Kind { kOpenSsh, kPsftp };

  ClientScript(ScriptedKernel& k, Kind kind) : k_(k), kind_(kind) {}

  bool psftp() const { return kind_ == kPsftp; }
  ScriptedKernel& kernel() { return k_; }

  // The start: an empty line, then a bare token; the answer's form tells the kind.
  ClientScript& start(const std::string& greeting = "") {
    k_.expect_write("\r\n{MARK}\n");
    if (psftp()) {
      k_.chunk(greeting + "Remote working directory is /home/u\npsftp> psftp> psftp: unknown command \"{TOKEN}\"\npsftp> ");
    } else {
      // The echoes of the empty line and the bare token; then a marker alone,
      // whose reply takes what the start said on standard error.
      k_.chunk(greeting + "Connected to h.\r\n").out("sftp> \r\nsftp> {TOKEN}\n");
      k_.expect_write(marker_line()).err("Invalid command.\r\n").chunk(answer());
    }
    return *this;
  }

  // The marker line the module writes after a command, and the client's
  // answer that ends the reply.
  std::string marker_line() const { return "{MARK}\n"; }
  std::string answer() const {
    return psftp() ? "psftp> psftp: unknown command \"{TOKEN}\"\npsftp> " : "sftp> {MARK}\n";
  }
  // The answer to the command written before the last one.
  std::string earlier_answer() const {
    return psftp() ? "psftp> psftp: unknown command \"{TOKEN-1}\"\npsftp> " : "sftp> {MARK-1}\n";
  }

  // The answer to the command written `back` commands before the last one.
  std::string answer_to(int back) const {
    if (back == 0) return answer();
    const std::string n = std::to_string(back);
    return psftp() ? "psftp> psftp: unknown command \"{TOKEN-" + n + "}\"\npsftp> " : "sftp> {MARK-" + n + "}\n";
  }

  // One command (without its line feed) and its reply lines.
  ClientScript& exchange(const std::string& command, const std::string& reply = "") {
    k_.expect_write(command + "\n" + marker_line());
    k_.chunk(echo(command) + reply + answer());
    return *this;
  }
  // The start of a reply: OpenSSH echoes the command line.
  std::string echo(const std::string& command) const { return psftp() ? "" : "sftp> " + command + "\n"; }

  // A line of the client's own words: OpenSSH ends them with CR LF.
  std::string says(std::string_view line) const { return std::string(line) + (psftp() ? "\n" : "\r\n"); }

  // A name inside double quotes, by the client's rules for get, put and cd.
  std::string quote(std::string_view name) const {
    std::string out = "\"";
    for (char c : name) {
      if (!psftp() && (c == '\\' || c == '"')) out += '\\';
      if (psftp() && c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }

  // cd, confirmed by the client's answer: psftp names the directory it
  // entered, OpenSSH is asked with pwd in the same write. `reply`: the cd's
  // failure lines (then `now` is where the client still is).
  // `now`: the directory the client names (its canonical form; after a failure, where it still is).
  ClientScript& cd(const std::string& dir, const std::string& reply = "", const std::string& now = "") {
    const std::string at = !now.empty() ? now : reply.empty() ? dir : "/home/u";
    if (psftp()) {
      return exchange("cd " + quote(dir), reply.empty() ? "Remote directory is now " + at + "\n" : reply);
    }
    k_.expect_write("cd " + quote(dir) + "\npwd\n" + marker_line());
    k_.chunk(echo("cd " + quote(dir)) + reply + echo("pwd") + "Remote working directory: " + at + "\n" + answer());
    return *this;
  }
  ClientScript& pwd(const std::string& dir) {
    return exchange("pwd", psftp() ? "Remote directory is " + dir + "\n" : "Remote working directory: " + dir + "\n");
  }

  // A long listing line; OpenSSH's ls -ln shows the numeric owner.
  std::string long_line(std::string_view name, std::int64_t size, char type = '-') const {
    const std::string mode = std::string(1, type) + (type == 'd' ? "rwxr-xr-x" : "rw-r--r--");
    return mode + (psftp() ? "    1 u        u        " : "    ? 0        0        ") + std::to_string(size) +
           " Dec 18 21:39 " + std::string(name) + "\n";
  }

  // What the module sends to learn what an absolute name is: OpenSSH's
  // ls -ln of the name; psftp's ls of a pattern that keeps one real wildcard.
  // Empty when psftp cannot be asked about the name.
  std::string stat_command(std::string_view abs) const {
    if (!psftp()) {
      std::string q = "ls -lna \"";
      for (char c : abs) {
        if (c == '\\' || c == '"' || c == '{' || c == '}') q += '\\';
        q += c;
      }
      return q + "\"";
    }
    const std::size_t slash = abs.rfind('/');
    std::string_view parent = abs.substr(0, slash);
    if (parent == "/") parent = {};  // "//x" is "/x"
    const std::string_view base = abs.substr(slash + 1);
    std::size_t at = base.size();
    while (at-- > 0 && !(std::isalnum(static_cast<unsigned char>(base[at])) || base[at] == '.' || base[at] == '_')) {
    }
    if (at == std::string_view::npos) return {};  // nothing the module can bracket: it refuses the name
    auto esc = [](std::string_view s) {
      std::string o;
      for (char c : s) {
        if (std::string_view("\\*?[]").find(c) != std::string_view::npos) o += '\\';
        if (c == '"') o += '"';
        o += c;
      }
      return o;
    };
    const std::string kept = base[at] == '"' ? "\"\"" : std::string(1, base[at]);
    const char* sep = !parent.empty() && parent.back() == '/' ? "" : "/";
    return "ls \"" + esc(parent) + sep + esc(base.substr(0, at)) + "[" + kept + "]" + esc(base.substr(at + 1)) + "\"";
  }
  std::string listing_heading(std::string_view dir) const { return "Listing directory " + std::string(dir) + "\n"; }
  // psftp's second listing after each listing: the entries of `dir` whose
  // names hold a byte it may drop from its print (`lines`: their long lines).
  // `pattern_dir`: the absolute directory of a pattern listing, else the
  // working directory is listed by a relative pattern. Nothing for OpenSSH.
  ClientScript& suspects(std::string_view dir, const std::string& lines = "", bool pattern_dir = false) {
    if (!psftp()) return *this;
    const std::string arg = pattern_dir ? std::string(dir) + (dir.back() == '/' ? "" : "/") + "*[^ -~]*" : "*[^ -~]*";
    return exchange("ls \"" + arg + "\"", listing_heading(dir) + lines);
  }
  // A listing of a whole directory: psftp's heading, "." and "..", then
  // `lines` (of listed_line); OpenSSH's "." and ".." by path. A check of a
  // third entry of one directory takes it with psftp, followed by
  // suspects(dir, ..., true); with OpenSSH, one after the directory's size.
  ClientScript& list_dir(std::string_view dir, const std::string& lines) {
    if (!psftp()) {
      const std::string d(dir);
      return exchange(stat_command(dir), long_line(d + "/.", 4096, 'd') + long_line(d + "/..", 4096, 'd') + lines);
    }
    return exchange("ls " + quote(dir),
                    listing_heading(dir) + long_line(".", 4096, 'd') + long_line("..", 4096, 'd') + lines);
  }
  // The line of the entry NAME in list_dir's listing of DIR.
  std::string listed_line(std::string_view dir, std::string_view name, std::int64_t size, char type = '-') const {
    return psftp() ? long_line(name, size, type) : long_line(std::string(dir) + "/" + std::string(name), size, type);
  }
  // A get whose check a kept listing answered: the get alone, the file
  // arriving as it is written.
  ClientScript& unchecked_get(std::string_view abs, std::string_view staging, const std::string& content) {
    const std::string local(staging);
    k_.expect_write(get_command(abs, staging) + "\n");
    k_.then([local, content] { std::ofstream(local, std::ios::binary | std::ios::trunc) << content; });
    k_.expect_write(marker_line());
    k_.chunk(fetching(abs, staging) + answer());
    return *this;
  }
  std::string stat_file_reply(std::string_view abs, std::int64_t size, char type = '-') const {
    if (!psftp()) return long_line(abs, size, type);
    const std::size_t slash = abs.rfind('/');
    return listing_heading(slash == 0 ? "/" : abs.substr(0, slash)) + long_line(abs.substr(slash + 1), size, type);
  }
  // A directory: OpenSSH lists its entries as DIR/name, its own "." among them; psftp its own line.
  std::string stat_dir_reply(std::string_view abs) const {
    return psftp() ? stat_file_reply(abs, 4096, 'd')
                   : long_line(std::string(abs) + "/.", 4096, 'd') + long_line(std::string(abs) + "/entry", 1);
  }
  std::string stat_missing_reply(std::string_view abs) const {
    const std::size_t slash = abs.rfind('/');
    return psftp() ? listing_heading(slash == 0 ? "/" : abs.substr(0, slash))
                   : says("Can't ls: \"" + std::string(abs) + "\" not found");
  }
  ClientScript& stat_file(std::string_view abs, std::int64_t size) {
    return exchange(stat_command(abs), stat_file_reply(abs, size));
  }
  ClientScript& stat_dir(std::string_view abs) { return exchange(stat_command(abs), stat_dir_reply(abs)); }
  ClientScript& stat_missing(std::string_view abs) {
    exchange(stat_command(abs), stat_missing_reply(abs));
    return dots_of(abs);
  }
  // After a check that found nothing: the listing of the directory's own dot
  // entries, which shows it may be searched (nothing for the root's entries).
  // `size`: what "." shows of the directory.
  ClientScript& dots_of(std::string_view abs, std::int64_t size = 4096) {
    const std::size_t slash = abs.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) return *this;
    const std::string parent(abs.substr(0, slash));
    if (psftp()) {
      std::string esc;
      for (char c : parent) {
        if (c == '"') esc += '"';
        esc += c;
      }
      return exchange("ls \"" + esc + "/[.]\"", listing_heading(parent) + long_line(".", size, 'd'));
    }
    std::string esc;
    for (char c : parent) {
      if (c == '\\' || c == '"' || c == '{' || c == '}') esc += '\\';
      esc += c;
    }
    return exchange("ls -lna \"" + esc + "/.{,.}\"",
                    long_line(parent + "/../", 4096, 'd') + long_line(parent + "/./", size, 'd'));
  }

  std::string get_command(std::string_view abs, std::string_view staging) const {
    return "get " + quote(abs) + " " + quote(staging);
  }
  std::string put_command(std::string_view staging, std::string_view abs) const {
    return "put " + quote(staging) + " " + quote(abs);
  }
  std::string fetching(std::string_view abs, std::string_view staging) const {
    return psftp() ? "remote:" + std::string(abs) + " => local:" + std::string(staging) + "\n"
                   : "Fetching " + std::string(abs) + " to " + std::string(staging) + "\n";
  }

  // Each client's failure line for a get of a missing file or a directory.
  std::string get_missing_reply(std::string_view abs) const {
    return psftp() ? std::string(abs) + ": open for read: no such file or directory\n"
                   : says("File \"" + std::string(abs) + "\" not found.");
  }
  std::string get_dir_reply(std::string_view abs) const {
    return psftp() ? says("error while reading: failure") : says("download " + std::string(abs) + ": not a regular file");
  }

  // OpenSSH: the module writes a get's check and the get together, and only
  // then reads both answers. psftp fetches whatever it is sent, so the get
  // follows the check's answer (stat_answer), and only for a regular file.
  // `arrived` runs as the get is written (the client fetching the file).
  ClientScript& get_written(std::string_view abs, std::string_view staging, std::function<void()> arrived = {}) {
    if (psftp()) {
      k_.expect_write(stat_command(abs) + "\n" + marker_line());
      pending_get_ = get_command(abs, staging);
      pending_arrived_ = std::move(arrived);
      return *this;
    }
    k_.expect_write(stat_command(abs) + "\n" + marker_line());
    k_.expect_write(get_command(abs, staging) + "\n");
    if (arrived) k_.then(std::move(arrived));
    k_.expect_write(marker_line());
    return *this;
  }
  // The check's answer: `stat_reply` ended by the answer to the marker before the get's.
  ClientScript& stat_answer(std::string_view abs, const std::string& stat_reply, bool regular = true) {
    if (psftp()) {
      k_.chunk(stat_reply + answer());
      if (regular && !pending_get_.empty()) {
        k_.expect_write(pending_get_ + "\n");
        if (pending_arrived_) k_.then(std::move(pending_arrived_));
        k_.expect_write(marker_line());
      }
      pending_get_.clear();
      pending_arrived_ = {};
      return *this;
    }
    k_.chunk(echo(stat_command(abs)) + stat_reply + earlier_answer());
    return *this;
  }
  // ... and then the get's reply lines and its answer.
  ClientScript& checked_get(std::string_view abs, std::string_view staging, const std::string& stat_reply,
                            const std::string& get_reply, std::function<void()> arrived = {}, bool regular = true) {
    get_written(abs, staging, std::move(arrived)).stat_answer(abs, stat_reply, regular);
    if (psftp() && !regular) return *this;
    k_.chunk(echo(get_command(abs, staging)) + get_reply + answer());
    return *this;
  }
  // A get whose check finds nothing there, or a directory: OpenSSH's get fails
  // too; psftp is never sent it.
  ClientScript& get_missing(std::string_view abs, std::string_view staging) {
    return checked_get(abs, staging, stat_missing_reply(abs), get_missing_reply(abs), {}, false).dots_of(abs);
  }
  ClientScript& get_dir(std::string_view abs, std::string_view staging) {
    return checked_get(abs, staging, stat_dir_reply(abs), get_dir_reply(abs), {}, false);
  }

  // A get the server answers: the check, the command, and the file arriving
  // in `local` (the staging file's real path) as the command is written.
  ClientScript& get(std::string_view abs, std::string_view staging, const std::string& content,
                    std::string local = {}) {
    if (local.empty()) local = std::string(staging);
    return checked_get(abs, staging, stat_file_reply(abs, static_cast<std::int64_t>(content.size())),
                       fetching(abs, staging),
                       [local, content] { std::ofstream(local, std::ios::binary | std::ios::trunc) << content; });
  }
  // A put the server takes: the stat before (nothing there), the command, the stat after.
  ClientScript& put(std::string_view staging, std::string_view abs, std::int64_t size) {
    stat_missing(abs);
    exchange(put_command(staging, abs),
             psftp() ? "local:" + std::string(staging) + " => remote:" + std::string(abs) + "\n"
                     : "Uploading " + std::string(staging) + " to " + std::string(abs) + "\n");
    return stat_file(abs, size);
  }

 private:
  ScriptedKernel& k_;
  Kind kind_;
  std::string pending_get_;
  std::function<void()> pending_arrived_;
};

constexpr ClientScript::Kind kBoth[] = {ClientScript::kOpenSsh, ClientScript::kPsftp};
inline const char* kind_name(ClientScript::Kind kind) { return kind == ClientScript::kPsftp ? "psftp" : "openssh"; }

}  // namespace qavx::test
