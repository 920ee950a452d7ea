// Native local files: temporary staging files in a private directory under
// fileref names, and handles over them in the two layouts a host may hand
// out. What a handle reads and writes is the record codec's (record_file.h).
#include "minihost/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "minihost/ascii.h"
#include "minihost/encodings.h"
#include "minihost/record_file.h"
#include "minihost/staging.h"
#include "util/unique_fd.h"

namespace minihost {

using qavx::UniqueFd;

namespace {

constexpr std::int64_t kMaxLrecl = 0x7fffffff;
constexpr mode_t kFileMode = 0600;
// What the client uploads is made as the user's own files are (0644 under the
// usual umask), since OpenSSH gives a new remote file the local file's mode;
// the directory around it stays private.
constexpr mode_t kUploadMode = 0666;
constexpr mode_t kOwnerReadWrite = 0600;
constexpr char kTempNamePrefix[] = "#T";
constexpr int kTempNameDigits = 6;

struct OpenFile;

// What the inner layout's operations receive: distinct from the handle, so a
// caller that passes the wrong one is told so.
struct InnerObject {
  OpenFile* file;
};

// A record file open under a handle of the services.
struct OpenFile : RecordFile {
  host::StagingHandle handle{};
  InnerObject inner{this};
  std::string key;
  std::string path;
};

struct Assigned {
  std::string path;
  std::uint64_t placement = 0;  // the place_next that placed it; 0: none
  bool borrowed = false;        // an upload's source: never written, truncated or removed
  bool kept = false;            // beside a download's target: its deassign leaves it
};

bool failed(Status s) { return (static_cast<std::uint32_t>(s) & 0x80000000u) != 0; }

std::string system_error(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

// Where a failure is the staging directory's (full, read-only, ...), the user
// must know where that is.
std::string in_staging_directory() { return "; the staging directory is in " + staging::base_description(); }

enum class Op { kRead, kWrite, kClose };

// A record-level failure of a handle in words; "" for one that needs none.
std::string failure_words(const OpenFile& f, Status s, Op op) {
  const std::string file = "the staging file " + f.path;
  switch (static_cast<std::uint32_t>(s)) {
    case static_cast<std::uint32_t>(kFilesRead):
      return "A record of " + file + " cannot be read: " + system_error(f.error) + ".";
    case static_cast<std::uint32_t>(kFilesWrite):
      return "A record cannot be written to " + file + ": " + system_error(f.error) + in_staging_directory() + ".";
    case static_cast<std::uint32_t>(kFilesClose):
      return "The end of " + file + " cannot be written: " + system_error(f.error) + in_staging_directory() + ".";
    case static_cast<std::uint32_t>(kFilesConvert):
      if (op == Op::kRead)
        return "A record of " + file + " is not text of the encoding " + f.encoding +
               ": a byte sequence there is no character of it, or is cut short.";
      return "A record cannot be converted to the encoding " + f.encoding + " for " + file +
             ": it holds a character that the encoding does not have, or one that is cut short.";
    case static_cast<std::uint32_t>(kFilesTooLong):
      return "A record is longer than the record length " + std::to_string(f.lrecl) + " of " + file + " (RECFM=F).";
    case static_cast<std::uint32_t>(kFilesPadding):
      return "A record of " + file + " cannot be padded to the record length " + std::to_string(f.lrecl) +
             " with whole blanks of the encoding " + f.encoding + " (RECFM=F).";
    default: return {};
  }
}

// What each status of these services means.
const char* meaning(Status s) {
  switch (static_cast<std::uint32_t>(s)) {
    case static_cast<std::uint32_t>(kFilesNoService): return "the host's native file services are not running";
    case static_cast<std::uint32_t>(kFilesBadEngine): return "a native file was asked of an engine other than TEMP";
    case static_cast<std::uint32_t>(kFilesNoDirectory): return "the staging directory cannot be made";
    case static_cast<std::uint32_t>(kFilesCreate): return "a staging file cannot be made";
    case static_cast<std::uint32_t>(kFilesNoFileref): return "no staging file is assigned under that name";
    case static_cast<std::uint32_t>(kFilesBadArgument): return "a native file service was called wrongly";
    case static_cast<std::uint32_t>(kFilesOpen): return "a staging file cannot be opened";
    case static_cast<std::uint32_t>(kFilesBadEncoding): return "the encoding cannot be used for a staging file";
    case static_cast<std::uint32_t>(kFilesBadHandle): return "not a staging file handle open here";
    case static_cast<std::uint32_t>(kFilesNotInput): return "a staging file opened for output only was read";
    case static_cast<std::uint32_t>(kFilesNotOutput): return "a staging file opened for input only was written";
    case static_cast<std::uint32_t>(kFilesRead): return "a staging file cannot be read";
    case static_cast<std::uint32_t>(kFilesWrite): return "a staging file cannot be written";
    case static_cast<std::uint32_t>(kFilesClose): return "a staging file cannot be closed";
    case static_cast<std::uint32_t>(kFilesConvert): return "a record cannot be converted: invalid or incomplete character";
    case static_cast<std::uint32_t>(kFilesTooLong): return "a record is longer than the record length";
    case static_cast<std::uint32_t>(kFilesPadding): return "a record cannot be padded with whole blanks";
    case static_cast<std::uint32_t>(kFilesInternal): return "a native file service failed unexpectedly";
    case static_cast<std::uint32_t>(kFilesNotStaged): return "a staging file to read does not exist: nothing made it";
    default: return nullptr;
  }
}

}  // namespace

struct FileServices::Impl {
  const Settings* settings = nullptr;
  std::string directory;
  std::string directory_error;  // why the last try to make it failed
  std::map<std::string, std::unique_ptr<Assigned>> files;
  Spares spares;  // before `open`: closing what is open gives to it
  std::map<OpenFile*, std::unique_ptr<OpenFile>> open;
  // Every address a read or write may be called with: a handle, or an inner object.
  std::unordered_map<const void*, OpenFile*> selves;
  mutable const void* last_self = nullptr;
  mutable bool last_inner = false;
  mutable OpenFile* last_file = nullptr;
  std::function<void(const std::string&)> report;
  bool keep_shapes = false;
  std::vector<ReadShape> shapes;
  // The last place_next, and what became of the file it placed.
  struct Placing {
    Placement kind = Placement::kWatch;
    std::string where;
    std::uint64_t id = 0;
    bool armed = false;
    Placed result;
  } placing;
  std::map<Status, std::string> details;  // the words of the latest failure of each status

  // A failure the user can act on: kept for describe and reported at once.
  Status fail(Status s, const std::string& words) {
    details[s] = words;
    if (report) report(words);
    return s;
  }

  // A handle's failure, once a handle.
  Status note(OpenFile& f, Status s, Op op) {
    if (!failed(s) || f.reported) return s;
    const std::string words = failure_words(f, s, op);
    if (words.empty()) return s;
    f.reported = true;
    return fail(s, words);
  }

  const std::string& ensure_directory() {
    if (directory.empty()) directory = staging::make_directory(&directory_error);
    return directory;
  }

  Assigned* find(const char* name8) const {
    if (name8 == nullptr) return nullptr;
    auto it = files.find(key8(name8));
    return it == files.end() ? nullptr : it->second.get();
  }

  // What the last place_next notes of this file; null for a file it did not place.
  Placed* placed_of(const Assigned& a) {
    return a.placement != 0 && a.placement == placing.id ? &placing.result : nullptr;
  }

  // Every record read and write starts here: the last handle found is
  // remembered, so a loop over one file does no look-up.
  OpenFile* file_of(const void* self, bool inner) const {
    if (self == last_self && inner == last_inner && last_file != nullptr) return last_file;
    auto it = selves.find(self);
    if (it == selves.end()) return nullptr;
    OpenFile* f = it->second;
    const void* expected = inner ? static_cast<const void*>(&f->inner) : static_cast<const void*>(&f->handle);
    if (self != expected) return nullptr;
    last_self = self;
    last_inner = inner;
    last_file = f;
    return f;
  }

  Status close_file(OpenFile* f, bool report_failure = true) {
    if (last_file == f) last_file = nullptr;
    if (keep_shapes && f->can_read && f->format == Format::kV) {
      shapes.push_back(ReadShape{f->split_lines, f->first_split, f->lrecl, f->unterminated});
    } else if (f->split_lines > 0 && report) {
      // Nothing else changes: the records are delivered as they were cut.
      report(std::to_string(f->split_lines) + (f->split_lines == 1 ? " line was" : " lines were") +
             " longer than the record length " + std::to_string(f->lrecl) + " and split into records of at most " +
             std::to_string(f->lrecl) + " bytes; the first is line " + std::to_string(f->first_split) + ".");
    }
    const Status s = report_failure ? note(*f, f->finish(), Op::kClose) : f->finish();
    selves.erase(&f->handle);
    selves.erase(&f->inner);
    open.erase(f);
    return s;
  }

  Status assign(char* out_name8, const char* engine8) {
    if (out_name8 == nullptr || engine8 == nullptr) return kFilesBadArgument;
    if (key8(engine8) != std::string_view(host::kTempEngine, 8)) return kFilesBadEngine;
    const bool first = placing.armed && placing.result.assigned++ == 0;
    const bool elsewhere = first && placing.kind != Placement::kWatch;
    if (!elsewhere && ensure_directory().empty()) return fail(kFilesNoDirectory, directory_error);
    const std::string name = unused_name();
    auto a = std::make_unique<Assigned>();
    if (elsewhere) {
      // The directory beside the target is private and new, and a source
      // is what it is: nothing to reserve.
      a->borrowed = placing.kind == Placement::kSource;
      a->kept = placing.kind == Placement::kBeside;
      a->path = a->borrowed ? placing.where : placing.where + "/" + file_name(name);
    } else {
      a->path = directory + "/" + file_name(name);
      if (const Status s = reserve(a->path); s != qavx::kOk) return s;
    }
    if (first) {
      a->placement = placing.id;
      placing.result.path = a->path;
    }
    files.emplace(name, std::move(a));
    std::memcpy(out_name8, name.data(), 8);
    return qavx::kOk;
  }

  // A fileref name no assigned file has.
  std::string unused_name() const {
    // Process-wide, so a name never comes back while an older one may be remembered.
    static std::uint64_t counter = 0;
    constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name;
    do {
      std::uint64_t v = ++counter;
      std::string digits(kTempNameDigits, '0');
      for (std::size_t i = digits.size(); i-- > 0 && v > 0; v /= 36) digits[i] = kDigits[v % 36];
      name = std::string(kTempNamePrefix) + digits;
    } while (files.count(name) != 0);
    return name;
  }

  // The file of a fileref name in its directory: the name without its "#", in lower case.
  static std::string file_name(const std::string& name) {
    std::string file = name.substr(1);
    for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return file;
  }

  // Made once to know the name is free and the directory writable, then
  // removed: the name is the reservation, and the file is made by its first
  // writer. A client that opens an existing file truncates it, and on ext4
  // the close of a truncated file writes it out to disk, which a file that
  // is removed after one use never needs (and its removal then waits).
  Status reserve(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    int error = fd.get() < 0 ? errno : 0;
    if (fd.get() >= 0) {
      if (!fd.close()) error = errno;
      if (::unlink(path.c_str()) != 0 && error == 0) error = errno;
    }
    if (error == 0) return qavx::kOk;
    return fail(kFilesCreate,
                "The staging file " + path + " cannot be made: " + system_error(error) + in_staging_directory() + ".");
  }

  Status info(const char* name8, host::StagingInfo* out) const {
    if (out == nullptr) return kFilesBadArgument;
    const Assigned* a = find(name8);
    if (a == nullptr) return kFilesNoFileref;
    out->path = a->path.c_str();
    out->path_len = static_cast<std::int32_t>(a->path.size());
    // Asked after the client wrote the file or after its handle closed, so
    // no writer thread holds bytes of it.
    struct stat st {};
    if (::lstat(a->path.c_str(), &st) != 0) {
      out->file_state = host::kStagingMissing;
      out->size = 0;
    } else {
      out->file_state = S_ISREG(st.st_mode) ? host::kStagingPresent : host::kStagingMissing;
      out->size = static_cast<std::int64_t>(st.st_size);
    }
    return qavx::kOk;
  }

  Status open_file(host::StagingHandle** handle, const char* name8, const host::StagingOpenBlock* attrs) {
    if (handle == nullptr || attrs == nullptr) return kFilesBadArgument;
    const Assigned* a = find(name8);
    if (a == nullptr) return kFilesNoFileref;
    // Other mode bits (the module's own marks) are not ours to judge.
    const bool in = (attrs->mode & host::kOpenInput) != 0;
    // A borrowed source is read by the client as it stands: no record goes into it.
    const bool out = (attrs->mode & host::kOpenOutput) != 0 && !a->borrowed;
    if (!in && !out && !a->borrowed) return kFilesBadArgument;
    if (attrs->lrecl > kMaxLrecl) return kFilesBadArgument;

    auto f = std::make_unique<OpenFile>();
    f->key = key8(name8);
    f->path = a->path;
    f->spares = &spares;
    std::string enc;
    if (attrs->encoding != 0) enc = encoding_name(attrs->encoding);
    const auto lrecl = static_cast<std::size_t>(attrs->lrecl <= 0 ? kDefaultLrecl : attrs->lrecl);
    if ((attrs->encoding != 0 && enc.empty()) || !f->configure(in, out, lrecl, attrs->recfm, enc))
      return fail(kFilesBadEncoding, "The encoding " + (enc.empty() ? "number " + std::to_string(attrs->encoding) : enc) +
                                         " cannot be used: the system has no conversion between it and UTF-8.");

    if (Placed* placed = placed_of(*a); placed != nullptr && in)
      placed->input_as_bytes = (attrs->recfm & host::kRecfmS) != 0 && attrs->encoding == 0;
    const Status s = a->borrowed ? open_source(a->path, &f->fd)
                     : in && !out ? open_staged(a->path, &f->fd)
                                  : make_output(a->path, in, &f->fd);
    if (s != qavx::kOk) return s;
    *handle = hand_out(std::move(f));
    return qavx::kOk;
  }

  Status open_source(const std::string& path, UniqueFd* fd) {
    *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() >= 0) return qavx::kOk;
    return fail(kFilesOpen, "The file " + path + " cannot be opened for reading: " + system_error(errno) + ".");
  }

  // Input never makes the file: a download that did not happen is not an empty file.
  Status open_staged(const std::string& path, UniqueFd* fd) {
    *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() >= 0) return qavx::kOk;
    if (errno == ENOENT)
      return fail(kFilesNotStaged, "The staging file " + path + " does not exist: no download made it.");
    return fail(kFilesOpen, "The staging file " + path + " cannot be opened for reading: " + system_error(errno) + ".");
  }

  // Output starts in a new file, made with the upload mode: an older one goes
  // (a truncated file would be written out to disk at its close on ext4, see
  // reserve, and would keep its old mode).
  Status make_output(const std::string& path, bool in, UniqueFd* fd) {
    const int flags = O_CLOEXEC | O_CREAT | (in ? O_RDWR : O_WRONLY | O_EXCL);
    *fd = UniqueFd(::open(path.c_str(), flags, kUploadMode));
    if (fd->get() < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
      *fd = UniqueFd(::open(path.c_str(), flags, kUploadMode));
    // A umask that takes the owner's own access away would leave the client
    // unable to read what it must upload.
    struct stat st{};
    if (fd->get() >= 0 && ::fstat(fd->get(), &st) == 0 &&
        ((st.st_mode & kOwnerReadWrite) == kOwnerReadWrite ||
         ::fchmod(fd->get(), (st.st_mode & 07777) | kOwnerReadWrite) == 0))
      return qavx::kOk;
    return fail(kFilesOpen, "The staging file " + path + " cannot be made for writing: " + system_error(errno) +
                                in_staging_directory() + ".");
  }

  // The handle in the layout the settings ask for, known to file_of from now on.
  host::StagingHandle* hand_out(std::unique_ptr<OpenFile> f) {
    OpenFile* raw = f.get();
    if (settings->staging_inner_layout) {
      static constexpr host::StagingInnerOps kInnerOps = {nullptr, &read_op<true>, &write_op<true>};
      raw->handle.inner = &raw->inner;
      raw->handle.inner_ops = &kInnerOps;
      raw->handle.ops = nullptr;
      selves.emplace(&raw->inner, raw);
    } else {
      static constexpr host::StagingOps kOps = {{}, &read_op<false>, &write_op<false>};
      raw->handle.ops = &kOps;
    }
    selves.emplace(&raw->handle, raw);
    open.emplace(raw, std::move(f));
    return &raw->handle;
  }

  Status close_handle(host::StagingHandle* handle) {
    OpenFile* f = file_of(handle, false);
    if (f == nullptr) return kFilesBadHandle;
    return close_file(f);
  }

  Status deassign(const char* name8) {
    auto it = name8 == nullptr ? files.end() : files.find(key8(name8));
    if (it == files.end()) return kFilesNoFileref;
    std::vector<OpenFile*> victims;
    for (auto& [f, owned] : open) {
      if (f->key == it->first) victims.push_back(f);
    }
    // The file goes away, so what a last flush would have said no longer matters.
    for (OpenFile* f : victims) close_file(f, false);
    const Assigned& a = *it->second;
    if (Placed* placed = placed_of(a)) placed->released = true;
    if (!a.borrowed && !a.kept) ::unlink(a.path.c_str());
    files.erase(it);
    return qavx::kOk;
  }

  template <bool Inner>
  static std::int32_t read_op(void* self, void** record, std::int64_t* length, std::uint32_t flags);
  template <bool Inner>
  static std::int32_t write_op(void* self, const void* record, std::int64_t length, std::uint32_t flags,
                               std::uint64_t w5, std::uint64_t w6);
};

namespace {

FileServices::Impl* g_files = nullptr;

// No exception may cross into the caller of a service.
template <typename Fn>
std::int32_t guarded(Fn&& fn) {
  if (g_files == nullptr) return kFilesNoService;
  try {
    return fn(*g_files);
  } catch (const std::bad_alloc&) {
    return qavx::kNoStorage;
  } catch (...) {
    return kFilesInternal;
  }
}

std::int32_t svc_yxrasgn(char* out_name8, host::Context*, const char* engine8, std::int64_t, std::int64_t,
                         std::int64_t) {
  return guarded([&](FileServices::Impl& fs) { return fs.assign(out_name8, engine8); });
}

std::atomic<std::int64_t> g_expected{-1};

std::int32_t svc_yxrinfo(std::int64_t, const char* name8, host::Context*, std::int32_t which, std::int64_t,
                         host::StagingInfo* out) {
  if (which == QAVX_STAGING_EXPECT) {
    // Kept for whoever shows progress; the file itself is not touched.
    if (out == nullptr) return kFilesBadArgument;
    g_expected.store(out->size);
    return qavx::kOk;
  }
  return guarded([&](FileServices::Impl& fs) { return fs.info(name8, out); });
}

std::int32_t svc_yxropen(host::StagingHandle** handle, const char* name8, host::Context*,
                         const host::StagingOpenBlock* attrs) {
  return guarded([&](FileServices::Impl& fs) { return fs.open_file(handle, name8, attrs); });
}

std::int32_t svc_yxclose(host::StagingHandle* handle) {
  return guarded([&](FileServices::Impl& fs) { return fs.close_handle(handle); });
}

std::int32_t svc_yxrdasg(const char* name8, host::Context*) {
  return guarded([&](FileServices::Impl& fs) { return fs.deassign(name8); });
}

}  // namespace

template <bool Inner>
std::int32_t FileServices::Impl::read_op(void* self, void** record, std::int64_t* length, std::uint32_t) {
  // Most calls of a read loop take a line from the buffer of the handle read last.
  if (g_files != nullptr && record != nullptr && length != nullptr && self == g_files->last_self &&
      Inner == g_files->last_inner && g_files->last_file != nullptr &&
      g_files->last_file->read_buffered_line(record, length)) {
    return qavx::kOk;
  }
  return guarded([&](FileServices::Impl& fs) {
    OpenFile* f = fs.file_of(self, Inner);
    return f == nullptr ? kFilesBadHandle : fs.note(*f, f->read(record, length), Op::kRead);
  });
}

template <bool Inner>
std::int32_t FileServices::Impl::write_op(void* self, const void* record, std::int64_t length, std::uint32_t,
                                          std::uint64_t, std::uint64_t) {
  if (g_files != nullptr && length >= 0 && (record != nullptr || length == 0) && self == g_files->last_self &&
      Inner == g_files->last_inner && g_files->last_file != nullptr &&
      g_files->last_file->write_buffered_line(static_cast<const char*>(record), static_cast<std::size_t>(length))) {
    return qavx::kOk;
  }
  return guarded([&](FileServices::Impl& fs) {
    OpenFile* f = fs.file_of(self, Inner);
    return f == nullptr ? kFilesBadHandle : fs.note(*f, f->write(record, length), Op::kWrite);
  });
}

FileServices::FileServices(const Settings& settings) : impl_(new Impl) {
  impl_->settings = &settings;
  g_files = impl_;
}

FileServices::~FileServices() {
  while (!impl_->open.empty()) impl_->close_file(impl_->open.begin()->first, false);
  for (const auto& [name, a] : impl_->files)
    if (!a->borrowed && !a->kept) ::unlink(a->path.c_str());
  // The directory is private: whatever a client left in it goes too.
  staging::remove_directory(impl_->directory);
  if (g_files == impl_) g_files = nullptr;
  delete impl_;
}

void FileServices::install(host::Services& services) {
  services.yxrasgn = &svc_yxrasgn;
  services.yxrinfo = &svc_yxrinfo;
  services.yxropen = &svc_yxropen;
  services.yxclose = &svc_yxclose;
  services.yxrdasg = &svc_yxrdasg;
}

void remove_staging_directories() { staging::remove_listed(); }

const std::string& FileServices::directory() { return impl_->ensure_directory(); }

void FileServices::place_next(Placement placement, std::string where) {
  Impl::Placing& p = impl_->placing;
  p.kind = placement;
  p.where = std::move(where);
  ++p.id;
  p.armed = true;
  p.result = Placed{};
}

void FileServices::stop_placing() { impl_->placing.armed = false; }

Placed FileServices::placed() const { return impl_->placing.result; }

void FileServices::keep_read_shapes(bool on) {
  impl_->keep_shapes = on;
  if (on) impl_->shapes.clear();
}

std::vector<ReadShape> FileServices::take_read_shapes() {
  std::vector<ReadShape> taken;
  taken.swap(impl_->shapes);
  return taken;
}

void FileServices::on_failure(std::function<void(const std::string&)> report) { impl_->report = std::move(report); }

std::string FileServices::describe(Status status) const {
  auto it = impl_->details.find(status);
  if (it != impl_->details.end()) return it->second;
  const char* m = meaning(status);
  return m == nullptr ? std::string() : m;
}

std::size_t FileServices::assigned() const { return impl_->files.size(); }

std::int64_t FileServices::expected_size() { return g_expected.load(); }

void FileServices::forget_expected_size() { g_expected.store(-1); }

std::size_t FileServices::open_handles() const { return impl_->open.size(); }

std::string FileServices::path_of(const char* name8) const {
  const Assigned* a = impl_->find(name8);
  return a == nullptr ? std::string() : a->path;
}

}  // namespace minihost
