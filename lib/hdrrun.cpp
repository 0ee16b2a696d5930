// hdrrun.cpp: reading a run of header blocks under one lock, for taking
// the headers that begin in it from memory (zfx_runmsghdr, in read.cpp).
#include "fileset.h"

int16_t zb_readrun(zfx_base* b, zfx_hdrrun* run, uint32_t offset, uint32_t length, int16_t retry_time) {
  if (!run) return ZFX_RUN_FAILED;
  run->offset = offset;
  run->length = 0;
  run->at_end = 0;
  zp_stream* hdr = b->set.hdr;
  // A lock reaching into the status region would, once given up, give up
  // part of a status lock held through the same file.
  if (!hdr || offset < ZFX_STATUS_REGION_LEN) return ZFX_RUN_FAILED;
  if (run->capacity < length) {
    void* grown = zp_grow(run->bytes, length);
    if (!grown) return ZFX_RUN_NO_MEMORY;
    run->bytes = static_cast<uint8_t*>(grown);
    run->capacity = length;
  }
  // Every header that begins in the run has its 70-byte region inside the lock.
  uint64_t end = uint64_t{offset} + length + ZFX_MSG_HEADER_LEN;
  uint32_t lock_length = static_cast<uint32_t>(end > ZFX_OFFSET_LIMIT ? ZFX_OFFSET_LIMIT - offset : end - offset);
  if (zb_lock_region(b, offset, lock_length, retry_time) != ZFX_LOCK_OK) return ZFX_RUN_LOCKED;
  zp_stream_clearerr(hdr);
  bool read = zp_stream_seek(hdr, offset, ZP_SEEK_SET) == 0;
  size_t got = read ? zp_stream_read(hdr, run->bytes, 1, length) : 0;
  read = read && !zp_stream_error(hdr);
  zb_unlock_region(b, offset, lock_length);
  if (!read) return ZFX_RUN_FAILED;
  run->length = static_cast<uint32_t>(got);
  run->at_end = got < length;
  return ZFX_RUN_OK;
}

void zfx_releaserun(zfx_hdrrun* run) {
  if (!run) return;
  zp_free(run->bytes);
  *run = zfx_hdrrun{};
}
