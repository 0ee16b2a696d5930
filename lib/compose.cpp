// compose.cpp: composing a message in memory, one field at a time, and the
// length of a header.
//
// The record's arrays are grown with zp_grow and field buffers taken with
// zp_alloc, as the header reader does, so zfx_releasemsg frees either kind.
// Each array is grown before anything else changes: when an allocation
// fails, the record still describes exactly the fields it held before, and
// an array that was grown merely has room for one element more.
#include <cstring>

#include "compose.h"
#include "platform/platform.h"

// The header's true length, counted wide enough that it never wraps: 65,535
// fields of 65,535 bytes pass 4 GiB.
uint64_t zfx_full_hdrlen(const message& msg) {
  uint64_t n = ZFX_MSG_HEADER_LEN + uint64_t{ZFX_DATA_FIELD_LEN} * msg.header.data_field_count;
  if (!msg.header_fields) return n;
  for (uint16_t i = 0; i < msg.header_field_count; i++) n += ZFX_HEADER_FIELD_LEN + uint64_t{msg.header_fields[i].length};
  return n;
}

bool zfx_header_id_readable(const msg_header& h) { return std::memcmp(h.id, ZFX_HEADER_ID, ZFX_ID_LEN) == 0; }

bool zfx_header_version_readable(const msg_header& h) { return h.version >= ZFX_OLDEST_VERSION; }

bool zfx_header_texts_present(const message& msg) {
  bool from = false, to = false, subject = false;
  for (uint16_t i = 0; msg.header_fields && i < msg.header_field_count; i++) {
    from |= msg.header_fields[i].type == HF_FROM;
    to |= msg.header_fields[i].type == HF_TO;
    subject |= msg.header_fields[i].type == HF_SUBJECT;
  }
  return from && to && subject;
}

void zfx_newmsg(message* msg, uint32_t index_time) {
  std::memset(msg, 0, sizeof *msg);
  std::memcpy(msg->header.id, ZFX_HEADER_ID, ZFX_ID_LEN);
  msg->header.version = ZFX_FORMAT_VERSION;
  msg->header.index_time = index_time;
}

// A field given no data (null) gets length zero bytes.
int16_t zfx_addhfield(message* msg, uint16_t type, uint16_t length, const void* data) {
  uint64_t grown = zfx_full_hdrlen(*msg) + ZFX_HEADER_FIELD_LEN + length;
  if (grown > ZFX_HEADER_MAX) return ZFX_HFIELD_TOO_LONG;
  size_t n = msg->header_field_count;

  void* fields = zp_grow(msg->header_fields, (n + 1) * sizeof(header_field));
  if (!fields) return ZFX_HFIELD_NO_MEMORY;
  msg->header_fields = static_cast<header_field*>(fields);

  void* slots = zp_grow(msg->header_field_data, (n + 1) * sizeof(char*));
  if (!slots) return ZFX_HFIELD_NO_MEMORY_SLOTS;
  msg->header_field_data = static_cast<char**>(slots);

  char* buffer = nullptr;
  if (length != 0) {
    buffer = static_cast<char*>(zp_alloc(length));
    if (!buffer) return ZFX_HFIELD_NO_MEMORY_BUFFER;
    if (data) std::memcpy(buffer, data, length);
    else std::memset(buffer, 0, length);
  }
  msg->header_fields[n].type = type;
  msg->header_fields[n].length = length;
  msg->header_field_data[n] = buffer;
  msg->header_field_count = static_cast<uint16_t>(n + 1);
  return ZFX_HFIELD_OK;
}

int16_t zfx_adddfield(message* msg, uint16_t type, uint32_t length) {
  if (zfx_full_hdrlen(*msg) + ZFX_DATA_FIELD_LEN > ZFX_HEADER_MAX) return ZFX_DFIELD_TOO_LONG;
  size_t n = msg->header.data_field_count;

  void* fields = zp_grow(msg->data_fields, (n + 1) * sizeof(data_field));
  if (!fields) return ZFX_DFIELD_NO_MEMORY;
  msg->data_fields = static_cast<data_field*>(fields);

  // Data fields lie back to back from the message's data_offset.
  uint32_t offset = 0;
  for (size_t i = 0; i < n; i++) offset += msg->data_fields[i].length;
  msg->data_fields[n].type = type;
  msg->data_fields[n].offset = offset;
  msg->data_fields[n].length = length;
  msg->header.data_field_count = static_cast<uint16_t>(n + 1);
  return ZFX_DFIELD_OK;
}
