// keys.h: the index keys' parts, inside the library. zfx_indexkeys and
// zfx_crc16 (zfx.h) rest on them.
#ifndef ZFX_KEYS_H
#define ZFX_KEYS_H

#include <cstdint>

#include "header_view.h"
#include "zfx.h"

// zfx_indexkeys of a header viewed in memory, into entry.
void zfx_view_keys(const zfx_header_view& view, uint16_t mode, index_entry* entry);

#endif
