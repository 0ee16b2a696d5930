// data.cpp: writing and reading a message's data.
//
// A data field's bytes lie in the data file at the message's data_offset
// plus the field's offset. The caller has taken the blocks (through the
// data map, or at the end of the data file on a base without maps) and
// holds the status lock while it writes, so that no rebuild frees them
// meanwhile; these operations only move the bytes.
#include "fileset.h"

namespace {

// Where the bytes from..from + length of data field `field` lie in the data
// file, into *at: ZFX_DATA_OK, ZFX_DATA_NO_FIELD or ZFX_DATA_OUTSIDE.
int16_t place(const zfx_base* b, const message& msg, uint16_t field, uint32_t from, uint32_t length, uint64_t* at) {
  if (!b->set.dat || !msg.data_fields || field >= msg.header.data_field_count) return ZFX_DATA_NO_FIELD;
  const data_field& d = msg.data_fields[field];
  if (uint64_t{from} + length > d.length) return ZFX_DATA_OUTSIDE;
  *at = uint64_t{msg.header.data_offset} + d.offset + from;
  if (*at + length > ZFX_OFFSET_LIMIT) return ZFX_DATA_OUTSIDE;
  return ZFX_DATA_OK;
}

}  // namespace

int16_t zb_writedata(zfx_base* b, const message& msg, uint16_t field, uint32_t from, const void* data, uint32_t length) {
  uint64_t at;
  int16_t r = place(b, msg, field, from, length, &at);
  if (r != ZFX_DATA_OK) return r;
  zp_stream* dat = b->set.dat;
  zp_stream_clearerr(dat);
  bool ok = zp_stream_seek(dat, static_cast<int64_t>(at), ZP_SEEK_SET) == 0;
  ok = ok && (length == 0 || zp_stream_write(dat, data, 1, length) == length);
  ok = zp_stream_flush(dat) == 0 && ok;
  return ok ? ZFX_DATA_OK : ZFX_DATA_FAILED;
}

int16_t zb_readdata(zfx_base* b, const message& msg, uint16_t field, uint32_t from, void* buf, uint32_t length, uint32_t* got) {
  if (got) *got = 0;
  uint64_t at;
  int16_t r = place(b, msg, field, from, length, &at);
  if (r != ZFX_DATA_OK) return r;
  zp_stream* dat = b->set.dat;
  zp_stream_clearerr(dat);
  if (zp_stream_seek(dat, static_cast<int64_t>(at), ZP_SEEK_SET) != 0) return ZFX_DATA_FAILED;
  size_t n = length == 0 ? 0 : zp_stream_read(dat, buf, 1, length);
  if (got) *got = static_cast<uint32_t>(n);
  return n == length ? ZFX_DATA_OK : ZFX_DATA_FAILED;
}
