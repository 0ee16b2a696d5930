// rebuild.h: the rebuild of a base on its handle (zfx_rebuild, run.cpp):
// the state of one run, the header scan (scan.cpp) and the renumbering in
// the order of the old numbers (order.cpp).
//
// The rebuild takes the base's status lock for the whole run, empties the
// index and both maps (a base with STATUS_APPEND_ONLY keeps no maps), walks
// every message header in file order, numbers the live messages 1, 2, 3 and
// so on in file order, rewrites them with fresh index entries and map marks,
// stores the new counts and gives the lock up again. Every header stays
// locked from before it is read until its rewrite is written.
#ifndef ZFX_REBUILD_H
#define ZFX_REBUILD_H

#include <cstddef>
#include <cstdint>

#include "fileset.h"

// Every message indexed, in file order, for the renumbering: the number its
// header held and where it lies. Grown as the scan goes; failed when there
// was no memory for it.
struct kept_table {
  uint32_t* old_numbers;
  uint32_t* offsets;
  size_t count;
  size_t room;
  bool failed;
};

// The state of one run, from its start to its end.
struct rebuild_run {
  zfx_base* base;
  const zfx_rebuild_options* options;  // never null
  zfx_rebuild_result* result;          // the counts of the scan
  base_status status;                  // read once under the status lock
  bool maps;                           // the base keeps its maps (no STATUS_APPEND_ONLY)
  uint32_t next_number;                // the number the next indexed message receives
  uint32_t scan_limit;                 // length of the header file when the scan began
  uint64_t header_end;                 // the same, not cut to 32 bits: no write-back reaches past it
  int16_t unwritten_code;              // zfx_putmsg's code for the first live header left out, or 0
  int16_t unwritten_file;              // the file that write failed on (a zfx_file_kind)
  int32_t unwritten_reason;            // and the system's reason
  kept_table kept;                     // with options->keep_order only
};

// How many bytes of header blocks the scan, and the renumbering in the old
// order, lock, read and write back as one run; less than a block treats one
// header at a time (the way both fall back to wherever a run cannot be
// had). Short runs on Windows, where a lock keeps other programs from
// reading the bytes it holds.
#ifdef _WIN32
constexpr uint32_t REBUILD_RUN_BYTES = 64 * 1024;
#else
constexpr uint32_t REBUILD_RUN_BYTES = 256 * 1024;
#endif
extern uint32_t rebuild_run_bytes;  // REBUILD_RUN_BYTES; tests change it

// The header scan from status.headers_start up to scan_limit; raises
// next_number by one for every message it indexes.
void rebuild_scan(rebuild_run* run);

// A message is indexed under number with the old number it held at offset:
// recorded for the renumbering, or handed to options->kept.
void note_kept(rebuild_run* run, uint32_t old_number, uint32_t offset, uint32_t number);

// After the scan, with the status lock still held: numbers the messages of
// kept in the order of their old numbers, rewriting their headers' numbers
// (under their locks) and the index in number order, and hands them to
// options->kept. True, or false when a header or the index could not be
// rewritten or there was no memory for the tables (then none is handed on).
bool renumber_in_old_order(rebuild_run* run);

#endif
