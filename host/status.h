// Status words exchanged with the host. Failure codes have the top bit set;
// the others report outcomes the caller acts on. Every header of the contract
// is valid C11 and C++ alike and starts from this one.
#pragma once

#include <stdint.h>

// A layout check, in either language.
#ifdef __cplusplus
#define QAVX_LAYOUT(check) static_assert(check, #check)
#else
#define QAVX_LAYOUT(check) _Static_assert(check, #check)
#endif

typedef int32_t qavx_status;

// A failure status: the top bit and `code` (0x80000805 is QAVX_FAILURE(0x805)),
// formed without converting an out-of-range value.
#define QAVX_FAILURE(code) ((qavx_status)(INT32_MIN + (int32_t)(code)))

#define QAVX_OK 0
#define QAVX_END_OF_DATA 0x801 /* staging file, listing, MGET stream or list used up */
#define QAVX_END_OF_PASS 0x802 /* directory pass finished */
#define QAVX_NOT_FOUND 0x1006 /* remote file or member does not exist */
#define QAVX_MGET_SKIPPED 0x102d /* MGET: this file could not be fetched */
#define QAVX_NO_STORAGE QAVX_FAILURE(0x803) /* 80000803 */
#define QAVX_REPORTED QAVX_FAILURE(0x805) /* 80000805: message text attached */
#define QAVX_NOT_SUPPORTED QAVX_FAILURE(0x80b) /* 8000080B */
#define QAVX_NO_FILEREF QAVX_FAILURE(0x1004) /* 80001004 */
#define QAVX_NOT_DIR_OR_NBYTE QAVX_FAILURE(0x100f) /* 8000100F */
#define QAVX_MKDIR_FAILED QAVX_FAILURE(0x1010) /* 80001010 */
#define QAVX_MGET_QUOTE QAVX_FAILURE(0x1011) /* 80001011 */
#define QAVX_BAD_KEYWORD QAVX_FAILURE(0x1017) /* 80001017 */
#define QAVX_SYNTAX QAVX_FAILURE(0x1018) /* 80001018 */
#define QAVX_STREAM_TOO_LONG QAVX_FAILURE(0x101a) /* 8000101A */
#define QAVX_IN_USE QAVX_FAILURE(0x1024) /* 80001024 */
#define QAVX_NO_BLOCK QAVX_FAILURE(0x1025) /* 80001025 */
#define QAVX_BAD_XLATE_INDEX QAVX_FAILURE(0x200a) /* 8000200A */
#define QAVX_NO_LIST_ENTRY QAVX_FAILURE(0x3fc002) /* 803FC002 */

// Kernel pipe statuses (process read and wait).
#define QAVX_PIPE_TIMEOUT QAVX_FAILURE(0x3fc006) /* 803FC006 */
#define QAVX_PIPE_ENDED QAVX_FAILURE(0x3fc064) /* 803FC064 */
#define QAVX_PIPE_PROMPT_OK QAVX_FAILURE(0xbfd00e) /* 80BFD00E */

// Outcome statuses are compared after this mask.
#define QAVX_OUTCOME_MASK UINT32_C(0x803fffff)

