// rebuild_report.h: the library's rebuild (zfx_rebuild), run from zfxutil
// (rebuild, purge) as reknit runs it: without options, the same results.
#ifndef ZFXUTIL_REBUILD_REPORT_H
#define ZFXUTIL_REBUILD_REPORT_H

#include <cstdio>
#include <string>

#include "cli.h"
#include "zfx.h"

// Rebuilds the base in zfx_file, whose header, data and index files must
// exist (no file set open), as the command line asks: --mail, --keep-order,
// --wait, and --number-map FILE, to which the old and new number of every
// message kept go (a number map, number_map.h); the file is removed again
// when the rebuild stops before changing anything. 0 (EXIT_DONE) and *out
// filled when the rebuild was made whole; else an exit status after a
// message, and then the rebuild is not to be reported as made, whatever
// *out holds (a base that is not whole stops it before *out is filled). A
// rebuild that ran but could not write something at its end (a header, the
// status, a map, the renumbering) gives EXIT_REFUSED after saying what; its
// number map stays, since the headers it wrote carry the new numbers,
// unless the renumbering in the old order failed (it handed none on).
int rebuild_now(const args& a, zfx_rebuild_result* out);

// The number map a rebuild writes as it goes (--number-map FILE).
struct number_map_file {
  const char* path = nullptr;  // null: none asked for
  std::FILE* out = nullptr;
  bool failed = false;
};

// rebuild_now in two parts, for a rebuild that runs inside another
// operation on a handle (zfx_purge): the rebuild's options from the command
// line, the number map opened (0, or an exit status after a message); and,
// after the rebuild returned r with out, what rebuild_now says and returns
// for them (the map closed, and removed where it would tell nothing true).
int rebuild_start(const args& a, zfx_rebuild_options* o, number_map_file* map);
int rebuild_end(const zfx_base* base, int16_t r, const zfx_rebuild_result& out, number_map_file* map);

// Refuses a --number-map that is empty or names a file of the base (its
// files, their new files during a pack, the switch journal): 0, or
// EXIT_USAGE after a message. Asked before anything is changed; zfx_file
// holds the base's name.
int check_number_map(const args& a);

// What a rebuild found, for the summary line: "3 deleted and 1 unreadable
// left out", or "" when it left nothing out.
std::string left_out(const zfx_rebuild_result& out);

#endif
