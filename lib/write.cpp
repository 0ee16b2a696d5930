// write.cpp: writing a message header and its index entry.
//
// A header is written as the record's arrays hold it: the fixed part, the
// data field records, each header field's descriptor and data, then zero
// bytes up to the next whole header block. Every write ends with a flush, and
// a flush that fails counts as a failed write.
#include <cstring>

#include "compose.h"
#include "fileset.h"

namespace {

const uint8_t ZERO_FILL[HEADER_BLOCK_LEN] = {};

bool put(zp_stream* s, const void* data, size_t length) {
  return zp_stream_write(s, data, 1, length) == length;
}

// Headers up to this long are laid out whole before they are written.
constexpr size_t IMAGE_MAX = 4096;

}  // namespace

size_t zfx_header_image(const message& msg, uint8_t* image, size_t cap) {
  if (msg.header.data_field_count && !msg.data_fields) return 0;
  if (msg.header_field_count && (!msg.header_fields || !msg.header_field_data)) return 0;
  for (uint16_t i = 0; i < msg.header_field_count; i++) {
    if (msg.header_fields[i].length && !msg.header_field_data[i]) return 0;
  }
  uint64_t length = zfx_full_hdrlen(msg);
  uint64_t whole = zfx_blockround(length);
  if (whole > cap) return 0;
  uint8_t* p = image;
  std::memcpy(p, &msg.header, sizeof msg.header);
  p += sizeof msg.header;
  if (msg.header.data_field_count) {
    std::memcpy(p, msg.data_fields, sizeof(data_field) * msg.header.data_field_count);
    p += sizeof(data_field) * msg.header.data_field_count;
  }
  for (uint16_t i = 0; i < msg.header_field_count; i++) {
    std::memcpy(p, &msg.header_fields[i], sizeof(header_field));
    p += sizeof(header_field);
    if (msg.header_fields[i].length) std::memcpy(p, msg.header_field_data[i], msg.header_fields[i].length);
    p += msg.header_fields[i].length;
  }
  std::memset(p, 0, static_cast<size_t>(whole - length));
  return static_cast<size_t>(whole);
}

namespace {

// The code of the part of the header in which byte at lies: the first byte
// that did not reach the file tells which write failed.
int16_t code_at(const message& msg, size_t at) {
  size_t end = ZFX_MSG_HEADER_LEN;
  if (at < end) return ZFX_WRITE_FIXED_PART;
  end += ZFX_DATA_FIELD_LEN * msg.header.data_field_count;
  if (at < end) return ZFX_WRITE_DATA_FIELD;
  for (uint16_t i = 0; i < msg.header_field_count; i++) {
    end += ZFX_HEADER_FIELD_LEN;
    if (at < end) return ZFX_WRITE_FIELD;
    end += msg.header_fields[i].length;
    if (at < end) return ZFX_WRITE_FIELD_DATA;
  }
  return ZFX_WRITE_FILL;
}

}  // namespace

int16_t zb_writemsghdr(zfx_base* b, const message& msg) { return zb_writemsghdr_within(b, msg, UINT64_MAX); }

int16_t zb_writemsghdr_within(zfx_base* b, const message& msg, uint64_t file_end) {
  zp_stream* s = b->set.hdr;
  if (!s) return ZFX_WRITE_SEEK;
  zp_stream_clearerr(s);
  if (zp_stream_seek(s, msg.index.header_offset, ZP_SEEK_SET) != 0) return ZFX_WRITE_SEEK;
  // The zero fill stops at file_end; the header itself is written whole.
  uint64_t length = zfx_full_hdrlen(msg);
  uint64_t content_end = msg.index.header_offset + length;
  uint64_t fill_room = file_end > content_end ? file_end - content_end : 0;
  // A header of a few blocks goes to the stream in one piece, so that it
  // reaches the file in one write however many blocks it takes.
  uint8_t image[IMAGE_MAX];
  size_t whole = zfx_header_image(msg, image, sizeof image);
  if (whole != 0) {
    size_t content = static_cast<size_t>(length);
    if (whole - content > fill_room) whole = content + static_cast<size_t>(fill_room);
    size_t put_bytes = zp_stream_write(s, image, 1, whole);
    if (put_bytes != whole) return code_at(msg, put_bytes);
    return zp_stream_flush(s) == 0 ? ZFX_WRITE_OK : ZFX_WRITE_FILL;
  }
  if (!put(s, &msg.header, sizeof msg.header)) return ZFX_WRITE_FIXED_PART;
  for (uint16_t i = 0; i < msg.header.data_field_count; i++) {
    if (!msg.data_fields || !put(s, &msg.data_fields[i], sizeof(data_field))) return ZFX_WRITE_DATA_FIELD;
  }
  for (uint16_t i = 0; i < msg.header_field_count; i++) {
    if (!msg.header_fields || !put(s, &msg.header_fields[i], sizeof(header_field))) return ZFX_WRITE_FIELD;
    uint16_t length = msg.header_fields[i].length;
    if (length == 0) continue;
    const char* data = msg.header_field_data ? msg.header_field_data[i] : nullptr;
    if (!data || !put(s, data, length)) return ZFX_WRITE_FIELD_DATA;
  }
  // Only the length modulo the block size decides the fill.
  uint16_t n = static_cast<uint16_t>(zfx_msghdrlen(msg));
  size_t fill = static_cast<size_t>(zfx_blockround(n) - n);
  if (fill > fill_room) fill = static_cast<size_t>(fill_room);
  if (fill != 0 && !put(s, ZERO_FILL, fill)) return ZFX_WRITE_FILL;
  if (zp_stream_flush(s) != 0) return ZFX_WRITE_FILL;
  return ZFX_WRITE_OK;
}

int16_t zb_writeidx(zfx_base* b, const message& msg) {
  zp_stream* s = b->set.idx;
  if (!s) return ZFX_WRITE_INDEX;
  zp_stream_clearerr(s);
  // An entry that would end past the last 32-bit offset cannot be written
  // where it belongs; nothing is written anywhere else instead.
  uint64_t offset = uint64_t{msg.index_position} * ZFX_INDEX_ENTRY_LEN;
  if (offset + ZFX_INDEX_ENTRY_LEN > ZFX_OFFSET_LIMIT) return ZFX_WRITE_INDEX;
  if (zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) != 0) return ZFX_WRITE_INDEX;
  if (!put(s, &msg.index, sizeof msg.index)) return ZFX_WRITE_INDEX;
  if (zp_stream_flush(s) != 0) return ZFX_WRITE_INDEX;
  return ZFX_WRITE_OK;
}

int16_t zb_writeidx_run(zfx_base* b, const message* msgs, size_t count) {
  if (count == 1) return zb_writeidx(b, msgs[0]);
  zp_stream* s = b->set.idx;
  if (!s || count == 0) return count == 0 ? ZFX_WRITE_OK : ZFX_WRITE_INDEX;
  uint64_t offset = uint64_t{msgs[0].index_position} * ZFX_INDEX_ENTRY_LEN;
  if (offset + uint64_t{count} * ZFX_INDEX_ENTRY_LEN > ZFX_OFFSET_LIMIT) return ZFX_WRITE_INDEX;
  index_entry* run = static_cast<index_entry*>(zp_alloc(count * sizeof(index_entry)));
  if (!run) {
    for (size_t i = 0; i < count; i++) {
      if (zb_writeidx(b, msgs[i]) != ZFX_WRITE_OK) return ZFX_WRITE_INDEX;
    }
    return ZFX_WRITE_OK;
  }
  for (size_t i = 0; i < count; i++) run[i] = msgs[i].index;
  zp_stream_clearerr(s);
  bool ok = zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) == 0 &&
            put(s, run, count * sizeof(index_entry)) && zp_stream_flush(s) == 0;
  zp_free(run);
  return ok ? ZFX_WRITE_OK : ZFX_WRITE_INDEX;
}

int16_t zb_putmsg(zfx_base* b, const message& msg) {
  int16_t r = zb_writemsghdr(b, msg);
  if (r != ZFX_WRITE_OK) return r;
  return zb_writeidx(b, msg);
}
