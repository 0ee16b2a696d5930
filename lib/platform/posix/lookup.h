// lookup.h: case-blind file name lookup for POSIX file systems.
#ifndef ZFX_POSIX_LOOKUP_H
#define ZFX_POSIX_LOOKUP_H

#include <cstddef>

// Writes into out (cap bytes) the path to open for name: the name itself when
// it exists, else the name with each component replaced by the one directory
// entry that matches it without regard to case. 0, or ZP_ERROR_AMBIGUOUS
// when two entries match equally well, or ZP_ERROR_TOO_LONG when the path
// does not fit.
int zp_lookup(const char* name, char* out, size_t cap);

#endif
