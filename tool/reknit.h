// reknit.h: the rebuild tool's run, its header scan and its index keys.
#ifndef REKNIT_H
#define REKNIT_H

#include <cstdint>

#include "zfx.h"

// The state of one run, from the command line to the end of the scan.
struct rebuild_run {
  bool mail_mode;        // /M: numeric keys of a mail base
  base_status status;    // read once under the status lock
  uint32_t next_number;  // the number the next indexed message receives
  uint32_t scan_limit;   // length of the header file when the scan began
  uint64_t header_end;   // the same, not cut to 32 bits: no write-back reaches past it
};

// How many bytes of header blocks the scan locks, reads and writes back as
// one run; 0 treats one header at a time (the way the scan falls back to
// wherever a run cannot be had). Short runs on Windows, where a lock keeps
// other programs from reading the bytes it holds.
#ifdef _WIN32
constexpr uint32_t REKNIT_RUN_BYTES = 64 * 1024;
#else
constexpr uint32_t REKNIT_RUN_BYTES = 256 * 1024;
#endif
extern uint32_t reknit_run_bytes;  // REKNIT_RUN_BYTES; tests change it

// The whole run: banner, command line, reset, scan, status. Exit status.
int reknit_main(int argc, char** argv);

// The header scan from status.headers_start up to scan_limit; raises
// next_number by one for every message it indexes.
void rebuild_scan(rebuild_run* run);

#endif
