// audit.h: the audit of zfx_check, shared by its passes: the index against
// the status and its headers (check_index.cpp), the header file in file
// order with the steps of a rebuild (check_headers.cpp), and both maps
// against what the headers use (check_maps.cpp).
//
// Memory: one bit per header block and per data block, counts only for data
// blocks that several messages share, and 24 bytes for every header the
// index points at (zb_header_facts).
#ifndef ZFX_CHECK_AUDIT_H
#define ZFX_CHECK_AUDIT_H

#include <cstdint>

#include "blockset.h"
#include "engine/engine.h"

#if defined(__GNUC__)
#define ZB_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZB_PRINTF(f, a)
#endif

// What the pass over the headers needs of a header, so that one that the
// index pass read already is not read a second time.
struct zb_header_facts {
  uint32_t block;        // its first header block
  uint32_t step;         // bytes from it to the next position
  uint32_t number;
  uint32_t data_offset;
  uint32_t data_blocks;  // the data blocks its data run takes
  bool deleted;
  bool data_past_end;    // a data field reaches past the data file's end
};

// The header run read last, and the length of the next one (check_read.cpp).
struct zb_header_runs {
  zfx_hdrrun run;
  bool held;        // the run holds bytes read under the status lock held now
  uint32_t length;  // the length of the next run read
  uint32_t served;  // headers taken from the run
};

struct zb_audit {
  zfx_base* b;
  int16_t wait;
  int keys;  // ZFX_KEYS_FOUND, ZFX_KEYS_OF_BOARD or ZFX_KEYS_OF_MAIL
  const zfx_check_options* options;
  zfx_check_report* report;
  uint32_t finding_capacity;
  base_status status;
  bool maps;            // the base keeps block maps
  uint32_t hdr_length;  // lengths of the files, at most 0xFFFFFFFF
  uint32_t dat_length;
  uint32_t hdr_blocks;  // header blocks from headers_start to the header file's end
  uint32_t dat_blocks;  // started data blocks of the data file
  zb_blockset live_headers;     // header blocks of live headers
  zb_blockset deleted_headers;  // header blocks of deleted ones
  zb_blockset indexed;          // first blocks of headers that an entry agrees with
  zb_refcount live_data;        // data block references of live headers
  zb_refcount deleted_data;     // and of deleted ones, perhaps not freed yet
  zb_header_facts* seen;        // every header the index pass read, by block
  uint32_t seen_count;
  uint32_t seen_capacity;
  bool unread;     // a header was locked by another program
  bool no_memory;  // memory ran out: the audit stops with ZFX_E_NO_MEMORY
  zb_header_runs runs;
};

// A finding: the record's fields (its kind, file, and what it concerns) and
// its line, formatted. repairable: a rebuild leaves no trace of it.
struct zb_about {
  int16_t kind;
  int16_t file;
  uint32_t entry = ZFX_NO_ENTRY;
  uint32_t number = 0;
  uint64_t offset = 0;
  uint32_t block = 0;
  uint32_t blocks = 0;
};
void zb_found(zb_audit* a, bool repairable, const zb_about& about, const char* format, ...) ZB_PRINTF(4, 5);
// The same for a note, which is no problem.
void zb_noted(zb_audit* a, const zb_about& about, const char* text);

// A count with its noun: "1 entry", "2 entries". Into out (at least 48
// bytes); returns out.
const char* zb_counted(char* out, uint64_t n, const char* one, const char* many);

// A count, offset or length as printf's %llu takes it.
inline unsigned long long zb_ull(uint64_t v) { return v; }

// What the audit takes from a header it read.
struct zb_header {
  msg_header header;     // the fixed part
  uint64_t length;       // its true length (zfx_full_hdrlen)
  uint32_t data_length;  // the data run's length (zfx_msgdatlen)
  uint64_t reach;        // the bytes its data fields reach from data_offset (0 when none holds bytes)
  bool keys_agree;       // the entry asked about has the keys that a rebuild forms from it
};

// Reads the header at offset (an index entry's, or a position of the
// header file) under its lock, a run of header blocks at a time: ZFX_READ_OK
// and *h filled, ZB_HEADER_LOCKED, or another code of zfx_getmsghdr. With an
// entry, h->keys_agree tells whether the entry's keys are those that a
// rebuild of the audit's kind forms (ZFX_KEYS_FOUND: either kind). The
// status lock is held.
constexpr int16_t ZB_HEADER_LOCKED = 100;
int16_t zb_audit_read(zb_audit* a, uint32_t offset, const index_entry* entry, zb_header* h);
// Reads up to count index entries from position first into out, in one
// read: the number read.
uint32_t zb_audit_entries(zb_audit* a, uint32_t first, index_entry* out, uint32_t count);

// The facts of the header at offset.
zb_header_facts zb_facts_of(const zb_audit& a, const zb_header& h, uint32_t offset);

void zb_check_index(zb_audit* a);
void zb_check_headers(zb_audit* a);
void zb_check_maps(zb_audit* a);

#endif
