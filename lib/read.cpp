// read.cpp: reading a message header into a message record, releasing what
// the record holds, and the header and data lengths of a record.
//
// A header on disk is the 70-byte fixed part, its data field records, then
// header fields (a 4-byte descriptor followed by its data) until the fixed
// part's length is accounted for. Every field's data is held in a buffer of
// its own with one zero byte after it, so that text fields are strings.
#include <cstring>

#include "compose.h"
#include "fileset.h"
#include "header_view.h"

namespace {

// Room for this many header fields is reserved at the first growth; the
// arrays double whenever they are full.
constexpr size_t FIRST_FIELD_ROOM = 8;

// Releases what a failed read had taken and clears every field that pointed
// into it; index, index_position and header stay as they are.
int16_t stop_reading(message* msg, int16_t code) {
  zfx_releasemsg(*msg);
  index_entry index = msg->index;
  msg_header header = msg->header;
  uint32_t position = msg->index_position;
  std::memset(msg, 0, sizeof *msg);
  msg->index = index;
  msg->header = header;
  msg->index_position = position;
  return code;
}

// The little-endian u16 in the first two data bytes; a byte that the field
// lacks counts as 0.
uint16_t field_value(const char* data, uint16_t length) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
  uint16_t v = 0;
  if (length >= 1) v = b[0];
  if (length >= 2) v = static_cast<uint16_t>(v | (b[1] << 8));
  return v;
}

// Points the slot that a field of this type fills at its data.
void fill_slot(message* msg, uint16_t type, char* data, uint16_t length, bool* relayed) {
  switch (zfx_field_slot(type, msg->from != nullptr, relayed)) {
    case ZFX_SLOT_FROM: msg->from = data; break;
    case ZFX_SLOT_FROM_CODE: msg->from_code = field_value(data, length); break;
    case ZFX_SLOT_FROM_ROUTE_KIND: msg->from_route.kind = field_value(data, length); break;
    case ZFX_SLOT_FROM_ROUTE_DATA: msg->from_route.data = data; break;
    case ZFX_SLOT_FROM_NUMBER: msg->from_number = data; break;
    case ZFX_SLOT_ALT: msg->alt = data; break;
    case ZFX_SLOT_ALT_CODE: msg->alt_code = field_value(data, length); break;
    case ZFX_SLOT_ALT_ROUTE_KIND: msg->alt_route.kind = field_value(data, length); break;
    case ZFX_SLOT_ALT_ROUTE_DATA: msg->alt_route.data = data; break;
    case ZFX_SLOT_ALT_NUMBER: msg->alt_number = data; break;
    case ZFX_SLOT_TO: msg->to = data; break;
    case ZFX_SLOT_TO_CODE: msg->to_code = field_value(data, length); break;
    case ZFX_SLOT_TO_ROUTE_KIND: msg->to_route.kind = field_value(data, length); break;
    case ZFX_SLOT_TO_ROUTE_DATA: msg->to_route.data = data; break;
    case ZFX_SLOT_TO_NUMBER: msg->to_number = data; break;
    case ZFX_SLOT_SUBJECT: msg->subject = data; break;
    case ZFX_SLOT_NONE:
    case ZFX_SLOTS: break;  // kept in the field arrays only
  }
}

// Makes room for one more header field: the data pointer array first, then
// the descriptor array. False when either cannot grow; the arrays stay as
// they stood (one of them possibly already larger) for the caller to free.
bool grow_fields(message* msg, size_t* room) {
  if (msg->header_field_count < *room) return true;
  size_t wanted = *room ? *room * 2 : FIRST_FIELD_ROOM;
  void* data = zp_grow(msg->header_field_data, wanted * sizeof(char*));
  if (!data) return false;
  msg->header_field_data = static_cast<char**>(data);
  void* fields = zp_grow(msg->header_fields, wanted * sizeof(header_field));
  if (!fields) return false;
  msg->header_fields = static_cast<header_field*>(fields);
  *room = wanted;
  return true;
}

// Where a header's bytes come from: the header file's stream at its
// position, or bytes in memory (a run of header blocks) from at on.
struct header_source {
  zp_stream* stream;
  const uint8_t* bytes;
  size_t have;
  size_t at;
  bool more_follows;  // the file goes on after the bytes
  bool ran_out;       // a read wanted bytes past them while more follow
};

// n bytes into out: false when fewer are there.
bool take(header_source* src, void* out, size_t n) {
  if (src->stream) return zp_stream_read(src->stream, out, 1, n) == n;
  if (n > src->have - src->at) {
    if (src->more_follows) src->ran_out = true;
    return false;
  }
  std::memcpy(out, src->bytes + src->at, n);
  src->at += n;
  return true;
}

// The reader's walk over the header's bytes into the cleared record.
int16_t read_from(header_source* src, message* msg) {
  bool relayed = false;
  msg_header& h = msg->header;
  if (!take(src, &h, sizeof h)) return ZFX_READ_SHORT;
  if (!zfx_header_id_readable(h)) return ZFX_READ_NOT_A_HEADER;
  if (!zfx_header_version_readable(h)) return ZFX_READ_TOO_OLD;
  uint32_t consumed = ZFX_MSG_HEADER_LEN;

  if (h.data_field_count != 0) {
    msg->data_fields = static_cast<data_field*>(zp_alloc(h.data_field_count * sizeof(data_field)));
    if (!msg->data_fields) return stop_reading(msg, ZFX_READ_NO_MEMORY);
  }
  unsigned records = 0;
  while (records < h.data_field_count && h.length > consumed) {
    if (!take(src, &msg->data_fields[records], sizeof(data_field))) return stop_reading(msg, ZFX_READ_DATA_FIELD_CUT);
    records++;
    consumed += ZFX_DATA_FIELD_LEN;
  }
  if (records < h.data_field_count) return stop_reading(msg, ZFX_READ_DATA_FIELDS_CUT);

  size_t room = 0;
  while (h.length > consumed) {
    if (!grow_fields(msg, &room)) return stop_reading(msg, ZFX_READ_NO_MEMORY);
    uint16_t i = msg->header_field_count;
    msg->header_field_data[i] = nullptr;
    msg->header_field_count++;

    header_field& f = msg->header_fields[i];
    if (!take(src, &f, sizeof f)) return stop_reading(msg, ZFX_READ_FIELD_CUT);
    consumed += ZFX_HEADER_FIELD_LEN;

    char* data = static_cast<char*>(zp_alloc(static_cast<size_t>(f.length) + 1));
    if (!data) return stop_reading(msg, ZFX_READ_NO_MEMORY);
    msg->header_field_data[i] = data;
    std::memset(data, 0, static_cast<size_t>(f.length) + 1);
    if (f.length != 0 && !take(src, data, f.length)) return stop_reading(msg, ZFX_READ_FIELD_DATA_CUT);

    fill_slot(msg, f.type, data, f.length, &relayed);
    consumed += f.length;
  }

  if (!msg->from || !msg->to || !msg->subject) return stop_reading(msg, ZFX_READ_NO_TEXTS);
  return ZFX_READ_OK;
}

// Clears the record but for index and index_position.
void clear_record(message* msg) {
  index_entry index = msg->index;
  uint32_t position = msg->index_position;
  std::memset(msg, 0, sizeof *msg);
  msg->index = index;
  msg->index_position = position;
}

}  // namespace

int16_t zb_getmsghdr(zfx_base* b, message* msg) {
  if (!msg) return ZFX_READ_SHORT;
  zp_stream* s = b->set.hdr;
  if (s) {
    zp_stream_rewind(s);
    zp_stream_seek(s, msg->index.header_offset, ZP_SEEK_SET);
  }
  clear_record(msg);
  if (!s) return ZFX_READ_SHORT;
  header_source src = {s, nullptr, 0, 0, false, false};
  return read_from(&src, msg);
}

int16_t zfx_runmsghdr(const zfx_hdrrun* run, message* msg) {
  if (!run || !msg) return ZFX_RUN_OUTSIDE;
  uint32_t offset = msg->index.header_offset;
  if (offset < run->offset || offset - run->offset >= run->length) return ZFX_RUN_OUTSIDE;
  clear_record(msg);
  size_t at = offset - run->offset;
  header_source src = {nullptr, run->bytes + at, run->length - at, 0, run->at_end == 0, false};
  int16_t r = read_from(&src, msg);
  if (src.ran_out) {
    clear_record(msg);  // the walk released what it had taken
    return ZFX_RUN_TOO_SHORT;
  }
  return r;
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
