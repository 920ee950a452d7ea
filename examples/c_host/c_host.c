/* A small host in C on libqavxhost: it loads the module, assigns a fileref
 * to a remote file and prints it record by record; given a second remote
 * path, it writes the same records there too. qavxhost_end deassigns, ends
 * every client and checks that nothing was left behind.
 *
 *   c_host 'OPTIONS' REMOTE_PATH [REMOTE_COPY]
 *
 * OPTIONS are the fileref's options in the module's syntax, e.g.
 *   host='127.0.0.1' user=alice options='-i key -P 2222'
 * Exit status: 0 when every step worked, 1 otherwise. */
#include <stdio.h>

#include <qavxbams/qavxhost.h>

static int failed(qavxhost* h, const char* what, qavx_status s) {
  fprintf(stderr, "ERROR: %s: %08X %s\n", what, (unsigned)s, qavxhost_error(h));
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: c_host 'OPTIONS' REMOTE_PATH [REMOTE_COPY]\n");
    return 1;
  }
  qavxhost* h = NULL;
  qavxhost_file* in = NULL;
  qavxhost_file* out = NULL;
  qavx_status s = qavxhost_start(&h);
  if (s != QAVX_OK) return failed(h, "start", s);
  int rc = 0;
  if ((s = qavxhost_load(h, NULL)) != QAVX_OK) rc = failed(h, "load", s);
  if (!rc && (s = qavxhost_assign(h, "IN", argv[2], argv[1])) != QAVX_OK) rc = failed(h, "assign", s);
  if (!rc && argc == 4 && (s = qavxhost_assign(h, "OUT", argv[3], argv[1])) != QAVX_OK) rc = failed(h, "assign", s);
  if (!rc && (s = qavxhost_open(h, "IN", QAVX_OPEN_INPUT, NULL, &in)) != QAVX_OK) rc = failed(h, "open", s);
  if (!rc && argc == 4 && (s = qavxhost_open(h, "OUT", QAVX_OPEN_OUTPUT, NULL, &out)) != QAVX_OK)
    rc = failed(h, "open", s);
  const void* record;
  int64_t length;
  while (!rc && (s = qavxhost_read(in, &record, &length)) == QAVX_OK) {
    fwrite(record, 1, (size_t)length, stdout);
    fputc('\n', stdout);
    if (out != NULL && (s = qavxhost_write(out, record, length)) != QAVX_OK) rc = failed(h, "write", s);
  }
  if (!rc && s != QAVX_END_OF_DATA) rc = failed(h, "read", s);
  if (out != NULL && (s = qavxhost_close(out)) != QAVX_OK && !rc) rc = failed(h, "close", s); /* the upload */
  if (in != NULL && (s = qavxhost_close(in)) != QAVX_OK && !rc) rc = failed(h, "close", s);
  if (fflush(stdout) != 0) rc = 1;
  if (qavxhost_end(h) != QAVX_OK) rc = 1; /* it says what was left */
  return rc;
}
