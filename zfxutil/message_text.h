// message_text.h: one whole message as export writes it and import reads it.
//
// The record holds what a faithful copy of a message needs and nothing that
// the base derives when the message is added again:
// - number, index_time (seconds since 1970, UTC) and attr of the fixed part;
// - version and the fixed part's carried-unchanged bytes (its four unnamed
//   byte arrays, in their order, CARRIED_LEN bytes in all);
// - every header field in header order, each its type code and its bytes,
//   so that fields of any type, known or not, come back as they were;
// - every data field in order, each its type and its bytes.
// The id, the header length, data_offset, data_field_count and the data
// fields' offsets are not held: the base lays the data fields back to back
// when the message is added.
//
// The helpers below read the record the way the header reader fills a
// message's slots: the sender is the first sender field, the recipient and
// the subject the last field of their type.
#ifndef ZFXUTIL_MESSAGE_TEXT_H
#define ZFXUTIL_MESSAGE_TEXT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zfx.h"

// The data field type of a message's body text, as zfxutil writes it.
constexpr uint16_t DATA_FIELD_BODY = 0x0000;

constexpr size_t CARRIED_LEN = sizeof(msg_header::reserved_4) + sizeof(msg_header::reserved_12) +
                               sizeof(msg_header::reserved_30) + sizeof(msg_header::reserved_36);

// The most bytes a header field holds (its length is 16 bits), and the most
// header or data fields a message has.
constexpr size_t FIELD_BYTES_MAX = 0xFFFF;
constexpr size_t FIELD_COUNT_MAX = 0xFFFF;

// What writing and reading a message in one of the forms of a file (JSON
// Lines, jsonl.h; mbox, mbox.h) return.
enum : int {
  TEXT_OK = 0,          // a message written, or read into *out
  TEXT_END = 1,         // no more messages
  TEXT_BAD_INPUT = -1,  // *error: "line N: what is wrong"
  TEXT_IO_FAILED = -2,  // the stream could not be read or written (errno)
};

// One header field or data field.
struct field_bytes {
  uint16_t type = 0;
  std::string bytes;
};

struct message_text {
  uint32_t number = 0;      // 0 where the source gave none
  uint32_t index_time = 0;  // seconds since 1970, UTC
  uint16_t attr = 0;
  uint16_t version = ZFX_FORMAT_VERSION;
  std::array<uint8_t, CARRIED_LEN> carried{};
  std::vector<field_bytes> header_fields;
  std::vector<field_bytes> data_fields;
};

// The text of the first HF_FROM field, and of the last HF_TO
// and HF_SUBJECT field: null when there is none.
const std::string* message_sender(const message_text& m);
const std::string* message_recipient(const message_text& m);
const std::string* message_subject(const message_text& m);

// The data fields' bytes one after the other: the body as `read` shows it.
std::string message_body(const message_text& m);

// The sum of the data fields' lengths (64 bits: the record may hold more
// than a message can).
uint64_t message_data_length(const message_text& m);

bool carried_is_zero(const message_text& m);

// Why the record is not a message that a base can hold, or "" when it is:
// a field over FIELD_BYTES_MAX bytes, more than FIELD_COUNT_MAX header or
// data fields, data of 4 GiB or more, a version below ZFX_OLDEST_VERSION,
// or no sender, recipient or subject field (the reader needs all three).
// The header's overall limit is the library's to check when it is added.
std::string message_text_problem(const message_text& m);

// Fills *out from a header that zfx_getmsghdr read: everything but the data
// fields' bytes. data_fields gets one entry per data field, with its type and
// no bytes; the caller reads each field's m.data_fields[i].length bytes into
// it.
void message_text_from_header(const message& m, message_text* out);

// Puts the record's number, index_time, attr, version and carried bytes into
// a fixed part; the id, length, data_offset and data_field_count are left
// to the composer.
void message_text_to_header(const message_text& m, msg_header* out);

#endif
