// The statements that ask the server and print what it says: LIST, EXISTS
// and INFO.
#include "cli/script.h"

#include <algorithm>
#include <cstring>

#include "host/names.h"

namespace qavx::cli {

namespace {

// Answers three statements by calling routines of the loaded module and printing what they return
// through put_line. Where a directory is needed, the code opens it, asks, and closes it again
// whatever the answer was, and only then passes a failure to outcome; the first failure is the one
// kept. A routine that comes back null counts as kNotSupported. Sizes and times come from two
// further routines looked up by symbol name, and the bits in `known` decide whether a value or "-"
// is printed.
constexpr std::size_t kDirNameBuffer = 516;
constexpr std::size_t kExtLength = 8;

// The directory bit wins when both bits are set; with neither the word is "?".
const char* kind_word(std::uint64_t kind) {
  if ((kind & host::kKindDirectory) != 0) return "dir";
  return (kind & host::kKindFile) != 0 ? "file" : "?";
}

// The module's additions beside the information records, found by name: a
// module without them gives no size or time.
using DirAttributesFn = std::int32_t (*)(qavx_dir_block*, host::EntryAttributes*);
using FileAttributesFn = std::int32_t (*)(const char*, host::Context*, host::EntryAttributes*);
constexpr char kDirAttributes[] = "qavx_dir_entry_attributes";
constexpr char kFileAttributes[] = "qavx_file_attributes";
constexpr char kUnknownValue[] = "-";

std::string size_word(const host::EntryAttributes& a) {
  return (a.known & host::kAttrSize) != 0 ? std::to_string(a.size) : kUnknownValue;
}
std::string modified_word(const host::EntryAttributes& a) {
  if ((a.known & host::kAttrModified) == 0) return kUnknownValue;
  // The text may fill the whole array with no terminating null, so the scan is bounded by the
  // array's size.
  return std::string(a.modified, strnlen(a.modified, sizeof a.modified));
}

}  // namespace

bool Job::do_list(const Statement& st) {
  auto dir_open = routine<host::DirOpenFn>(host::slot::kDirOpen);
  auto dir_close = routine<host::DirCloseFn>(host::slot::kDirClose);
  DirBlock* dir = nullptr;
  Status s = dir_open != nullptr ? dir_open(&dir, st.fileref.data(), ctx_) : kNotSupported;
  if (s != kOk) {
    report(s);
    return false;
  }
  // A failed listing still goes on to the close, whose own failure counts only when the listing
  // had none.
  std::optional<Failure> failure = list_entries(st, dir);
  s = dir_close != nullptr ? dir_close(dir) : kNotSupported;
  if (s != kOk && !failure) failure = capture(s);
  return outcome(failure);
}

std::optional<Job::Failure> Job::list_entries(const Statement& st, DirBlock* dir) {
  auto dir_next = routine<host::DirNextFn>(host::slot::kDirNext);
  if (dir_next == nullptr) return Failure{kNotSupported, {}, false, {}, {}};
  std::uint32_t request = 0;
  if (st.info) request |= host::kNextInfo;
  if (st.split_ext) request |= host::kNextSplitExt;
  if (st.copy_ext) request |= host::kNextCopyExt;
  const auto attributes = reinterpret_cast<DirAttributesFn>(runtime_.module_symbol(kDirAttributes));
  // Holds the position between calls of dir_next, so it has to outlive each turn of the loop.
  void* cursor = nullptr;
  for (;;) {
    char name[kDirNameBuffer];
    char ext[kExtLength];
    // dir_next returns no length for the extension, so blanks fill the unused places; without them
    // a short one would be followed by indeterminate bytes.
    std::memset(ext, ' ', sizeof ext);
    std::int32_t name_len = 0;
    host::FileInfo info{};
    const Status s = dir_next(&cursor, dir, name, &name_len, ext, request, st.info ? &info : nullptr);
    if (is_outcome(s, kEndOfPass)) return std::nullopt;
    if (s != kOk) return capture(s);
    // The length is the module's: -1 would turn into a huge size and 600 would read past the
    // buffer, so they become 0 and 516.
    name_len = std::clamp<std::int32_t>(name_len, 0, static_cast<std::int32_t>(kDirNameBuffer));
    std::string line(name, static_cast<std::size_t>(name_len));
    if (st.split_ext || st.copy_ext) line += '\t' + trim_blanks(std::string_view(ext, sizeof ext));
    if (st.info) {
      // The size and time after the kind, so that the first columns read as before.
      host::EntryAttributes a{};
      a.length = sizeof a;
      // A failure here costs only this entry's size and time, shown as "-"; the listing goes on.
      if (attributes == nullptr || attributes(dir, &a) != kOk) a.known = 0;
      line += std::string("\t") + kind_word(info.kind) + '\t' + size_word(a) + '\t' + modified_word(a);
    }
    if (!put_line(line)) return reported();
  }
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
    // Not found is an answer, not a failure; the close below has a status of its own so that this
    // one survives it.
    if (s != kOk && !is_outcome(s, kNotFound)) failure = capture(s);
    const Status closed = dir_close != nullptr ? dir_close(dir) : kNotSupported;
    if (closed != kOk && !failure) failure = capture(closed);
  }
  // A failed close comes before the answer: neither "yes" nor "no" is printed then.
  if (!outcome(failure)) return false;
  if (s == kOk) return put_line("yes");
  if (is_outcome(s, kNotFound)) {
    runtime_.take_substitutions();  // the member's name: no error here
    return put_line("no");
  }
  report(s);
  return false;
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
  // The path is taken by its length, not up to a null; a null pointer or a length of 0 or less
  // prints an empty path.
  if (info.path != nullptr && info.path_len > 0) path.assign(info.path, static_cast<std::size_t>(info.path_len));
  if (!put_line("path: " + path) || !put_line(std::string("kind: ") + kind_word(info.kind))) return false;
  // The size and time the server lists; "-" where it has no such entry.
  const auto attributes = reinterpret_cast<FileAttributesFn>(runtime_.module_symbol(kFileAttributes));
  host::EntryAttributes a{};
  a.length = sizeof a;
  // Without the routine `known` stays 0 from the initialiser, and both lines show "-".
  if (attributes != nullptr) {
    const Status got = attributes(st.fileref.data(), ctx_, &a);
    if (is_outcome(got, kNotFound)) {
      runtime_.take_substitutions();
      a.known = 0;
    } else if (got != kOk) {
      report(got);
      return false;
    }
  }
  return put_line("size: " + size_word(a)) && put_line("modified: " + modified_word(a));
}

}  // namespace qavx::cli
