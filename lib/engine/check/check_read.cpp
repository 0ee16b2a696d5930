// check_read.cpp: how the audit reads headers and index entries.
//
// Headers are read a run of header blocks at a time, under one lock over
// the lock region of every header in it (zb_readrun), then taken from
// memory. The run is used only while the status lock under which it was
// read is held. Where another program holds a lock inside a run, the header
// is read by itself under its own lock, waiting for it as zfx_lockmsghdr
// does.
#include "audit.h"

namespace {

// Run lengths. A run is read from the header that missed the one before;
// the length grows while runs serve the headers that follow in the file
// (the pass over the headers) and shrinks while each run serves only the
// header it was read for (an index out of file order), so that such a
// reading costs what reading each header by itself costs.
constexpr uint32_t SHORTEST_RUN = 4096;
constexpr uint32_t LONGEST_RUN = 256 * 1024;
static_assert(LONGEST_RUN >= ZFX_HEADER_REACH, "a longest run holds any header whole");

// Reads a run from offset; false when its lock or bytes could not be had.
bool read_run(zb_audit* a, uint32_t offset, uint32_t length) {
  a->runs.held = zb_readrun(a->b, &a->runs.run, offset, length, 0) == ZFX_RUN_OK;
  a->runs.served = 0;
  return a->runs.held;
}

// The header at m->index.header_offset by itself, under its own lock.
int16_t read_alone(zb_audit* a, message* m) {
  if (zb_lockmsghdr(a->b, *m, a->wait) != ZFX_LOCK_OK) return ZB_HEADER_LOCKED;
  int16_t r = zb_getmsghdr(a->b, m);
  zb_unlockmsghdr(a->b, *m);
  return r;
}

}  // namespace

int16_t zb_audit_read(zb_audit* a, message* m) {
  zb_header_runs& c = a->runs;
  if (c.held) {
    int16_t r = zfx_runmsghdr(&c.run, m);
    if (r != ZFX_RUN_OUTSIDE && r != ZFX_RUN_TOO_SHORT) {
      c.served++;
      return r;
    }
    if (c.served > 1 && c.length < LONGEST_RUN) c.length *= 2;
    if (c.served <= 1 && c.length > SHORTEST_RUN) c.length /= 4;
    if (c.length < SHORTEST_RUN) c.length = SHORTEST_RUN;
  }
  // Another program holds a lock in the run (or the header begins in the
  // status region, where no run may be locked): this header by itself.
  if (!read_run(a, m->index.header_offset, c.length)) {
    c.length = SHORTEST_RUN;
    return read_alone(a, m);
  }
  int16_t r = zfx_runmsghdr(&c.run, m);
  if (r == ZFX_RUN_TOO_SHORT) {
    if (!read_run(a, m->index.header_offset, LONGEST_RUN)) return read_alone(a, m);
    r = zfx_runmsghdr(&c.run, m);
  }
  if (r == ZFX_RUN_OUTSIDE) return read_alone(a, m);  // at or past the file's end: the reader's own code
  c.served++;
  return r;
}

uint32_t zb_audit_entries(zb_audit* a, uint32_t first, index_entry* out, uint32_t count) {
  uint32_t got = 0;
  zb_readfile(a->b, ZFX_INDEX_FILE, uint64_t{first} * ZFX_INDEX_ENTRY_LEN, out, count * ZFX_INDEX_ENTRY_LEN, &got);
  return got / ZFX_INDEX_ENTRY_LEN;
}

uint64_t zb_data_reach(const message& m) {
  uint64_t reach = 0;
  for (uint16_t i = 0; i < m.header.data_field_count; i++) {
    const data_field& d = m.data_fields[i];
    if (d.length > 0 && uint64_t{d.offset} + d.length > reach) reach = uint64_t{d.offset} + d.length;
  }
  return reach;
}
