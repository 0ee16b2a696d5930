// sync.cpp: putting what this program wrote to the base on the disk.
//
// Writes reach the system's cache at once and the disk later: a program
// that ends, even one that is killed, loses nothing, but a power cut loses
// what was not yet on the disk, in any order. zfx_sync asks for the disk,
// file by file, and waits for each.
#include "fileset.h"

int16_t zb_sync(zfx_base* b) {
  zp_stream* const order[] = {b->set.dat, b->set.da, b->set.ha, b->set.idx, b->set.hdr};
  int16_t result = ZFX_SYNC_OK;
  for (zp_stream* s : order) {
    if (s && zp_stream_sync(s) != 0) result = ZFX_SYNC_FAILED;
  }
  return result;
}
