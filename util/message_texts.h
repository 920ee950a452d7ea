// The texts of the module's message set, with %1, %2 where the arguments
// go. This is the one table: the module hands a text to any host that asks
// (qavx_message_text), and minihost's catalogue reads the same entries.
#pragma once

#include <cstdint>

#include "host/names.h"

namespace qavx::msg {

// One entry of the table: a message number and the text that goes with it. It is a plain aggregate
// of two constants, so the whole table can be built and checked at compile time.
struct Text {
  // Has the same type as the parameter of text_of, so the lookup compares the two without any
  // conversion.
  std::int32_t number;
  // Points to a string literal: it ends with a NUL, lives as long as the program, and is never to
  // be freed or written to. No row holds null here, which is what lets text_of use null for "no
  // such number".
  const char* text;
};

// The order of the rows decides nothing, as the lookup goes by number. Arguments go by their digit
// and not by their place in the sentence: kNameTooLong shows %2 before %1, and kAtomicUnchecked
// uses both %1 and %2 twice, so renumbering a placeholder changes what the caller has to pass.
// Where a text is split over several literals, the compiler joins them with nothing between, so
// each piece needs its blank at the seam. kListingCut has its 58000 in the text itself, not as an
// argument, so the figure follows no constant.
inline constexpr Text kTexts[] = {
    {kEcho, "%1"},
    {kStreamTooLong, "A stream read of %1 bytes is more than the record length %2."},
    {kNoNbyte, "RECFM=S input needs NBYTE= naming a numeric variable, or NONBYTE."},
    {kNoSuchHost, "The host name %1 could not be resolved: check host=."},
    {kDirAndCd, "DIR and CD were both given: the path is the directory, CD is not used."},
    {kStepFailed, "The SFTP client step failed for %1."},
    {kNotDir, "The fileref was not assigned with the DIR option of the %1 access method."},
    {kMgetNoMatch, "No remote file matches the MGET pattern."},
    {kLoginAsked, "The SFTP client asks for a user name: give user= (and set up key authentication)."},
    {kLsfileFailed, "The listing of %1 failed."},
    {kNoOutput, "No output came from the SFTP client in time."},
    {kNoKernel, "The host kernel is not available."},
    {kNoExtension, "The kernel process extension could not be loaded."},
    {kNoConverter, "The kernel character converter could not be had."},
    {kClientStart, "The SFTP client could not be started or gave no prompt."},
    {kLsAndLsa, "LS and LSA were both given: the later one is used."},
    {kStartFailed, "The %1 client start failed."},
    {kNoOptionBlock, "A fileref of the %1 access method needs %2 options."},
    {kBatchFile, "The SFTP batch file %1 failed."},
    {kNoJournal, "The kernel journal could not be created."},
    {kNoPool, "The kernel pool could not be created."},
    {kBatchFailed, "The SFTP batch run failed."},
    {kOptionsTooLong, "The options make a client command line of %1 bytes; at most %2 fit."},
    {kBatchNoOutput, "%1 runs a batch file, which does the client's work: records written to it could never be uploaded, so it cannot be opened for output."},
    {kNoStagingFile, "The open of %1 has no staging file to write to."},
    {kNoRemoteFile, "The path of %1 names no remote file."},
    {kStreamEnded, "The MGET stream of %1 has already ended with a failure."},
    {kNotUploaded, "Nothing was uploaded for %1: a record could not be written to its staging file."},
    {kNameTooLong, "A listed name of %2 bytes is too long and is left out: %1"},
    {kLineTooLong, "A listing line of %2 bytes is too long and is left out: %1"},
    {kNotRegular, "%1 is a directory or a special file on the server, not a regular file: nothing was transferred."},
    {kRemoteMissing, "The server has no file %1."},
    {kSizeMismatch, "The transfer of %1 is incomplete: the server has %2 bytes, the local side %3."},
    {kPutOntoDir, "%1 is a directory on the server: nothing was uploaded."},
    {kUnsafeName, "The name %1 cannot be sent to the SFTP client safely."},
    {kMgetPassed, "MGET passes over %1: %2"},
    {kClientSaid, "The SFTP client said: %1"},
    {kPasswordAsked, "The server asks for a password or a key passphrase: use a key without passphrase (or an agent), and -batch with psftp."},
    {kUnlistable, "A name with a line feed cannot be listed faithfully and is left out: %1"},
    {kConnectionLost, "The connection to the server ended."},
    {kLocalWriteFailed, "The SFTP client could not write the local file %1."},
    {kSizeChanged, "The size of %1 changed during the transfer: try again when it is no longer being written."},
    {kNoRandom, "The host kernel has no random source."},
    {kConnectRefused, "The connection to %1 was refused or the host cannot be reached: check host= and the port."},
    {kAuthRefused, "The server refused the login of %1: check the key (-i in OPTIONS=), the agent and user=."},
    {kHostKeyUnknown, "The host key of %1 is not known: add it to known_hosts (psftp: -hostkey) after checking it against the server's own fingerprint."},
    {kHostKeyChanged, "WARNING: the host key of %1 has CHANGED: the server is not the one known, which may be an attack. The module never accepts a changed key; check the new key with the server's administrator before replacing the old one."},
    {kNoProgram, "The SFTP client program %1 could not be run: install it, or name it with path=."},
    {kNoHostGiven, "%1 has no host=: give the remote host name."},
    {kStalled, "The SFTP client made no progress for %1 seconds and was ended."},
    {kStartTimedOut, "The SFTP client did not become ready within %1 seconds and was ended."},
    {kNoEvidence, "The SFTP client did not confirm that the step was done."},
    {kCommandTooLong, "%1 would make a command of %2 bytes, longer than the %3 bytes the SFTP client reads as one line: nothing was sent."},
    {kNoMarker, "The SFTP client answered in no form the module knows (OpenSSH sftp or PuTTY psftp): it is not used. Its last words follow."},
    {kCannotConfirm, "The SFTP client cannot show the name %1 as it is, so the server's answer about it cannot be confirmed."},
    {kAmbiguousName, "The listed name %1 is not confirmed by the server as printed (the client escapes or drops some of its bytes) and is left out."},
    {kAtomicLink, "%1 is a symbolic link on the server: ATOMIC would replace the link, not the file it leads to. Nothing was uploaded; write it without ATOMIC or name the file itself."},
    {kTemporaryLeft, "The upload's temporary %1 is still on the server: remove it once the server is reachable."},
    {kAsideLeft, "The old data of %1 is at %2 on the server: rename it back once the server is reachable."},
    {kUnsearchable, "Whether %1 exists cannot be told: the server shows nothing of %2, which you may not be allowed to search."},
    {kNoRemoteDirectory, "The server has no directory %1: check the path, or give NEW to create it."},
    {kMkdirRefused, "The directory %1 could not be created on the server."},
    {kBadClientOption, "The SFTP client refused its command line: check the words of OPTIONS= and OPTIONSX=."},
    {kHelperStart, "PARALLEL=%1 asks for more clients than could start (client %2 did not): give a smaller PARALLEL=."},
    {kAtomicSplit,
     "The ATOMIC upload of %1 could be neither completed nor undone. On the server now: the target is %2, the new "
     "data is at %3, the old data at %4."},
    {kAtomicUnchecked,
     "The ATOMIC upload of %1 stopped between its steps and the server could not be asked: the old data is at %1 or "
     "%3, the new data at %2 or %1. None of these was checked."},
    {kOldCopyLeft, "%1 holds the new data; its old data stays at %2, which the server would not remove."},
    {kHelpersFewer,
     "PARALLEL=%1: the server let only %2 clients start (a limit on its sessions or on logins at once); the files "
     "are fetched with %2. Give PARALLEL=%2 or fewer for this server."},
    {kMgetDirectoryGone,
     "The directory %1 is no longer on the server: MGET stopped at %2, and the files after it were not read."},
    {kNoSftpService,
     "%1 let the login in but started no SFTP service for it: a login shell that prints (a profile, a message of "
     "the day) stops the start; make it silent for sessions that are not interactive, or ask whether the server "
     "offers SFTP."},
    {kLsOfParent, "%1 is a directory on the server, but LS lists the directory that holds a path's last part: this is the listing of %2. End the path with / to list %1 itself."},
    {kListingCut, "More than 58000 bytes of listing were read when the SFTP client fell silent."},
};

// The text of a number of the set, or null for one it does not know.
constexpr const char* text_of(std::int32_t number) {
  // A plain scan from the first row that stops at the first match: kEcho is found at once,
  // kListingCut only after all the other rows. Stopping there is enough because numbers_unique,
  // checked below, rules out a second row with the same number.
  for (const Text& t : kTexts)
    if (t.number == number) return t.text;
  // Null differs from an empty text, and a caller has to test for it before reading the result. A
  // number that has no row compiles without complaint and shows up only here.
  return nullptr;
}

// Compares every row with every row, so the work grows with the square of the table; the
// static_assert below has it done by the compiler.
constexpr bool numbers_unique() {
  for (const Text& a : kTexts) {
    // Starts again at 0 for each row, so it counts the rows that share this one's number and not
    // the duplicates of the whole table.
    int seen = 0;
    // The comparison binds tighter than += and adds 1 or 0. The inner loop also meets the row
    // itself, so the count is at least 1.
    for (const Text& b : kTexts) seen += a.number == b.number;
    // Exactly 1 means that the row matched only itself. With the numbers 5, 7, 5 the first row
    // counts 1, 1, 2 and the answer is false; with 5, 7, 9 each row ends at 1.
    if (seen != 1) return false;
  }
  return true;
}
// Stands after the function because a constexpr function must be defined before a constant
// expression can call it. A duplicate stops the build of every source that includes this header;
// the message does not say which number it is.
static_assert(numbers_unique(), "a message number has two texts");

}  // namespace qavx::msg
