/* The floor of the benchmarks: a server that speaks newline-delimited
 * JSON-RPC on stdio and does no work. It answers each request from prepared
 * bytes (captured from kelvor at the start of a run), so that a figure
 * measured against it is the cost of the pipe, the framing and the client,
 * and what kelvor takes beyond it is kelvor's own work.
 *
 * Usage: floor_server ANSWERS
 * ANSWERS holds groups of three lines: a needle, the answer's bytes before
 * the request id, and its bytes after the id. A request is answered by the
 * first group whose needle occurs in the request's first 4 KiB, with the
 * request's id copied in; a line without an "id" key (a notification) gets
 * no answer; a request no needle matches gets a JSON-RPC error. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

struct answer {
  char *needle, *before, *after;
  size_t needle_len, before_len, after_len;
};

static struct answer *answers;
static size_t answer_count;

static void write_all(struct iovec *iov, int n) {
  while (n > 0) {
    ssize_t w = writev(STDOUT_FILENO, iov, n);
    if (w < 0) exit(1);
    while (n > 0 && (size_t)w >= iov->iov_len) w -= (ssize_t)(iov++)->iov_len, n--;
    if (n > 0) iov->iov_base = (char *)iov->iov_base + w, iov->iov_len -= (size_t)w;
  }
}

/* Splits the answers file into its lines, in place; the file stays loaded. */
static int load_answers(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return -1;
  char *text;
  size_t cap = 1 << 20, len = 0, n;
  text = malloc(cap);
  while (text && (n = fread(text + len, 1, cap - len, f)) > 0)
    if ((len += n) == cap) text = realloc(text, cap *= 2);
  fclose(f);
  if (!text) return -1;
  char *lines[3];
  for (char *p = text, *end = text + len; p < end;) {
    for (int i = 0; i < 3; i++) {
      char *nl = memchr(p, '\n', (size_t)(end - p));
      if (!nl) return -1;
      *nl = '\0';
      lines[i] = p;
      p = nl + 1;
    }
    answers = realloc(answers, (answer_count + 1) * sizeof *answers);
    struct answer *a = &answers[answer_count++];
    a->needle = lines[0], a->before = lines[1], a->after = lines[2];
    a->needle_len = strlen(lines[0]), a->before_len = strlen(lines[1]), a->after_len = strlen(lines[2]);
  }
  return 0;
}

static void answer_line(char *line, size_t len) {
  /* The SDK client writes the id last, so the search runs from the end. */
  const char key[] = "\"id\":";
  char *id = NULL;
  for (size_t i = len; i >= sizeof key - 1; i--)
    if (memcmp(line + i - (sizeof key - 1), key, sizeof key - 1) == 0) {
      id = line + i;
      break;
    }
  if (!id) return;
  size_t id_len = strcspn(id, ",}");
  if (id + id_len > line + len) id_len = (size_t)(line + len - id);
  size_t window = len < 4096 ? len : 4096;
  for (size_t i = 0; i < answer_count; i++) {
    struct answer *a = &answers[i];
    if (memmem(line, window, a->needle, a->needle_len)) {
      struct iovec iov[4] = {{a->before, a->before_len}, {id, id_len}, {a->after, a->after_len}, {"\n", 1}};
      write_all(iov, 4);
      return;
    }
  }
  static char head[] = "{\"jsonrpc\":\"2.0\",\"id\":";
  static char tail[] = ",\"error\":{\"code\":-32601,\"message\":\"floor: no prepared answer\"}}\n";
  struct iovec iov[3] = {{head, sizeof head - 1}, {id, id_len}, {tail, sizeof tail - 1}};
  write_all(iov, 3);
}

int main(int argc, char **argv) {
  if (argc != 2 || load_answers(argv[1]) != 0) {
    fprintf(stderr, "usage: floor_server ANSWERS (a readable file of needle/before/after lines)\n");
    return 2;
  }
  size_t cap = 1 << 16, len = 0;
  char *buf = malloc(cap);
  for (;;) {
    if (len == cap) buf = realloc(buf, cap *= 2);
    if (!buf) return 1;
    ssize_t n = read(STDIN_FILENO, buf + len, cap - len);
    if (n <= 0) return 0;
    size_t scanned = len, start = 0;
    len += (size_t)n;
    char *nl;
    while ((nl = memchr(buf + scanned, '\n', len - scanned))) {
      size_t end = (size_t)(nl - buf);
      buf[end] = '\0';
      size_t line_len = end - start;
      if (line_len > 0 && buf[end - 1] == '\r') line_len--;
      if (line_len > 0) answer_line(buf + start, line_len);
      start = scanned = end + 1;
    }
    memmove(buf, buf + start, len - start);
    len -= start;
  }
}
