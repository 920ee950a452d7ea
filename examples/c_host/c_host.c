/* A small host in C: it provides the services and the kernel the module
 * needs, loads the module, assigns one fileref to a remote file, reads it
 * record by record to standard output, and releases everything. It checks at
 * the end that no storage and no kernel object is left.
 *
 *   c_host 'OPTIONS' REMOTE_PATH
 *
 * OPTIONS are the fileref's options in the module's syntax, e.g.
 *   host='127.0.0.1' user=alice options='-i key -P 2222' wait_milliseconds=1
 * Exit status: 0 when the file was read, 1 otherwise.
 *
 * What a real host does differently is said where it matters: messages come
 * from its catalogue (this one takes the module's texts), local files from
 * its own file system layer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <qavxbams/qavxbams.h>

extern char** environ;

/* Statuses of this host's own services: failures, outside the module's range. */
#define HOST_FAILED QAVX_FAILURE(0x00c10001)
#define CLIENT_READ_TIMEOUT_MS 30000 /* longest wait for client output */
/* proc_end grants this up to three times, after closing the input, after SIGTERM and after
   SIGKILL, so ending a stubborn client can take about 6 seconds. */
#define CLIENT_END_GRACE_MS 2000     /* after closing its input, before SIGTERM */
#define MAX_TEMP_FILES 16
/* An option written as name=value takes three tokens, so 64 leaves space for 21 of them; tokenize
   fails beyond the limit. */
#define MAX_TOKENS 64

/* ------------------------------------------------------------------------ */
/* Pools. Every block is in its pool's ring, so deleting a pool frees it all. */

typedef struct ring {
  struct ring* prev;
  struct ring* next;
} ring;

/* The ring is the first member, so a link taken from a pool's list can be cast straight to its
   block. With 8-byte pointers the two links fill 16 bytes and data begins at offset 16. */
typedef struct block {
  ring l;
  _Alignas(16) unsigned char data[];
} block;

typedef struct host_pool {
  qavx_pool base; /* first: the module sees a qavx_pool* */
  /* The head is a sentinel that points at itself while the pool is empty, so linking and unlinking
     need no null tests. */
  ring head;      /* ring of live blocks */
  long live;
} host_pool;

/* Counts the heap, the context's pool and those made for the module or inside kernel pools alike;
   main expects 0 at the end. */
static long live_pools;

/* The header is allocated together with the data, so a size of 0 still gives a non-null pointer of
   its own. */
static void* pool_allocate(qavx_pool* pool, uint64_t size, uint32_t flags) {
  host_pool* p = (host_pool*)pool;
  (void)flags; /* this host zero-fills all storage */
  block* b = calloc(1, sizeof(block) + (size_t)size);
  if (b == NULL) return NULL;
  /* The new block is tied to its neighbours first, because the old first block is reached through
     p->head.next, which the last step overwrites. */
  b->l.next = p->head.next;
  b->l.prev = &p->head;
  p->head.next->prev = &b->l;
  p->head.next = &b->l;
  p->live++;
  return b->data;
}

/* Steps back from the data to the block header, so ptr must be exactly what pool_allocate
   returned, and from this same pool: the live count is taken from the pool passed in. Null is
   answered with a failure. */
static int32_t pool_release(qavx_pool* pool, void* ptr, uint64_t word3, uint32_t word4) {
  host_pool* p = (host_pool*)pool;
  (void)word3;
  (void)word4;
  if (ptr == NULL) return HOST_FAILED;
  block* b = (block*)((unsigned char*)ptr - offsetof(block, data));
  b->l.prev->next = b->l.next;
  b->l.next->prev = b->l.prev;
  p->live--;
  free(b);
  return QAVX_OK;
}

static const qavx_pool_ops pool_ops = {NULL, pool_allocate, pool_release};

static host_pool* pool_new(void) {
  host_pool* p = calloc(1, sizeof *p);
  if (p == NULL) return NULL;
  p->base.ops = &pool_ops;
  p->head.next = p->head.prev = &p->head;
  live_pools++;
  return p;
}

/* Releases the first block until the head points at itself again; pool_release moves head.next
   each time, which is what ends the loop. Pointers to the pool or its blocks are dangling
   afterwards. */
static void pool_delete(host_pool* p) {
  while (p->head.next != &p->head) pool_release(&p->base, ((block*)p->head.next)->data, 0, 0);
  free(p);
  live_pools--;
}

/* Set once in main before the module is entered, since both the gcb and svc_yymheap hand out its
   address. */
static host_pool* heap; /* the host allocator */

static qavx_pool* svc_yymheap(void) { return &heap->base; }
static qavx_pool* svc_ympoolc(int64_t w1, int64_t block_size, int64_t w3) {
  (void)w1, (void)block_size, (void)w3;
  host_pool* p = pool_new();
  return p ? &p->base : NULL;
}
static int32_t svc_wmpoold(qavx_pool* pool) {
  pool_delete((host_pool*)pool);
  return QAVX_OK;
}

/* ------------------------------------------------------------------------ */
/* Messages. A real host looks the number up in its own catalogue; this one */
/* takes the module's texts and puts argument N where %N stands.            */

static size_t put_arg(char* buf, size_t size, size_t n, const qavx_msg_arg* arg) {
  if (arg->kind == QAVX_MSG_ARG_NUMBER) {
    /* snprintf returns the length the whole text needs, not what fitted, so the caller's position
       can move past the buffer. format_message ends its loop then and cuts the position back. */
    int k = snprintf(buf + n, size - n, "%lld", (long long)arg->number);
    return k < 0 ? 0 : (size_t)k;
  }
  if (arg->text == NULL) return 0;
  /* A negative length means NUL-terminated text. Otherwise the text may lack a terminator, and the
     precision bounds how much is read. */
  int k = snprintf(buf + n, size - n, "%.*s", arg->length < 0 ? (int)strlen(arg->text) : (int)arg->length,
                   arg->text);
  return k < 0 ? 0 : (size_t)k;
}

static int format_message(char* buf, size_t size, int32_t set, int32_t number, int32_t argc,
                          const qavx_msg_arg* argv) {
  const char* text = qavx_message_text(set, number);
  size_t n = 0;
  if (text == NULL) { /* not the module's: the numbers and the arguments */
    int k = snprintf(buf, size, "message %d-%d", (int)set, (int)number);
    n = k < 0 ? 0 : (size_t)k;
    for (int32_t i = 0; i < argc && n + 1 < size; ++i) {
      buf[n++] = ' ';
      n += put_arg(buf, size, n, &argv[i]);
    }
  } else {
    for (const char* p = text; *p != '\0' && n + 1 < size; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
        int32_t i = p[1] - '1';
        /* A placeholder without an argument disappears: "%1 of %2" with the single argument 3
           gives "3 of ". The digit is skipped either way. */
        if (i < argc) n += put_arg(buf, size, n, &argv[i]);
        ++p;
      } else {
        buf[n++] = *p;
      }
    }
  }
  /* After a cut argument n may lie beyond the end: with a size of 512 and n at 600 it becomes 511,
     the last place for the NUL. */
  if (n >= size) n = size - 1;
  buf[n] = '\0';
  return (int)n;
}

static int32_t svc_ypmlog(int32_t set, int32_t number, int32_t argc, const qavx_msg_arg* argv) {
  char text[512];
  format_message(text, sizeof text, set, number, argc, argv);
  fprintf(stderr, "NOTE: %s\n", text);
  return QAVX_OK;
}

/* Copies at most size bytes and adds no terminating NUL, so the caller has to go by the returned
   count. */
static int32_t svc_ypmstr(char* buf, int32_t size, int32_t set, int32_t number, int32_t argc,
                          const qavx_msg_arg* argv) {
  char text[512];
  int n = format_message(text, sizeof text, set, number, argc, argv);
  if (n > size) n = size;
  memcpy(buf, text, (size_t)n);
  return n;
}

/* The text attached to the module's last failing status. */
static char attached[512];

/* Keeps the first value alone, cut to 511 bytes, for report to print. The old text is cleared
   first, so a call with n at 0 leaves none. */
static int32_t svc_wrmksub(int32_t n, const qavx_sub_value* values) {
  attached[0] = '\0';
  if (n > 0 && values[0].address != NULL && values[0].length > 0) {
    size_t len = (size_t)values[0].length < sizeof attached - 1 ? (size_t)values[0].length : sizeof attached - 1;
    memcpy(attached, values[0].address, len);
    attached[len] = '\0';
  }
  return QAVX_OK;
}

/* ------------------------------------------------------------------------ */
/* Access method and filerefs: one access method, the module's.             */

static qavx_amec_block* module_node;

/* Compares eight bytes, so the name needs no terminator. It fails until main's factory call has
   set module_node. The table installs it under two service names, yxam2am and yxamscp. */
static int32_t svc_yxam2am(const char* name8, qavx_amec_block** node, qavx_context* ctx) {
  (void)ctx;
  if (module_node == NULL || memcmp(name8, "QAVXBAMS", 8) != 0) return HOST_FAILED;
  *node = module_node;
  return QAVX_OK;
}
/* With a single access method every fileref leads to the same node, so the name is not looked at. */
static int32_t svc_yxal2am(const char* fileref8, qavx_context* ctx, qavx_amec_block** node) {
  (void)fileref8, (void)ctx;
  if (module_node == NULL) return HOST_FAILED;
  *node = module_node;
  return QAVX_OK;
}
static int32_t svc_yxaunql(char* name8, qavx_context* ctx, void* chain) {
  static unsigned next;
  char buf[16];
  (void)ctx, (void)chain;
  /* "#C" and six digits make exactly the eight bytes copied below: the first call gives #C000001.
     The modulus holds the number to six digits, so names start to repeat after a million calls. */
  snprintf(buf, sizeof buf, "#C%06u", ++next % 1000000u);
  memcpy(name8, buf, 8);
  return QAVX_OK;
}

/* ------------------------------------------------------------------------ */
/* Native local files: the staging files, temporary files of records of     */
/* one line each (RECFM=V only in this host).                               */

typedef struct temp_file {
  char name8[8];
  char path[64];
  /* Set last, once the file exists and the name is stored. temp_named skips slots without it, so a
     name left in a freed slot does not match. */
  int used;
} temp_file;

/* line and cap belong to getline, which grows the buffer as records need it; svc_yxclose frees it
   with the handle. */
typedef struct staging {
  qavx_staging_handle handle; /* first: the module sees this */
  FILE* file;
  char* line;
  size_t cap;
} staging;

static temp_file temp_files[MAX_TEMP_FILES];
static long open_handles;

static temp_file* temp_named(const char* name8) {
  for (int i = 0; i < MAX_TEMP_FILES; ++i)
    if (temp_files[i].used && memcmp(temp_files[i].name8, name8, 8) == 0) return &temp_files[i];
  return NULL;
}

static int32_t svc_yxrasgn(char* out_name8, qavx_context* ctx, const char* engine8, int64_t w4, int64_t w5,
                           int64_t w6) {
  (void)ctx, (void)w4, (void)w5, (void)w6;
  if (memcmp(engine8, QAVX_TEMP_ENGINE, 8) != 0) return HOST_FAILED;
  for (int i = 0; i < MAX_TEMP_FILES; ++i) {
    temp_file* t = &temp_files[i];
    if (t->used) continue;
    const char* dir = getenv("TMPDIR");
    /* A TMPDIR of 40 characters or more gives way to /tmp. The longest accepted one has 39, and
       with the 14 of "/c_host.XXXXXX" and the NUL that makes 54 of the 64 bytes. */
    snprintf(t->path, sizeof t->path, "%s/c_host.XXXXXX", dir && *dir && strlen(dir) < 40 ? dir : "/tmp");
    /* mkstemp creates the file and so reserves its name. The descriptor is closed at once because
       svc_yxropen opens the file again by its path. */
    int fd = mkstemp(t->path);
    if (fd < 0) return HOST_FAILED;
    close(fd);
    char name[16];
    /* The number is the slot's index, so two names in use cannot be equal: slot 3 gives "#T00003
       ", eight bytes with the blank. The name comes back when the slot is used again. */
    snprintf(name, sizeof name, "#T%05d ", i);
    memcpy(t->name8, name, 8);
    memcpy(out_name8, name, 8);
    t->used = 1;
    return QAVX_OK;
  }
  return HOST_FAILED;
}

static int32_t svc_yxrinfo(int64_t w1, const char* name8, qavx_context* ctx, int32_t which, int64_t w5,
                           qavx_staging_info* out) {
  (void)w1, (void)ctx, (void)which, (void)w5;
  temp_file* t = temp_named(name8);
  if (t == NULL) return HOST_FAILED;
  /* The path is lent from the table, not copied, and changes once svc_yxrdasg has freed the slot
     and another file takes it. */
  out->path = t->path;
  out->path_len = (int32_t)strlen(t->path);
  return QAVX_OK;
}

/* The record points into the handle's line buffer, so it holds until the next read or the close.
   An empty line is a record of length 0, and a last line without a newline is still delivered. */
static int32_t staging_read(void* self, void** record, int64_t* length, uint32_t flags) {
  staging* s = self;
  (void)flags;
  ssize_t n = getline(&s->line, &s->cap, s->file);
  /* getline returns -1 both at the end and on an error; ferror tells them apart. */
  if (n < 0) return ferror(s->file) ? HOST_FAILED : QAVX_END_OF_DATA;
  if (n > 0 && s->line[n - 1] == '\n') --n;
  *record = s->line;
  *length = n;
  return QAVX_OK;
}

/* The newline is the one mark between records, so a record that contains a newline is read back as
   two. */
static int32_t staging_write(void* self, const void* record, int64_t length, uint32_t flags, uint64_t w5,
                             uint64_t w6) {
  staging* s = self;
  (void)flags, (void)w5, (void)w6;
  if (fwrite(record, 1, (size_t)length, s->file) != (size_t)length || fputc('\n', s->file) == EOF)
    return HOST_FAILED;
  return QAVX_OK;
}

static const qavx_staging_ops staging_ops = {{NULL, NULL, NULL, NULL, NULL}, staging_read, staging_write};

static int32_t svc_yxropen(qavx_staging_handle** handle, const char* name8, qavx_context* ctx,
                           const qavx_staging_open_block* attrs) {
  (void)ctx;
  temp_file* t = temp_named(name8);
  /* A record format with the S bit, or an encoding, is refused, because staging_read and
     staging_write handle plain newline-ended records alone. */
  if (t == NULL || (attrs->recfm & QAVX_RECFM_S) != 0 || attrs->encoding != 0) return HOST_FAILED;
  staging* s = calloc(1, sizeof *s);
  if (s == NULL) return HOST_FAILED;
  /* "w" empties the file, so opening for output discards earlier records, while "r" requires the
     file that svc_yxrasgn created. */
  s->file = fopen(t->path, (attrs->mode & QAVX_OPEN_OUTPUT) ? "w" : "r");
  if (s->file == NULL) {
    free(s);
    return HOST_FAILED;
  }
  s->handle.ops = &staging_ops;
  open_handles++;
  *handle = &s->handle;
  return QAVX_OK;
}

static int32_t svc_yxclose(qavx_staging_handle* handle) {
  staging* s = (staging*)handle;
  /* Closing flushes buffered records, so a full disk may show up here first. The handle is freed
     whatever the result and must not be closed again. */
  int rc = fclose(s->file);
  free(s->line);
  free(s);
  open_handles--;
  return rc == 0 ? QAVX_OK : HOST_FAILED;
}

static int32_t svc_yxrdasg(const char* name8, qavx_context* ctx) {
  (void)ctx;
  temp_file* t = temp_named(name8);
  if (t == NULL) return HOST_FAILED;
  unlink(t->path);
  t->used = 0;
  return QAVX_OK;
}

/* ------------------------------------------------------------------------ */
/* Option tokenizer. A token is a quoted string ('...' or "...", the quote  */
/* doubled inside), "=", or a run of other characters up to a blank, "=" or */
/* a quote: a number when it is digits after an optional sign, else a name. */

typedef struct token {
  /* One of TOKEN_END, TOKEN_SYMBOL or the QAVX_TOKEN_ values; svc_yxatok passes it on unchanged. */
  int16_t kind;
  char typed[512]; /* as written */
  char upper[512]; /* upper-cased for a name */
} token;

/* A half-open range: pos is the next token to hand out, end lies one past the last, and equal
   pointers mean that none is left. */
struct qavx_token_source {
  const token* pos;
  const token* end;
};

#define TOKEN_END 0
#define TOKEN_SYMBOL 1

/* Returns the number of tokens, 0 for blank text, or -1 for an unclosed quote, an overlong token
   or too many tokens. For example, host='a' user=bob gives six: host, =, 'a', user, = and bob. */
static int tokenize(const char* text, token* out, int max) {
  int n = 0;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ' || *p == '\t' || *p == '\n') {
      ++p;
      continue;
    }
    if (n == max) return -1;
    token* t = &out[n++];
    size_t len = 0;
    memset(t, 0, sizeof *t);
    if (*p == '\'' || *p == '"') {
      const char q = *p;
      t->typed[len++] = *p++;
      for (;; ++p) {
        if (*p == '\0') return -1; /* unclosed quote */
        /* A doubled quote stores two characters in one pass, so space for two and the NUL is
           required before each pass. */
        if (len + 2 >= sizeof t->typed) return -1;
        t->typed[len++] = *p;
        if (*p == q) {
          /* A quote followed by the same quote belongs to the text, and both are kept: 'it''s' is
             stored as typed, all seven characters. A single one closes the token. */
          if (p[1] != q) break;
          t->typed[len++] = *++p;
        }
      }
      ++p;
      t->kind = QAVX_TOKEN_QUOTED;
    } else if (*p == '=') {
      t->typed[len++] = *p++;
      t->kind = TOKEN_SYMBOL;
    } else {
      while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '=' && *p != '\'' && *p != '"') {
        if (len + 1 >= sizeof t->typed) return -1;
        t->typed[len++] = *p++;
      }
      /* A sign alone leaves no digits and so counts as a name. By the same test -22 is a number,
         while 2.5 is a name. */
      size_t i = (t->typed[0] == '+' || t->typed[0] == '-') ? 1 : 0;
      int digits = i < len;
      for (; i < len; ++i) digits &= t->typed[i] >= '0' && t->typed[i] <= '9';
      t->kind = digits ? QAVX_TOKEN_NUMBER : QAVX_TOKEN_NAME;
    }
    for (size_t i = 0; i < len; ++i) {
      char c = t->typed[i];
      /* Quoted text keeps its case here too, so a quoted user name or path is not altered for
         callers that read the upper text. */
      t->upper[i] = (t->kind == QAVX_TOKEN_NAME && c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
  }
  return n;
}

/* The typed text starts as an empty string, so it can be read before the first token has been
   fetched. */
static int32_t svc_yxatoki(qavx_token_descriptor* desc) {
  memset(desc, 0, sizeof *desc);
  desc->scan = calloc(1, sizeof *desc->scan);
  if (desc->scan == NULL) return HOST_FAILED;
  desc->scan->typed_text = "";
  return QAVX_OK;
}

/* Lends pointers into the token array and moves the source on by one. At the end it reports
   TOKEN_END on each further call without moving. */
static int32_t svc_yxatok(uint32_t flags, qavx_token_source* source, qavx_token_descriptor* desc) {
  (void)flags;
  if (source == NULL || desc->scan == NULL) return HOST_FAILED;
  if (source->pos >= source->end) {
    desc->kind = TOKEN_END;
    desc->length = 0;
    desc->text = "";
    desc->scan->typed_text = "";
    desc->scan->typed_len = 0;
    return QAVX_OK;
  }
  const token* t = source->pos++;
  desc->kind = t->kind;
  desc->length = (int16_t)strlen(t->upper);
  desc->text = t->upper;
  desc->scan->typed_text = t->typed;
  desc->scan->typed_len = (int32_t)strlen(t->typed);
  return QAVX_OK;
}

static int32_t svc_yxatokt(qavx_token_descriptor* desc) {
  /* The scan area is the descriptor's one allocation; the texts it pointed to belong to the token
     array. */
  free(desc->scan);
  desc->scan = NULL;
  return QAVX_OK;
}

/* ------------------------------------------------------------------------ */
/* Numbers, encodings, settings, timer, case and translation.               */

static int32_t svc_wzrlchr(const char* text, int32_t length, int32_t w3, int32_t* scratch, int64_t* value) {
  char buf[32];
  char* end = NULL;
  (void)w3;
  /* One byte is kept for the NUL, so at most 31 characters are accepted. */
  if (length <= 0 || length >= (int32_t)sizeof buf) return HOST_FAILED;
  memcpy(buf, text, (size_t)length);
  buf[length] = '\0';
  /* strtoll sets errno on overflow but does not clear it, so an old error would look like a new
     one. The test of *end turns away trailing characters, as in 12x. */
  errno = 0;
  long long v = strtoll(buf, &end, 10);
  if (errno != 0 || *end != '\0') return HOST_FAILED;
  if (scratch != NULL) *scratch = 0;
  *value = v;
  return QAVX_OK;
}

/* This host knows no encodings: ENCODING= is refused. */
static int32_t svc_wztxcei(int32_t w1, const char* name, int32_t length, uint32_t* id) {
  (void)w1, (void)name, (void)length, (void)id;
  return HOST_FAILED;
}

static int32_t svc_yhqblot(qavx_context* ctx, qavx_scan_state* scan) {
  (void)ctx, (void)scan;
  return QAVX_OK;
}

#define SETTING_DEFAULT_LRECL 4488
/* Answers this one setting and fails for others. Either output pointer may be null when the caller
   does not want that part. */
static int32_t svc_yyrn6gf(int32_t setting, int32_t w2, int64_t* value, uint32_t* word, qavx_context* current) {
  (void)w2, (void)current;
  if (setting != SETTING_DEFAULT_LRECL) return HOST_FAILED;
  if (value != NULL) *value = 32767;
  if (word != NULL) *word = 0;
  return QAVX_OK;
}

static int32_t svc_wttimer(int64_t ms, int32_t mode, int32_t w3) {
  (void)mode, (void)w3;
  /* 1500 ms becomes 1 second and 500,000,000 nanoseconds. When a signal interrupts the sleep,
     nanosleep puts the remaining time back into ts, so the loop continues the wait instead of
     restarting it. */
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (ms > 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return QAVX_OK;
}

static void svc_wzstrup(char* buf, int32_t length) {
  for (int32_t i = 0; i < length; ++i)
    if (buf[i] >= 'a' && buf[i] <= 'z') buf[i] = (char)(buf[i] - 'a' + 'A');
}
static void svc_wzstrlo(char* buf, int32_t length) {
  for (int32_t i = 0; i < length; ++i)
    if (buf[i] >= 'A' && buf[i] <= 'Z') buf[i] = (char)(buf[i] - 'A' + 'a');
}
/* Text is UTF-8 on both sides here: translation copies. */
static int32_t svc_translate(const char* src, int32_t src_len, char* dst, int32_t dst_len, int32_t mode) {
  (void)mode;
  /* Copies as much as the target holds and reports success even when the text was cut. memmove
     allows the two buffers to overlap. */
  int32_t n = src_len < dst_len ? src_len : dst_len;
  if (n > 0 && src != dst) memmove(dst, src, (size_t)n);
  return QAVX_OK;
}

/* ------------------------------------------------------------------------ */
/* The kernel: pools, a journal and a converter that are plain objects, the */
/* "tkels" extension whose "exec" starts the client with pipes, and the     */
/* process operations.                                                      */

enum tk_kind { TK_POOL = 1, TK_JOURNAL, TK_CONVERTER, TK_EXTENSION };

typedef struct tk_object {
  int kind;
  /* Stays null for the other kinds, which own nothing besides themselves. */
  host_pool* pool; /* TK_POOL */
} tk_object;

typedef struct host_process {
  qavx_tk_process base; /* first: the module sees this */
  pid_t pid;
  int input;  /* the client's standard input */
  int output; /* its standard output and error */
} host_process;

/* Raised by tk_new and lowered by tk_release; a client process is counted apart, in
   live_processes. */
static long live_tk_objects;
static long live_processes;

static void* tk_new(int kind) {
  /* Every kernel object starts with its ops pointer (for the extension) and then its kind. */
  struct {
    const void* ops;
    tk_object o;
  }* w = calloc(1, sizeof *w);
  if (w == NULL) return NULL;
  w->o.kind = kind;
  live_tk_objects++;
  return w;
}
/* Steps over the leading pointer to reach the kind. It fits objects from tk_new alone: a
   host_process has another layout and goes through proc_release. */
#define TK_OBJECT(p) ((tk_object*)((char*)(p) + sizeof(void*)))

static qavx_tk_pool* tk_create_pool(qavx_tk_handle* tk, const qavx_tk_pool_params* params, int64_t w2,
                                    const char* name) {
  (void)tk, (void)params, (void)w2, (void)name;
  void* p = tk_new(TK_POOL);
  /* When the inner pool cannot be made, the object is freed and its count taken back, so main's
     final check does not report it. */
  if (p != NULL && (TK_OBJECT(p)->pool = pool_new()) == NULL) {
    free(p);
    live_tk_objects--;
    return NULL;
  }
  return p;
}
static qavx_tk_journal* tk_create_journal(qavx_tk_handle* tk, const qavx_tk_journal_params* params, int64_t w2,
                                          const char* name) {
  (void)tk, (void)params, (void)w2, (void)name;
  return tk_new(TK_JOURNAL);
}

static int32_t ext_call(qavx_tk_extension* ext, qavx_tk_exec_record* record, const char* entry,
                        qavx_tk_journal* journal, qavx_tk_process** process, int64_t w6);
static const qavx_tk_extension_ops extension_ops = {sizeof(qavx_tk_extension_ops), ext_call};

static qavx_tk_extension* tk_load_extension(qavx_tk_handle* tk, const uint32_t* name, int32_t count,
                                            qavx_tk_journal* journal) {
  /* Extension names arrive as 32-bit characters, so the comparison covers 5 times 4, or 20 bytes,
     rather than a C string. */
  static const uint32_t tkels[5] = {'t', 'k', 'e', 'l', 's'};
  (void)tk, (void)journal;
  if (count != 5 || memcmp(name, tkels, sizeof tkels) != 0) return NULL;
  qavx_tk_extension* ext = tk_new(TK_EXTENSION);
  if (ext != NULL) ext->ops = &extension_ops;
  return ext;
}
static qavx_tk_converter* tk_get_converter(qavx_tk_handle* tk, int32_t id, int64_t w2, qavx_tk_journal* journal) {
  (void)tk, (void)w2, (void)journal;
  /* Each successful call makes a new counted object, so each converter needs its own tk_release. */
  return id == QAVX_CONVERTER_UTF8 ? tk_new(TK_CONVERTER) : NULL;
}
static void* tk_pool_allocate(qavx_tk_handle* tk, qavx_tk_pool* pool, uint64_t size, uint32_t flags) {
  (void)tk;
  return pool_allocate(&TK_OBJECT(pool)->pool->base, size, flags);
}
/* The client's character set is UTF-8 too: conversion copies. */
static int32_t tk_convert(qavx_tk_handle* tk, qavx_tk_converter* conv, const char* src, int64_t src_len, char* dst,
                          int64_t dst_size, int64_t* out_len, int32_t w7) {
  (void)tk, (void)conv, (void)w7;
  /* The target needs one byte more than the text, for the NUL: 5 bytes fit into 6 but not into 5.
     The length given back leaves that NUL out. */
  if (src_len < 0 || src_len >= dst_size) return HOST_FAILED;
  memmove(dst, src, (size_t)src_len);
  dst[src_len] = '\0';
  if (out_len != NULL) *out_len = src_len;
  return QAVX_OK;
}
static void tk_release(qavx_tk_handle* tk, void* object) {
  (void)tk;
  if (object == NULL) return;
  /* The inner pool goes first, with the blocks tk_pool_allocate took from it, because its pointer
     is stored in the object freed next. */
  if (TK_OBJECT(object)->kind == TK_POOL) pool_delete(TK_OBJECT(object)->pool);
  free(object);
  live_tk_objects--;
}

/* The module's markers need bytes no one can guess. */
static int32_t tk_random(qavx_tk_handle* tk, void* buf, int64_t n) {
  (void)tk;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HOST_FAILED;
  unsigned char* p = buf;
  /* A read may deliver fewer bytes than asked for, so the loop goes on until the buffer is full.
     An end of file counts as a failure, so a partly filled buffer is not reported as success. */
  while (n > 0) {
    ssize_t got = read(fd, p, (size_t)n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return HOST_FAILED;
    }
    p += got;
    n -= got;
  }
  close(fd);
  return 0;
}

static const qavx_tk_ops tk_ops = {sizeof(qavx_tk_ops), tk_create_pool,   tk_create_journal, tk_load_extension,
                                   tk_get_converter,    tk_pool_allocate, tk_convert,        tk_release,
                                   tk_random};
static qavx_tk_handle tk_handle = {&tk_ops};

/* Words of the command line: blanks separate, a double-quoted part groups.
 * Nothing else is special and no shell runs it. */
static int split_words(const char* line, char* store, size_t store_size, char** argv, int max) {
  /* The words are stored one after another in store and argv points into it, so store must outlive
     argv. For example, sftp -i "my key" gives three words, the last one being my key. */
  int argc = 0, in_word = 0, quoted = 0;
  size_t used = 0;
  for (const char* p = line;; ++p) {
    int end = *p == '\0' || (!quoted && (*p == ' ' || *p == '\t'));
    if (end) {
      if (in_word) {
        if (used == store_size || argc + 1 >= max) return -1;
        store[used++] = '\0';
        in_word = 0;
      }
      if (*p == '\0') break;
      continue;
    }
    if (!in_word) {
      /* One slot is held back for the null pointer that ends the list, which posix_spawnp
         requires. */
      if (argc + 1 >= max) return -1;
      argv[argc++] = store + used;
      in_word = 1;
    }
    /* The quote is not stored, but it has already opened a word: "" therefore gives an empty
       argument, and a"b c"d gives ab cd. */
    if (*p == '"') {
      quoted = !quoted;
    } else {
      if (used == store_size) return -1;
      store[used++] = *p;
    }
  }
  argv[argc] = NULL;
  return argc;
}

static int32_t proc_write(qavx_tk_process* p, const void* bytes, int64_t length, qavx_tk_journal* journal);
static int32_t proc_read(qavx_tk_process* p, int32_t flag, void* buf, int64_t size, int64_t* count,
                         qavx_tk_journal* journal);
static int32_t proc_wait(qavx_tk_process* p, int64_t ms, qavx_tk_journal* journal);
static int32_t proc_end(qavx_tk_process* p);
static void proc_release(qavx_tk_process* p);
/* This host cannot see where a client stands in a file: an upload is then
   bounded by its output and the client's own timeouts. */
static int32_t proc_position(qavx_tk_process* p, const char* path, int64_t* position) {
  (void)p, (void)path, (void)position;
  return QAVX_PIPE_TIMEOUT;
}
/* Ends before read_error: this host merges the client's standard error into
   its output. */
static const qavx_tk_process_ops process_ops = {offsetof(qavx_tk_process_ops, read_error), proc_write,
                                                proc_read, proc_wait, proc_end, proc_release, proc_position, NULL, NULL};

/* Starts the client with one pipe for its input and another shared by its output and errors. On
   success the host_process owns the host's two pipe ends and the pid; on failure these are closed
   and no client is left running. */
static int32_t ext_call(qavx_tk_extension* ext, qavx_tk_exec_record* record, const char* entry,
                        qavx_tk_journal* journal, qavx_tk_process** process, int64_t w6) {
  (void)ext, (void)journal, (void)w6;
  char store[8192];
  char* argv[256];
  if (strcmp(entry, "exec") != 0 || record->command == NULL || record->mode != QAVX_EXEC_MODE) return HOST_FAILED;
  if (split_words(record->command, store, sizeof store, argv, 256) <= 0) return HOST_FAILED;

  int in[2], out[2];
  /* Close-on-exec keeps the host's pipe ends out of the clients it starts: a stray copy of a write
     end would delay the end of file at the other side. Duplicating onto descriptors 0, 1 and 2
     clears the flag for those the client needs. */
  if (pipe2(in, O_CLOEXEC) != 0) return HOST_FAILED;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return HOST_FAILED;
  }
  /* Standard error gets an open file description of its own on the output
   * pipe: a grandchild (sftp's ssh) may make its descriptor non-blocking. */
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", out[1]);
  int err = open(self, O_WRONLY | O_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  /* A new session makes the client the leader of a process group numbered by its own pid; proc_end
     depends on that when it signals -pid. */
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  /* If the separate open failed, for instance where /proc is not mounted, standard error shares
     the output descriptor instead. */
  posix_spawn_file_actions_adddup2(&fa, err >= 0 ? err : out[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  /* The client has its own copies by now. Keeping out[1] here would stop the host from ever seeing
     the end of output, and keeping in[0] would let writes succeed after the client has gone. */
  close(in[0]);
  close(out[1]);
  if (err >= 0) close(err);
  host_process* p = rc == 0 ? calloc(1, sizeof *p) : NULL;
  if (p == NULL) {
    close(in[1]);
    close(out[0]);
    /* The client did start but there is no record to hold it, so it is killed and then waited for,
       which leaves no zombie. */
    if (rc == 0) kill(pid, SIGKILL), waitpid(pid, NULL, 0);
    return HOST_FAILED;
  }
  p->base.ops = &process_ops;
  p->pid = pid;
  p->input = in[1];
  p->output = out[0];
  live_processes++;
  *process = &p->base;
  return QAVX_OK;
}

static int32_t proc_write(qavx_tk_process* process, const void* bytes, int64_t length, qavx_tk_journal* journal) {
  host_process* p = (host_process*)process;
  (void)journal;
  const char* b = bytes;
  /* A pipe may take part of the data, so the rest is offered again. The call can block for as long
     as the client does not read its input. */
  while (length > 0) {
    ssize_t n = write(p->input, b, (size_t)length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HOST_FAILED; /* SIGPIPE is ignored: a closed pipe is EPIPE */
    b += n;
    length -= n;
  }
  return QAVX_OK;
}

/* 0 when output is waiting, QAVX_PIPE_ENDED at its end, else QAVX_PIPE_TIMEOUT. */
static int32_t wait_output(host_process* p, int64_t ms) {
  struct pollfd pfd = {p->output, POLLIN, 0};
  int n;
  while ((n = poll(&pfd, 1, (int)ms)) < 0 && errno == EINTR) {
  }
  if (n < 0) return HOST_FAILED;
  if (n == 0) return QAVX_PIPE_TIMEOUT;
  /* Readable data is tested before the hangup. When a client exits with output still in the pipe,
     poll reports both, and the rest must be read before the end is announced. */
  return (pfd.revents & POLLIN) ? QAVX_OK : QAVX_PIPE_ENDED;
}

static int32_t proc_read(qavx_tk_process* process, int32_t flag, void* buf, int64_t size, int64_t* count,
                         qavx_tk_journal* journal) {
  host_process* p = (host_process*)process;
  (void)journal;
  *count = 0;
  /* QAVX_READ_WAIT allows up to 30 seconds; with 0, poll looks once and returns at once. */
  int32_t s = wait_output(p, flag == QAVX_READ_WAIT ? CLIENT_READ_TIMEOUT_MS : 0);
  /* For a read that does not wait, silence is a success with a count of 0, whereas a waiting read
     passes the timeout on to its caller. */
  if (s == QAVX_PIPE_TIMEOUT && flag == QAVX_READ_NOW) return QAVX_OK;
  if (s != QAVX_OK) return s;
  ssize_t n;
  while ((n = read(p->output, buf, (size_t)(size < QAVX_MAX_READ ? size : QAVX_MAX_READ))) < 0 && errno == EINTR) {
  }
  if (n < 0) return HOST_FAILED;
  if (n == 0) return QAVX_PIPE_ENDED;
  *count = n;
  return QAVX_OK;
}

static int32_t proc_wait(qavx_tk_process* process, int64_t ms, qavx_tk_journal* journal) {
  (void)journal;
  return wait_output((host_process*)process, ms);
}

/* Checks every 10 ms whether the child has ended. With 2000 ms that is up to 201 checks with 200
   sleeps between them, and one check is made even for 0 ms. An error such as no such child counts
   as ended, since waiting longer could not help. */
static int reaped(pid_t pid, int64_t ms) {
  for (int64_t waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, NULL, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return 1;
    if (waited >= ms) return 0;
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, NULL);
  }
}

static int32_t proc_end(qavx_tk_process* process) {
  host_process* p = (host_process*)process;
  /* The pid is set to 0 once the client has been ended, so a second call returns here and neither
     closes the input nor signals again. */
  if (p->pid <= 0) return QAVX_OK;
  /* The end of its input asks the client to finish by itself, so this has to come before the first
     wait. */
  close(p->input);
  p->input = -1;
  if (!reaped(p->pid, CLIENT_END_GRACE_MS)) {
    kill(-p->pid, SIGTERM); /* its session: the client and its ssh */
    if (!reaped(p->pid, CLIENT_END_GRACE_MS)) {
      kill(-p->pid, SIGKILL);
      reaped(p->pid, CLIENT_END_GRACE_MS);
    }
  }
  p->pid = 0;
  return QAVX_OK;
}

/* Ends the client first if that has not happened yet, so a release without a preceding end is
   complete too. The output pipe stays open until then, as the client may still write while it
   finishes. */
static void proc_release(qavx_tk_process* process) {
  host_process* p = (host_process*)process;
  proc_end(process);
  close(p->output);
  free(p);
  live_processes--;
}

/* ------------------------------------------------------------------------ */

static void report(const char* what, qavx_status s) {
  fprintf(stderr, "ERROR: %s: %08X%s%s\n", what, (unsigned)s, attached[0] ? " " : "", attached);
}

/* Parses the options text option by option, as the host does for a statement. */
static qavx_status parse_options(const qavx_routine_vector* v, qavx_context* ctx, const char* text,
                                 qavx_option_block** block) {
  /* Static storage keeps the texts lent by svc_yxatok valid after this function returns, until the
     next parse overwrites them. */
  static token tokens[MAX_TOKENS];
  int n = tokenize(text, tokens, MAX_TOKENS);
  if (n < 0) {
    fprintf(stderr, "ERROR: the options cannot be read (an unclosed quote, or too long)\n");
    return HOST_FAILED;
  }
  qavx_token_source src = {tokens, tokens + n};
  while (src.pos < src.end) {
    int32_t count = 0;
    /* The parser works on a copy of the position, and src moves by the count it reports, so tokens
       it merely looked at are offered again in the next round. */
    qavx_token_source at = src;
    qavx_status s = v->parse(NULL, ctx, NULL, 0, &at, &count, block);
    if (s != QAVX_OK) return s;
    /* Without progress the same tokens would be offered forever. */
    if (count <= 0) break;
    src.pos += count;
  }
  return QAVX_OK;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_host 'OPTIONS' REMOTE_PATH\n");
    return 1;
  }
  /* By default, writing to a client that has exited would end this process before write could
     return its error. */
  signal(SIGPIPE, SIG_IGN);

  /* The host's tables, then the module's one entry call. */
  static qavx_services services;
  /* The table is static and starts zeroed, so a service that is not assigned here remains a null
     pointer. */
  services.size = sizeof services;
  services.version = QAVX_CONTRACT_VERSION;
  services.yymheap = svc_yymheap;
  services.ympoolc = svc_ympoolc;
  services.wmpoold = svc_wmpoold;
  services.ypmlog = svc_ypmlog;
  services.ypmstr = svc_ypmstr;
  services.wrmksub = svc_wrmksub;
  services.yxam2am = svc_yxam2am;
  services.yxamscp = svc_yxam2am;
  services.yxal2am = svc_yxal2am;
  services.yxaunql = svc_yxaunql;
  services.yxrasgn = svc_yxrasgn;
  services.yxrinfo = svc_yxrinfo;
  services.yxropen = svc_yxropen;
  services.yxclose = svc_yxclose;
  services.yxrdasg = svc_yxrdasg;
  services.yxatoki = svc_yxatoki;
  services.yxatok = svc_yxatok;
  services.yxatokt = svc_yxatokt;
  services.wzrlchr = svc_wzrlchr;
  services.wztxcei = svc_wztxcei;
  services.yhqblot = svc_yhqblot;
  services.yyrn6gf = svc_yyrn6gf;
  services.wttimer = svc_wttimer;
  services.wzstrup = svc_wzstrup;
  services.wzstrlo = svc_wzstrlo;
  services.wzsxcch = svc_translate;
  services.wzsxrch = svc_translate;

  /* Translation tables: 0, 1 and 4 keep a byte, 2 upper-cases, 3 lower-cases. */
  static uint8_t xlate[QAVX_XLATE_TABLES][256];
  for (int c = 0; c < 256; ++c) {
    xlate[0][c] = xlate[1][c] = xlate[4][c] = (uint8_t)c;
    xlate[2][c] = (uint8_t)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    xlate[3][c] = (uint8_t)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static const qavx_environment environment = {NULL, 0, 0}; /* no host variables */
  /* The first pool serves the module's general storage and the second belongs to the context. Both
     must exist before mcn_main, because the gcb leads to them. */
  heap = pool_new();
  host_pool* ctx_pool = pool_new();
  if (heap == NULL || ctx_pool == NULL) return 1;
  static qavx_context ctx;
  memcpy(ctx.eyecatcher, "CHOSTCTX", 8);
  ctx.pool = &ctx_pool->base;

  static qavx_gcb gcb;
  memcpy(gcb.eyecatcher, "QAVXGCB ", 8);
  gcb.size = sizeof gcb;
  gcb.version = QAVX_CONTRACT_VERSION;
  gcb.allocator = &heap->base;
  gcb.tk_handle = &tk_handle;
  gcb.services = &services;
  gcb.current_context = &ctx;
  gcb.environment = &environment;
  for (int t = 0; t < QAVX_XLATE_TABLES; ++t) gcb.xlate[t] = xlate[t];

  const qavx_image_info* image = mcn_main(&gcb, NULL);
  if (image == NULL || image->magic != QAVX_IMAGE_MAGIC) {
    fprintf(stderr, "ERROR: the module gave no image information\n");
    return 1;
  }
  const qavx_program_control_node* pcn = ((const qavx_pcn_list*)image->pcns)->nodes[0];
  /* Starts as a failure, so a factory that leaves it untouched is not taken for a success. */
  int32_t status = -1;
  pcn->factory(&module_node, &status);
  if (status != QAVX_OK || module_node == NULL) {
    report("the factory failed", status);
    return 1;
  }
  const qavx_routine_vector* v = module_node->vector;

  /* Assign, open, read every record, close, deassign. */
  int rc = 1;
  /* A fileref name is eight bytes padded with blanks and has no terminating NUL. */
  char fileref[8] = {'I', 'N', ' ', ' ', ' ', ' ', ' ', ' '};
  qavx_option_block* block = NULL;
  qavx_status s = parse_options(v, &ctx, argv[1], &block);
  if (s == QAVX_OK) {
    s = v->assign(fileref, &ctx, "QAVXBAMS", argv[2], (int32_t)strlen(argv[2]), block);
  } else if (s != HOST_FAILED) {
    report("option", s);
  }
  if (s != QAVX_OK) {
    /* Parsing can fail after earlier options have already created the block, so it is freed here
       for a parse failure as well as for a failed assign. After a successful assign this host does
       not free it. */
    if (block != NULL) v->free_options(fileref, &ctx, block);
    if (s != HOST_FAILED) report("assign", s);
  } else {
    qavx_ffcb* ffcb = NULL;
    qavx_open_params params = {QAVX_OPEN_INPUT, QAVX_RECFM_V, 0, NULL, 0, 0, 0, 0};
    s = v->open(&ffcb, fileref, &ctx, &params);
    if (s != QAVX_OK) {
      report("open", s);
    } else {
      void* record = NULL;
      int64_t length = 0;
      /* Each record is written out before the next read, and by its length, as it may hold NUL
         bytes and need not be terminated. */
      while ((s = v->read(ffcb, &record, &length, 0)) == QAVX_OK) {
        fwrite(record, 1, (size_t)length, stdout);
        fputc('\n', stdout);
      }
      /* The mask reduces the status to its outcome before the comparison. The loop also stops on
         errors, so this tells a complete read from one that broke off. */
      const int ended = ((uint32_t)s & QAVX_OUTCOME_MASK) == (uint32_t)QAVX_END_OF_DATA;
      if (!ended) report("read", s);
      s = v->close(ffcb);
      if (s != QAVX_OK) report("close", s);
      /* Success needs the end of data, a good close and a good flush: stdout is buffered, so a
         failed write may not appear until fflush. */
      rc = ended && s == QAVX_OK && fflush(stdout) == 0 ? 0 : 1;
    }
    /* This runs after a failed open too, because the assign before it succeeded. */
    s = v->deassign(fileref, &ctx); /* ends the fileref's client */
    if (s != QAVX_OK) report("deassign", s), rc = 1;
  }

  /* The AMEC block and the vector are the host's once handed over. */
  pool_release(&heap->base, module_node->vector, QAVX_RELEASE_WORD3, QAVX_RELEASE_WORD4);
  /* The node goes after its vector, since the vector's address is read from the node. */
  pool_release(&heap->base, module_node, QAVX_RELEASE_WORD3, QAVX_RELEASE_WORD4);
  module_node = NULL;
  pool_delete(ctx_pool);
  /* Taken before the heap is deleted, because pool_delete frees leftover blocks and the pool
     itself, and would so hide a leak. */
  const long heap_left = heap->live;
  pool_delete(heap);
  if (heap_left != 0 || live_pools != 0 || live_tk_objects != 0 || live_processes != 0 || open_handles != 0) {
    fprintf(stderr, "ERROR: left behind: %ld heap blocks, %ld pools, %ld kernel objects, %ld clients, %ld files\n",
            heap_left, live_pools, live_tk_objects, live_processes, open_handles);
    rc = 1;
  }
  /* Assigned files are checked apart from open_handles, since a file can be closed and still hold
     its slot and its place on disk. */
  for (int i = 0; i < MAX_TEMP_FILES; ++i)
    if (temp_files[i].used) {
      fprintf(stderr, "ERROR: staging file %s left assigned\n", temp_files[i].path);
      rc = 1;
    }
  return rc;
}
