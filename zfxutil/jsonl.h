// jsonl.h: messages as JSON Lines, one message a line.
//
// Each line is one JSON object (RFC 8259, UTF-8) and ends with "\n". The
// writer puts the keys in this order, without spaces:
//
//   {"number":12,"time":1700000000,"attr":0,"version":288,
//    "header_fields":[{"type":0,"text":"Anna"},{"type":48,"text":"All"},
//                     {"type":96,"text":"Hello"},{"type":1,"base64":"AQA="}],
//    "data_fields":[{"type":0,"text":"Hi all.\n"}]}
//
// (shown here on three lines; in the file it is one). The keys:
//
//   number         the message number, 0 to 4294967295 (reading: optional,
//                  0 when absent)
//   time           the index time: seconds since 1970-01-01 00:00 UTC,
//                  0 to 4294967295 (required)
//   attr           the message flags, 0 to 65535; 16 is deleted (optional, 0)
//   version        the header version, 272 (0x0110) to 65535 (optional,
//                  288 = 0x0120)
//   carried        the fixed part's 46 carried-unchanged bytes as 92 hex
//                  digits; written only when one of them is not 0
//                  (optional, all 0)
//   header_fields  the header fields in header order (required; it must hold
//                  a sender (type 0), a recipient (48) and a subject (96))
//   data_fields    the data fields in order; the body is their bytes one
//                  after the other (optional, none)
//
// A field is an object with "type" (0 to 65535) and its bytes as exactly
// one of:
//   "text"    a JSON string, used when the bytes are valid UTF-8: the
//             string's UTF-8 bytes are the field's bytes (control characters
//             and NUL are escaped as JSON escapes them);
//   "base64"  the bytes in padded base64 (RFC 4648), used for every other
//             byte string (8-bit texts, binary values).
// A header field holds at most 65535 bytes, a message at most 65535 fields of
// each kind and less than 4 GiB of data.
//
// Reading takes exactly this: numbers as JSON integers, no other keys, no
// other value types. Blank lines are passed over; a "\r" before the "\n"
// counts as white space. The first line that breaks a rule ends the reading
// with one line of text: "line N: what is wrong".
#ifndef ZFXUTIL_JSONL_H
#define ZFXUTIL_JSONL_H

#include <cstdio>
#include <string>

#include "line_reader.h"
#include "message_text.h"

// The message as one line, "\n" included.
std::string jsonl_line(const message_text& m);
// Writes that line: TEXT_OK or TEXT_IO_FAILED.
int jsonl_write(std::FILE* out, const message_text& m);

// Reads one line's message into *out: TEXT_OK, or TEXT_BAD_INPUT with
// *error saying what is wrong (without "line N: ").
int jsonl_parse(const std::string& line, message_text* out, std::string* error);

// Reads the next message from the reader's stream, passing over blank lines:
// TEXT_OK, TEXT_END (no more lines), TEXT_BAD_INPUT or TEXT_IO_FAILED. Set the reader up
// with line_reader_init.
int jsonl_read(line_reader* in, message_text* out, std::string* error);

#endif
