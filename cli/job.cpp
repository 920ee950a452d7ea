// The qavx job: runs each statement of a script against the module, one
// function per statement, and ends every assignment it made. The transfer
// statements (READ, WRITE, MREAD, MWRITE) are in transfer.cpp.
#include "cli/script.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <ostream>

#include "cli/interrupt.h"
#include "host/names.h"

namespace qavx::cli {

namespace {

using minihost::Token;

constexpr std::size_t kDirNameBuffer = 516;
constexpr std::size_t kExtLength = 8;
constexpr char kAccessMethod[] = "QAVXBAMS";
constexpr char kScratchPath[] = "/";
constexpr char kDebugOption[] = "debug";

const char* kind_word(std::uint64_t kind) {
  if ((kind & host::kKindDirectory) != 0) return "dir";
  return (kind & host::kKindFile) != 0 ? "file" : "?";
}

}  // namespace

Job::Job(minihost::Runtime& runtime, host::Context* ctx, std::ostream& out, std::ostream& err)
    : runtime_(runtime), ctx_(ctx), out_(out), err_(err) {}

Job::~Job() { finish(); }

Job::NameRec Job::name_rec(const std::string& fileref8) {
  NameRec name{};
  std::memcpy(name.data(), fileref8.data(), std::min(fileref8.size(), kFilerefLength));
  return name;
}

int Job::run(std::string_view text) {
  std::vector<Text> texts(1);
  std::string error;
  if (!parse_script(text, &texts[0].script, &error)) {
    report_text(error);
    return kJobFailed;
  }
  return run(texts);
}

int Job::run(const std::vector<Text>& texts) {
  try {
    if (!check(texts)) return kJobFailed;
    for (const Text& text : texts)
      for (const Statement& st : text.script.statements)
        if (!execute(text.script, st)) return kJobFailed;
    out_.flush();
    return kJobOk;
  } catch (const std::exception& e) {
    report_text(e.what());
    return kJobFailed;
  }
}

bool Job::check(const std::vector<Text>& texts) {
  std::set<std::string> assigned;
  for (const auto& [name, stream] : filerefs_) assigned.insert(name);
  // Values the SETs change that were there before: the statements run with
  // them until their SETs run. A variable that was not there stays: the
  // check has shown that no statement looks it up before its SET.
  std::map<std::string, double> before;
  std::optional<NameRec> scratch;
  std::optional<Failure> failure;
  std::string where;
  for (const Text& text : texts) {
    for (const Statement& st : text.script.statements) {
      where = text.label + "line " + std::to_string(st.line) + ": ";
      if (st.verb == Verb::Set) {
        if (const double* v = runtime_.variable(st.variable); v != nullptr && before.count(st.variable) == 0)
          before[st.variable] = *v;
        runtime_.set_variable(st.variable, st.value);
        continue;
      }
      if (st.verb == Verb::Assign) {
        assigned.insert(st.fileref);
      } else if (assigned.count(st.fileref) == 0) {
        report_text(where + "fileref " + trim_blanks(st.fileref) + " is not assigned");
        failure = reported();
        break;
      }
      if (st.verb == Verb::Deassign) assigned.erase(st.fileref);
      if (st.options_begin == st.options_end) continue;
      if (!scratch) {
        scratch.emplace();
        if ((failure = assign_scratch(&*scratch))) break;
      }
      OptionBlock* block = nullptr;
      failure = parse_options(text.script, st, st.verb == Verb::Assign ? kAssignOptionFlags : kOpenOptionFlags, &block);
      const Status s = free_options(std::string(scratch->data(), kFilerefLength), block);
      if (!failure && s != kOk) failure = capture(s);
      if (failure) break;
    }
    if (failure) break;
  }
  if (scratch) {
    auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
    const Status s = deassign != nullptr ? deassign(scratch->data(), ctx_) : kNotSupported;
    if (s != kOk && !failure) failure = capture(s);
  }
  for (const auto& [name, value] : before) runtime_.set_variable(name, value);
  runtime_.take_substitutions();
  if (failure && !failure->already_reported) report(*failure, where);
  return !failure;
}

std::optional<Job::Failure> Job::assign_scratch(NameRec* name) {
  name->fill('\0');
  std::fill_n(name->begin(), kFilerefLength, ' ');
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  auto assign = routine<host::AssignFn>(host::slot::kAssign);
  if (parse == nullptr || assign == nullptr) return Failure{kNotSupported, {}};
  OptionBlock* block = nullptr;
  std::int32_t count = 0;
  Status s = parse(nullptr, ctx_, nullptr, kAssignOptionFlags, nullptr, &count, &block);
  if (s == kOk) s = assign(name->data(), ctx_, kAccessMethod, kScratchPath, sizeof kScratchPath - 1, block);
  if (s != kOk && block != nullptr) {
    // Refused, the block is still ours and no fileref could take it back;
    // parsed from nothing, it holds no texts: the heap takes it.
    host::Pool* heap = runtime_.heap();
    heap->ops->release(heap, block, host::kReleaseWord3, host::kReleaseWord4);
  }
  if (s != kOk) return capture(s);
  return std::nullopt;
}

int Job::finish() {
  int rc = kJobOk;
  auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    NameRec name = name_rec(*it);
    runtime_.take_substitutions();
    const Status s = deassign != nullptr ? deassign(name.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      report(s);
      rc = kJobFailed;
      continue;
    }
    runtime_.forget_fileref(it->data());
  }
  order_.clear();
  filerefs_.clear();
  return rc;
}

Job::Failure Job::capture(Status status) { return Failure{status, runtime_.take_substitutions()}; }

bool Job::outcome(const std::optional<Failure>& failure) {
  if (!failure) return true;
  if (!failure->already_reported) report(*failure);
  return false;
}

// Once interrupted, failures are the interruption's doing: main says so, once.
void Job::report(const Failure& failure, const std::string& where) {
  if (interrupt::signal() != 0) return;
  err_ << "ERROR: " << where << hex8(failure.status) << ' ' << describe(failure.status, failure.attached) << '\n';
}

void Job::report_text(const std::string& text) {
  if (interrupt::signal() != 0) return;
  err_ << "ERROR: " << text << '\n';
}

bool Job::execute(const Script& script, const Statement& st) {
  if (interrupt::signal() != 0) return false;
  runtime_.take_substitutions();  // nothing stale is reported with this statement
  if (st.verb != Verb::Set && st.verb != Verb::Assign && filerefs_.count(st.fileref) == 0) {
    report_text("fileref " + trim_blanks(st.fileref) + " is not assigned");
    return false;
  }
  switch (st.verb) {
    case Verb::Set:
      runtime_.set_variable(st.variable, st.value);
      return true;
    case Verb::Assign: return do_assign(script, st);
    case Verb::Deassign: return do_deassign(st);
    case Verb::Read:
    case Verb::Mread: return do_read(script, st);
    case Verb::Write:
    case Verb::Mwrite: return do_write(script, st);
    case Verb::List: return do_list(st);
    case Verb::Exists: return do_exists(st);
    case Verb::Info: return do_info(st);
  }
  return false;
}

std::optional<Job::Failure> Job::parse_options(const Script& script, const Statement& st,
                                               std::uint32_t flags, OptionBlock** block) {
  *block = nullptr;
  auto parse = routine<host::ParseFn>(host::slot::kParse);
  if (parse == nullptr) return Failure{kNotSupported, {}};
  std::int32_t count = 0;
  const bool add_debug = verbose_ && (st.verb == Verb::Assign || sets_flags(script, st));
  if (st.options_begin == st.options_end && !add_debug) {
    // No options: the call only makes the block.
    const Status s = parse(nullptr, ctx_, nullptr, flags, nullptr, &count, block);
    if (s != kOk) return capture(s);
    return std::nullopt;
  }
  const Token* base = script.tokens.data();
  std::size_t pos = st.options_begin;
  while (pos < st.options_end) {
    host::TokenSource source{base + pos, base + st.options_end};
    count = 0;
    const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block);
    if (s != kOk) return capture(s);
    if (count <= 0) {
      runtime_.take_substitutions();
      return Failure{kBadKeyword, {std::string(), base[pos].typed}};
    }
    pos += std::min(static_cast<std::size_t>(count), st.options_end - pos);
  }
  if (add_debug) {
    std::string unused;
    if (debug_.empty()) debug_ = minihost::tokenize(kDebugOption, &unused);
    host::TokenSource source{debug_.data(), debug_.data() + debug_.size()};
    count = 0;
    if (const Status s = parse(nullptr, ctx_, nullptr, flags, &source, &count, block); s != kOk) return capture(s);
  }
  return std::nullopt;
}

Status Job::free_options(const std::string& fileref8, OptionBlock* block) {
  if (block == nullptr) return kOk;
  auto free_fn = routine<host::FreeOptionsFn>(host::slot::kFreeOptions);
  if (free_fn == nullptr) return kNotSupported;
  const NameRec name = name_rec(fileref8);
  return free_fn(name.data(), ctx_, block);
}

bool Job::give_back(const std::string& fileref8, OptionBlock* block) {
  bool known = true;
  if (block != nullptr && free_options(fileref8, block) == kNoFileref) {
    known = false;
    runtime_.take_substitutions();
    NameRec scratch{};
    if (!assign_scratch(&scratch)) {
      free_options(std::string(scratch.data(), kFilerefLength), block);
      auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
      if (deassign != nullptr) deassign(scratch.data(), ctx_);
    }
  }
  runtime_.take_substitutions();
  return known;
}

bool Job::stream_format(const Script& script, const Statement& st) const {
  if (auto own = recfm_stream(script, st)) return *own;
  auto it = filerefs_.find(st.fileref);
  return it != filerefs_.end() && it->second;
}

bool Job::do_assign(const Script& script, const Statement& st) {
  NameRec name = name_rec(st.fileref);
  OptionBlock* block = nullptr;
  if (auto failure = parse_options(script, st, kAssignOptionFlags, &block)) {
    give_back(st.fileref, block);
    return outcome(failure);
  }
  auto assign = routine<host::AssignFn>(host::slot::kAssign);
  const Status s = assign != nullptr ? assign(name.data(), ctx_, kAccessMethod, st.path.data(),
                                              static_cast<std::int32_t>(st.path.size()), block)
                                     : kNotSupported;
  if (s != kOk) {
    const Failure failure = capture(s);
    // A reassign refused part-way has taken the fileref away.
    if (!give_back(st.fileref, block)) forget(st.fileref);
    return outcome(failure);
  }
  const std::string name8(name.data(), kFilerefLength);
  runtime_.note_fileref(name8.data(), runtime_.module_node());
  if (filerefs_.count(name8) == 0) order_.push_back(name8);
  filerefs_[name8] = recfm_stream(script, st).value_or(false);
  return true;
}

bool Job::do_deassign(const Statement& st) {
  NameRec name = name_rec(st.fileref);
  auto deassign = routine<host::DeassignFn>(host::slot::kDeassign);
  const Status s = deassign != nullptr ? deassign(name.data(), ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  forget(st.fileref);
  return true;
}

void Job::forget(const std::string& fileref8) {
  runtime_.forget_fileref(fileref8.data());
  filerefs_.erase(fileref8);
  order_.erase(std::remove(order_.begin(), order_.end(), fileref8), order_.end());
}

bool Job::do_list(const Statement& st) {
  auto dir_open = routine<host::DirOpenFn>(host::slot::kDirOpen);
  auto dir_next = routine<host::DirNextFn>(host::slot::kDirNext);
  auto dir_close = routine<host::DirCloseFn>(host::slot::kDirClose);
  DirBlock* dir = nullptr;
  Status s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  std::uint32_t request = 0;
  if (st.info) request |= host::kNextInfo;
  if (st.split_ext) request |= host::kNextSplitExt;
  if (st.copy_ext) request |= host::kNextCopyExt;

  std::optional<Failure> failure;
  if (dir_next == nullptr) failure = Failure{kNotSupported, {}};
  void* cursor = nullptr;
  while (!failure) {
    char name[kDirNameBuffer];
    char ext[kExtLength];
    std::memset(ext, ' ', sizeof ext);
    std::int32_t name_len = 0;
    host::FileInfo info{};
    s = dir_next(&cursor, dir, name, &name_len, ext, request, st.info ? &info : nullptr);
    if (is_outcome(s, kEndOfPass)) break;
    if (s != kOk) {
      failure = capture(s);
      break;
    }
    name_len = std::clamp<std::int32_t>(name_len, 0, static_cast<std::int32_t>(kDirNameBuffer));
    std::string line(name, static_cast<std::size_t>(name_len));
    if (st.split_ext || st.copy_ext) line += '\t' + trim_blanks(std::string_view(ext, sizeof ext));
    if (st.info) line += std::string("\t") + kind_word(info.kind);
    out_ << line << '\n';
  }
  s = dir_close != nullptr ? dir_close(dir) : kNotSupported;
  if (s != kOk && !failure) failure = capture(s);
  return outcome(failure);
}

bool Job::do_exists(const Statement& st) {
  Status s = kNotSupported;
  std::optional<Failure> failure;
  if (!st.has_path) {
    auto exists = routine<host::ExistsFn>(host::slot::kExistsFile);
    if (exists != nullptr) s = exists(st.fileref.data(), ctx_);
  } else {
    auto dir_open = routine<host::DirOpenFn>(host::slot::kDirOpen);
    auto dir_close = routine<host::DirCloseFn>(host::slot::kDirClose);
    auto exists = routine<host::MemberExistsFn>(host::slot::kMemberExists);
    DirBlock* dir = nullptr;
    s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
    if (s != kOk) {
      report(s);
      return false;
    }
    s = exists != nullptr ? exists(dir, st.path.data(), static_cast<std::int32_t>(st.path.size()), nullptr)
                          : kNotSupported;
    if (s != kOk && !is_outcome(s, kNotFound)) failure = capture(s);
    const Status closed = dir_close != nullptr ? dir_close(dir) : kNotSupported;
    if (closed != kOk && !failure) failure = capture(closed);
  }
  if (!outcome(failure)) return false;
  if (s == kOk) {
    out_ << "yes\n";
  } else if (is_outcome(s, kNotFound)) {
    runtime_.take_substitutions();  // the member's name: no error here
    out_ << "no\n";
  } else {
    report(s);
    return false;
  }
  return true;
}

bool Job::do_info(const Statement& st) {
  auto info_fn = routine<host::InfoFn>(host::slot::kInfo);
  host::FileInfo info{};
  const Status s =
      info_fn != nullptr ? info_fn(nullptr, st.fileref.data(), ctx_, nullptr, nullptr, &info) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  std::string path;
  if (info.path != nullptr && info.path_len > 0) path.assign(info.path, static_cast<std::size_t>(info.path_len));
  out_ << "path: " << path << '\n';
  out_ << "kind: " << kind_word(info.kind) << '\n';
  return true;
}

}  // namespace qavx::cli
