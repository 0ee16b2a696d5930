// freestorage.cpp: giving a message's data blocks and header blocks back to
// the maps.
#include "fileset.h"

int16_t zb_freestorage(zfx_base* b, const message& msg, const base_status& status) {
  if (status.attributes & STATUS_APPEND_ONLY) return ZFX_FREE_OK;  // such a base keeps no maps
  // Each block of the message's data run is lowered once, however the data
  // fields share the blocks: the run is the one the rebuild counts.
  int16_t r = zb_freedata(b, msg.header.data_offset, zfx_msgdatlen(msg), 1);
  if (r != ZFX_FREE_OK) return r;
  return zb_freehdr(b, msg.index.header_offset - status.headers_start, msg.header.length);
}
