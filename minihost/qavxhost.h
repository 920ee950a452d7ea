/* libqavxhost: the POSIX host services of minihost as a library, for a host
 * in C that wants the module's files without writing the service table and
 * the pipe kernel itself. One host runtime per process at a time; call it
 * from one thread at a time. Every routine returns a status (QAVX_OK, an
 * outcome such as QAVX_END_OF_DATA, or a failure with the top bit set) and
 * never raises a signal or an exception.
 *
 *   qavxhost* h;
 *   qavxhost_start(&h);                       the runtime and its kernel
 *   qavxhost_load(h, NULL);                   libqavxbams.so.1
 *   qavxhost_assign(h, "IN", "/data/x.csv", "host='server' user=alice");
 *   qavxhost_open(h, "IN", QAVX_OPEN_INPUT, NULL, &f);
 *   while (qavxhost_read(f, &rec, &len) == QAVX_OK) ...
 *   qavxhost_close(f);
 *   qavxhost_end(h);                          deassigns, ends every client
 *
 * Options are texts in the module's own syntax, tokenized as minihost does.
 * After a failure, qavxhost_error gives it in words. Valid C11 and C++. */
#pragma once

#include <qavxbams/qavxbams.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QAVXHOST_API __attribute__((visibility("default")))
#else
#define QAVXHOST_API
#endif

typedef struct qavxhost qavxhost;
typedef struct qavxhost_file qavxhost_file;

/* The library's own failures, outside the module's and minihost's ranges. */
#define QAVXHOST_BAD_CALL QAVX_FAILURE(0x00c20001)    /* a null or unknown argument, or a call out of turn */
#define QAVXHOST_BUSY QAVX_FAILURE(0x00c20002)        /* a host runtime is live in this process already */
#define QAVXHOST_NO_MODULE QAVX_FAILURE(0x00c20003)   /* the module could not be loaded */
#define QAVXHOST_BAD_OPTIONS QAVX_FAILURE(0x00c20004) /* an options text with an unclosed quote */
#define QAVXHOST_LEFT_BEHIND QAVX_FAILURE(0x00c20005) /* the end found storage, clients or files left */
#define QAVXHOST_FAILED QAVX_FAILURE(0x00c20006)      /* the host could not start (no kernel watcher, no memory) */

/* The module qavxhost_load(h, NULL) loads, through the dynamic loader's path. */
#define QAVXHOST_MODULE_FILE "libqavxbams.so.1"
/* Longest fileref name, in bytes. */
#define QAVXHOST_FILEREF_MAX 8

/* Timeouts of qavxhost_set_timeout, in milliseconds. */
#define QAVXHOST_TIMEOUT_START 1 /* a starting client's answer (default 60 s) */
#define QAVXHOST_TIMEOUT_STALL 2 /* any later command without progress (default an hour) */

/* Makes the host runtime: storage, messages, native files, the tokenizer and
 * the kernel that runs clients over pipes. */
QAVXHOST_API qavx_status qavxhost_start(qavxhost** host);
/* Loads the module and binds its routines. NULL: QAVXHOST_MODULE_FILE beside
 * this library when it is there, else as the dynamic loader finds it. */
QAVXHOST_API qavx_status qavxhost_load(qavxhost* host, const char* module_path);
/* Before the first client starts. */
QAVXHOST_API qavx_status qavxhost_set_timeout(qavxhost* host, int which, int64_t milliseconds);
/* Each message the module or the host issues (set, number, its text); NULL
 * keeps them quiet. By default they go to standard error as "NOTE: text". */
typedef void qavxhost_message_fn(void* user, int32_t set, int32_t number, const char* text);
QAVXHOST_API void qavxhost_on_message(qavxhost* host, qavxhost_message_fn* fn, void* user);

/* A fileref (up to 8 characters) for a remote path, with the fileref's
 * options, e.g. "host='h' user=u options='-P 2222'" (NULL: none). */
QAVXHOST_API qavx_status qavxhost_assign(qavxhost* host, const char* fileref, const char* path, const char* options);
/* Ends the fileref's client. Refused (QAVX_IN_USE) while it has an open. */
QAVXHOST_API qavx_status qavxhost_deassign(qavxhost* host, const char* fileref);

/* Opens the fileref for QAVX_OPEN_INPUT or QAVX_OPEN_OUTPUT with an open's
 * options (recfm=, lrecl=, "recfm=s nonbyte" for bytes; NULL: none). */
QAVXHOST_API qavx_status qavxhost_open(qavxhost* host, const char* fileref, uint32_t mode, const char* options,
                                       qavxhost_file** file);
/* The next record: its address (valid until the next call on the file) and
 * length; QAVX_END_OF_DATA after the last. */
QAVXHOST_API qavx_status qavxhost_read(qavxhost_file* file, const void** record, int64_t* length);
QAVXHOST_API qavx_status qavxhost_write(qavxhost_file* file, const void* record, int64_t length);
/* An output file is uploaded here; its status is the upload's. The file is
 * gone either way. */
QAVXHOST_API qavx_status qavxhost_close(qavxhost_file* file);

/* Closes what is open, deassigns every fileref, ends every client, unloads
 * the module and frees the runtime. QAVXHOST_LEFT_BEHIND (with the counts in
 * qavxhost_error's words, printed to standard error) when storage, a client
 * or a file was left over: a fault of the host or the module. */
QAVXHOST_API qavx_status qavxhost_end(qavxhost* host);

/* The last failure in words ("" after a success), valid until the next call.
 * qavxhost_end has freed the host: its words go to standard error. */
QAVXHOST_API const char* qavxhost_error(const qavxhost* host);

/* For a host that goes further than these routines: the control block, the
 * current context and the module's routine vector (null before the load). */
QAVXHOST_API qavx_gcb* qavxhost_gcb(qavxhost* host);
QAVXHOST_API qavx_context* qavxhost_context(qavxhost* host);
QAVXHOST_API const qavx_routine_vector* qavxhost_vector(const qavxhost* host);

#ifdef __cplusplus
}
#endif
