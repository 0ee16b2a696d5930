/* outside.c: a board program in C that uses the library and nothing else,
 * the example of zfx(3) and the README. In the folder it is given it
 * creates a base, posts a message with a body, reads it back by its number
 * and deletes it: one call each, between opening and closing the base. */
#include <stdio.h>
#include <string.h>
#include <zfx.h>

static const char BODY[] = "Hello from C.\nA body of two lines.\n";

/* Says what failed, from the handle's failure record. */
static int failed(zfx_base* base) {
  char line[512];
  zfx_failure_text(zfx_last_failure(base), line, sizeof line);
  fprintf(stderr, "outside (C): %s\n", line);
  zfx_base_close(base);
  return 1;
}

int main(int argc, char** argv) {
  char name[256];
  zfx_options options;
  zfx_base* base;
  zfx_post_fields post;
  zfx_msg m;
  uint32_t number;
  int16_t r;
  int right;
  if (argc != 2) return 2;
  snprintf(name, sizeof name, "%s/OUTSIDE", argv[1]);

  zfx_options_default(&options);
  options.create = 1; /* a base that is not there yet is made */
  if ((r = zfx_base_open(name, &options, &base)) != ZFX_OK) {
    fprintf(stderr, "outside (C): %s: %s\n", name, zfx_code_text(r));
    return 1;
  }

  memset(&post, 0, sizeof post);
  post.from = "Sysop";
  post.to = "All";
  post.subject = "Hello";
  post.body = BODY;
  post.body_length = (uint32_t)strlen(BODY);
  if (zfx_post(base, &post, &number) != ZFX_OK) return failed(base);

  if (zfx_read(base, number, &m) != ZFX_OK) return failed(base);
  right = strcmp(m.record.from, "Sysop") == 0 && strcmp(m.record.subject, "Hello") == 0 &&
          m.body_length == strlen(BODY) && memcmp(m.body, BODY, m.body_length) == 0 &&
          m.record.index.to_key == zfx_crc16("all");
  zfx_msg_release(&m);
  if (!right) {
    fprintf(stderr, "outside (C): message %lu did not read back as posted\n", (unsigned long)number);
    return 1;
  }

  if (zfx_delete(base, number, 1) != ZFX_OK) return failed(base);
  if (zfx_read(base, number, &m) != ZFX_OK || !(m.record.index.attr & MSG_DELETED)) return failed(base);
  zfx_msg_release(&m);
  zfx_base_close(base);
  puts("outside (C): ok");
  return 0;
}
