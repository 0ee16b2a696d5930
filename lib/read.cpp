// read.cpp: reading a message header into a message record, from the
// header file or from a run of header blocks; releasing what the record
// holds; the header and data lengths of a record.
//
// The walk over a header's bytes is the view's (header_view.h): the reader
// brings from the file the bytes that the walk asks for, and the record is
// built from the view, every field's data in a buffer of its own with one
// zero byte after it, so that text fields are strings.
#include <cstring>

#include "compose.h"
#include "fileset.h"
#include "header_view.h"

namespace {

// A header of up to this many bytes is read into the reader's own room; a
// longer one into memory taken for it.
constexpr size_t OWN_ROOM = 2048;

// Every access of the reader to the header file's stream: up to n bytes at
// offset into buf, and how many came (fewer at the end of the file or where
// the read fails, none without a base open). A read that goes on where the
// one before ended (goes_on: more of the same header) goes on in the
// stream's buffer; any other first clears the stream's indicators and seeks,
// which takes the file's bytes as they are now.
size_t read_at(zfx_base* b, uint64_t offset, void* buf, size_t n, bool goes_on) {
  zp_stream* s = b->set.hdr;
  if (!s) return 0;
  if (!goes_on || static_cast<uint64_t>(zp_stream_tell(s)) != offset) {
    zp_stream_rewind(s);
    zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET);
  }
  return zp_stream_read(s, buf, 1, n);
}

// The bytes of the header being read.
struct header_room {
  uint8_t* bytes;  // own, or memory taken for a longer header
  size_t cap;
  uint8_t own[OWN_ROOM];
};

// Room for want bytes, the have bytes read so far kept: false when the
// memory cannot be had.
bool make_room(header_room* r, size_t have, size_t want) {
  if (want <= r->cap) return true;
  void* grown = r->bytes == r->own ? zp_alloc(want) : zp_grow(r->bytes, want);
  if (!grown) return false;
  if (r->bytes == r->own) std::memcpy(grown, r->own, have);
  r->bytes = static_cast<uint8_t*>(grown);
  r->cap = want;
  return true;
}

// Clears the record but for index and index_position.
void clear_record(message* msg) {
  index_entry index = msg->index;
  uint32_t position = msg->index_position;
  std::memset(msg, 0, sizeof *msg);
  msg->index = index;
  msg->index_position = position;
}

// Gives up a read with code: the record holds none of its buffers, only
// index, index_position and the fixed part.
int16_t stop_reading(message* msg, int16_t code) {
  zfx_releasemsg(*msg);
  msg_header header = msg->header;
  clear_record(msg);
  msg->header = header;
  return code;
}

// The little-endian u16 in the first two data bytes; a byte that the field
// lacks counts as 0.
uint16_t field_value(zfx_span field) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(field.data);
  uint16_t v = 0;
  if (field.length >= 1) v = b[0];
  if (field.length >= 2) v = static_cast<uint16_t>(v | (b[1] << 8));
  return v;
}

// Points the record's slot at the buffer of the field that fills it.
void fill_slot(message* msg, zfx_slot slot, char* data, zfx_span field) {
  switch (slot) {
    case ZFX_SLOT_FROM: msg->from = data; break;
    case ZFX_SLOT_FROM_CODE: msg->from_code = field_value(field); break;
    case ZFX_SLOT_FROM_ROUTE_KIND: msg->from_route.kind = field_value(field); break;
    case ZFX_SLOT_FROM_ROUTE_DATA: msg->from_route.data = data; break;
    case ZFX_SLOT_FROM_NUMBER: msg->from_number = data; break;
    case ZFX_SLOT_ALT: msg->alt = data; break;
    case ZFX_SLOT_ALT_CODE: msg->alt_code = field_value(field); break;
    case ZFX_SLOT_ALT_ROUTE_KIND: msg->alt_route.kind = field_value(field); break;
    case ZFX_SLOT_ALT_ROUTE_DATA: msg->alt_route.data = data; break;
    case ZFX_SLOT_ALT_NUMBER: msg->alt_number = data; break;
    case ZFX_SLOT_TO: msg->to = data; break;
    case ZFX_SLOT_TO_CODE: msg->to_code = field_value(field); break;
    case ZFX_SLOT_TO_ROUTE_KIND: msg->to_route.kind = field_value(field); break;
    case ZFX_SLOT_TO_ROUTE_DATA: msg->to_route.data = data; break;
    case ZFX_SLOT_TO_NUMBER: msg->to_number = data; break;
    case ZFX_SLOT_SUBJECT: msg->subject = data; break;
    case ZFX_SLOT_NONE:
    case ZFX_SLOTS: break;
  }
}

// Builds the cleared record from the view of the readable header at
// bytes[0]: the fixed part, the data field records, the header fields'
// descriptors and a buffer for each one's data, and the slots, each at the
// buffer of the field the view found for it. ZFX_READ_OK, or
// ZFX_READ_NO_MEMORY when an allocation fails (the record then holds no
// buffers; its fixed part stays).
int16_t record_from_view(const uint8_t* bytes, const zfx_header_view& view, message* msg) {
  msg->header = view.header;
  uint16_t records = view.header.data_field_count;
  if (records != 0) {
    msg->data_fields = static_cast<data_field*>(zp_alloc(records * sizeof(data_field)));
    if (!msg->data_fields) return stop_reading(msg, ZFX_READ_NO_MEMORY);
    std::memcpy(msg->data_fields, view.data_fields, records * sizeof(data_field));
  }
  // The header fields lie one after another up to the view's length: at
  // most 65,535 / 4 of them begin below the fixed part's length.
  const uint8_t* first = view.data_fields + records * sizeof(data_field);
  const uint8_t* end = bytes + view.length;
  uint16_t n = 0;
  for (const uint8_t* at = first; at < end; n++) {
    header_field f;
    std::memcpy(&f, at, sizeof f);
    at += sizeof f + f.length;
  }
  msg->header_field_data = static_cast<char**>(zp_alloc(n * sizeof(char*)));
  if (!msg->header_field_data) return stop_reading(msg, ZFX_READ_NO_MEMORY);
  std::memset(msg->header_field_data, 0, n * sizeof(char*));
  msg->header_fields = static_cast<header_field*>(zp_alloc(n * sizeof(header_field)));
  if (!msg->header_fields) return stop_reading(msg, ZFX_READ_NO_MEMORY);
  msg->header_field_count = n;
  const uint8_t* at = first;
  for (uint16_t i = 0; i < n; i++) {
    header_field& f = msg->header_fields[i];
    std::memcpy(&f, at, sizeof f);
    at += sizeof f;
    char* data = static_cast<char*>(zp_alloc(size_t{f.length} + 1));
    if (!data) return stop_reading(msg, ZFX_READ_NO_MEMORY);
    std::memcpy(data, at, f.length);
    data[f.length] = 0;
    msg->header_field_data[i] = data;
    for (int slot = 0; slot < ZFX_SLOTS; slot++) {
      if (view.present[slot] && view.slot[slot].data == reinterpret_cast<const char*>(at))
        fill_slot(msg, static_cast<zfx_slot>(slot), data, view.slot[slot]);
    }
    at += f.length;
  }
  return ZFX_READ_OK;
}

// The cleared record of the header at bytes[0], have bytes of which were
// there, after the walk's code r: built from the view of a readable header,
// or holding the bytes of the fixed part that were there.
int16_t record_of(const uint8_t* bytes, size_t have, const zfx_header_view& view, int16_t r, message* msg) {
  if (r == ZFX_READ_OK) return record_from_view(bytes, view, msg);
  std::memcpy(&msg->header, bytes, have < sizeof msg->header ? have : sizeof msg->header);
  return r;
}

}  // namespace

int16_t zb_getmsghdr(zfx_base* b, message* msg) {
  if (!msg) return ZFX_READ_SHORT;
  clear_record(msg);
  uint64_t offset = msg->index.header_offset;
  header_room room;
  room.bytes = room.own;
  room.cap = sizeof room.own;
  size_t have = read_at(b, offset, room.bytes, ZFX_MSG_HEADER_LEN, false);
  bool at_end = have < ZFX_MSG_HEADER_LEN;
  zfx_header_view view;
  int16_t r;
  while ((r = zfx_view_header(room.bytes, have, at_end, &view)) == ZFX_VIEW_MORE) {
    // Past the fixed part the walk needs every byte up to the header's
    // length, then those of a last field that reaches past it: each comes
    // in one read, and no byte after the header's last one is asked for.
    size_t want = view.need > view.header.length ? view.need : view.header.length;
    if (!make_room(&room, have, want)) {
      r = ZFX_READ_NO_MEMORY;
      break;
    }
    size_t got = read_at(b, offset + have, room.bytes + have, want - have, true);
    at_end = got < want - have;
    have += got;
  }
  r = record_of(room.bytes, have, view, r, msg);
  if (room.bytes != room.own) zp_free(room.bytes);
  return r;
}

int16_t zfx_runmsghdr(const zfx_hdrrun* run, message* msg) {
  if (!run || !msg) return ZFX_RUN_OUTSIDE;
  uint32_t offset = msg->index.header_offset;
  if (offset < run->offset || offset - run->offset >= run->length) return ZFX_RUN_OUTSIDE;
  clear_record(msg);
  const uint8_t* bytes = run->bytes + (offset - run->offset);
  size_t have = run->length - (offset - run->offset);
  zfx_header_view view;
  int16_t r = zfx_view_header(bytes, have, run->at_end != 0, &view);
  if (r == ZFX_VIEW_MORE) return ZFX_RUN_TOO_SHORT;
  return record_of(bytes, have, view, r, msg);
}

void zfx_releasemsg(const message& msg) {
  if (msg.data_fields) zp_free(msg.data_fields);
  if (msg.header_field_data) {
    for (uint16_t i = 0; i < msg.header_field_count; i++)
      if (msg.header_field_data[i]) zp_free(msg.header_field_data[i]);
  }
  if (msg.header_fields) zp_free(msg.header_fields);
  if (msg.header_field_data) zp_free(msg.header_field_data);
}

// The true length's low 16 bits, as a signed count.
int16_t zfx_msghdrlen(const message& msg) { return static_cast<int16_t>(static_cast<uint16_t>(zfx_full_hdrlen(msg))); }

uint32_t zfx_msgdatlen(const message& msg) {
  uint32_t length = 0;
  if (msg.data_fields) {
    for (uint16_t i = 0; i < msg.header.data_field_count; i++) length += msg.data_fields[i].length;
  }
  return length;
}
