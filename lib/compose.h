// compose.h: what composing and adding a message share.
#ifndef ZFX_COMPOSE_H
#define ZFX_COMPOSE_H

#include <cstdint>

#include "zfx.h"

// The id that begins every message header.
constexpr char ZFX_HEADER_ID[4] = {'Z', 'H', 'D', '\x1a'};

// The longest message header: header lengths are signed 16-bit values.
constexpr uint64_t ZFX_HEADER_MAX = 32767;

// The header's true length (70 + 10 per data field + 4 plus the data length
// per header field), counted wide enough that it never wraps.
uint64_t zfx_full_hdrlen(const message& msg);

#endif
