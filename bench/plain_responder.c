/* The floor's own reference: the plainest responder there is. It reads a
 * line and writes one of two prepared answers with the request's id copied
 * in: the first to a line that holds the first needle near its start (the
 * client's initialize), the second to every other request. It knows one
 * call only; the driver makes that call through it and through the floor
 * server in one run, so that the floor is seen to cost no more than reading
 * a line and writing prepared bytes.
 *
 * Usage: plain_responder ANSWERS   (two groups of the floor server's
 * needle/before/after lines) */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct answer {
  char *needle, *out; /* out: the bytes before the id, room for the id and the rest */
  size_t needle_len, before_len;
  char *after;
  size_t after_len;
};

static int read_line(FILE *f, char **line, size_t *len) {
  size_t cap = 0;
  *line = NULL;
  ssize_t n = getline(line, &cap, f);
  if (n < 1 || (*line)[n - 1] != '\n') return -1;
  *len = (size_t)n - 1;
  return 0;
}

static int load(FILE *f, struct answer *a) {
  char *before;
  if (read_line(f, &a->needle, &a->needle_len) || read_line(f, &before, &a->before_len) ||
      read_line(f, &a->after, &a->after_len))
    return -1;
  a->after[a->after_len++] = '\n'; /* the answer's own line feed */
  a->out = malloc(a->before_len + 32 + a->after_len);
  if (!a->out) return -1;
  memcpy(a->out, before, a->before_len);
  free(before);
  return 0;
}

int main(int argc, char **argv) {
  struct answer answers[2];
  FILE *f = argc == 2 ? fopen(argv[1], "rb") : NULL;
  if (!f || load(f, &answers[0]) || load(f, &answers[1])) {
    fprintf(stderr, "usage: plain_responder ANSWERS (two groups of needle/before/after lines)\n");
    return 2;
  }
  fclose(f);

  char *line = NULL;
  size_t line_cap = 0;
  ssize_t n;
  while ((n = getline(&line, &line_cap, stdin)) > 0) {
    char *id = memmem(line, (size_t)n, "\"id\":", 5);
    if (!id) continue; /* a notification */
    id += 5;
    size_t id_len = strcspn(id, ",}\n");
    if (id_len > 32) continue;
    size_t head = (size_t)n < 128 ? (size_t)n : 128;
    struct answer *a = &answers[memmem(line, head, answers[0].needle, answers[0].needle_len) ? 0 : 1];
    memcpy(a->out + a->before_len, id, id_len);
    memcpy(a->out + a->before_len + id_len, a->after, a->after_len);
    size_t len = a->before_len + id_len + a->after_len;
    for (size_t done = 0; done < len;) {
      ssize_t w = write(STDOUT_FILENO, a->out + done, len - done);
      if (w < 0) return 1;
      done += (size_t)w;
    }
  }
  return 0;
}
