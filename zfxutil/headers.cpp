// headers.cpp: reading headers under their locks, a run at a time; finding
// a message; the keys an entry has.
#include "headers.h"

#include "base.h"
#include "cli.h"

namespace {

// Run lengths. A run is read from the header that missed the one before;
// the length grows while runs serve the headers that follow in the file
// (a listing or an audit in file order) and shrinks while each run serves
// only the header it was read for (an index out of file order), so that
// such a reading costs what reading each header by itself costs.
constexpr uint32_t SHORTEST_RUN = 4096;
constexpr uint32_t LONGEST_RUN = 256 * 1024;
static_assert(LONGEST_RUN >= ZFX_HEADER_REACH, "a longest run holds any header whole");

struct header_cache {
  zfx_hdrrun run;     // bytes read under one lock while the status lock is held
  bool held;          // the run holds bytes read since the status lock was taken
  uint32_t length;    // the length of the next run read
  uint32_t served;    // headers taken from the run
};

header_cache cache = {{}, false, 32 * 1024, 0};

// Reads a run from offset; false when its lock or bytes could not be had.
bool read_run(uint32_t offset, uint32_t length) {
  cache.held = zfx_readrun(&cache.run, offset, length, 0) == ZFX_RUN_OK;
  cache.served = 0;
  return cache.held;
}

// The header at m->index.header_offset by itself, under its own lock.
int16_t read_alone(message* m, int16_t wait) {
  if (zfx_lockmsghdr(*m, wait) != ZFX_LOCK_OK) return HEADER_LOCKED;
  int16_t r = zfx_getmsghdr(m);
  zfx_unlockmsghdr(*m);
  return r;
}

}  // namespace

void forget_header_runs() { cache.held = false; }

int16_t read_header(message* m, int16_t wait) {
  if (cache.held) {
    int16_t r = zfx_runmsghdr(&cache.run, m);
    if (r != ZFX_RUN_OUTSIDE && r != ZFX_RUN_TOO_SHORT) {
      cache.served++;
      return r;
    }
    if (cache.served > 1 && cache.length < LONGEST_RUN) cache.length *= 2;
    if (cache.served <= 1 && cache.length > SHORTEST_RUN) cache.length /= 4;
    if (cache.length < SHORTEST_RUN) cache.length = SHORTEST_RUN;
  }
  // Another program holds a lock in the run (or the header begins in the
  // status region, where no run may be locked): this header by itself.
  if (!read_run(m->index.header_offset, cache.length)) {
    cache.length = SHORTEST_RUN;
    return read_alone(m, wait);
  }
  int16_t r = zfx_runmsghdr(&cache.run, m);
  if (r == ZFX_RUN_TOO_SHORT) {
    if (!read_run(m->index.header_offset, LONGEST_RUN)) return read_alone(m, wait);
    r = zfx_runmsghdr(&cache.run, m);
  }
  if (r == ZFX_RUN_OUTSIDE) return read_alone(m, wait);  // at or past the file's end: the reader's own code
  cache.served++;
  return r;
}

uint32_t read_entries(uint32_t first, index_entry* out, uint32_t count) {
  uint32_t got = 0;
  zfx_readfile(ZFX_INDEX_FILE, uint64_t{first} * ZFX_INDEX_ENTRY_LEN, out, count * ZFX_INDEX_ENTRY_LEN, &got);
  return got / ZFX_INDEX_ENTRY_LEN;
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
    const char* name = zfx_code_name(ZFX_OP_GETMSGHDR, r);
    return fail(EXIT_REFUSED, "the header of message %lu (offset 0x%06lX) cannot be read (zfx_getmsghdr returned %s (%d))",
                static_cast<unsigned long>(number), at, name ? name : "?", r);
  }
  if (m->header.number != number) {
    unsigned long held = m->header.number;
    zfx_releasemsg(*m);
    return fail(EXIT_REFUSED, "the index entry of message %lu points at the header of message %lu; run reknit",
                static_cast<unsigned long>(number), held);
  }
  return 0;
}

int look_at_message(uint32_t number, message* m, int16_t wait) {
  *m = message{};
  int16_t opened = zfx_open(wait);
  if (opened != ZFX_OPEN_OK) return report_open_failure(opened);
  base_status st;
  int r = lock_status(wait, &st);
  return r != 0 ? r : find_message(number, m, wait);
}

int report_unreadable(const zfx_base* base, uint32_t number, int16_t wait) {
  message m;
  int r = look_at_message(number, &m, wait);
  if (r != 0) return r;
  zfx_releasemsg(m);
  return fail(EXIT_REFUSED, "the header of message %lu could not be read: %s", static_cast<unsigned long>(number),
              failure_reason(base).c_str());
}

int16_t mark_deleted(message* m) {
  m->header.attr |= MSG_DELETED;
  m->index.attr |= MSG_DELETED;
  return zfx_putmsg(*m);
}

unsigned keys_fit(const message& m, const index_entry& e, unsigned asked) {
  unsigned fit = 0;
  for (unsigned kind : {KEYS_FIT_BOARD, KEYS_FIT_MAIL}) {
    if (!(asked & kind)) continue;
    message keyed = m;
    zfx_indexkeys(&keyed, kind == KEYS_FIT_BOARD ? ZFX_KEYS_BOARD : ZFX_KEYS_MAIL);
    if (e.subject_key != keyed.index.subject_key) return 0;  // the same key either way
    if (e.to_key == keyed.index.to_key && e.from_key == keyed.index.from_key) fit |= kind;
  }
  return fit;
}
