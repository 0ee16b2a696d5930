// delete.cpp: deleting a message through a handle.
//
// Under the status lock, and the header's lock while the header is read and
// rewritten, the message's header and index entry get MSG_DELETED; with
// free_storage its data and header blocks go back to the maps too, still
// under the status lock, so that later posts reuse them. The maps are held
// first: when another program holds one, nothing is changed. The entry
// stays in the index, marked deleted, until the next rebuild. A message
// deleted before is freed only while the header map still marks its first
// header block used: freeing twice would give away blocks that other
// messages hold. The deletion is on the disk before the call returns: one
// that a power cut undid would bring the message back at the next rebuild.
#include "engine.h"

namespace {

int16_t stop(zfx_base* b, int16_t code, const zb_step& step) {
  zb_close_da(b);
  zb_close_ha(b);
  zb_unlockzfxhdr(b);
  return zb_fail(b, ZFX_OP_DELETE, code, step);
}

// Whether the header map marks the message's first header block used.
bool storage_held(zfx_base* b, const message& m, const base_status& st) {
  uint8_t entry = 0;
  uint64_t at = uint64_t{(m.index.header_offset - st.headers_start) / HEADER_BLOCK_LEN} * ZFX_HEADER_MAP_ENTRY_LEN;
  return zb_readfile(b, ZFX_HEADER_MAP, at, &entry, sizeof entry, nullptr) == ZFX_FILE_OK && entry != 0;
}

}  // namespace

int16_t zfx_delete(zfx_base* b, uint32_t number, int free_storage) {
  if (!b) return ZFX_E_ARGUMENT;
  base_status st;
  int16_t r = zb_begin(b, ZFX_OP_DELETE, false, &st);
  if (r != ZFX_OK) return r;
  zb_step step = ZB_NO_STEP;
  bool maps = free_storage && !(st.attributes & STATUS_APPEND_ONLY);
  if (maps) {
    r = zb_hold_map(b, ZFX_DATA_MAP, &step);
    if (r == ZFX_OK) r = zb_hold_map(b, ZFX_HEADER_MAP, &step);
    if (r != ZFX_OK) return stop(b, r, step);
  }

  message m = {};
  m.header.number = number;
  int16_t found = number == 0 ? int16_t{ZFX_FIND_NONE} : zb_findidx(b, &m);
  if (found != ZFX_FIND_OK) return stop(b, ZFX_E_NO_MESSAGE, {ZFX_OP_FINDIDX, found, ZFX_INDEX_FILE, 0});
  int16_t locked = zb_lockmsghdr(b, m, b->retry_time);
  if (locked != ZFX_LOCK_OK) return stop(b, ZFX_E_LOCKED, {ZFX_OP_LOCKMSGHDR, locked, ZFX_HEADER_FILE, 0});
  bool entry_deleted = (m.index.attr & MSG_DELETED) != 0;
  int16_t read = zb_getmsghdr(b, &m);
  if (read != ZFX_READ_OK || m.header.number != number) {
    zb_unlockmsghdr(b, m);
    zfx_releasemsg(m);
    // A deleted entry whose header block another message took: gone.
    return stop(b, entry_deleted ? ZFX_E_DELETED : ZFX_E_UNREADABLE,
                zb_step_of(b, ZFX_OP_GETMSGHDR, read, ZFX_HEADER_FILE));
  }
  bool already = (m.header.attr & MSG_DELETED) && entry_deleted;
  if (already && !(maps && storage_held(b, m, st))) {
    zb_unlockmsghdr(b, m);
    zfx_releasemsg(m);
    return stop(b, ZFX_E_DELETED, ZB_NO_STEP);
  }
  if (!already && zb_mark_deleted(b, &m, &step) != ZFX_OK) {
    zb_unlockmsghdr(b, m);
    zfx_releasemsg(m);
    return stop(b, ZFX_E_IO, step);
  }
  zb_unlockmsghdr(b, m);
  if (maps) {
    zp_clear_error();
    int16_t f = zb_freestorage(b, m, st);
    if (f != ZFX_FREE_OK) {
      zfx_releasemsg(m);
      return stop(b, ZFX_E_IO, zb_step_of(b, ZFX_OP_FREESTORAGE, f, ZFX_DATA_MAP));
    }
    r = zb_release_map(b, ZFX_DATA_MAP, &step);
    zb_step header_step = ZB_NO_STEP;
    int16_t h = zb_release_map(b, ZFX_HEADER_MAP, &header_step);
    if (r == ZFX_OK && h != ZFX_OK) {
      r = h;
      step = header_step;
    }
    if (r != ZFX_OK) {
      zfx_releasemsg(m);
      return stop(b, r, step);
    }
  }
  zfx_releasemsg(m);
  zp_clear_error();
  int16_t synced = zb_sync(b);
  zb_unlockzfxhdr(b);
  if (synced != ZFX_SYNC_OK)
    return zb_fail(b, ZFX_OP_DELETE, ZFX_E_NOT_ON_DISK, zb_step_of(b, ZFX_OP_SYNC, synced, -1));
  return ZFX_OK;
}
