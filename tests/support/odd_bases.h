// odd_bases.h: small bases damaged in the ways a rebuild must take care of:
// headers that stop short of a whole block or run past the file's end or
// over later headers, deleted headers and zero blocks, shared data blocks,
// headers past 32,767 bytes, headers that reach over many blocks, a base
// that keeps no maps. Each is built byte by byte.
#ifndef ZFX_ODD_BASES_H
#define ZFX_ODD_BASES_H

#include <string>
#include <vector>

#include "zfx_test.h"

struct odd_base {
  const char* name;
  base_status status;
  std::vector<bytes> pieces;  // the header file after the status, in order
  size_t data_length;
};

std::vector<odd_base> odd_bases();

// The first length bytes of b.
bytes cut(bytes b, size_t length);

// Writes five files of the base under the base name (a path without
// extension): its header file, a data file of data_length bytes, and a
// stale index and stale maps; no history file.
void write_odd_base(const odd_base& o, const std::string& name);

#endif
