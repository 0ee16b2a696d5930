// lock.cpp: the status lock and message header locks.
//
// Both regions lie in the header file and are locked through its stream's
// handle. A request never waits: it is made again at once, without a pause,
// until retry_time has run out.
#include "fileset.h"

namespace {

constexpr uint32_t STATUS_REGION = 32;  // base_header and base_status
constexpr uint32_t MSG_REGION = sizeof(msg_header);

int16_t lock_region(uint32_t offset, uint32_t length, int16_t retry_time) {
  if (!zfx_set.hdr) return -1;
  uint32_t start = zp_seconds();
  for (;;) {
    if (zp_stream_lock(zfx_set.hdr, offset, length) == 0) return 0;
    if (!zfx_try_again(start, retry_time, ZFX_UNSIGNED)) return -1;
  }
}

int16_t unlock_region(uint32_t offset, uint32_t length) {
  if (!zfx_set.hdr) return -1;
  return zp_stream_unlock(zfx_set.hdr, offset, length) == 0 ? 0 : -1;
}

}  // namespace

int16_t zfx_lockzfxhdr(int16_t retry_time) { return lock_region(0, STATUS_REGION, retry_time); }

int16_t zfx_unlockzfxhdr() { return unlock_region(0, STATUS_REGION); }

int16_t zfx_lockmsghdr(const message& msg, int16_t retry_time) {
  // Locks belong to the open file: a region reaching into the status region
  // (only in a damaged base) would, once unlocked, give up part of a status
  // lock held through the same file.
  if (msg.index.header_offset < STATUS_REGION) return -1;
  return lock_region(msg.index.header_offset, MSG_REGION, retry_time);
}

int16_t zfx_unlockmsghdr(const message& msg) {
  return unlock_region(msg.index.header_offset, MSG_REGION);
}
