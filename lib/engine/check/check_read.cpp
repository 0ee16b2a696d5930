// check_read.cpp: how the audit reads headers and index entries.
//
// Headers are read a run of header blocks at a time, under one lock over
// the lock region of every header in it (zb_readrun), and viewed in memory
// (header_view.h) without being copied. The run is used only while the
// status lock under which it was read is held. Where another program holds
// a lock inside a run, the header is read by itself under its own lock,
// waiting for it as zfx_lockmsghdr does.
#include <cstring>

#include "audit.h"
#include "header_view.h"
#include "keys.h"

namespace {

// Run lengths. A run is read from the header that missed the one before;
// the length grows while runs serve the headers that follow in the file
// (the pass over the headers) and shrinks while each run serves only the
// header it was read for (an index out of file order), so that such a
// reading costs what reading each header by itself costs.
constexpr uint32_t SHORTEST_RUN = 4096;
constexpr uint32_t LONGEST_RUN = 256 * 1024;
static_assert(LONGEST_RUN >= ZFX_HEADER_REACH, "a longest run holds any header whole");

// zfx_runmsghdr's codes for a header that is not whole in the run.
constexpr int16_t OUTSIDE = ZFX_RUN_OUTSIDE;
constexpr int16_t TOO_SHORT = ZFX_RUN_TOO_SHORT;

bool keys_of(const index_entry& e, const index_entry& keyed) {
  return e.subject_key == keyed.subject_key && e.to_key == keyed.to_key && e.from_key == keyed.from_key;
}

// The header at offset from the run's bytes: a code of zfx_runmsghdr.
int16_t from_run(zb_audit* a, uint32_t offset, const index_entry* entry, zb_header* h) {
  const zfx_hdrrun& run = a->runs.run;
  if (offset < run.offset || offset - run.offset >= run.length) return OUTSIDE;
  const uint8_t* bytes = run.bytes + (offset - run.offset);
  size_t have = run.length - (offset - run.offset);
  zfx_header_view view;
  int16_t r = zfx_view_header(bytes, have, run.at_end != 0, &view);
  if (r == ZFX_VIEW_MORE) return TOO_SHORT;
  if (r != ZFX_READ_OK) return r;
  h->header = view.header;
  h->length = view.length;
  h->data_length = view.data_length;
  h->reach = 0;
  for (uint16_t i = 0; i < view.header.data_field_count; i++) {
    data_field d;
    std::memcpy(&d, view.data_fields + size_t{i} * ZFX_DATA_FIELD_LEN, sizeof d);
    if (d.length > 0 && uint64_t{d.offset} + d.length > h->reach) h->reach = uint64_t{d.offset} + d.length;
  }
  h->keys_agree = false;
  if (entry) {
    index_entry keyed = {};
    if (a->keys != ZFX_KEYS_OF_MAIL) {
      zfx_view_keys(view, ZFX_KEYS_BOARD, &keyed);
      h->keys_agree = keys_of(*entry, keyed);
    }
    if (!h->keys_agree && a->keys != ZFX_KEYS_OF_BOARD) {
      zfx_view_keys(view, ZFX_KEYS_MAIL, &keyed);
      h->keys_agree = keys_of(*entry, keyed);
    }
  }
  return ZFX_READ_OK;
}

// Reads a run from offset; false when its lock or bytes could not be had.
bool read_run(zb_audit* a, uint32_t offset, uint32_t length) {
  int16_t r = zb_readrun(a->b, &a->runs.run, offset, length, 0);
  if (r == ZFX_RUN_NO_MEMORY) a->no_memory = true;
  a->runs.held = r == ZFX_RUN_OK;
  a->runs.served = 0;
  return a->runs.held;
}

// The header at offset by itself, under its own lock.
int16_t read_alone(zb_audit* a, uint32_t offset, const index_entry* entry, zb_header* h) {
  message m = {};
  m.index.header_offset = offset;
  if (zb_lockmsghdr(a->b, m, a->wait) != ZFX_LOCK_OK) return ZB_HEADER_LOCKED;
  int16_t r = zb_getmsghdr(a->b, &m);
  zb_unlockmsghdr(a->b, m);
  if (r == ZFX_READ_NO_MEMORY) a->no_memory = true;
  if (r != ZFX_READ_OK) return r;
  h->header = m.header;
  h->length = zfx_full_hdrlen(m);
  h->data_length = zfx_msgdatlen(m);
  h->reach = zb_data_reach(m);
  h->keys_agree = false;
  if (entry) {
    message keyed = m;
    if (a->keys != ZFX_KEYS_OF_MAIL) {
      zfx_indexkeys(&keyed, ZFX_KEYS_BOARD);
      h->keys_agree = keys_of(*entry, keyed.index);
    }
    if (!h->keys_agree && a->keys != ZFX_KEYS_OF_BOARD) {
      zfx_indexkeys(&keyed, ZFX_KEYS_MAIL);
      h->keys_agree = keys_of(*entry, keyed.index);
    }
  }
  zfx_releasemsg(m);
  return ZFX_READ_OK;
}

}  // namespace

int16_t zb_audit_read(zb_audit* a, uint32_t offset, const index_entry* entry, zb_header* h) {
  zb_header_runs& c = a->runs;
  if (c.held) {
    int16_t r = from_run(a, offset, entry, h);
    if (r != OUTSIDE && r != TOO_SHORT) {
      c.served++;
      return r;
    }
    if (c.served > 1 && c.length < LONGEST_RUN) c.length *= 2;
    if (c.served <= 1 && c.length > SHORTEST_RUN) c.length /= 4;
    if (c.length < SHORTEST_RUN) c.length = SHORTEST_RUN;
  }
  // Another program holds a lock in the run (or the header begins in the
  // status region, where no run may be locked): this header by itself.
  if (!read_run(a, offset, c.length)) {
    c.length = SHORTEST_RUN;
    return read_alone(a, offset, entry, h);
  }
  int16_t r = from_run(a, offset, entry, h);
  if (r == TOO_SHORT) {
    if (!read_run(a, offset, LONGEST_RUN)) return read_alone(a, offset, entry, h);
    r = from_run(a, offset, entry, h);
  }
  if (r == OUTSIDE) return read_alone(a, offset, entry, h);  // at or past the file's end: the reader's own code
  c.served++;
  return r;
}

uint32_t zb_audit_entries(zb_audit* a, uint32_t first, index_entry* out, uint32_t count) {
  uint32_t got = 0;
  zb_readfile(a->b, ZFX_INDEX_FILE, uint64_t{first} * ZFX_INDEX_ENTRY_LEN, out, count * ZFX_INDEX_ENTRY_LEN, &got);
  return got / ZFX_INDEX_ENTRY_LEN;
}
