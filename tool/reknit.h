// reknit.h: the rebuild tool's run, its header scan and the renumbering in
// the order of the old numbers.
#ifndef REKNIT_H
#define REKNIT_H

#include <cstddef>
#include <cstdint>

#include "rebuild.h"
#include "zfx.h"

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

// The state of one run, from the opening of the base to its end.
struct rebuild_run {
  const rebuild_options* options;
  rebuild_outcome* outcome;  // the counts of the scan
  base_status status;        // read once under the status lock
  bool maps;                 // the base keeps its maps (no STATUS_APPEND_ONLY)
  uint32_t next_number;      // the number the next indexed message receives
  uint32_t scan_limit;       // length of the header file when the scan began
  uint64_t header_end;       // the same, not cut to 32 bits: no write-back reaches past it
  kept_table kept;           // with options->keep_order only
};

// How many bytes of header blocks the scan, and the renumbering in the old
// order, lock, read and write back as one run; less than a block treats one
// header at a time (the way both fall back to wherever a run cannot be
// had). Short runs on Windows, where a lock keeps other programs from
// reading the bytes it holds.
#ifdef _WIN32
constexpr uint32_t REKNIT_RUN_BYTES = 64 * 1024;
#else
constexpr uint32_t REKNIT_RUN_BYTES = 256 * 1024;
#endif
extern uint32_t reknit_run_bytes;  // REKNIT_RUN_BYTES; tests change it

// The whole run: banner, command line, rebuild. Exit status.
int reknit_main(int argc, char** argv);

// The header scan from status.headers_start up to scan_limit; raises
// next_number by one for every message it indexes.
void rebuild_scan(rebuild_run* run);

// A message is indexed under number with the old number it held at offset:
// recorded for the renumbering, or handed to options->kept.
void note_kept(rebuild_run* run, uint32_t old_number, uint32_t offset, uint32_t number);

// After the scan, with the status lock still held: numbers the messages of
// kept in the order of their old numbers, rewriting their headers' numbers
// (under their locks) and the index in number order. 0, or 1 when a header
// or the index could not be rewritten.
int16_t renumber_in_old_order(rebuild_run* run);

#endif
