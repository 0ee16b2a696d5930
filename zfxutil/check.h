// check.h: the audit of zfxutil check. It compares the status, the index,
// the headers and the maps with each other and with what a rebuild would
// make of them, reads everything through the library under the status lock
// and the header locks, and writes nothing.
#ifndef ZFXUTIL_CHECK_H
#define ZFXUTIL_CHECK_H

#include <cstdint>
#include <vector>

#include "blockset.h"
#include "cli.h"
#include "zfx.h"

// What the pass over the headers needs of a header, so that one that the
// index pass read already is not read a second time.
struct header_facts {
  uint32_t block;        // its first header block
  uint32_t step;         // bytes from it to the next position
  uint32_t number;
  uint32_t data_offset;
  uint32_t data_blocks;  // the data blocks its data run takes
  bool deleted;
  bool data_past_end;    // a data field reaches past the data file's end
};

// Which index keys count as right.
enum key_mode { KEYS_EITHER, KEYS_BOARD, KEYS_MAIL };

struct audit {
  base_status status;
  int16_t wait;
  key_mode keys;
  bool maps;            // the base keeps block maps
  uint32_t hdr_length;  // lengths of the files, at most 0xFFFFFFFF
  uint32_t dat_length;
  uint32_t hdr_blocks;  // header blocks from headers_start to the header file's end
  uint32_t dat_blocks;  // started data blocks of the data file
  blockset live_headers;     // header blocks of live headers
  blockset deleted_headers;  // header blocks of deleted ones
  blockset indexed;          // first blocks of headers that an entry agrees with
  refcount live_data;        // data block references of live headers
  refcount deleted_data;     // and of deleted ones, perhaps not freed yet
  std::vector<header_facts> seen;  // every header the index pass read, by block
  uint32_t entries;
  uint32_t live;
  uint32_t deleted;
  bool unread;       // a header was locked by another program
  uint32_t problems;
  uint32_t lasting;  // problems that a rebuild leaves
};

// Reports one problem on its own line. repairable: a rebuild by reknit
// leaves no trace of it.
void problem(audit* a, bool repairable, const char* format, ...) ZFXUTIL_PRINTF(3, 4);

// The facts of the header at offset, read into m.
header_facts facts_of(const audit& a, const message& m, uint32_t offset);

void check_index(audit* a);
void check_headers(audit* a);
void check_maps(audit* a);

#endif
