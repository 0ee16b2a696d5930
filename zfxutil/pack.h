// pack.h: what zfxutil pack's tests may change about it.
#ifndef ZFXUTIL_PACK_H
#define ZFXUTIL_PACK_H

#include <cstdint>

// The new files are written this many bytes at a time (the last piece of
// each file shorter; zfx_pack_options.write_bytes). Tests make it small,
// so that a pack of a few hundred messages makes many writes to be cut at.
constexpr uint32_t PACK_WRITE_BYTES = 1u << 20;
extern uint32_t pack_write_bytes;

#endif
