// lock.cpp: the status lock and message header locks.
//
// Both regions lie in the header file and are locked through its stream's
// handle. A request never waits: it is made again at once, without a pause,
// until retry_time has run out.
#include "fileset.h"

int16_t zb_lock_region(zfx_base* b, uint32_t offset, uint32_t length, int16_t retry_time) {
  if (!b->set.hdr) return ZFX_LOCK_TIMEOUT;
  uint32_t start = zp_seconds();
  for (;;) {
    if (zp_stream_lock(b->set.hdr, offset, length) == 0) return ZFX_LOCK_OK;
    if (!zfx_try_again(start, retry_time, ZFX_UNSIGNED)) return ZFX_LOCK_TIMEOUT;
  }
}

int16_t zb_unlock_region(zfx_base* b, uint32_t offset, uint32_t length) {
  if (!b->set.hdr) return ZFX_LOCK_NOT_HELD;
  return zp_stream_unlock(b->set.hdr, offset, length) == 0 ? ZFX_LOCK_OK : ZFX_LOCK_NOT_HELD;
}

int16_t zb_lockzfxhdr(zfx_base* b, int16_t retry_time) { return zb_lock_region(b, 0, ZFX_STATUS_REGION_LEN, retry_time); }

int16_t zb_unlockzfxhdr(zfx_base* b) { return zb_unlock_region(b, 0, ZFX_STATUS_REGION_LEN); }

int16_t zb_lockmsghdr(zfx_base* b, const message& msg, int16_t retry_time) {
  // Locks belong to the open file: a region reaching into the status region
  // (only in a damaged base) would, once unlocked, give up part of a status
  // lock held through the same file.
  if (msg.index.header_offset < ZFX_STATUS_REGION_LEN) return ZFX_LOCK_TIMEOUT;
  return zb_lock_region(b, msg.index.header_offset, ZFX_MSG_HEADER_LEN, retry_time);
}

int16_t zb_unlockmsghdr(zfx_base* b, const message& msg) {
  return zb_unlock_region(b, msg.index.header_offset, ZFX_MSG_HEADER_LEN);
}
