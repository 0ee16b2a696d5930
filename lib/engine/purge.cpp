// purge.cpp: purging old messages through a handle.
//
// Under the status lock, with both maps held: every live message that
// matches (by its entry's index time, and not among the newest keep_last
// by number) is marked deleted in its header and index entry under the
// header's lock, and its storage goes back to the maps; the deletions are
// put on the disk and the locks given back; then the base is rebuilt, which
// leaves the deleted messages out of the index. A message whose header lock
// another program holds stays, and is reported. A dry run reports what
// would go and changes nothing.
#include <cstdlib>

#include "engine.h"

namespace {

// A live message of the index: its entry decides (the index time and the
// number are those of its header).
struct candidate {
  index_entry entry;
  uint32_t position;  // the entry's place in the index
};

// By number, and by place in the index where numbers tie.
int by_number(const void* a, const void* b) {
  const candidate& x = *static_cast<const candidate*>(a);
  const candidate& y = *static_cast<const candidate*>(b);
  if (x.entry.number != y.entry.number) return x.entry.number < y.entry.number ? -1 : 1;
  return x.position < y.position ? -1 : x.position > y.position ? 1 : 0;
}

// Every entry of the index not marked deleted, into *out (zp_alloc'd);
// the status lock is held. False without memory or when the index could
// not be read.
bool live_messages(zfx_base* b, candidate** out, uint32_t* count, zb_step* step) {
  constexpr uint32_t BATCH = 1024;
  index_entry entries[BATCH];
  candidate* found = nullptr;
  uint32_t n = 0, room = 0;
  for (uint32_t k = 0;; k += BATCH) {
    uint32_t got = 0;
    zp_clear_error();
    int16_t r = zb_readfile(b, ZFX_INDEX_FILE, uint64_t{k} * ZFX_INDEX_ENTRY_LEN, entries, sizeof entries, &got);
    if (r == ZFX_FILE_NOT_OPEN || (r != ZFX_FILE_OK && zp_error() != 0)) {
      *step = zb_step_of(b, ZFX_OP_READFILE, r, ZFX_INDEX_FILE);
      zp_free(found);
      return false;
    }
    got /= ZFX_INDEX_ENTRY_LEN;
    for (uint32_t i = 0; i < got; i++) {
      if (entries[i].attr & MSG_DELETED) continue;
      if (n == room) {
        room = room ? room * 2 : 256;
        void* grown = zp_grow(found, sizeof(candidate) * room);
        if (!grown) {
          zp_free(found);
          *step = ZB_NO_STEP;
          return false;
        }
        found = static_cast<candidate*>(grown);
      }
      found[n++] = {entries[i], k + i};
    }
    if (got < BATCH) break;
  }
  *out = found;
  *count = n;
  return true;
}

// Marks the message deleted and gives its storage back; the status lock is
// held and, unless the base keeps no maps, both maps. ZFX_OK, ZFX_E_LOCKED
// (its header is locked elsewhere: it stays), ZFX_E_CHANGED (its header is
// no longer the entry's live message: passed over), ZFX_E_UNREADABLE or
// ZFX_E_IO. *read tells whether *m holds the header.
int16_t purge_one(zfx_base* b, const candidate& v, const base_status& st, message* m, bool* read, zb_step* step) {
  *m = message{};
  *read = false;
  m->index = v.entry;
  m->index_position = v.position;
  int16_t locked = zb_lockmsghdr(b, *m, b->retry_time);
  if (locked != ZFX_LOCK_OK) {
    *step = {ZFX_OP_LOCKMSGHDR, locked, ZFX_HEADER_FILE, 0};
    return ZFX_E_LOCKED;
  }
  int16_t r = zb_getmsghdr(b, m);
  *read = r == ZFX_READ_OK;
  int16_t code = ZFX_OK;
  if (r == ZFX_READ_OK && m->header.number == v.entry.number && !(m->header.attr & MSG_DELETED)) {
    m->index = v.entry;
    m->index_position = v.position;
    code = zb_mark_deleted(b, m, step);
    if (code == ZFX_OK && !(st.attributes & STATUS_APPEND_ONLY)) {
      int16_t f = zb_freestorage(b, *m, st);
      if (f != ZFX_FREE_OK) {
        *step = zb_step_of(b, ZFX_OP_FREESTORAGE, f, ZFX_DATA_MAP);
        code = ZFX_E_IO;
      }
    }
  } else {
    *step = {ZFX_OP_GETMSGHDR, r, ZFX_HEADER_FILE, 0};
    code = r == ZFX_READ_OK ? ZFX_E_CHANGED : ZFX_E_UNREADABLE;
  }
  zb_unlockmsghdr(b, *m);
  return code;
}

}  // namespace

namespace {

int16_t stop(zfx_base* b, int16_t code, const zb_step& step, candidate* live) {
  zb_close_da(b);
  zb_close_ha(b);
  zb_unlockzfxhdr(b);
  zp_free(live);
  return zb_fail(b, ZFX_OP_PURGE, code, step);
}

// Whether the message (of the live ones by number, at place i of count)
// matches: old enough, and not among the newest keep_last.
bool goes(const zfx_purge_options& o, const candidate& v, uint32_t i, uint32_t count) {
  bool old = !o.by_time || v.entry.time < o.before;
  uint32_t keep_from = !o.by_count ? count : count > o.keep_last ? count - o.keep_last : 0;
  return old && i < keep_from;
}

}  // namespace

int16_t zfx_purge(zfx_base* b, const zfx_purge_options* options, zfx_purge_result* result) {
  zfx_purge_result none = {};
  if (!result) result = &none;
  *result = zfx_purge_result{};
  if (!b || !options || (!options->by_time && !options->by_count)) return ZFX_E_ARGUMENT;
  const zfx_purge_options& o = *options;
  base_status st;
  int16_t began = zb_begin(b, ZFX_OP_PURGE, o.dry_run != 0, &st);
  if (began != ZFX_OK) return began;
  zb_step step = ZB_NO_STEP;
  candidate* live = nullptr;
  uint32_t count = 0;
  if (!live_messages(b, &live, &count, &step))
    return stop(b, step.op == ZFX_OP_NONE ? ZFX_E_NO_MEMORY : ZFX_E_IO, step, nullptr);
  std::qsort(live, count, sizeof(candidate), by_number);
  result->live = count;
  for (uint32_t i = 0; i < count; i++) result->matched += goes(o, live[i], i, count);

  bool maps = !(st.attributes & STATUS_APPEND_ONLY);
  if (!o.dry_run && maps) {
    // The maps first: when another program holds one, nothing is changed.
    int16_t r = zb_hold_map(b, ZFX_DATA_MAP, &step);
    if (r == ZFX_OK) r = zb_hold_map(b, ZFX_HEADER_MAP, &step);
    if (r != ZFX_OK) return stop(b, r, step, live);
  }
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (!goes(o, live[i], i, count)) continue;
    message m = {};
    int16_t code = ZFX_OK;
    bool have_header = false;
    if (o.dry_run) {
      zfx_msg read;
      zb_step ignored;
      have_header = zb_read_entry(b, live[i].entry, live[i].position, false, &read, &ignored) == ZFX_OK;
      m = read.record;
    } else {
      code = purge_one(b, live[i], st, &m, &have_header, &step);
      if (code == ZFX_OK) result->purged++;
      else result->stayed++;
    }
    if (o.each) o.each(o.context, &live[i].entry, have_header ? &m : nullptr, code);
    zfx_releasemsg(m);
    if (o.progress) o.progress(o.context, ++done, result->matched);
  }
  zp_free(live);
  if (o.dry_run) {
    zb_unlockzfxhdr(b);
    return ZFX_OK;
  }
  // The deletions on the disk before the rebuild, which reads the headers.
  bool written = !maps || zb_release_map(b, ZFX_DATA_MAP, &step) == ZFX_OK;
  written = (!maps || zb_release_map(b, ZFX_HEADER_MAP, &step) == ZFX_OK) && written;
  zp_clear_error();
  int16_t synced = zb_sync(b);
  zb_unlockzfxhdr(b);
  int16_t rebuilt = zfx_rebuild(b, &o.rebuild, &result->rebuild);
  // A rebuild that stopped keeps its own failure record.
  if (rebuilt != ZFX_OK && rebuilt != ZFX_E_INCOMPLETE) return rebuilt;
  if (!written) return zb_fail(b, ZFX_OP_PURGE, ZFX_E_NOT_ON_DISK, step);
  if (synced != ZFX_SYNC_OK) return zb_fail(b, ZFX_OP_PURGE, ZFX_E_NOT_ON_DISK, zb_step_of(b, ZFX_OP_SYNC, synced, -1));
  if (result->stayed > 0) return zb_fail(b, ZFX_OP_PURGE, ZFX_E_INCOMPLETE, step);
  return rebuilt;
}
