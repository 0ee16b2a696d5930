/* outside.c: a C program that uses the library and nothing else. In the
 * folder it is given it creates a base, posts a message with a body the way
 * a board does, and reads the message and its body back by its number. */
#include <stdio.h>
#include <string.h>
#include <zfx.h>

static const char BODY[] = "Hello from C.\nA body of two lines.\n";

static int failed(const char* what, int code) {
  fprintf(stderr, "outside (C): %s failed (%d)\n", what, code);
  return 1;
}

/* Composes the message; its texts stay valid for the keys. */
static int compose(message* m, char* from, char* to, char* subject) {
  int r;
  zfx_newmsg(m, 1700000000u);
  if ((r = zfx_addhfield(m, HF_FROM, (uint16_t)strlen(from), from)) != ZFX_HFIELD_OK ||
      (r = zfx_addhfield(m, HF_TO, (uint16_t)strlen(to), to)) != ZFX_HFIELD_OK ||
      (r = zfx_addhfield(m, HF_SUBJECT, (uint16_t)strlen(subject), subject)) != ZFX_HFIELD_OK)
    return failed("zfx_addhfield", r);
  if ((r = zfx_adddfield(m, 0, (uint32_t)strlen(BODY))) != ZFX_DFIELD_OK) return failed("zfx_adddfield", r);
  m->from = from;
  m->to = to;
  m->subject = subject;
  zfx_indexkeys(m, ZFX_KEYS_BOARD);
  return 0;
}

/* Takes the body's blocks and writes it, then adds the message, all under
 * the status lock (zfx_addmsg's end gives it up). */
static int post(message* m, base_status* st) {
  int32_t at;
  int r;
  if ((r = zfx_lockzfxhdr(10)) != ZFX_LOCK_OK) return failed("zfx_lockzfxhdr", r);
  if ((r = zfx_open_da(10)) != ZFX_EXCLUSIVE_OK) return failed("zfx_open_da", r);
  at = zfx_allocdata(zfx_msgdatlen(m), 1);
  if ((r = zfx_close_da()) != ZFX_CLOSE_OK || at == ZFX_NO_OFFSET) return failed("zfx_allocdata", r);
  m->header.data_offset = (uint32_t)at;
  if ((r = zfx_writedata(m, 0, 0, BODY, (uint32_t)strlen(BODY))) != ZFX_DATA_OK) return failed("zfx_writedata", r);
  if ((r = zfx_addmsg(m, st, STORE_FIRST_FIT, 10)) != ZFX_ADD_OK) return failed("zfx_addmsg", r);
  return 0;
}

static int read_back(uint32_t number) {
  message r;
  char body[sizeof BODY];
  uint32_t got = 0;
  int code, right;
  memset(&r, 0, sizeof r);
  r.header.number = number;
  if ((code = zfx_findidx(&r)) != ZFX_FIND_OK) return failed("zfx_findidx", code);
  if ((code = zfx_getmsghdr(&r)) != ZFX_READ_OK) return failed("zfx_getmsghdr", code);
  memset(body, 0, sizeof body);
  code = zfx_readdata(&r, 0, 0, body, zfx_msgdatlen(&r), &got);
  right = code == ZFX_DATA_OK && got == strlen(BODY) && strcmp(body, BODY) == 0 && strcmp(r.from, "Sysop") == 0 &&
          strcmp(r.subject, "Hello") == 0 && r.header.number == number && r.index.to_key == zfx_crc16("all");
  zfx_releasemsg(&r);
  return right ? 0 : failed("reading the message back", code);
}

int main(int argc, char** argv) {
  char from[] = "Sysop", to[] = "All", subject[] = "Hello";
  message m;
  base_status st;
  int r;
  if (argc != 2) return failed("usage", 0);
  snprintf(zfx_file, sizeof zfx_file, "%s/OUTSIDE", argv[1]);
  if ((r = zfx_open(0)) != ZFX_OPEN_OK) return failed("zfx_open", r);
  if ((r = zfx_initbase(0, 0, 0, 0, 0)) != ZFX_INIT_OK) return failed("zfx_initbase", r);
  if (compose(&m, from, to, subject) != 0 || post(&m, &st) != 0) return 1;
  zfx_releasemsg(&m);
  if (st.message_count != 1 || read_back(m.header.number) != 0) return 1;
  zfx_close();
  puts("outside (C): ok");
  return 0;
}
