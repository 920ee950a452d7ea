// The option keywords of ASSIGN and open statements, once. The module's
// parser takes its keywords from here; qavx its --help lines, suggestions,
// the values a bad value is told and which options set a flag; and
// tools/option_docs makes the manual page's entries, the README's table and
// the fuzz dictionary from it. Data only: the module links nothing of util/,
// and its parser copies out the keywords alone, so no text meant for people
// ends up in the module.
#pragma once

#include <cstdint>

namespace qavx {

// Option flags, in the option block's and the control block's `flags`.
constexpr std::uint32_t OPT_DEBUG = 0x1;
constexpr std::uint32_t OPT_CD = 0x2;
constexpr std::uint32_t OPT_LS = 0x4;
constexpr std::uint32_t OPT_DIR = 0x8;
constexpr std::uint32_t OPT_NEW = 0x10;
constexpr std::uint32_t OPT_MGET = 0x40;
constexpr std::uint32_t LIST_LONG = 0x100;  // set by the listing itself
constexpr std::uint32_t OPT_FILEEXT = 0x200;
constexpr std::uint32_t OPT_LSA = 0x400;
constexpr std::uint32_t OPT_PATH = 0x800;
constexpr std::uint32_t OPT_BATCH = 0x1000;
// An upload goes to a temporary name beside the target and replaces it only
// once it has fully arrived.
constexpr std::uint32_t OPT_ATOMIC = 0x2000;

enum class OptionKey : std::uint8_t {
  Host, Hostname, User, Options, Optionsx, Path, Batchfile, Cd, Dir, New, Recfm, Lrecl, Encoding, Nbyte,
  Nonbyte, Ls, Lsa, Lsfile, Mget, Parallel, Fileext, WaitMs, Atomic, Debug, Sftp,
};

// The tokens a value may be; the parser refuses any other (count 2).
enum class OptionValue : std::uint8_t {
  None,          // a keyword alone
  Number,
  Name,
  Quoted,
  NameOrQuoted,
  Word,          // a name, a number or a quoted string, which loses its quotes
  Any,           // any token; a quoted string loses its quotes
};

// Which of an assign's and an open's values an open gets.
enum class OptionMerge : std::uint8_t {
  OpenFirst,   // the open's, else the assignment's
  Flags,       // a flag: an open that sets any replaces the assigned flags as a whole
  AssignOnly,  // the assignment's alone, through the fileref record or its block
  Either,      // given at either, it holds
  OpenOnly,    // the open's alone; an assignment does not take it
  None,
};

struct OptionRow {
  const char* keyword;  // upper case
  OptionKey key;
  OptionValue takes;
  const char* value;    // what follows "=" in --help and the manual; "" for a keyword alone
  const char* allowed;  // what a bad value is told: "F, V or S"
  const char* help;     // --help's line
  // The manual's and the README's text, `x` a literal; null: told with the
  // row before, under both keywords.
  const char* doc;
  std::uint32_t flag = 0;  // the OPT_ flag it sets, or 0
  const char* field;    // the option block's fields it fills, or ""
  OptionMerge merge;
  // Where an open finds it ("Ffcb::lrecl", a record's field, a flag), and
  // the module sources that act on it there: each of `lands` is read in one
  // of `readers` (tests/unit/option_table_test.cpp).
  const char* lands;
  const char* readers;
  bool open_only = false;  // parsed only where the call flags admit it
  bool quiet = false;      // a syntax error attaches no token and leaves the scan as it is
  // It makes records of a file, or reads many: no place in a copy as it is
  // (qavx's GET and PUT).
  bool records = false;
  // A number's range, both ends allowed (`allowed` says it in words).
  std::int64_t least = 0;
  std::int64_t most = 0;
};

// The longest record a staging file holds: its lengths are 32-bit.
inline constexpr std::int64_t kMaxRecordLength = 0x7fffffff;
// The most clients an MGET fetches with.
inline constexpr std::int64_t kMostClients = 8;

inline constexpr char kUserHostRule[] =
    "1 to 127 bytes without a blank, a double quote or a control character, not beginning with -";

// In the order --help and the manual show them. The parser compares whole
// keywords, so the order decides nothing there.
inline constexpr OptionRow kOptionRows[] = {
    {.keyword = "HOST", .key = OptionKey::Host, .takes = OptionValue::Any, .value = "name",
     .allowed = kUserHostRule, .help = "the remote host", .doc = "the remote host",
     .field = "host", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::host",
     .readers = "options/settings.cpp session/client.cpp", .quiet = true},
    {.keyword = "HOSTNAME", .key = OptionKey::Hostname, .takes = OptionValue::Any, .value = "name",
     .allowed = kUserHostRule, .help = "the same as HOST=", .doc = nullptr,
     .field = "host", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::host",
     .readers = "options/settings.cpp session/client.cpp", .quiet = true},
    {.keyword = "USER", .key = OptionKey::User, .takes = OptionValue::Any, .value = "name",
     .allowed = "1 to 127 bytes without a blank, a double quote, @ or a control character, not beginning with -",
     .help = "the login", .doc = "the login",
     .field = "user", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::user",
     .readers = "options/settings.cpp session/client.cpp", .quiet = true},
    {.keyword = "OPTIONS", .key = OptionKey::Options, .takes = OptionValue::Quoted, .value = "'words'",
     .allowed = "a quoted text", .help = "words for the client's command line",
     .doc = "options for the client program, passed as words of its command line (a `-b` word means batch mode)",
     .field = "options options_len", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::client_options",
     .readers = "options/settings.cpp", .quiet = true},
    {.keyword = "OPTIONSX", .key = OptionKey::Optionsx, .takes = OptionValue::Quoted, .value = "'words'",
     .allowed = "a quoted text", .help = "more words, after OPTIONS= (the client keeps the first -o it sees)",
     .doc = "more client options, after `OPTIONS=` on the same command line: they add, they do not override. "
            "For `sftp`, ssh keeps the first value it sees of each `-o` setting, so `OPTIONSX=` cannot change "
            "one that `OPTIONS=` gives: give the whole `OPTIONS=` for that fileref or open instead",
     .field = "optionsx optionsx_len", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::client_optionsx",
     .readers = "options/settings.cpp", .quiet = true},
    {.keyword = "PATH", .key = OptionKey::Path, .takes = OptionValue::Word, .value = "program",
     .allowed = "a name or a quoted text", .help = "the client program: sftp (the default) or psftp",
     .doc = "the client program (default `sftp`), e.g. `path='psftp'`",
     .flag = OPT_PATH, .field = "client_path client_path_len", .merge = OptionMerge::AssignOnly,
     .lands = "FilerefRecord::client_program OPT_PATH", .readers = "options/settings.cpp"},
    {.keyword = "BATCHFILE", .key = OptionKey::Batchfile, .takes = OptionValue::Word, .value = "file",
     .allowed = "a name or a quoted text without a double quote or a control character",
     .help = "run the client with this batch file", .doc = "run the client with this batch file (`-b \"file\"`)",
     .flag = OPT_BATCH, .field = "batchfile batchfile_len", .merge = OptionMerge::AssignOnly,
     .lands = "OptionBlock::batchfile OPT_BATCH", .readers = "options/settings.cpp session/reply.cpp"},
    {.keyword = "CD", .key = OptionKey::Cd, .takes = OptionValue::Word, .value = "dir",
     .allowed = "a name or a quoted text", .help = "the remote directory to change into",
     .doc = "the remote directory to change into after the client starts",
     .flag = OPT_CD, .field = "cd_path cd_len", .merge = OptionMerge::AssignOnly,
     .lands = "FilerefRecord::remote_dir OPT_CD", .readers = "session/docd.cpp"},
    {.keyword = "DIR", .key = OptionKey::Dir, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "the path is a remote directory (LIST, MREAD, MWRITE)",
     .doc = "the path is a remote directory (for `LIST`, `MREAD`, `MWRITE`)",
     .flag = OPT_DIR, .field = "flags", .merge = OptionMerge::Flags,
     .lands = "OPT_DIR FR_DIRECTORY FR_DIR_FRESH", .readers = "options/fileref.cpp directory/walk.cpp"},
    {.keyword = "NEW", .key = OptionKey::New, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "create the remote directory when it is missing",
     .doc = "create the remote directory, level by level, when it is missing",
     .flag = OPT_NEW, .field = "flags", .merge = OptionMerge::Flags,
     .lands = "OPT_NEW", .readers = "session/docd.cpp"},
    {.keyword = "RECFM", .key = OptionKey::Recfm, .takes = OptionValue::Name, .value = "F|V|S",
     .allowed = "F, V or S", .help = "fixed, variable (one line a record) or stream records",
     .doc = "`F` (fixed), `V` (one line a record, the default) or `S` (stream: bytes unchanged; input needs "
            "`NBYTE=` or `NONBYTE`)",
     .field = "recfm", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::recfm",
     .readers = "file/open.cpp module/vector.cpp", .records = true},
    {.keyword = "LRECL", .key = OptionKey::Lrecl, .takes = OptionValue::Number, .value = "n",
     .allowed = "a number from 1 to 2147483647", .help = "the record length",
     .doc = "the record length (default: the host's setting, 32767)",
     .field = "lrecl", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::lrecl Ffcb::lrecl_result Ffcb::lrecl_file",
     .readers = "file/readwrite.cpp file/open.cpp", .least = 1, .most = kMaxRecordLength},
    {.keyword = "ENCODING", .key = OptionKey::Encoding, .takes = OptionValue::NameOrQuoted, .value = "name",
     .allowed = "an encoding name the host knows, such as utf-8 or latin1",
     .help = "the remote file's encoding, e.g. latin1",
     .doc = "the encoding of the remote file, e.g. `latin1`; records reach the program as UTF-8",
     .field = "encoding", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::encoding", .readers = "file/open.cpp",
     .records = true},
    {.keyword = "NBYTE", .key = OptionKey::Nbyte, .takes = OptionValue::Name, .value = "name",
     .allowed = "the name of a variable set with SET before this statement",
     .help = "(open only) the variable giving the bytes of each stream read",
     .doc = "the numeric variable (see `SET`) that gives the bytes of each stream read, 0 meaning the record "
            "length",
     .field = "nbyte", .merge = OptionMerge::OpenOnly, .lands = "Ffcb::nbyte",
     .readers = "file/open.cpp file/readwrite.cpp", .open_only = true, .records = true},
    {.keyword = "NONBYTE", .key = OptionKey::Nonbyte, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "stream reads take up to the record length",
     .doc = "stream reads take what is asked, up to the record length; no `NBYTE=` variable is needed",
     .field = "byte_mode", .merge = OptionMerge::Either, .lands = "Ffcb::byte_mode", .readers = "file/open.cpp",
     .records = true},
    {.keyword = "LS", .key = OptionKey::Ls, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "read the remote directory listing as records",
     .doc = "read the remote directory listing as records (`LSA`: dot names too). The path's last part names "
            "a file, so `'/x/inner'` lists `/x` and `'/x/inner/'` lists `inner`; when the listing of `/x` "
            "shows `inner` as a directory, a NOTE says that a trailing `/` lists it",
     .flag = OPT_LS, .field = "flags", .merge = OptionMerge::Flags, .lands = "OPT_LS",
     .readers = "session/listing.cpp file/open.cpp", .records = true},
    {.keyword = "LSA", .key = OptionKey::Lsa, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "the same, dot names too", .doc = nullptr,
     .flag = OPT_LSA, .field = "flags", .merge = OptionMerge::Flags, .lands = "OPT_LSA",
     .readers = "session/listing.cpp file/open.cpp", .records = true},
    {.keyword = "LSFILE", .key = OptionKey::Lsfile, .takes = OptionValue::Word, .value = "pattern",
     .allowed = "a name or a quoted text", .help = "what LS and LSA list",
     .doc = "what `LS` and `LSA` list (a name or a pattern)",
     .field = "lsfile", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::lsfile Ffcb::lsfile_len",
     .readers = "session/listing.cpp", .records = true},
    {.keyword = "MGET", .key = OptionKey::Mget, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "many remote files as one stream: a pattern or a list",
     .doc = "read many remote files as one stream: the path is a pattern, or a list `(a.csv 'b c.csv')`",
     .flag = OPT_MGET, .field = "flags", .merge = OptionMerge::Flags, .lands = "OPT_MGET",
     .readers = "file/open.cpp session/listing.cpp", .records = true},
    {.keyword = "PARALLEL", .key = OptionKey::Parallel, .takes = OptionValue::Number, .value = "n",
     .allowed = "a number from 1 to 8", .help = "MGET: fetch with up to n clients at once, still delivered in order",
     .doc = "with `MGET` of a pattern: fetch with up to this many clients of the fileref at once (default 1); "
            "the stream keeps the listing's order. The extra clients start at the open (only as many as there "
            "are files) and end at its close; OpenSSH's share one connection through a control socket beside "
            "the staging files (one more login in all; `ControlMaster`/`ControlPath` given in `OPTIONS=` come "
            "first and win), psftp logs in once for each, side by side. One that cannot start fails the open "
            "(`give a smaller PARALLEL=`), one lost in the middle fails the read. A list of names is fetched by "
            "the one client, each checked at its turn",
     .field = "parallel", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::parallel", .readers = "session/mget.cpp", .least = 1, .most = kMostClients},
    {.keyword = "FILEEXT", .key = OptionKey::Fileext, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "members take the extension LIST ... SPLITEXT split off",
     .doc = "members get the extension that `LIST ... SPLITEXT` split off",
     .flag = OPT_FILEEXT, .field = "flags", .merge = OptionMerge::Flags, .lands = "OPT_FILEEXT",
     .readers = "directory/member.cpp", .records = true},
    // Once the pause before each read of a client that answered no marker;
    // such a client is refused at its start now, and every read takes the
    // output as soon as the kernel has it.
    {.keyword = "WAIT_MILLISECONDS", .key = OptionKey::WaitMs, .takes = OptionValue::Number, .value = "n",
     .allowed = "a number from 0 to 2147483647", .help = "accepted, no effect: output is read as soon as it is there",
     .doc = "accepted, with no effect: the client's output is read as soon as it is there",
     .field = "wait_ms", .merge = OptionMerge::OpenFirst, .lands = "Ffcb::wait_ms", .readers = "", .least = 0, .most = 0x7fffffff},
    {.keyword = "ATOMIC", .key = OptionKey::Atomic, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "upload to a temporary name, check it, then rename over the target",
     .doc = "an upload goes to a temporary name beside the target (`.NAME.qavx-` and random hex), is checked "
            "against the server, takes the old file's mode and only then replaces the target",
     .flag = OPT_ATOMIC, .field = "flags", .merge = OptionMerge::Flags, .lands = "OPT_ATOMIC",
     .readers = "session/put.cpp"},
    {.keyword = "DEBUG", .key = OptionKey::Debug, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "echo the client's output as NOTE lines", .doc = "echo the client's output as `NOTE:` lines",
     .flag = OPT_DEBUG, .field = "flags", .merge = OptionMerge::Flags, .lands = "OPT_DEBUG",
     .readers = "session/reply.cpp"},
    {.keyword = "SFTP", .key = OptionKey::Sftp, .takes = OptionValue::None, .value = "", .allowed = "",
     .help = "accepted, no effect", .doc = "accepted, no effect",
     .field = "", .merge = OptionMerge::None, .lands = "", .readers = ""},
};

}  // namespace qavx
