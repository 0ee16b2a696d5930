// rebuild.h: the rebuild of a message base, as reknit does it, for the
// programs of this project that rebuild a base (reknit itself, and zfxutil's
// rebuild and purge).
//
// The rebuild opens the base named in zfx_file, takes its status lock for
// the whole run, empties the index and both maps (a base with
// STATUS_APPEND_ONLY keeps no maps), walks every message header in file
// order, numbers the live messages 1, 2, 3 and so on in file order, rewrites
// them with fresh index entries and map marks, stores the new counts and
// closes the base again. Every header stays locked from before it is read
// until its rewrite is written.
#ifndef REKNIT_REBUILD_H
#define REKNIT_REBUILD_H

#include <cstdint>
#include <cstdio>

#include "zfx.h"

struct rebuild_options {
  bool mail_mode = false;  // the keys of a mail base (the users' numbers)
  int16_t retry_time = 10;  // seconds every lock and exclusive open is retried
  // Numbers the messages in the order of their old numbers instead of file
  // order (ties, and old numbers that are 0 or above the status's last
  // number, by file order): a second pass over the rebuilt base renumbers the
  // headers and puts the index in number order. It holds a table of every
  // message, about 32 bytes each.
  bool keep_order = false;
  // Where the listing goes (a line per header position, the failures of
  // single headers, "\nDone.\n" and the failures at the end, as reknit
  // prints them); null: nowhere.
  std::FILE* listing = nullptr;
  // Called for every message indexed, in the order of the new numbers, with
  // the number its header held before and the one it holds now.
  void (*kept)(uint32_t old_number, uint32_t new_number, void* context) = nullptr;
  void* context = nullptr;
};

// Where a rebuild that changed nothing stopped.
enum rebuild_stop {
  REBUILD_RAN,       // the run reached its end
  REBUILD_OPEN,      // zfx_open failed
  REBUILD_LOCK,      // zfx_lockzfxhdr failed
  REBUILD_STATUS,    // zfx_getstatus failed
  REBUILD_OPEN_HA,   // zfx_open_ha failed
  REBUILD_OPEN_DA,   // zfx_open_da failed
};

struct rebuild_outcome {
  rebuild_stop stop = REBUILD_RAN;
  int16_t code = 0;           // the failing operation's result, when stop is not REBUILD_RAN
  int read_only = -1;         // the file (a zfx_file_kind) that stopped the run because it may
                              // only be read, or -1
  uint32_t indexed = 0;       // messages numbered and indexed
  uint32_t deleted = 0;       // deleted headers left out
  uint32_t unreadable = 0;    // positions where no header could be locked or read
  uint32_t unwritten = 0;     // live headers whose write-back failed: left out
  int16_t put_status = 0;     // zfx_putstatus at the end
  int16_t close_ha = 0;       // zfx_close_ha and zfx_close_da at the end
  int16_t close_da = 0;
  int16_t renumbered = 0;     // keep_order: 0, or 1 when a header or the index could not be rewritten
};

// The operation that stop names ("zfx_open" for REBUILD_OPEN), or "".
const char* rebuild_stop_name(rebuild_stop stop);

// Rebuilds the base named in zfx_file (no file set may be open). A run that
// stops before it changed anything removes again the files it created by
// opening them. A base whose files may only be read is not rebuilt: its
// open stops the run as a file that could not be opened did (REBUILD_OPEN
// with the code of the file's open, or REBUILD_OPEN_HA / _DA with
// ZFX_EXCLUSIVE_FAILED), and read_only names the file.
rebuild_outcome rebuild_base(const rebuild_options& options);

#endif
