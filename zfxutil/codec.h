// codec.h: bytes written as text, as the export formats write them.
//
// - UTF-8: a byte string is valid UTF-8 when it is a sequence of shortest-form
//   sequences of code points up to U+10FFFF, none of them a surrogate
//   (U+D800 to U+DFFF). Every other byte string is "8-bit".
// - base64: RFC 4648 with its standard alphabet (A-Z a-z 0-9 + /), padded with
//   '=' to a multiple of four characters, on one line. Decoding takes only
//   that form, with the unused bits of the last character 0, so that every
//   byte string has exactly one text.
// - hex: two lowercase hex digits a byte; decoding takes either case.
#ifndef ZFXUTIL_CODEC_H
#define ZFXUTIL_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>

// The length of the valid UTF-8 sequence that begins at p (1 to 4; never
// more than left), or 0 when none begins there.
size_t utf8_sequence_length(const unsigned char* p, size_t left);
bool valid_utf8(const std::string& s);

std::string base64_encode(const std::string& bytes);
// False, and *out unchanged, for text that is not canonical padded base64.
bool base64_decode(const std::string& text, std::string* out);

std::string hex_encode(const uint8_t* bytes, size_t length);
// False for text that is not an even number of hex digits.
bool hex_decode(const std::string& text, std::string* out);

// A piece of input quoted in an error message: in double quotes, cut after
// max bytes ("..." then follows), every byte that is not printable ASCII
// shown as '?', so that the message stays one clean line.
std::string quoted_excerpt(const std::string& text, size_t max);

#endif
