// compose.cpp: composing a message in memory, one field at a time.
//
// The record's arrays are grown with zp_grow and field buffers taken with
// zp_alloc, as the header reader does, so zfx_releasemsg frees either kind.
// Each array is grown before anything else changes: when an allocation
// fails, the record still describes exactly the fields it held before, and
// an array that was grown merely has room for one element more.
#include <cstring>

#include "compose.h"
#include "platform/platform.h"

uint64_t zfx_full_hdrlen(const message& msg) {
  uint64_t n = sizeof(msg_header) + uint64_t{sizeof(data_field)} * msg.header.data_field_count;
  if (!msg.header_fields) return n;
  for (uint16_t i = 0; i < msg.header_field_count; i++)
    n += sizeof(header_field) + uint64_t{msg.header_fields[i].length};
  return n;
}

// A field given no data (null) gets length zero bytes.
int16_t zfx_addhfield(message* msg, uint16_t type, uint16_t length, const void* data) {
  uint64_t grown = zfx_full_hdrlen(*msg) + sizeof(header_field) + length;
  if (grown > ZFX_HEADER_MAX) return 3;
  size_t n = msg->header_field_count;

  void* fields = zp_grow(msg->header_fields, (n + 1) * sizeof(header_field));
  if (!fields) return 1;
  msg->header_fields = static_cast<header_field*>(fields);

  void* slots = zp_grow(msg->header_field_data, (n + 1) * sizeof(char*));
  if (!slots) return 2;
  msg->header_field_data = static_cast<char**>(slots);

  char* buffer = nullptr;
  if (length != 0) {
    buffer = static_cast<char*>(zp_alloc(length));
    if (!buffer) return 4;
    if (data) std::memcpy(buffer, data, length);
    else std::memset(buffer, 0, length);
  }
  msg->header_fields[n].type = type;
  msg->header_fields[n].length = length;
  msg->header_field_data[n] = buffer;
  msg->header_field_count = static_cast<uint16_t>(n + 1);
  return 0;
}

int16_t zfx_adddfield(message* msg, uint16_t type, uint32_t length) {
  if (zfx_full_hdrlen(*msg) + sizeof(data_field) > ZFX_HEADER_MAX) return 2;
  size_t n = msg->header.data_field_count;

  void* fields = zp_grow(msg->data_fields, (n + 1) * sizeof(data_field));
  if (!fields) return 1;
  msg->data_fields = static_cast<data_field*>(fields);

  // Data fields lie back to back from the message's data_offset.
  uint32_t offset = 0;
  for (size_t i = 0; i < n; i++) offset += msg->data_fields[i].length;
  msg->data_fields[n].type = type;
  msg->data_fields[n].offset = offset;
  msg->data_fields[n].length = length;
  msg->header.data_field_count = static_cast<uint16_t>(n + 1);
  return 0;
}
