// cursor.cpp: a walk over the index through a handle.
//
// The cursor holds no lock between calls. Each batch is read under one hold
// of the status lock: the entries in one read of the index, then their
// headers, taken a run of header blocks at a time from reads made under one
// lock over the lock region of every header in the run (zb_run_header, which
// says why that is as safe as each header under its own lock; a header
// whose run cannot be had is read by itself under its own lock, as it
// always was), and their bodies when asked, taken from large reads of the
// data file, so that within a batch no rebuild or pack can renumber or move
// anything. Between batches another program may post (the index grows at
// its end), delete (entries are marked, not moved), or rebuild or pack the
// base, which renumbers and moves entries: before a batch, the entry before
// it is read again, and when it is no longer the one the walk passed, the
// walk ends with ZFX_E_CHANGED instead of going on among entries it cannot
// place. So no message is passed over silently. Nothing read during one
// batch serves the next: the runs and the data window are forgotten when
// the status lock is given up.
#include "engine.h"

namespace {

// Entries read under one hold of the status lock.
constexpr uint32_t BATCH = 64;
// The data file is read this much at a time for the bodies.
constexpr uint32_t DATA_SPAN = 256 * 1024;

}  // namespace

struct zfx_cursor {
  zfx_base* base;
  uint32_t flags;
  uint32_t position;  // the next entry to read
  index_entry last;   // the entry at position - 1, as the walk read it
  bool changed;       // ZFX_E_CHANGED was found: every next call says so
  zfx_msg batch[BATCH];
  int16_t codes[BATCH];  // what each gives: ZFX_OK, or a failure recorded when it is handed out
  zb_step steps[BATCH];
  uint32_t count;  // messages in the batch
  uint32_t at;     // the next one to hand out
  zb_run_reader runs;  // the headers, while the status lock is held
  zb_window data;       // the bodies, likewise
};

int16_t zfx_cursor_open(zfx_base* base, uint32_t flags, zfx_cursor** out) {
  if (!out) return ZFX_E_ARGUMENT;
  *out = nullptr;
  if (!base) return ZFX_E_ARGUMENT;
  zfx_cursor* c = static_cast<zfx_cursor*>(zp_alloc(sizeof(zfx_cursor)));
  if (!c) return zb_fail(base, ZFX_OP_CURSOR, ZFX_E_NO_MEMORY, ZB_NO_STEP);
  *c = zfx_cursor{};
  c->base = base;
  c->flags = flags;
  c->data.file = ZFX_DATA_FILE;
  c->data.span = DATA_SPAN;
  *out = c;
  return ZFX_OK;
}

namespace {

// Whether the entry before the walk's position is still the one it passed.
bool same_index(zfx_cursor* c) {
  if (c->position == 0) return true;
  message m = {};
  m.index_position = c->position - 1;
  return zb_findidx(c->base, &m) == ZFX_FIND_OK && m.index.number == c->last.number &&
         m.index.header_offset == c->last.header_offset;
}

// Reads the next batch under the status lock: ZFX_OK (c->count may be 0 when
// every entry read was passed over), ZFX_END, or a code with the failure
// recorded. A message that could not be had for the moment (locked
// elsewhere, a failed read, no memory) ends the batch; the walk's position
// stays on it.
int16_t fill(zfx_cursor* c) {
  zfx_base* b = c->base;
  c->count = c->at = 0;
  int16_t locked = zb_lockzfxhdr(b, b->retry_time);
  if (locked != ZFX_LOCK_OK) return zb_fail(b, ZFX_OP_CURSOR, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, locked, ZFX_HEADER_FILE, 0});
  if (!same_index(c)) {
    zb_unlockzfxhdr(b);
    c->changed = true;
    return zb_fail(b, ZFX_OP_CURSOR, ZFX_E_CHANGED, ZB_NO_STEP);
  }
  index_entry entries[BATCH];
  uint32_t got = 0;
  zp_clear_error();
  int16_t r = zb_readfile(b, ZFX_INDEX_FILE, uint64_t{c->position} * ZFX_INDEX_ENTRY_LEN, entries, sizeof entries, &got);
  if (r == ZFX_FILE_NOT_OPEN || (r == ZFX_FILE_FAILED && zp_error() != 0)) {
    zb_unlockzfxhdr(b);
    return zb_fail(b, ZFX_OP_CURSOR, ZFX_E_IO, zb_step_of(b, ZFX_OP_READFILE, r, ZFX_INDEX_FILE));
  }
  uint32_t n = got / ZFX_INDEX_ENTRY_LEN;
  if (n == 0) {
    zb_unlockzfxhdr(b);
    return ZFX_END;
  }
  bool live = (c->flags & ZFX_CURSOR_LIVE) != 0;
  bool bodies = (c->flags & ZFX_CURSOR_BODIES) != 0;
  zb_runs_forget(&c->runs);
  zb_window_forget(&c->data);
  // The data file's length, once for the batch: nobody else writes it while
  // the status lock is held. Where it cannot be had, each message is read
  // by itself, which reports that for the first one with a body.
  uint64_t data_length = 0;
  bool batched = !bodies || zb_filelen(b, ZFX_DATA_FILE, &data_length) == ZFX_FILE_OK;
  for (uint32_t k = 0; k < n; k++) {
    const index_entry& e = entries[k];
    if (!(live && (e.attr & MSG_DELETED))) {
      zb_step step = ZB_NO_STEP;
      zfx_msg* m = &c->batch[c->count];
      *m = zfx_msg{};
      m->record.index = e;
      m->record.index_position = c->position;
      int16_t read = 0;
      int16_t code;
      if (batched && zb_run_header(b, &c->runs, &m->record, &read)) {
        zp_clear_error();
        code = zb_entry_message(b, e, c->position, read, bodies, &c->data, data_length, m, &step);
      } else {
        code = zb_read_entry(b, e, c->position, bodies, m, &step);
      }
      if (code == ZFX_E_DELETED) code = ZFX_OK;  // the entry alone: a deleted message whose block was reused
      c->codes[c->count] = code;
      c->steps[c->count] = step;
      c->count++;
      if (code == ZFX_E_LOCKED || code == ZFX_E_IO || code == ZFX_E_NO_MEMORY) {
        // Handed out as the batch's last; the next batch reads it again.
        m->record.index = e;
        m->record.index_position = c->position;
        break;
      }
    }
    c->last = e;
    c->position++;
  }
  zb_runs_forget(&c->runs);
  zb_window_forget(&c->data);
  zb_unlockzfxhdr(b);
  return ZFX_OK;
}

}  // namespace

int16_t zfx_cursor_next(zfx_cursor* c, zfx_msg* out) {
  if (!c || !out) return ZFX_E_ARGUMENT;
  *out = zfx_msg{};
  if (c->changed) return zb_fail(c->base, ZFX_OP_CURSOR, ZFX_E_CHANGED, ZB_NO_STEP);
  while (c->at == c->count) {
    int16_t r = fill(c);
    if (r != ZFX_OK) return r;
  }
  uint32_t k = c->at++;
  *out = c->batch[k];
  c->batch[k] = zfx_msg{};
  if (c->codes[k] != ZFX_OK) return zb_fail(c->base, ZFX_OP_CURSOR, c->codes[k], c->steps[k]);
  return ZFX_OK;
}

void zfx_cursor_close(zfx_cursor* c) {
  if (!c) return;
  for (uint32_t k = c->at; k < c->count; k++) zfx_msg_release(&c->batch[k]);
  zb_runs_release(&c->runs);
  zb_window_release(&c->data);
  zp_free(c);
}
