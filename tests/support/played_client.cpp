/*
 * Plays OpenSSH sftp or psftp in memory, answering the command lines written to it from a map of
 * remote files. PlayedClients gives the kernel a factory, and each process start makes a Client;
 * all of them work on one State. A Client cuts what is written into lines, and command() turns
 * each line into one Held answer, which is released at once or queued until idle(). Files, faults
 * and slowness are set through PlayedClients, and a process's faults must be set before it starts,
 * because the Client copies them as it is built.
 */
#include "tests/support/played_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

namespace qavx::test {

namespace {

// A character of a command's word, and whether a backslash made it literal.
struct Ch {
  char c;
  bool literal;
};
using Word = std::vector<Ch>;

std::string text_of(const Word& w) {
  std::string s;
  for (const Ch& c : w) s += c.c;
  return s;
}

// An empty string is no token, so an empty line is not taken for a marker.
bool all_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Glob matching of a name against a pattern's characters: *, ?, [set], [^set].
bool glob(const Ch* p, const Ch* pe, const char* n, const char* ne) {
  for (; p != pe; ++p) {
    if (!p->literal && p->c == '*') {
      // The star is tried against every tail of the name, the empty one too: for a*b on "axb" the
      // rest "b" fails on "xb" and matches "b". The recursive call matches all that follows the
      // star, so the outer loop never goes on past it.
      for (const char* at = n;; ++at) {
        if (glob(p + 1, pe, at, ne)) return true;
        if (at == ne) return false;
      }
    }
    if (n == ne) return false;
    if (!p->literal && p->c == '?') {
      ++n;
      continue;
    }
    if (!p->literal && p->c == '[') {
      const Ch* q = p + 1;
      const bool negate = q != pe && !q->literal && (q->c == '^' || q->c == '!');
      if (negate) ++q;
      bool in = false;
      // A "]" directly after the opening, or one made literal, is a member of the set and does not
      // close it: "[]]" matches "]".
      for (bool first = true; q != pe && (first || q->literal || q->c != ']'); ++q, first = false) {
        // A "-" just before the closing bracket is a plain character, not a range. Bytes are
        // compared unsigned, so in "[^ -~]" the byte 195 lies outside 32 to 126, `in` stays false
        // and the negated set matches it.
        if (q + 2 < pe && !q[1].literal && q[1].c == '-' && (q[2].literal || q[2].c != ']')) {
          in |= static_cast<unsigned char>(*n) >= static_cast<unsigned char>(q->c) &&
                static_cast<unsigned char>(*n) <= static_cast<unsigned char>(q[2].c);
          q += 2;
        } else {
          in |= *n == q->c;
        }
      }
      // A set that is never closed matches nothing. The second test covers both a plain set that
      // missed and a negated one that hit.
      if (q == pe || in == negate) return false;
      // This leaves p on the closing bracket, and the loop's own step passes it.
      p = q;
      ++n;
      continue;
    }
    if (*n != p->c) return false;
    ++n;
  }
  return n == ne;
}

// A "{" counts for both clients, but matches() expands braces for OpenSSH alone; for psftp it is
// then matched as an ordinary character.
bool has_glob(const Word& w) {
  return std::any_of(w.begin(), w.end(), [](const Ch& c) { return !c.literal && std::strchr("*?[{", c.c) != nullptr; });
}

// OpenSSH's braces: {a,b} as two patterns (one level).
std::vector<Word> braces(const Word& w) {
  const auto open = std::find_if(w.begin(), w.end(), [](const Ch& c) { return !c.literal && c.c == '{'; });
  const auto close = std::find_if(open, w.end(), [](const Ch& c) { return !c.literal && c.c == '}'; });
  if (open == w.end() || close == w.end()) return {w};
  std::vector<Word> out;
  Word alt;
  for (auto it = open + 1;; ++it) {
    // Each comma or the closing brace finishes one alternative, which may be empty: ".{,.}" gives
    // "." and then "..".
    if (it == close || (!it->literal && it->c == ',')) {
      Word whole(w.begin(), open);
      whole.insert(whole.end(), alt.begin(), alt.end());
      whole.insert(whole.end(), close + 1, w.end());
      out.push_back(std::move(whole));
      alt.clear();
      if (it == close) break;
    } else {
      alt.push_back(*it);
    }
  }
  return out;
}

}  // namespace

namespace {
class Client;
}  // namespace

// Owned jointly by PlayedClients, the factory and each Client, so it lasts as long as the last of
// them.
struct PlayedClients::State {
  ClientScript::Kind kind;
  Store store;
  // Keyed by absolute path. A directory needs no entry of its own: a file below it is enough.
  std::map<std::string, File> files;
  std::set<std::string> vanished;  // kGone files a listing has shown
  // Keyed by the number of the start, counting from 1.
  std::map<int, Process> faults;
  bool slow = false;
  int execs = 0;
  // One count for each start, so the process with index n is at n - 1.
  std::vector<int> gets;
  int most_in_flight = 0;
  std::string ended_at;
  std::map<std::string, std::string> locals;
  // Not owned: a Client adds itself when built and takes itself out when destroyed.
  std::vector<Client*> live;
  int all_gets = 0;
  // Compared with all_gets after that is raised, so 0 never matches and nothing is removed.
  int remove_at = 0;
  std::string remove_dir;
};

namespace {

constexpr std::string_view kHome = "/home/u";

// One started process. seq_ numbers its gets from 1, and a marker's answer carries the seq_
// reached when the marker was read; releasing that answer gives all gets up to it their end
// position in the output.
class Client final : public PlayedProcess {
 public:
  Client(ScriptedKernel& k, std::shared_ptr<PlayedClients::State> st, int index)
      : st_(std::move(st)), cl_(k, st_->kind), index_(index), cwd_(kHome) {
    st_->live.push_back(this);
    const auto f = st_->faults.find(index_);
    if (f != st_->faults.end()) fault_ = f->second;
    if (fault_.refuses) {
      say({}, "no more sessions\n");
      end();
      return;
    }
    // What the client says once connected, before it reads a line.
    release({cl_.psftp() ? "Remote working directory is " + std::string(kHome) + "\npsftp> " : "Connected to h.\r\n"});
  }
  ~Client() override { std::erase(st_->live, this); }

  Status written(std::string_view bytes) override {
    if (gone_) return kPipeEnded;
    if (ended()) return kOk;  // a process that is going: the pipe still takes it
    in_ += bytes;
    // A command may arrive in pieces: bytes after the last line feed wait in in_ for the next
    // write. Lines left once the process has ended are not run.
    for (std::size_t lf; !ended() && (lf = in_.find('\n')) != std::string::npos;) {
      const std::string line = in_.substr(0, lf);
      in_.erase(0, lf + 1);
      command(line);
    }
    // A get in these very bytes may have set gone_, and then this write already fails, even if the
    // end itself is still queued.
    return gone_ ? kPipeEnded : kOk;
  }

  // Each call releases one answer, the oldest.
  void idle() override {
    if (held_.empty()) return;
    Held h = std::move(held_.front());
    held_.pop_front();
    release(std::move(h));
  }

  // Gets written whose answers the module has not read through.
  int outstanding() const {
    // A get stays in flight until the module has read the output up to its marker's answer; having
    // that answer merely released is not enough.
    return static_cast<int>(std::count_if(gets_.begin(), gets_.end(), [this](const Get& g) {
      return g.end == kUnanswered || out_read() < g.end;
    }));
  }

 private:
  static constexpr std::uint64_t kUnanswered = UINT64_MAX;
  struct Get {
    int seq;
    std::uint64_t end = kUnanswered;  // out_said() once its marker is answered
  };
  // One line's answer: lines ending in CR LF go to the error channel.
  struct Held {
    std::string text;
    std::function<void()> action{};
    int answers = 0;  // the gets up to this one are answered by it
    bool ends = false;
  };

  void emit(Held h) {
    // An answer also queues behind held ones after slow is turned off, since answers must leave in
    // the order of their commands.
    if (st_->slow || !held_.empty()) {
      held_.push_back(std::move(h));
    } else {
      release(std::move(h));
    }
  }

  void release(Held h) {
    std::string out, err;
    for (std::size_t at = 0; at < h.text.size();) {
      std::size_t lf = h.text.find('\n', at);
      // The last piece may lack a line feed, as psftp's prompt does, and goes to the output.
      lf = lf == std::string::npos ? h.text.size() : lf + 1;
      const std::string_view line = std::string_view(h.text).substr(at, lf - at);
      (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" ? err : out) += line;
      at = lf;
    }
    say(out, err);
    // The order matters: the words are said, then the file is written, then the gets' ends are
    // taken from an output that includes this text, and only then may the process end.
    if (h.action) h.action();
    for (Get& g : gets_) {
      if (g.seq <= h.answers && g.end == kUnanswered) g.end = out_said();
    }
    if (h.ends) end();
  }

  // The words of a command line, by the client's quoting: OpenSSH's
  // backslash makes the next character literal; psftp doubles a quote.
  std::vector<Word> words(std::string_view line) const {
    std::vector<Word> out;
    Word cur;
    bool in = false, any = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (!cl_.psftp() && c == '\\' && i + 1 < line.size()) {
        // The mark keeps glob() from reading the character as a wildcard: \* matches just a star.
        // This holds inside and outside quotes.
        cur.push_back({line[++i], true});
      } else if (c == '"' && cl_.psftp() && in && i + 1 < line.size() && line[i + 1] == '"') {
        cur.push_back({'"', true});
        ++i;
      } else if (c == '"') {
        in = !in;
        any = true;
      } else if (c == ' ' && !in) {
        // `any` remembers that quotes were seen, so "" yields an empty word and a run of spaces
        // yields none.
        if (any || !cur.empty()) out.push_back(std::move(cur));
        cur.clear();
        any = false;
      } else {
        // Quotes alone do not make a wildcard literal: "*" in quotes still matches as a pattern.
        cur.push_back({c, false});
      }
    }
    if (any || !cur.empty()) out.push_back(std::move(cur));
    return out;
  }

  std::string resolve(std::string p) const {
    // An empty name gives the working directory, as the slash added here is cut off again below.
    // "." and ".." are not folded.
    if (p.empty() || p[0] != '/') p = cwd_ + (cwd_ == "/" ? "" : "/") + p;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

  const PlayedClients::File* find(const std::string& abs) const {
    const auto it = st_->files.find(abs);
    // A vanished file keeps its entry in the map but is treated as missing.
    if (it == st_->files.end() || st_->vanished.count(abs) != 0) return nullptr;
    return &it->second;
  }

  // What a link leads to; anything else is itself.
  const PlayedClients::File* follow(const PlayedClients::File* f) const {
    // One step only: the target is looked up as it stands, so it has to be an absolute path, and
    // null comes back if nothing is there.
    return f != nullptr && f->type == 'l' ? find(f->target) : f;
  }

  bool is_dir(const std::string& p) const {
    // The root and the home directory exist even with no files. Otherwise an entry's own type
    // decides, and without an entry, whether some file lies below the path.
    if (p == "/" || p == kHome) return true;
    if (const auto* f = find(p)) return f->type == 'd';
    return std::any_of(st_->files.begin(), st_->files.end(), [&](const auto& e) { return e.first.starts_with(p + "/"); });
  }

  // The entries directly in `dir`, by name, with their type and size.
  struct Listed {
    char type;
    std::int64_t size;
  };
  std::map<std::string, Listed> children(const std::string& dir, bool dots) {
    std::map<std::string, Listed> out;
    if (dots) out = {{".", {'d', 4096}}, {"..", {'d', 4096}}};
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const auto& [abs, f] : st_->files) {
      if (!abs.starts_with(prefix) || st_->vanished.count(abs) != 0) continue;
      // A file further down shows as the directory on its way: "/d/a/x" listed in "/d" gives "a".
      // emplace leaves an entry already there as it is.
      if (const std::size_t slash = abs.find('/', prefix.size()); slash != std::string::npos) {
        out.emplace(abs.substr(prefix.size(), slash - prefix.size()), Listed{'d', 4096});
        continue;
      }
      out[abs.substr(prefix.size())] = {f.type, f.type == 'd' ? 4096 : static_cast<std::int64_t>(f.content.size())};
    }
    return out;
  }

  // A listing has shown these names: a file gone since is gone from now on.
  void shown(const std::string& dir, const std::map<std::string, Listed>& names) {
    // Call this after the names are collected: the listing in hand still shows the file, and
    // lookups from then on miss it.
    for (const auto& e : names) {
      const std::string abs = (dir == "/" ? "" : dir) + "/" + e.first;
      const auto it = st_->files.find(abs);
      if (it != st_->files.end() && it->second.fault == PlayedClients::kGone) st_->vanished.insert(abs);
    }
  }

  std::map<std::string, Listed> matches(const std::string& dir, const Word& pattern) {
    std::map<std::string, Listed> out;
    const auto all = children(dir, true);
    // The result is keyed by name, so a name that fits two alternatives is listed once.
    for (const Word& alt : cl_.psftp() ? std::vector<Word>{pattern} : braces(pattern)) {
      for (const auto& [name, l] : all) {
        // OpenSSH's * and ? pass over a leading dot.
        if (!cl_.psftp() && name[0] == '.' && (alt.empty() || alt[0].c != '.')) continue;
        if (glob(alt.data(), alt.data() + alt.size(), name.data(), name.data() + name.size())) out[name] = l;
      }
    }
    return out;
  }

  std::string ls(const std::vector<Word>& w) {
    bool dots = false;
    std::size_t at = 1;
    // Any option word with an "a" in it, such as -lna, asks for the dot entries.
    for (; at < w.size() && !w[at].empty() && w[at][0].c == '-'; ++at) dots |= text_of(w[at]).find('a') != std::string::npos;
    Word arg = at < w.size() ? w[at] : Word{};
    if (cl_.psftp()) {
      // psftp's wildcards take a backslash before a character as that character.
      Word p;
      // Done here and not in words(), so that get and cd keep psftp's backslash as part of the
      // name.
      for (std::size_t i = 0; i < arg.size(); ++i) {
        if (!arg[i].literal && arg[i].c == '\\' && i + 1 < arg.size()) {
          p.push_back({arg[++i].c, true});
        } else {
          p.push_back(arg[i]);
        }
      }
      arg = std::move(p);
      dots = true;
    }
    const std::string said = text_of(arg);
    std::string lines;
    if (has_glob(arg)) {
      // The full length stands for "no slash found". `said` has one character for each in `arg`,
      // so an index fits both.
      std::size_t slash = said.size();
      for (std::size_t i = arg.size(); i-- > 0;) {
        if (arg[i].c == '/') {
          slash = i;
          break;
        }
      }
      const std::string dir = resolve(slash == said.size() ? std::string() : slash == 0 ? "/" : said.substr(0, slash));
      const Word base(arg.begin() + static_cast<std::ptrdiff_t>(slash == said.size() ? 0 : slash + 1), arg.end());
      const auto found = matches(dir, base);
      shown(dir, found);
      // With psftp a pattern that finds nothing gives the heading alone, without an error line.
      if (cl_.psftp()) {
        lines = cl_.listing_heading(dir);
        for (const auto& [name, l] : found) lines += cl_.long_line(name, l.size, l.type);
        return lines;
      }
      if (found.empty()) return cl_.says("Can't ls: \"" + said + "\" not found");
      // Its glob marks directories with a slash and sorts what it prints.
      std::map<std::string, Listed> printed;
      // The slash is part of the sort key and changes the order: "/d/../" comes before "/d/./",
      // since "." (46) is below "/" (47), though by name "." comes first.
      for (const auto& [name, l] : found) printed[(dir == "/" ? "" : dir) + "/" + name + (l.type == 'd' ? "/" : "")] = l;
      for (const auto& [path, l] : printed) lines += cl_.long_line(path, l.size, l.type);
      return lines;
    }
    const std::string p = resolve(said);
    if (is_dir(p)) {
      auto names = children(p, dots);
      shown(p, names);
      if (cl_.psftp()) {
        lines = cl_.listing_heading(p);
        for (const auto& [name, l] : names) lines += cl_.long_line(name, l.size, l.type);
        return lines;
      }
      for (const auto& [name, l] : names) {
        if (dots || name[0] != '.') lines += cl_.long_line((p == "/" ? "" : p) + "/" + name, l.size, l.type);
      }
      return lines;
    }
    const auto* f = find(p);
    if (cl_.psftp()) {
      // The heading is still returned, so the reply stays complete besides the complaint.
      complain("psftp is asked to list an entry by name: " + said);
      return cl_.listing_heading(p);
    }
    // ls of one entry follows a link.
    if (const auto* t = follow(f)) return cl_.long_line(p, static_cast<std::int64_t>(t->content.size()), t->type);
    // A link whose target is missing ends here too.
    return cl_.says("Can't ls: \"" + said + "\" not found");
  }

  // A get, answered; the staging file written as the answer is given.
  void get(const std::vector<Word>& w, Held& h) {
    if (w.size() != 3) {
      complain("a get without two names");
      return;
    }
    const std::string abs = resolve(text_of(w[1])), local = text_of(w[2]);
    // The removal comes before the lookup, so the get that triggers it already finds the files
    // gone.
    if (++st_->all_gets == st_->remove_at) {
      std::erase_if(st_->files, [&](const auto& e) { return e.first == st_->remove_dir || e.first.starts_with(st_->remove_dir + "/"); });
    }
    st_->locals[abs] = local;
    ++st_->gets[static_cast<std::size_t>(index_ - 1)];
    // Recorded before the count below, so that this get is counted in flight itself.
    gets_.push_back({++seq_});
    int flight = 0;
    for (const Client* c : st_->live) flight += c->outstanding();
    st_->most_in_flight = std::max(st_->most_in_flight, flight);
    const auto* f = follow(find(abs));
    // Here the answer is dropped, echo included, and further writes fail; in the next case the
    // echo is still said and the pipe goes on taking bytes.
    if (++got_ == fault_.gone_at_get) {
      st_->ended_at = abs;
      gone_ = true;
      h.ends = true;
      h.text.clear();
      return;
    }
    if (got_ == fault_.ends_at_get || (f != nullptr && f->fault == PlayedClients::kClientEnds)) {
      st_->ended_at = abs;
      h.ends = true;
      return;
    }
    if (f == nullptr) {
      h.text += cl_.get_missing_reply(abs);
      return;
    }
    if (f->type == 'd') {
      h.text += cl_.get_dir_reply(abs);
      return;
    }
    switch (f->fault) {
      case PlayedClients::kDenied:
        // psftp fails before it names the transfer, while OpenSSH prints its "Fetching" line
        // first.
        h.text += cl_.psftp() ? abs + ": open for read: permission denied\n"
                              : cl_.fetching(abs, local) + cl_.says("remote open \"" + abs + "\": Permission denied");
        return;
      case PlayedClients::kLocalFails:
        h.text += cl_.fetching(abs, local) + cl_.says(cl_.psftp() ? "error while writing local file"
                                                                : "write local \"" + local + "\": No space left on device");
        return;
      default: break;
    }
    std::string content = f->content;
    // Listings go on showing the full size: of 5 bytes, 2 arrive, and the client reports nothing
    // unusual.
    if (f->fault == PlayedClients::kShort) content.resize(content.size() / 2);
    h.text += cl_.fetching(abs, local);
    // Store, name and content are copied, because a held answer may run after the file's entry has
    // been changed or removed.
    h.action = [store = st_->store, local, content] { store(local, content); };
  }

  // Each names where a link leads when it is no directory.
  void cd(const std::string& p, Held& h) {
    const auto* f = find(p);
    const std::string to = f != nullptr && f->type == 'l' ? f->target : p;
    if (is_dir(to)) {
      // Takes effect as the line is read, even if the answer is held, so later commands resolve
      // against the new directory. OpenSSH confirms nothing here; a pwd must ask.
      cwd_ = to;
      if (cl_.psftp()) h.text += "Remote directory is now " + cwd_ + "\n";
    } else if (find(to) == nullptr) {
      // OpenSSH words a missing path and a non-directory differently; psftp says the same for
      // both.
      h.text += cl_.psftp() ? "Directory " + to + ": no such file or directory\n" : cl_.says("stat remote: No such file or directory");
    } else {
      h.text += cl_.psftp() ? "Directory " + to + ": no such file or directory\n"
                            : cl_.says("Can't change directory: \"" + to + "\" is not a directory");
    }
  }

  void command(const std::string& line) {
    Held h;
    if (!cl_.psftp()) h.text = "sftp> " + line + "\n";  // OpenSSH echoes every line
    const std::vector<Word> w = words(line);
    const std::string verb = w.empty() ? std::string() : text_of(w[0]);
    if (line.empty() || line == "\r") {
      // The start's empty line.
    } else if (!cl_.psftp() && line.starts_with("lcd /dev/null/")) {
      // This failing lcd works as a marker: its echo goes to the output, its error line to the
      // error channel, and it answers the gets read so far.
      h.text += cl_.says("Couldn't change local directory to \"" + line.substr(4) + "\": Not a directory");
      h.answers = seq_;
    } else if (verb == "cd" && w.size() == 2) {
      cd(resolve(text_of(w[1])), h);
    } else if (verb == "pwd") {
      h.text += (cl_.psftp() ? "Remote directory is " : "Remote working directory: ") + cwd_ + "\n";
    } else if (verb == "ls") {
      h.text += ls(w);
    } else if (verb == "get") {
      get(w, h);
    } else if (all_token(line)) {
      // A marker, or the start's bare token: a command neither client has.
      h.text += cl_.psftp() ? "psftp: unknown command \"" + line + "\"\n" : cl_.says("Invalid command.");
      // Covers every get read before this line, and none that comes later.
      h.answers = seq_;
    } else {
      // The client answers an unexpected command as unknown, so the exchange can go on after the
      // complaint.
      complain("the played client was sent: " + line);
      h.text += cl_.psftp() ? "psftp: unknown command \"" + verb + "\"\n" : cl_.says("Invalid command.");
    }
    // The prompt closes each psftp answer, except when the process ends with it.
    if (cl_.psftp() && !h.ends) h.text += "psftp> ";
    emit(std::move(h));
  }

  // Must stay declared before cl_, whose initializer reads the kind through it.
  std::shared_ptr<PlayedClients::State> st_;
  ClientScript cl_;
  int index_;
  std::string cwd_;
  PlayedClients::Process fault_{};
  std::string in_;
  std::deque<Held> held_;
  std::vector<Get> gets_;
  int seq_ = 0, got_ = 0;
  bool gone_ = false;
};

}  // namespace

PlayedClients::PlayedClients(ScriptedKernel& k, ClientScript::Kind kind, Store store)
    : k_(k), state_(std::make_shared<State>()) {
  state_->kind = kind;
  state_->store = std::move(store);
  k_.play([&k, st = state_](const std::string&) -> std::unique_ptr<PlayedProcess> {
    const int index = ++st->execs;
    // Added even for a start that finds no program, so that later indexes still fit their counts.
    st->gets.push_back(0);
    const auto f = st->faults.find(index);
    if (f != st->faults.end() && f->second.no_program) return nullptr;
    return std::make_unique<Client>(k, st, index);
  });
}

// Takes the factory back from the kernel, which therefore has to outlive this object.
PlayedClients::~PlayedClients() { k_.play({}); }

void PlayedClients::add(const std::string& abs, File f) { state_->files[abs] = std::move(f); }
// `nth` counts starts from 1, those without a program included.
void PlayedClients::process(int nth, Process p) { state_->faults[nth] = p; }
void PlayedClients::slow(bool on) { state_->slow = on; }
// `nth` counts gets over all processes together, not within one.
void PlayedClients::remove_at_get(int nth, const std::string& dir) {
  state_->remove_at = nth;
  state_->remove_dir = dir;
}
int PlayedClients::execs() const { return state_->execs; }
std::vector<int> PlayedClients::gets() const { return state_->gets; }
int PlayedClients::most_in_flight() const { return state_->most_in_flight; }
std::string PlayedClients::ended_at() const { return state_->ended_at; }
// Gives the local name of the latest get of this path, or an empty string if there was none.
std::string PlayedClients::local_of(const std::string& abs) const {
  const auto it = state_->locals.find(abs);
  return it == state_->locals.end() ? std::string() : it->second;
}

}  // namespace qavx::test
