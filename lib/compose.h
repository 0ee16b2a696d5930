// compose.h: what composing, adding and reading a message share.
#ifndef ZFX_COMPOSE_H
#define ZFX_COMPOSE_H

#include <cstddef>
#include <cstdint>

#include "zfx.h"

// Whether the reader takes a header with this fixed part at all: its id is
// ZFX_HEADER_ID and its version at least ZFX_OLDEST_VERSION. Also what the
// reader's codes ZFX_READ_NOT_A_HEADER and ZFX_READ_TOO_OLD tell apart.
bool zfx_header_id_readable(const msg_header& h);
bool zfx_header_version_readable(const msg_header& h);
// Whether the record holds the header fields that every readable header
// has: a sender, a recipient and a subject (the reader's ZFX_READ_NO_TEXTS).
bool zfx_header_texts_present(const message& msg);

// The header as it goes to disk, zero fill included, laid out in image
// (cap bytes): its length, or 0 when it does not fit or the record lacks an
// array that its counts promise.
size_t zfx_header_image(const message& msg, uint8_t* image, size_t cap);

#endif
