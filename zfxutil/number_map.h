// number_map.h: the old and new number of every message that a rebuild,
// purge or pack kept (--number-map FILE), for a board to move its readers'
// last-read pointers.
//
// The file is text in ASCII. Its first line is exactly
//
//   old new
//
// and every further line is one pair: the message's number before the run,
// one space, its number after it, both in decimal without sign or padding,
// each line ending with "\n":
//
//   old new
//   12 1
//   15 2
//   5092 3
//
// Lines come in ascending order of the new number; every new number lies in
// 1..4294967295 and stands once. An old number lies in 0..4294967295 and can
// stand more than once (or be 0) when the base held damaged numbers before
// the run; messages that the run removed have no line. A map with no
// messages is the first line alone.
//
// Reading takes exactly this, and also a "\r" before a line's "\n" and a
// last line without its "\n".
#ifndef ZFXUTIL_NUMBER_MAP_H
#define ZFXUTIL_NUMBER_MAP_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct number_pair {
  uint32_t old_number;
  uint32_t new_number;
};

// What the functions below return.
enum : int {
  NUMBER_MAP_OK = 0,
  NUMBER_MAP_BAD_INPUT = -1,  // *error: "line N: what is wrong"
  NUMBER_MAP_IO_FAILED = -2,  // the stream could not be read or written (errno)
};

// The first line; then one call per pair, in ascending order of new_number.
int number_map_write_header(std::FILE* out);
int number_map_write_pair(std::FILE* out, const number_pair& pair);

// Reads a whole map into *out.
int number_map_read(std::FILE* in, std::vector<number_pair>* out, std::string* error);

#endif
