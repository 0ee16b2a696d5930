// status.cpp: reading and writing the status record.
#include "fileset.h"

int16_t zb_getstatus(zfx_base* b, base_status* status) {
  zp_stream* s = b->set.hdr;
  if (!s) return ZFX_STATUS_FAILED;
  // Unbuffered, so that the read takes the file's current bytes.
  // The header stream's buffer is the one handed to it at opening.
  zp_stream_setbuf(s, nullptr, ZP_UNBUFFERED, 0);
  zp_stream_clearerr(s);
  zp_stream_seek(s, ZFX_STATUS_OFFSET, ZP_SEEK_SET);
  size_t got = zp_stream_read(s, status, 1, sizeof *status);
  zp_stream_setbuf(s, zp_stream_kept_buffer(s), ZP_FULL, ZFX_HDR_BUFFER);
  return got == sizeof *status ? ZFX_STATUS_OK : ZFX_STATUS_FAILED;
}

int16_t zb_putstatus(zfx_base* b, const base_status& status) {
  zp_stream* s = b->set.hdr;
  if (!s) return ZFX_STATUS_FAILED;
  zp_stream_clearerr(s);
  zp_stream_seek(s, ZFX_STATUS_OFFSET, ZP_SEEK_SET);
  size_t put = zp_stream_write(s, &status, 1, sizeof status);
  int flushed = zp_stream_flush(s);
  return put == sizeof status && flushed == 0 ? ZFX_STATUS_OK : ZFX_STATUS_FAILED;
}
