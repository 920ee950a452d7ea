// Feeds the option parser (yxspars) whole statements through the host's
// tokenizer, option by option as the host calls it, with any allocation
// refused on demand; then assigns a fileref with the block and builds the
// client command line from it. Guards against overruns of the fixed fields
// and token copies, counts and statuses outside the contract, fields that
// break their own rules (a HOST or USER value that is not one plain word, an
// unterminated text, a length that disagrees with its text), a command line
// whose last word is not the user and host, and storage left behind.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_host.h"
#include "host/exports.h"
#include "minihost/kernel.h"
#include "options/fileref.h"
#include "options/settings.h"

namespace {

using namespace qavx;
using namespace qavx::fuzz;

constexpr std::int64_t kMostRefused = 48;  // allocations a statement and its assign make, and some

bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A counted text and its pointer agree: none when empty, else `len` bytes.
void check_text(const char* p, std::int32_t len, bool terminated, const char* what) {
  check(len >= 0, what, "negative length");
  check((p == nullptr) == (len == 0), what, "pointer and length disagree");
  if (p != nullptr && terminated) check(p[len] == '\0', what, "terminator");
}

// HOST and USER become one word of the client's command line.
void check_word(const char* field, bool user) {
  const std::size_t n = strnlen(field, kUserHostSize);
  check(n < kUserHostSize, "a HOST or USER value is terminated in its field");
  const std::string_view v(field, n);
  check(v.empty() || v[0] != '-', "a HOST or USER value reads as no client option", v);
  for (char c : v) {
    check(c != ' ' && c != '"' && !control(c), "a HOST or USER value is one word", v);
    check(!user || c != '@', "a USER value has no @", v);
  }
}

void check_block(const OptionBlock& b) {
  check_word(b.user, true);
  check_word(b.host, false);
  check(strnlen(b.lsfile, kLsfileSize) <= kLsfileKept, "LSFILE keeps at most 255 bytes");
  check_text(b.cd_path, b.cd_len, true, "CD text");
  check_text(b.batchfile, b.batchfile_len, true, "BATCHFILE text");
  for (std::int32_t i = 0; i < b.batchfile_len; ++i) {
    check(b.batchfile[i] != '"' && !control(b.batchfile[i]), "a BATCHFILE name stays inside its quotes");
  }
  check_text(b.options, b.options_len, false, "OPTIONS text");
  check_text(b.optionsx, b.optionsx_len, false, "OPTIONSX text");
  check_text(b.client_path, b.client_path_len, false, "PATH text");
  check(b.nbyte.len >= 0 && b.nbyte.len <= kNbyteNameSize, "an NBYTE name fits its field");
  check(b.byte_mode <= 1, "byte mode is 0 or 1");
}

void check_result(const test::ParseResult& r, bool no_tokens) {
  switch (r.status) {
    case kOk:
      // A statement without options only makes the block: the count is left.
      check(no_tokens ? r.count == -1 : r.count == 1 || r.count == 3, "a parsed option counts 1 or 3 tokens");
      break;
    case kSyntax: check(r.count == 1 || r.count == 2, "a syntax error counts 1 or 2 tokens"); break;
    case kBadKeyword: check(r.count == 0, "an unknown keyword counts 0 tokens"); break;
    case kNoStorage: break;
    default: check(r.status == minihost::kHostBadToken, "a status of the contract or the host's own");
  }
  // A substitution, when there is one, is a 4-byte length and that many
  // bytes of token text with a terminator.
  if (r.subs.size() == 2) {
    std::int32_t len = -1;
    check(r.subs[0].size() == 4, "the token length is 4 bytes");
    std::memcpy(&len, r.subs[0].data(), 4);
    check(len >= 0 && r.subs[1].size() == static_cast<std::size_t>(len) + 1 && r.subs[1].back() == '\0',
          "the attached token is its length and a terminator");
  } else {
    check(r.subs.empty(), "no substitution or the token");
  }
}

// The command line ends with [user@]host, one word as the kernel splits
// the line, and no client option. Quotes in the user's own OPTIONS or PATH
// texts may group words as the user meant: those lines are not judged.
void check_command(const Ffcb& f) {
  check(f.start_command_len > 0 && f.start_command_len <= kCommandSize, "the command line fits its buffer");
  check(f.start_command[f.start_command_len - 1] == '\0', "the command line is terminated");
  const std::string_view line(f.start_command, static_cast<std::size_t>(f.start_command_len - 1));
  const std::string_view user(f.user, strnlen(f.user, kUserHostSize));
  const std::string_view host(f.host, strnlen(f.host, kUserHostSize));
  if (host.empty()) return;
  const FilerefRecord& rec = *f.fileref_rec;
  for (std::string_view own : {std::string_view(f.client_options, static_cast<std::size_t>(f.client_options_len)),
                               std::string_view(f.client_optionsx, static_cast<std::size_t>(f.client_optionsx_len)),
                               std::string_view(rec.client_program, static_cast<std::size_t>(rec.client_program_len))}) {
    if (own.find('"') != std::string_view::npos || own.find('\0') != std::string_view::npos) return;
  }
  const std::string last = user.empty() ? std::string(host) : std::string(user) + "@" + std::string(host);
  const auto words = minihost::split_command_line(std::string(line).c_str());
  check(!words.empty() && words.back() == last, "the last word is [user@]host", line);
  check(words.back()[0] != '-', "the last word is no client option", line);
}

void run(FuzzedDataProvider& in) {
  std::uint32_t flags = 0;
  if (in.ConsumeBool()) flags |= PARSE_ADMIT_NBYTE;
  if (in.ConsumeBool()) flags |= PARSE_HOST_KEEPS;
  const std::int64_t refuse = in.ConsumeIntegralInRange<std::int64_t>(0, kMostRefused);
  const bool lookup = in.ConsumeBool();
  const std::string path = in.ConsumeRandomLengthString(600);
  const std::string statement = in.ConsumeBytesAsString(in.remaining_bytes());

  ModuleHost host;
  check(host.bound, "the module binds", host.bind_error);
  host.rt.offer_variable_lookup = lookup;
  host.rt.apply_settings();
  host.rt.set_variable("N", 4);
  // T holds no options of interest: blocks an assign did not take go back through it.
  check(host.assign("t", "/t", "sftp") == kOk, "assign T");

  host.rt.refuse_allocation(refuse);
  OptionBlock* block = nullptr;
  const test::ParseResult r = host.parse(statement, flags, &block);
  std::string error;
  check_result(r, minihost::tokenize(statement, &error).empty());
  check(block != nullptr || r.status == kNoStorage, "a block exists after the first call");
  if (block == nullptr) {
    host.rt.refuse_allocation(0);
    check(host.deassign("t") == kOk, "deassign T");
    check_nothing_left(host);
    return;
  }
  check_block(*block);
  check(block->parse_flags == (flags & PARSE_HOST_KEEPS), "the block keeps the host-keeps bit");

  bool given_back = false;
  if (r.status == kOk) {
    std::string name = ModuleHost::name8("f");
    const Status s = yxsasgn(name.data(), host.ctx, "QAVXBAMS", path.data(), static_cast<std::int32_t>(path.size()), block);
    host.rt.refuse_allocation(0);
    FilerefRecord* rec = host.record("f");
    if (s == kOk) {
      check(rec != nullptr && rec->options == block, "an assign keeps its block");
      host.rt.note_fileref(name.data(), host.rt.module_node());
      check(rec->path_len == static_cast<std::int32_t>(path.size()) && std::memcmp(rec->path, path.data(), path.size()) == 0,
            "the record keeps the path");
      check(rec->base_name_len >= 0 && rec->base_name_len <= rec->path_len, "the base name is part of the path");
      Ffcb* f = host.make_ffcb("f");
      check(f != nullptr, "an FFCB for F");
      if (host.last_status == kOk) check_command(*f);
      term(f);
    } else {
      check(s == kNoStorage, "an assign fails only for want of storage", std::to_string(s));
    }
    if (rec != nullptr) {
      given_back = rec->options == block;
      check(host.deassign("f") == kOk, "deassign F");
    }
  }
  host.rt.refuse_allocation(0);
  if (!given_back) check(yxshbfr("T       ", host.ctx, block) == kOk, "the block goes back");
  check(host.deassign("t") == kOk, "deassign T");
  check_nothing_left(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  run(in);
  return 0;
}
