// Message numbers of the module's message set in the host catalogue.
// The texts live in the host's catalogue; the module only names them.
#pragma once

#include <cstdint>

namespace qavx::msg {

constexpr std::int32_t kSet = 566;

constexpr std::int32_t kEcho = 16;              // text: client output chunk, listed name, failed command
constexpr std::int32_t kStreamTooLong = 25;     // number, number: count asked, record length
constexpr std::int32_t kNoNbyte = 92;           // RECFM=S input without an acceptable NBYTE= variable
constexpr std::int32_t kNoSuchHost = 123;       // text: remote host name
constexpr std::int32_t kDirAndCd = 138;         // DIR and CD both given
constexpr std::int32_t kStepFailed = 139;       // text: path, directory, name, LSFILE text or command
constexpr std::int32_t kNotDir = 140;           // text: "SFTP"
constexpr std::int32_t kMgetNoMatch = 143;      // MGET listing: no such file or directory
constexpr std::int32_t kLoginAsked = 144;       // client asks for a login
constexpr std::int32_t kLsfileFailed = 145;     // text: LSFILE text
constexpr std::int32_t kNoOutput = 146;         // no client output came in time
constexpr std::int32_t kNoKernel = 147;         // no kernel handle
constexpr std::int32_t kNoExtension = 148;      // kernel extension not loaded
constexpr std::int32_t kNoConverter = 149;      // character converter not had
constexpr std::int32_t kClientStart = 150;      // client not started or gave no prompt
constexpr std::int32_t kLsAndLsa = 158;         // LS and LSA both given
constexpr std::int32_t kStartFailed = 168;      // text: "SFTP"
constexpr std::int32_t kNoOptionBlock = 169;    // text, text: "SFTP", "SFTP"
constexpr std::int32_t kBatchFile = 187;        // text: BATCHFILE text
constexpr std::int32_t kNoJournal = 188;        // kernel journal not created
constexpr std::int32_t kNoPool = 189;           // kernel pool not created
constexpr std::int32_t kBatchFailed = 198;      // batch failure, batch file not named
constexpr std::int32_t kListingCut = 238;       // more than 58000 bytes of listing, then silence

// Numbers of our own start at 240; each is listed here with its meaning and
// the host catalogue carries a text for it.
constexpr std::int32_t kFirstOwn = 240;
constexpr std::int32_t kOptionsTooLong = 240;   // number, number: command line length, the most it may be
// 241..249: file access.
constexpr std::int32_t kBatchNoOutput = 241;    // text: fileref; output open of a batch-mode fileref
constexpr std::int32_t kNoStagingFile = 242;    // text: fileref; the open has no staging file to write
constexpr std::int32_t kNoRemoteFile = 243;     // text: fileref; its path names no remote file
constexpr std::int32_t kStreamEnded = 244;      // text: fileref; the MGET stream ended with a failure
constexpr std::int32_t kNotUploaded = 245;      // text: fileref; a write failed, so the close uploads nothing
constexpr std::int32_t kNameTooLong = 250;      // text, number: a listed name (shown cut), its length
constexpr std::int32_t kLineTooLong = 251;      // text, number: a listing line (shown cut), its length
constexpr std::int32_t kNotRegular = 252;       // text: remote name; a directory or special file, not fetched
constexpr std::int32_t kRemoteMissing = 253;    // text: remote name; the server has no such entry
constexpr std::int32_t kSizeMismatch = 254;     // text, number, number: remote name, server's size, bytes that arrived
constexpr std::int32_t kPutOntoDir = 255;       // text: remote name; an upload target that is a directory
constexpr std::int32_t kUnsafeName = 256;       // text: a name that cannot be sent to the client as it is
constexpr std::int32_t kMgetPassed = 257;       // text, text: remote name, the client's words
constexpr std::int32_t kClientSaid = 258;       // text: a line of the client's own output
constexpr std::int32_t kPasswordAsked = 259;    // the server asks for a password or passphrase
constexpr std::int32_t kUnlistable = 260;       // text: a name with a line feed, left out of a listing
constexpr std::int32_t kConnectionLost = 261;   // the connection to the server ended
constexpr std::int32_t kLocalWriteFailed = 262; // text: local path; the client could not write it
constexpr std::int32_t kSizeChanged = 263;      // text: remote name; its size changed during the transfer
constexpr std::int32_t kNoRandom = 264;         // the kernel has no random source

}  // namespace qavx::msg
