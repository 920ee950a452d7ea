// Message numbers of the module's message set in the host catalogue.
// A host's catalogue carries their texts; one without a catalogue takes the
// module's own from qavx_message_text (module.h).
#pragma once

#include <stdint.h>

#define QAVX_MSG_SET 566

#define QAVX_MSG_ECHO 16 /* text: client output chunk, listed name, failed command */
#define QAVX_MSG_STREAM_TOO_LONG 25 /* number, number: count asked, record length */
#define QAVX_MSG_NO_NBYTE 92 /* RECFM=S input without an acceptable NBYTE= variable */
#define QAVX_MSG_NO_SUCH_HOST 123 /* text: remote host name */
#define QAVX_MSG_DIR_AND_CD 138 /* DIR and CD both given */
#define QAVX_MSG_STEP_FAILED 139 /* text: path, directory, name, LSFILE text or command */
#define QAVX_MSG_NOT_DIR 140 /* text: "SFTP" */
#define QAVX_MSG_MGET_NO_MATCH 143 /* MGET listing: no such file or directory */
#define QAVX_MSG_LOGIN_ASKED 144 /* client asks for a login */
#define QAVX_MSG_LSFILE_FAILED 145 /* text: LSFILE text */
#define QAVX_MSG_NO_OUTPUT 146 /* no client output came in time */
#define QAVX_MSG_NO_KERNEL 147 /* no kernel handle */
#define QAVX_MSG_NO_EXTENSION 148 /* kernel extension not loaded */
#define QAVX_MSG_NO_CONVERTER 149 /* character converter not had */
#define QAVX_MSG_CLIENT_START 150 /* client not started or gave no prompt */
#define QAVX_MSG_LS_AND_LSA 158 /* LS and LSA both given */
#define QAVX_MSG_START_FAILED 168 /* text: "SFTP" */
#define QAVX_MSG_NO_OPTION_BLOCK 169 /* text, text: "SFTP", "SFTP" */
#define QAVX_MSG_BATCH_FILE 187 /* text: BATCHFILE text */
#define QAVX_MSG_NO_JOURNAL 188 /* kernel journal not created */
#define QAVX_MSG_NO_POOL 189 /* kernel pool not created */
#define QAVX_MSG_BATCH_FAILED 198 /* batch failure, batch file not named */
#define QAVX_MSG_LISTING_CUT 238 /* more than 58000 bytes of listing, then silence */

// Numbers of our own start at 240; each is listed here with its meaning and
// the host catalogue carries a text for it.
#define QAVX_MSG_FIRST_OWN 240
#define QAVX_MSG_OPTIONS_TOO_LONG 240 /* number, number: command line length, the most it may be */
// 241..249: file access.
#define QAVX_MSG_BATCH_NO_OUTPUT 241 /* text: fileref; output open of a batch-mode fileref */
#define QAVX_MSG_NO_STAGING_FILE 242 /* text: fileref; the open has no staging file to write */
#define QAVX_MSG_NO_REMOTE_FILE 243 /* text: fileref; its path names no remote file */
#define QAVX_MSG_STREAM_ENDED 244 /* text: fileref; the MGET stream ended with a failure */
#define QAVX_MSG_NOT_UPLOADED 245 /* text: fileref; a write failed, so the close uploads nothing */
#define QAVX_MSG_NAME_TOO_LONG 250 /* text, number: a listed name (shown cut), its length */
#define QAVX_MSG_LINE_TOO_LONG 251 /* text, number: a listing line (shown cut), its length */
#define QAVX_MSG_NOT_REGULAR 252 /* text: remote name; a directory or special file, not fetched */
#define QAVX_MSG_REMOTE_MISSING 253 /* text: remote name; the server has no such entry */
#define QAVX_MSG_SIZE_MISMATCH 254 /* text, number, number: remote name, server's size, bytes that arrived */
#define QAVX_MSG_PUT_ONTO_DIR 255 /* text: remote name; an upload target that is a directory */
#define QAVX_MSG_UNSAFE_NAME 256 /* text: a name that cannot be sent to the client as it is */
#define QAVX_MSG_MGET_PASSED 257 /* text, text: remote name, the client's words */
#define QAVX_MSG_CLIENT_SAID 258 /* text: a line of the client's own output */
#define QAVX_MSG_PASSWORD_ASKED 259 /* the server asks for a password or passphrase */
#define QAVX_MSG_UNLISTABLE 260 /* text: a name with a line feed, left out of a listing */
#define QAVX_MSG_CONNECTION_LOST 261 /* the connection to the server ended */
#define QAVX_MSG_LOCAL_WRITE_FAILED 262 /* text: local path; the client could not write it */
#define QAVX_MSG_SIZE_CHANGED 263 /* text: remote name; its size changed during the transfer */
#define QAVX_MSG_NO_RANDOM 264 /* the kernel has no random source */
#define QAVX_MSG_CONNECT_REFUSED 265 /* text: host; refused or unreachable */
#define QAVX_MSG_AUTH_REFUSED 266 /* text: user; the server refused the login */
#define QAVX_MSG_HOST_KEY_UNKNOWN 267 /* text: host; its key is not in known_hosts */
#define QAVX_MSG_HOST_KEY_CHANGED 268 /* text: host; its key differs from the known one */
#define QAVX_MSG_NO_PROGRAM 269 /* text: the client program that could not be run */
#define QAVX_MSG_NO_HOST_GIVEN 270 /* text: fileref; no host= */
#define QAVX_MSG_STALLED 271 /* number: seconds without progress */
#define QAVX_MSG_START_TIMED_OUT 272 /* number: seconds the start may take */
#define QAVX_MSG_NO_EVIDENCE 273 /* the client did not confirm that a step was done */
#define QAVX_MSG_COMMAND_TOO_LONG 274 /* text, number, number: name; the line's bytes; the client's limit */
#define QAVX_MSG_NO_MARKER 275 /* the client answered no marker the module knows */
#define QAVX_MSG_CANNOT_CONFIRM 276 /* text: a name the client cannot print faithfully */
#define QAVX_MSG_AMBIGUOUS_NAME 277 /* text: a listed name the server does not confirm as printed */
#define QAVX_MSG_ATOMIC_LINK 278 /* text: remote name; a symbolic link, not replaced by ATOMIC */
#define QAVX_MSG_TEMPORARY_LEFT 279 /* text: remote name of an ATOMIC upload's temporary still on the server */
#define QAVX_MSG_ASIDE_LEFT 280 /* text, text: the target; the name its old data was moved to */
#define QAVX_MSG_LS_OF_PARENT 281 /* text, text: an LS path whose last part is a directory, the directory listed */
#define QAVX_MSG_UNSEARCHABLE 282 /* text, text: a name; its directory, which lists nothing of itself */
#define QAVX_MSG_NO_REMOTE_DIRECTORY 283 /* text: a remote directory the server does not have */
#define QAVX_MSG_MKDIR_REFUSED 284 /* text: the level NEW could not create */
#define QAVX_MSG_BAD_CLIENT_OPTION 285 /* the client refused a word of its command line */
#define QAVX_MSG_HELPER_START 286 /* number, number: PARALLEL= as given; the helper client that could not start */
#define QAVX_MSG_NO_SFTP_SERVICE 287 /* text: the host; its login started no SFTP service */
#define QAVX_MSG_MGET_DIRECTORY_GONE 288 /* text, text: the directory; the file at which MGET stopped */
#define QAVX_MSG_HELPERS_FEWER 289 /* number, number: PARALLEL= as given; the clients that started */
#define QAVX_MSG_ATOMIC_SPLIT 290 /* text, text, text, text: the target; "there" or "missing"; where the new data is; where the old is */
#define QAVX_MSG_ATOMIC_UNCHECKED 291 /* text, text, text: the target; the temporary; the name the old data was moved to, or - */
#define QAVX_MSG_OLD_COPY_LEFT 292 /* text, text: the target, which holds the new data; where its old data stays */

