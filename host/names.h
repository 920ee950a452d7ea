// The host contract's C++ names: the contract headers are C, and the module
// and the C++ hosts of this tree read them through this header. Each name
// here is the C name in the C++ namespaces: a type qavx_amec_block is
// qavx::host::AmecBlock, a constant QAVX_ALLOC_RECORD is qavx::host::kAllocRecord,
// a status QAVX_REPORTED is qavx::kReported, a message QAVX_MSG_ECHO is
// qavx::msg::kEcho, a slot routine type qavx_open_routine is
// qavx::host::OpenRoutine (OpenFn its pointer); the parse flags keep the
// module's flag style (QAVX_PARSE_ADMIT_NBYTE is qavx::PARSE_ADMIT_NBYTE).
// A name added to a C header gets its line here. Nothing here is installed.
//
// Include this header, never the C headers directly: it declares the records
// that the C headers know only by name as the module's and the host's own
// types, and a C header read first would declare them otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qavx {
// Incomplete types: through this header code can hold and pass pointers to them, but it needs the
// module's own definitions to reach a member or take a size. They have to be declared here because
// the aliases below name them, and those aliases must exist before the C headers are read.
struct OptionBlock;
struct Ffcb;
struct DirBlock;
}  // namespace qavx
namespace qavx::host {
// This one sits in the host's namespace, apart from the three above, because the host and not the
// module defines its members. The module can pass the pointer along without knowing the layout.
struct TokenSource;  // the host's; minihost defines it
}  // namespace qavx::host

using qavx_option_block = qavx::OptionBlock;
using qavx_ffcb = qavx::Ffcb;
using qavx_dir_block = qavx::DirBlock;
using qavx_token_source = qavx::host::TokenSource;
// Tells the C headers that the four opaque names already exist, so it must stay above the
// includes. Were a C header to declare its own struct under one of these names, it would clash
// with the alias, and the C signatures would no longer take the C++ types.
#define QAVX_OPAQUE_DECLARED 1

#include "host/contract.h"
#include "host/kernel.h"
#include "host/messages.h"
#include "host/records.h"
#include "host/routines.h"
#include "host/status.h"

namespace qavx {

using Status = ::qavx_status;

// Turns a raw number into a Status without checking it against the constants below. A number that
// matches none of them is passed on rather than refused, so a caller that switches over the result
// still needs a default branch.
constexpr Status to_status(std::uint32_t v) { return static_cast<Status>(v); }

constexpr Status kOk = QAVX_OK;
constexpr Status kEndOfData = QAVX_END_OF_DATA;
constexpr Status kEndOfPass = QAVX_END_OF_PASS;
// An answer rather than a breakdown: the attribute calls in module.h return it when the server has
// no such entry. It differs from a result of 0 with known 0, which for an LS, LSA or MGET fileref
// means that the server was not asked at all.
constexpr Status kNotFound = QAVX_NOT_FOUND;
constexpr Status kMgetSkipped = QAVX_MGET_SKIPPED;
constexpr Status kNoStorage = QAVX_NO_STORAGE;
constexpr Status kReported = QAVX_REPORTED;
constexpr Status kNotSupported = QAVX_NOT_SUPPORTED;
constexpr Status kNoFileref = QAVX_NO_FILEREF;
constexpr Status kNotDirOrNbyte = QAVX_NOT_DIR_OR_NBYTE;
constexpr Status kMkdirFailed = QAVX_MKDIR_FAILED;
constexpr Status kMgetQuote = QAVX_MGET_QUOTE;
constexpr Status kBadKeyword = QAVX_BAD_KEYWORD;
constexpr Status kSyntax = QAVX_SYNTAX;
constexpr Status kStreamTooLong = QAVX_STREAM_TOO_LONG;
constexpr Status kInUse = QAVX_IN_USE;
// Wider than its name: the attribute calls return it for a missing output record or a missing
// listing entry as well as for a missing block.
constexpr Status kNoBlock = QAVX_NO_BLOCK;
constexpr Status kBadXlateIndex = QAVX_BAD_XLATE_INDEX;
constexpr Status kNoListEntry = QAVX_NO_LIST_ENTRY;
constexpr Status kPipeTimeout = QAVX_PIPE_TIMEOUT;
constexpr Status kPipeEnded = QAVX_PIPE_ENDED;
constexpr Status kPipePromptOk = QAVX_PIPE_PROMPT_OK;
// Kept as a plain uint32_t and not a Status, because it is ANDed with status bits and is not
// itself a result that a routine returns.
constexpr std::uint32_t kOutcomeMask = QAVX_OUTCOME_MASK;

// Outcome statuses are compared after kOutcomeMask.
constexpr bool is_outcome(Status s, Status outcome) {
  // Only the left side is masked. A status that carries further bits outside the mask still
  // matches, where a plain == would miss it. The outcome argument must have no bits outside the
  // mask itself, or the comparison is false for every s.
  return (static_cast<std::uint32_t>(s) & kOutcomeMask) == static_cast<std::uint32_t>(outcome);
}

// Parse call flags.
constexpr std::uint32_t PARSE_ADMIT_NBYTE = QAVX_PARSE_ADMIT_NBYTE;
constexpr std::uint32_t PARSE_HOST_KEEPS = QAVX_PARSE_HOST_KEEPS;

}  // namespace qavx

namespace qavx::msg {

constexpr std::int32_t kSet = QAVX_MSG_SET;
constexpr std::int32_t kEcho = QAVX_MSG_ECHO;
constexpr std::int32_t kStreamTooLong = QAVX_MSG_STREAM_TOO_LONG;
constexpr std::int32_t kNoNbyte = QAVX_MSG_NO_NBYTE;
constexpr std::int32_t kNoSuchHost = QAVX_MSG_NO_SUCH_HOST;
constexpr std::int32_t kDirAndCd = QAVX_MSG_DIR_AND_CD;
constexpr std::int32_t kStepFailed = QAVX_MSG_STEP_FAILED;
constexpr std::int32_t kNotDir = QAVX_MSG_NOT_DIR;
constexpr std::int32_t kMgetNoMatch = QAVX_MSG_MGET_NO_MATCH;
constexpr std::int32_t kLoginAsked = QAVX_MSG_LOGIN_ASKED;
constexpr std::int32_t kLsfileFailed = QAVX_MSG_LSFILE_FAILED;
constexpr std::int32_t kNoOutput = QAVX_MSG_NO_OUTPUT;
constexpr std::int32_t kNoKernel = QAVX_MSG_NO_KERNEL;
constexpr std::int32_t kNoExtension = QAVX_MSG_NO_EXTENSION;
constexpr std::int32_t kNoConverter = QAVX_MSG_NO_CONVERTER;
constexpr std::int32_t kClientStart = QAVX_MSG_CLIENT_START;
constexpr std::int32_t kLsAndLsa = QAVX_MSG_LS_AND_LSA;
constexpr std::int32_t kStartFailed = QAVX_MSG_START_FAILED;
constexpr std::int32_t kNoOptionBlock = QAVX_MSG_NO_OPTION_BLOCK;
constexpr std::int32_t kBatchFile = QAVX_MSG_BATCH_FILE;
constexpr std::int32_t kNoJournal = QAVX_MSG_NO_JOURNAL;
constexpr std::int32_t kNoPool = QAVX_MSG_NO_POOL;
constexpr std::int32_t kBatchFailed = QAVX_MSG_BATCH_FAILED;
constexpr std::int32_t kListingCut = QAVX_MSG_LISTING_CUT;
constexpr std::int32_t kFirstOwn = QAVX_MSG_FIRST_OWN;
constexpr std::int32_t kOptionsTooLong = QAVX_MSG_OPTIONS_TOO_LONG;
constexpr std::int32_t kBatchNoOutput = QAVX_MSG_BATCH_NO_OUTPUT;
constexpr std::int32_t kNoStagingFile = QAVX_MSG_NO_STAGING_FILE;
constexpr std::int32_t kNoRemoteFile = QAVX_MSG_NO_REMOTE_FILE;
constexpr std::int32_t kStreamEnded = QAVX_MSG_STREAM_ENDED;
constexpr std::int32_t kNotUploaded = QAVX_MSG_NOT_UPLOADED;
constexpr std::int32_t kNameTooLong = QAVX_MSG_NAME_TOO_LONG;
constexpr std::int32_t kLineTooLong = QAVX_MSG_LINE_TOO_LONG;
constexpr std::int32_t kNotRegular = QAVX_MSG_NOT_REGULAR;
constexpr std::int32_t kRemoteMissing = QAVX_MSG_REMOTE_MISSING;
constexpr std::int32_t kSizeMismatch = QAVX_MSG_SIZE_MISMATCH;
constexpr std::int32_t kPutOntoDir = QAVX_MSG_PUT_ONTO_DIR;
constexpr std::int32_t kUnsafeName = QAVX_MSG_UNSAFE_NAME;
constexpr std::int32_t kMgetPassed = QAVX_MSG_MGET_PASSED;
constexpr std::int32_t kClientSaid = QAVX_MSG_CLIENT_SAID;
constexpr std::int32_t kPasswordAsked = QAVX_MSG_PASSWORD_ASKED;
constexpr std::int32_t kUnlistable = QAVX_MSG_UNLISTABLE;
constexpr std::int32_t kConnectionLost = QAVX_MSG_CONNECTION_LOST;
constexpr std::int32_t kLocalWriteFailed = QAVX_MSG_LOCAL_WRITE_FAILED;
constexpr std::int32_t kSizeChanged = QAVX_MSG_SIZE_CHANGED;
constexpr std::int32_t kNoRandom = QAVX_MSG_NO_RANDOM;
constexpr std::int32_t kConnectRefused = QAVX_MSG_CONNECT_REFUSED;
constexpr std::int32_t kAuthRefused = QAVX_MSG_AUTH_REFUSED;
constexpr std::int32_t kHostKeyUnknown = QAVX_MSG_HOST_KEY_UNKNOWN;
constexpr std::int32_t kHostKeyChanged = QAVX_MSG_HOST_KEY_CHANGED;
constexpr std::int32_t kNoProgram = QAVX_MSG_NO_PROGRAM;
constexpr std::int32_t kNoHostGiven = QAVX_MSG_NO_HOST_GIVEN;
constexpr std::int32_t kStalled = QAVX_MSG_STALLED;
constexpr std::int32_t kStartTimedOut = QAVX_MSG_START_TIMED_OUT;
constexpr std::int32_t kNoEvidence = QAVX_MSG_NO_EVIDENCE;
constexpr std::int32_t kCommandTooLong = QAVX_MSG_COMMAND_TOO_LONG;
constexpr std::int32_t kNoMarker = QAVX_MSG_NO_MARKER;
constexpr std::int32_t kCannotConfirm = QAVX_MSG_CANNOT_CONFIRM;
constexpr std::int32_t kAmbiguousName = QAVX_MSG_AMBIGUOUS_NAME;
constexpr std::int32_t kAtomicLink = QAVX_MSG_ATOMIC_LINK;
constexpr std::int32_t kTemporaryLeft = QAVX_MSG_TEMPORARY_LEFT;
constexpr std::int32_t kAsideLeft = QAVX_MSG_ASIDE_LEFT;
constexpr std::int32_t kUnsearchable = QAVX_MSG_UNSEARCHABLE;
constexpr std::int32_t kNoRemoteDirectory = QAVX_MSG_NO_REMOTE_DIRECTORY;
constexpr std::int32_t kMkdirRefused = QAVX_MSG_MKDIR_REFUSED;
constexpr std::int32_t kBadClientOption = QAVX_MSG_BAD_CLIENT_OPTION;
constexpr std::int32_t kHelperStart = QAVX_MSG_HELPER_START;
constexpr std::int32_t kNoSftpService = QAVX_MSG_NO_SFTP_SERVICE;
constexpr std::int32_t kMgetDirectoryGone = QAVX_MSG_MGET_DIRECTORY_GONE;
constexpr std::int32_t kHelpersFewer = QAVX_MSG_HELPERS_FEWER;
constexpr std::int32_t kAtomicSplit = QAVX_MSG_ATOMIC_SPLIT;
constexpr std::int32_t kAtomicUnchecked = QAVX_MSG_ATOMIC_UNCHECKED;
constexpr std::int32_t kOldCopyLeft = QAVX_MSG_OLD_COPY_LEFT;
// Stands out of numeric order: its number is 281, between kAsideLeft (280) and kUnsearchable
// (282). When looking for the next free number, go by the values in messages.h and not by the last
// line here.
constexpr std::int32_t kLsOfParent = QAVX_MSG_LS_OF_PARENT;

}  // namespace qavx::msg

namespace qavx::host {

using Context = ::qavx_context;
using AmecBlock = ::qavx_amec_block;
using StagingHandle = ::qavx_staging_handle;
using StagingInfo = ::qavx_staging_info;
using StagingOpenBlock = ::qavx_staging_open_block;
using TokenDescriptor = ::qavx_token_descriptor;
using ScanState = ::qavx_scan_state;
using Pool = ::qavx_pool;
using PoolOps = ::qavx_pool_ops;
using MsgArg = ::qavx_msg_arg;
using SubValue = ::qavx_sub_value;
using Services = ::qavx_services;
using EnvTable = ::qavx_env_table;
using Environment = ::qavx_environment;
using Gcb = ::qavx_gcb;
using ImageInfo = ::qavx_image_info;
using ProgramControlNode = ::qavx_program_control_node;
using PcnList = ::qavx_pcn_list;
using FactoryRoutine = ::qavx_factory_routine;
using Factory = ::qavx_factory;
using VersionInfo = ::qavx_version_info;
using Routine = ::qavx_routine;
using RoutineEntry = ::qavx_routine_entry;
using OpenParams = ::qavx_open_params;
using StagingRead = ::qavx_staging_read;
using StagingWrite = ::qavx_staging_write;
using StagingOps = ::qavx_staging_ops;
using StagingInnerOps = ::qavx_staging_inner_ops;
using FileInfo = ::qavx_file_info;
using EntryAttributes = ::qavx_entry_attributes;
using InfoItemsHead = ::qavx_info_items_head;
using InfoItems = ::qavx_info_items;
using DirInfoItems = ::qavx_dir_info_items;
using TkPool = ::qavx_tk_pool;
using TkJournal = ::qavx_tk_journal;
using TkConverter = ::qavx_tk_converter;
using TkExtension = ::qavx_tk_extension;
using TkProcess = ::qavx_tk_process;
using TkExecRecord = ::qavx_tk_exec_record;
using TkPoolParams = ::qavx_tk_pool_params;
using TkJournalParams = ::qavx_tk_journal_params;
using TkHandle = ::qavx_tk_handle;
using TkOps = ::qavx_tk_ops;
using TkExtensionOps = ::qavx_tk_extension_ops;
using TkProcessOps = ::qavx_tk_process_ops;
using UnsupportedEntry = ::qavx_unsupported_entry;
using EmptyEntry = ::qavx_empty_entry;
using RoutineVector = ::qavx_routine_vector;
using DirectVector = ::qavx_direct_vector;

using AssignRoutine = ::qavx_assign_routine;
using AssignFn = AssignRoutine*;
using DeassignRoutine = ::qavx_deassign_routine;
using DeassignFn = DeassignRoutine*;
using ExistsRoutine = ::qavx_exists_routine;
using ExistsFn = ExistsRoutine*;
using IgnoringRoutine = ::qavx_ignoring_routine;
using IgnoringFn = IgnoringRoutine*;
using InfoRoutine = ::qavx_info_routine;
using InfoFn = InfoRoutine*;
using InfoItemsRoutine = ::qavx_info_items_routine;
using InfoItemsFn = InfoItemsRoutine*;
using InfoFreeRoutine = ::qavx_info_free_routine;
using InfoFreeFn = InfoFreeRoutine*;
using OpenRoutine = ::qavx_open_routine;
using OpenFn = OpenRoutine*;
using ReadRoutine = ::qavx_read_routine;
using ReadFn = ReadRoutine*;
using WriteRoutine = ::qavx_write_routine;
using WriteFn = WriteRoutine*;
using CloseRoutine = ::qavx_close_routine;
using CloseFn = CloseRoutine*;
using DirCloseRoutine = ::qavx_dir_close_routine;
using DirCloseFn = DirCloseRoutine*;
using DirInfoItemsRoutine = ::qavx_dir_info_items_routine;
using DirInfoItemsFn = DirInfoItemsRoutine*;
using DirInfoFreeRoutine = ::qavx_dir_info_free_routine;
using DirInfoFreeFn = DirInfoFreeRoutine*;
using DirNextRoutine = ::qavx_dir_next_routine;
using DirNextFn = DirNextRoutine*;
using DirOpenRoutine = ::qavx_dir_open_routine;
using DirOpenFn = DirOpenRoutine*;
using MemberExistsRoutine = ::qavx_member_exists_routine;
using MemberExistsFn = MemberExistsRoutine*;
using MemberOpenRoutine = ::qavx_member_open_routine;
using MemberOpenFn = MemberOpenRoutine*;
using ParseRoutine = ::qavx_parse_routine;
using ParseFn = ParseRoutine*;
using DirectVectorRoutine = ::qavx_direct_vector_routine;
using DirectVectorFn = DirectVectorRoutine*;
using FreeOptionsRoutine = ::qavx_free_options_routine;
using FreeOptionsFn = FreeOptionsRoutine*;
using MainRoutine = ::qavx_main_routine;
using MainFn = MainRoutine*;
using VersionRoutine = ::qavx_version_routine;
using VersionFn = VersionRoutine*;

constexpr std::uint32_t kContractVersion = QAVX_CONTRACT_VERSION;
constexpr std::uint32_t kAllocRecord = QAVX_ALLOC_RECORD;
constexpr std::uint32_t kAllocTable = QAVX_ALLOC_TABLE;
constexpr std::uint32_t kAllocText = QAVX_ALLOC_TEXT;
constexpr std::uint32_t kAllocTextZeroed = QAVX_ALLOC_TEXT_ZEROED;
constexpr std::uint32_t kAllocListEntry = QAVX_ALLOC_LIST_ENTRY;
// The two release words differ in width, 64 bits and then 32, matching the word3 and word4
// parameters of vmfree_handler.
constexpr std::uint64_t kReleaseWord3 = QAVX_RELEASE_WORD3;
constexpr std::uint32_t kReleaseWord4 = QAVX_RELEASE_WORD4;
// These kinds tell text from number in a message's arguments. The markers %1, %2 and so on are
// filled by position, so kinds and values must follow the order noted beside each number in
// messages.h: kNameTooLong takes a text first and then a number.
constexpr std::uint32_t kMsgArgText = QAVX_MSG_ARG_TEXT;
constexpr std::uint32_t kMsgArgNumber = QAVX_MSG_ARG_NUMBER;
constexpr int kXlateTables = QAVX_XLATE_TABLES;
constexpr std::uint32_t kImageMagic = QAVX_IMAGE_MAGIC;
constexpr std::uint64_t kImageEight = QAVX_IMAGE_EIGHT;
// Fields 4 and 6 have no constant, since they hold no fixed number: field 4 is the eight-character
// factory name at byte 24, and field 6 the factory pointer at byte 40. Field n starts at byte 8 *
// (n - 1), so field 7 is at 48, and ten fields make the 80 bytes of the node.
constexpr std::uint64_t kPcnField1 = QAVX_PCN_FIELD1;
constexpr std::uint64_t kPcnField2 = QAVX_PCN_FIELD2;
constexpr std::uint64_t kPcnField3 = QAVX_PCN_FIELD3;
constexpr std::uint64_t kPcnField5 = QAVX_PCN_FIELD5;
constexpr std::uint64_t kPcnField7 = QAVX_PCN_FIELD7;
constexpr std::uint64_t kPcnField8 = QAVX_PCN_FIELD8;
constexpr std::uint64_t kPcnField9 = QAVX_PCN_FIELD9;
constexpr std::uint64_t kPcnField10 = QAVX_PCN_FIELD10;
// Made up of three text addresses (24 bytes), the build time (8), thirteen more addresses (104)
// and 72 zero bytes, 208 in all. The layout check in records.h compares the struct with a literal
// 208 and not with this constant, so the struct, the check and the macro have to change together.
constexpr std::size_t kVersionInfoSize = QAVX_VERSION_INFO_SIZE;
// At 16 bytes an entry the whole vector takes 46 * 16 = 736 bytes.
constexpr int kVectorEntries = QAVX_VECTOR_ENTRIES;
// The first index past the used entries, so a walk over routines stops below it. The eight entries
// from here to 45 have a null routine and must not be called.
constexpr int kFirstEmptyEntry = QAVX_FIRST_EMPTY_ENTRY;
constexpr std::uint32_t kOpenInput = QAVX_OPEN_INPUT;
constexpr std::uint32_t kOpenOutput = QAVX_OPEN_OUTPUT;
// The record formats are separate bits, 0x02, 0x08 and 0x20, and can be combined: S with F gives
// 0x0A. Test them with &, since == misses a combined value.
constexpr std::uint32_t kRecfmS = QAVX_RECFM_S;
constexpr std::uint32_t kRecfmF = QAVX_RECFM_F;
constexpr std::uint32_t kRecfmV = QAVX_RECFM_V;
// Nine bytes: "TEMP", four blanks that bring it to the width of eight, and the terminating NUL.
// When it is compared with an eight-byte engine name, only eight bytes count. A name without the
// padding would not match.
constexpr char kTempEngine[9] = QAVX_TEMP_ENGINE;
constexpr std::int32_t kSettingDefaultLrecl = QAVX_SETTING_DEFAULT_LRECL;
constexpr std::int32_t kSettingStartTimeout = QAVX_SETTING_START_TIMEOUT;
constexpr std::int32_t kSettingStallTimeout = QAVX_SETTING_STALL_TIMEOUT;
// Zero, so an information record that the host left zeroed reads as unknown and not as missing.
// Code must not conclude from it that the file is absent. The size field has a meaning only with
// kStagingPresent.
constexpr std::uint32_t kStagingUnknown = QAVX_STAGING_UNKNOWN;
constexpr std::uint32_t kStagingMissing = QAVX_STAGING_MISSING;
constexpr std::uint32_t kStagingPresent = QAVX_STAGING_PRESENT;
// For FileInfo::kind alone, where the value is ORed in. InfoItemsHead::kind counts differently,
// with 1 for a directory and 2 for a file, so the number 2 means a directory in one record and a
// file in the other. Do not use these constants for the item records.
constexpr std::uint64_t kKindDirectory = QAVX_KIND_DIRECTORY;
constexpr std::uint64_t kKindFile = QAVX_KIND_FILE;
// Bits of EntryAttributes::known, to be tested before the field they stand for is read: without
// kAttrSize the size is -1.
constexpr std::uint32_t kAttrSize = QAVX_ATTR_SIZE;
constexpr std::uint32_t kAttrModified = QAVX_ATTR_MODIFIED;
// Refines kAttrModified and says how long the text is. "2026-12-18T21:39" comes with both bits
// (0x2 | 0x4 = 0x6), "2019-03-04" with kAttrModified alone, so that a missing time of day is not
// taken for midnight.
constexpr std::uint32_t kAttrTimeOfDay = QAVX_ATTR_TIME_OF_DAY;
// Padded like kTempEngine: "SFTP" and four blanks fill FileInfo::engine, which is eight bytes and
// has no room for the NUL. Copy eight bytes, not sizeof, which is nine and would run into the next
// field.
constexpr char kEngineName[9] = QAVX_ENGINE_NAME;
constexpr std::int16_t kTokenName = QAVX_TOKEN_NAME;
// The quotes are part of the token's text, so they count in its length: 'ab' is four characters
// long, and the value proper begins one character in.
constexpr std::int16_t kTokenQuoted = QAVX_TOKEN_QUOTED;
constexpr std::int16_t kTokenNumber = QAVX_TOKEN_NUMBER;
// One bit of a 32-bit word in the host's scan state. OR it in, so that the other bits of the word
// stay as they were.
constexpr std::uint32_t kScanErrorMark = QAVX_SCAN_ERROR_MARK;
constexpr std::int64_t kJournalBufferSize = QAVX_JOURNAL_BUFFER_SIZE;
constexpr std::uint32_t kJournalFlags = QAVX_JOURNAL_FLAGS;
constexpr std::uint32_t kExecMode = QAVX_EXEC_MODE;
constexpr std::uint32_t kExecOptions = QAVX_EXEC_OPTIONS;
constexpr std::uint32_t kExecChannelsMerged = QAVX_EXEC_CHANNELS_MERGED;
constexpr std::uint32_t kExecChannelsSeparate = QAVX_EXEC_CHANNELS_SEPARATE;
constexpr std::uint32_t kChannelOut = QAVX_CHANNEL_OUT;
constexpr std::uint32_t kChannelErr = QAVX_CHANNEL_ERR;
constexpr std::size_t kExecEnvironmentSize = QAVX_EXEC_ENVIRONMENT_SIZE;
constexpr std::int32_t kConverterUtf8 = QAVX_CONVERTER_UTF8;
constexpr std::uint32_t kTkPoolAllocFlags = QAVX_TK_POOL_ALLOC_FLAGS;
constexpr std::int32_t kMaxRead = QAVX_MAX_READ;
constexpr std::int32_t kReadWait = QAVX_READ_WAIT;
constexpr std::int32_t kReadNow = QAVX_READ_NOW;

constexpr std::uint32_t kNextSplitExt = QAVX_NEXT_SPLIT_EXT;
constexpr std::uint32_t kNextInfo = QAVX_NEXT_INFO;
constexpr std::uint32_t kNextCopyExt = QAVX_NEXT_COPY_EXT;

namespace slot {
// Entry indexes taken from the vector's member names and not written as numbers, so they follow
// the slot order in routines.h. As an entry is 16 bytes with its routine in the second half, index
// 3 means the entry at byte 48 and its routine pointer at byte 56.
constexpr int kAssign = QAVX_SLOT(assign);
constexpr int kDeassign = QAVX_SLOT(deassign);
// This slot and the next hold routines of one type, ExistsRoutine, so exchanging the two indexes
// compiles without complaint and asks the wrong question.
constexpr int kExistsFileref = QAVX_SLOT(exists_fileref);
constexpr int kExistsFile = QAVX_SLOT(exists_file);
constexpr int kValidate = QAVX_SLOT(validate);
constexpr int kInfo = QAVX_SLOT(info);
constexpr int kInfoItems = QAVX_SLOT(info_items);
constexpr int kInfoFree = QAVX_SLOT(info_free);
constexpr int kOpen = QAVX_SLOT(open);
constexpr int kRead = QAVX_SLOT(read);
constexpr int kWrite = QAVX_SLOT(write);
constexpr int kClose = QAVX_SLOT(close);
constexpr int kDirClose = QAVX_SLOT(dir_close);
constexpr int kDirInfoItems = QAVX_SLOT(dir_info_items);
constexpr int kDirInfoFree = QAVX_SLOT(dir_info_free);
constexpr int kDirNext = QAVX_SLOT(dir_next);
constexpr int kDirOpen = QAVX_SLOT(dir_open);
// A member is closed through its own slot, though the routine has the same type as the one for
// kClose. The type therefore does not show which of the two was called.
constexpr int kMemberClose = QAVX_SLOT(member_close);
constexpr int kMemberExists = QAVX_SLOT(member_exists);
constexpr int kMemberOpen = QAVX_SLOT(member_open);
constexpr int kParse = QAVX_SLOT(parse);
constexpr int kDirectVector = QAVX_SLOT(direct_vector);
constexpr int kFreeOptions = QAVX_SLOT(free_options);
}  // namespace slot

}  // namespace qavx::host
