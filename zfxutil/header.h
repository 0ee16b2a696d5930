// header.h: reading a message's header the way a rebuild does, under the
// header's lock (taken only while the status lock is held).
#ifndef ZFXUTIL_HEADER_H
#define ZFXUTIL_HEADER_H

#include <cstdint>

#include "zfx.h"

// What read_header returns when the header's lock could not be had.
constexpr int16_t HEADER_LOCKED = 100;

// Locks the 70 bytes at m->index.header_offset, reads the header into *m
// and unlocks: ZFX_READ_OK (the record then owns buffers), HEADER_LOCKED,
// or another code of zfx_getmsghdr.
int16_t read_header(message* m, int16_t wait);

// Finds the index entry of a message number and reads its header: 0 and
// the record filled (owning buffers), or an exit status after a message.
// A header that holds another message than its entry names is refused.
// With keep_lock the header's lock stays held after a success.
int find_message(uint32_t number, message* m, int16_t wait, bool keep_lock = false);

#endif
