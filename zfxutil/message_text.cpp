// message_text.cpp: the record's helpers and its checks.
#include "message_text.h"

#include <cstring>

namespace {

// Returns a pointer into m.header_fields, so it holds only until that vector or the field's string
// changes. With types 0x0030, 0x0060, 0x0030, a search for 0x0030 gives the first entry when last
// is false, and the third when it is true.
const std::string* find_field(const message_text& m, uint16_t type, bool last) {
  const std::string* found = nullptr;
  for (const field_bytes& f : m.header_fields) {
    if (f.type != type) continue;
    found = &f.bytes;
    if (!last) break;
  }
  return found;
}

// The carried-unchanged arrays of the fixed part, in their order.
struct carried_part {
  size_t offset;
  size_t length;
};
// Both copy directions walk this table and pack the arrays without gaps into carried, so its order
// fixes which carried byte belongs to which array. The lengths must add up to CARRIED_LEN, or the
// copies would leave bytes out or run past the end of carried.
constexpr carried_part CARRIED_PARTS[] = {
    {offsetof(msg_header, reserved_4), sizeof(msg_header::reserved_4)},
    {offsetof(msg_header, reserved_12), sizeof(msg_header::reserved_12)},
    {offsetof(msg_header, reserved_30), sizeof(msg_header::reserved_30)},
    {offsetof(msg_header, reserved_36), sizeof(msg_header::reserved_36)},
};

}  // namespace

const std::string* message_sender(const message_text& m) { return find_field(m, HF_FROM, false); }
const std::string* message_recipient(const message_text& m) { return find_field(m, HF_TO, true); }
const std::string* message_subject(const message_text& m) { return find_field(m, HF_SUBJECT, true); }

std::string message_body(const message_text& m) {
  std::string body;
  body.reserve(static_cast<size_t>(message_data_length(m)));
  for (const field_bytes& d : m.data_fields) body += d.bytes;
  return body;
}

uint64_t message_data_length(const message_text& m) {
  uint64_t n = 0;
  for (const field_bytes& d : m.data_fields) n += d.bytes.size();
  return n;
}

bool carried_is_zero(const message_text& m) {
  for (uint8_t b : m.carried) {
    if (b != 0) return false;
  }
  return true;
}

// The first problem found is the one returned, and fields are counted from 1 in its text.
std::string message_text_problem(const message_text& m) {
  if (m.header_fields.size() > FIELD_COUNT_MAX) return "more than 65535 header fields";
  if (m.data_fields.size() > FIELD_COUNT_MAX) return "more than 65535 data fields";
  for (size_t i = 0; i < m.header_fields.size(); i++) {
    if (m.header_fields[i].bytes.size() > FIELD_BYTES_MAX)
      return "header field " + std::to_string(i + 1) + " holds more than 65535 bytes";
  }
  // A sum of 4294967295 bytes still passes; one more does not.
  if (message_data_length(m) > UINT32_MAX) return "the data fields hold 4 GiB or more";
  if (m.version < ZFX_OLDEST_VERSION) return "header version below 0x0110, which no reader takes";
  // Only a missing field fails here: a sender that is present but empty gives a non-null pointer
  // and passes.
  if (!message_sender(m)) return "no sender field (type 0x0000)";
  if (!message_recipient(m)) return "no recipient field (type 0x0030)";
  if (!message_subject(m)) return "no subject field (type 0x0060)";
  return "";
}

void message_text_from_header(const message& m, message_text* out) {
  *out = message_text{};
  out->number = m.header.number;
  out->index_time = m.header.index_time;
  out->attr = m.header.attr;
  out->version = m.header.version;
  const uint8_t* fixed = reinterpret_cast<const uint8_t*>(&m.header);
  size_t at = 0;
  for (const carried_part& p : CARRIED_PARTS) {
    std::memcpy(out->carried.data() + at, fixed + p.offset, p.length);
    at += p.length;
  }
  out->header_fields.resize(m.header_field_count);
  for (uint16_t i = 0; i < m.header_field_count; i++) {
    out->header_fields[i].type = m.header_fields[i].type;
    const char* data = m.header_field_data[i];
    // A null pointer leaves the field empty but keeps its type and place. The explicit length
    // keeps zero bytes inside the field.
    if (data) out->header_fields[i].bytes.assign(data, m.header_fields[i].length);
  }
  out->data_fields.resize(m.header.data_field_count);
  // Until the caller fills in the bytes, message_data_length gives 0 and message_body an empty
  // string for this record.
  for (uint16_t i = 0; i < m.header.data_field_count; i++) out->data_fields[i].type = m.data_fields[i].type;
}

// Members not assigned here keep what *out held before. The record's limits are not checked here;
// message_text_problem does that.
void message_text_to_header(const message_text& m, msg_header* out) {
  out->number = m.number;
  out->index_time = m.index_time;
  out->attr = m.attr;
  out->version = m.version;
  uint8_t* fixed = reinterpret_cast<uint8_t*>(out);
  size_t at = 0;
  for (const carried_part& p : CARRIED_PARTS) {
    // Takes the bytes from the same position in carried where message_text_from_header put them,
    // so each array comes back unchanged.
    std::memcpy(fixed + p.offset, m.carried.data() + at, p.length);
    at += p.length;
  }
}
