// The host's message catalogue for the module's set: short texts with %1, %2
// where the arguments go.
#include <cstdio>
#include <map>

#include "host/names.h"
#include "minihost/runtime.h"

namespace minihost {

namespace {

namespace m = qavx::msg;

const std::map<std::int32_t, const char*>& catalogue() {
  static const std::map<std::int32_t, const char*> texts = {
      {m::kEcho, "%1"},
      {m::kStreamTooLong, "A stream read of %1 bytes is more than the record length %2."},
      {m::kNoNbyte, "RECFM=S input needs NBYTE= naming a numeric variable, or NONBYTE."},
      {m::kNoSuchHost, "The host name %1 could not be resolved: check host=."},
      {m::kDirAndCd, "DIR and CD were both given: the path is the directory, CD is not used."},
      {m::kStepFailed, "The SFTP client step failed for %1."},
      {m::kNotDir, "The fileref was not assigned with the DIR option of the %1 access method."},
      {m::kMgetNoMatch, "No remote file matches the MGET pattern."},
      {m::kLoginAsked, "The SFTP client asks for a user name: give user= (and set up key authentication)."},
      {m::kLsfileFailed, "The listing of %1 failed."},
      {m::kNoOutput, "No output came from the SFTP client in time."},
      {m::kNoKernel, "The host kernel is not available."},
      {m::kNoExtension, "The kernel process extension could not be loaded."},
      {m::kNoConverter, "The kernel character converter could not be had."},
      {m::kClientStart, "The SFTP client could not be started or gave no prompt."},
      {m::kLsAndLsa, "LS and LSA were both given: the later one is used."},
      {m::kStartFailed, "The %1 client start failed."},
      {m::kNoOptionBlock, "A fileref of the %1 access method needs %2 options."},
      {m::kBatchFile, "The SFTP batch file %1 failed."},
      {m::kNoJournal, "The kernel journal could not be created."},
      {m::kNoPool, "The kernel pool could not be created."},
      {m::kBatchFailed, "The SFTP batch run failed."},
      {m::kOptionsTooLong, "The options make a client command line of %1 bytes; at most %2 fit."},
      {m::kBatchNoOutput, "%1 runs a batch file, which does the client's work: records written to it could never be uploaded, so it cannot be opened for output."},
      {m::kNoStagingFile, "The open of %1 has no staging file to write to."},
      {m::kNoRemoteFile, "The path of %1 names no remote file."},
      {m::kStreamEnded, "The MGET stream of %1 has already ended with a failure."},
      {m::kNotUploaded, "Nothing was uploaded for %1: a record could not be written to its staging file."},
      {m::kNameTooLong, "A listed name of %2 bytes is too long and is left out: %1"},
      {m::kLineTooLong, "A listing line of %2 bytes is too long and is left out: %1"},
      {m::kNotRegular, "%1 is a directory or a special file on the server, not a regular file: nothing was transferred."},
      {m::kRemoteMissing, "The server has no file %1."},
      {m::kSizeMismatch, "The transfer of %1 is incomplete: the server has %2 bytes, %3 arrived."},
      {m::kPutOntoDir, "%1 is a directory on the server: nothing was uploaded."},
      {m::kUnsafeName, "The name %1 cannot be sent to the SFTP client safely."},
      {m::kMgetPassed, "MGET passes over %1: %2"},
      {m::kClientSaid, "The SFTP client said: %1"},
      {m::kPasswordAsked, "The server asks for a password or a key passphrase: use a key without passphrase (or an agent), and -batch with psftp."},
      {m::kUnlistable, "A name with a line feed cannot be listed faithfully and is left out: %1"},
      {m::kConnectionLost, "The connection to the server ended."},
      {m::kLocalWriteFailed, "The SFTP client could not write the local file %1."},
      {m::kSizeChanged, "The size of %1 changed during the transfer: try again when it is no longer being written."},
      {m::kNoRandom, "The host kernel has no random source."},
      {m::kConnectRefused, "The connection to %1 was refused or the host cannot be reached: check host= and the port."},
      {m::kAuthRefused, "The server refused the login of %1: check the key (-i in OPTIONS=), the agent and user=."},
      {m::kHostKeyUnknown, "The host key of %1 is not known: add it to known_hosts (psftp: -hostkey) after checking it against the server's own fingerprint."},
      {m::kHostKeyChanged, "WARNING: the host key of %1 has CHANGED: the server is not the one known, which may be an attack. The module never accepts a changed key; check the new key with the server's administrator before replacing the old one."},
      {m::kNoProgram, "The SFTP client program %1 could not be run: install it, or name it with path=."},
      {m::kNoHostGiven, "%1 has no host=: give the remote host name."},
      {m::kStalled, "The SFTP client made no progress for %1 seconds and was ended."},
      {m::kStartTimedOut, "The SFTP client did not become ready within %1 seconds and was ended."},
      {m::kNoEvidence, "The SFTP client did not confirm that the step was done."},
      {m::kCommandTooLong, "%1 would make a command of %2 bytes, longer than the %3 bytes the SFTP client reads as one line: nothing was sent."},
      {m::kNoMarker, "The SFTP client answered in no form the module knows (OpenSSH sftp or PuTTY psftp): it is not used. Its last words follow."},
      {m::kCannotConfirm, "The SFTP client cannot show the name %1 as it is, so the server's answer about it cannot be confirmed."},
      {m::kAmbiguousName, "The listed name %1 is not confirmed by the server as printed (the client escapes or drops some of its bytes) and is left out."},
      {m::kAtomicLink, "%1 is a symbolic link on the server: ATOMIC would replace the link, not the file it leads to. Nothing was uploaded; write it without ATOMIC or name the file itself."},
      {m::kListingCut, "More than 58000 bytes of listing were read when the SFTP client fell silent."},
  };
  return texts;
}

}  // namespace

namespace {

const char* host_text(std::int32_t number) { return number == kHostMsgFiles ? "%1" : nullptr; }

}  // namespace

const char* catalogue_text(std::int32_t number) {
  const auto& texts = catalogue();
  auto it = texts.find(number);
  return it == texts.end() ? nullptr : it->second;
}

std::string format_message(std::int32_t set, std::int32_t number, const std::vector<std::string>& args) {
  const char* text = set == m::kSet ? catalogue_text(number) : set == kHostMessageSet ? host_text(number) : nullptr;
  std::string out;
  if (text == nullptr) {
    out = "message " + std::to_string(set) + "-" + std::to_string(number);
    for (const auto& a : args) out += " " + a;
    return out;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      const std::size_t i = static_cast<std::size_t>(p[1] - '1');
      if (i < args.size()) out += args[i];
      ++p;
      continue;
    }
    out += *p;
  }
  return out;
}

}  // namespace minihost
