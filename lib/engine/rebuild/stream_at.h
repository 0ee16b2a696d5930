// stream_at.h: the rebuild's reads and writes of a stretch of a file at a
// given offset, through the file's stream. Each clears the stream's error
// first, so that one failed step does not fail the next.
#ifndef ZFX_REBUILD_STREAM_AT_H
#define ZFX_REBUILD_STREAM_AT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Reads up to n bytes at offset into buf: the bytes read (fewer at the
// file's end), or -1 when the seek or the read failed.
inline int64_t read_at(zp_stream* s, uint64_t offset, void* buf, size_t n) {
  zp_stream_clearerr(s);
  if (zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) != 0) return -1;
  size_t got = zp_stream_read(s, buf, 1, n);
  return zp_stream_error(s) ? -1 : static_cast<int64_t>(got);
}

// Writes the n bytes at buf to offset and flushes them to the system: how
// many reached the file (0 when the seek or the flush failed).
inline size_t write_at(zp_stream* s, uint64_t offset, const void* buf, size_t n) {
  zp_stream_clearerr(s);
  if (zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) != 0) return 0;
  size_t put = zp_stream_write(s, buf, 1, n);
  return zp_stream_flush(s) == 0 ? put : 0;
}

#endif
