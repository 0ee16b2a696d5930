// headers.cpp: reading headers under their locks; finding a message; the
// keys an entry has.
#include "headers.h"

#include "base.h"
#include "cli.h"

int16_t read_header(message* m, int16_t wait) {
  if (zfx_lockmsghdr(*m, wait) != ZFX_LOCK_OK) return HEADER_LOCKED;
  int16_t r = zfx_getmsghdr(m);
  zfx_unlockmsghdr(*m);
  return r;
}

int find_message(uint32_t number, message* m, int16_t wait, bool keep_lock) {
  *m = message{};
  m->header.number = number;
  if (zfx_findidx(m) != ZFX_FIND_OK) return fail(EXIT_REFUSED, "there is no message %lu in the index", static_cast<unsigned long>(number));
  unsigned long at = m->index.header_offset;
  if (zfx_lockmsghdr(*m, wait) != ZFX_LOCK_OK) return fail(EXIT_REFUSED, "the header of message %lu is locked by another program", static_cast<unsigned long>(number));
  int16_t r = zfx_getmsghdr(m);
  if (r != ZFX_READ_OK || m->header.number != number || !keep_lock) zfx_unlockmsghdr(*m);
  if (r != ZFX_READ_OK) {
    return fail(EXIT_REFUSED, "the header of message %lu (offset 0x%06lX) cannot be read (zfx_getmsghdr returned %d)",
                static_cast<unsigned long>(number), at, r);
  }
  if (m->header.number != number) {
    unsigned long held = m->header.number;
    zfx_releasemsg(*m);
    return fail(EXIT_REFUSED, "the index entry of message %lu points at the header of message %lu; run reknit",
                static_cast<unsigned long>(number), held);
  }
  return 0;
}

unsigned keys_fit(const message& m, const index_entry& e) {
  message board = m;
  zfx_indexkeys(&board, ZFX_KEYS_BOARD);
  message mail = m;
  zfx_indexkeys(&mail, ZFX_KEYS_MAIL);
  if (e.subject_key != board.index.subject_key) return 0;
  unsigned fit = 0;
  if (e.to_key == board.index.to_key && e.from_key == board.index.from_key) fit |= KEYS_FIT_BOARD;
  if (e.to_key == mail.index.to_key && e.from_key == mail.index.from_key) fit |= KEYS_FIT_MAIL;
  return fit;
}
