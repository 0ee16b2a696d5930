// create.cpp: turning the current file set into an empty base, and cutting
// the header file to nothing.
//
// A new base reaches the disk in two steps, so that a power cut leaves the
// old base or the new one, never old headers without their data: first the
// new base header and status, flushed; then the header file is cut to them,
// the data and index files emptied and the maps and history file removed,
// in this order, and all of it flushed. A cut in between leaves the new
// status over the old headers and data, which a rebuild turns back into the
// old messages (numbered anew, with the new settings). The file system keeps
// its own records of sizes and removals in order, so the data file is never
// emptied on the disk while the headers that point into it are still there.
#include <cstring>

#include "fileset.h"

namespace {

// Moves a shared-file stream to offset 0 (writing out what it buffers) and
// sets its file's size. True when both worked.
bool cut(zp_stream* s, uint64_t size) {
  bool ok = zp_stream_seek(s, 0, ZP_SEEK_SET) == 0;
  return zp_stream_set_size(s, size) == ZP_OK && ok;
}

// A file that cannot be removed is passed over; zfx_oserror tells the
// caller why.
void delete_file(zfx_base* b, int file) {
  char name[128];
  if (!zb_filename(b, name, file)) return;
  zb_note_reason(b, file, zp_delete(name) < 0 ? zp_error() : ZFX_OSERROR_NONE);
}

}  // namespace

int16_t zb_initbase(zfx_base* b, uint32_t setting_a, uint32_t setting_b, uint16_t setting_c,
                     uint16_t attributes, int16_t retry_time) {
  zp_stream* hdr = b->set.hdr;
  if (!hdr || !b->set.dat || !b->set.idx) return ZFX_INIT_FAILED;

  // A header file shorter than the status region holds no status that
  // anyone could be changing: it is written without the lock.
  if (zp_stream_length(hdr) >= ZFX_STATUS_REGION_LEN && zb_lockzfxhdr(b, retry_time) != ZFX_LOCK_OK)
    return ZFX_INIT_LOCKED;

  base_header bh;
  std::memcpy(bh.id, ZFX_BASE_ID, ZFX_ID_LEN);
  bh.version = ZFX_FORMAT_VERSION;
  bh.length = ZFX_STATUS_REGION_LEN;
  base_status st;
  st.last_number = 0;
  st.message_count = 0;
  st.headers_start = ZFX_STATUS_REGION_LEN;
  st.setting_a = setting_a;
  st.setting_b = setting_b;
  st.setting_c = setting_c;
  st.attributes = attributes;

  bool ok = true;
  zp_stream_rewind(hdr);
  ok &= zp_stream_write(hdr, &bh, 1, sizeof bh) == sizeof bh;
  ok &= zp_stream_write(hdr, &st, 1, sizeof st) == sizeof st;
  ok &= zp_stream_seek(hdr, 0, ZP_SEEK_SET) == 0;  // writes the 32 bytes out
  // Without the new status on the disk, cutting the files could leave the
  // old status over an emptied base: nothing more is done.
  if (!ok || zp_stream_sync(hdr) != 0) {
    zb_unlockzfxhdr(b);
    return ZFX_INIT_FAILED;
  }
  ok &= zp_stream_set_size(hdr, ZFX_STATUS_REGION_LEN) == ZP_OK;
  ok &= zp_stream_flush(hdr) == 0;

  ok &= cut(b->set.dat, 0);
  ok &= cut(b->set.idx, 0);

  // The maps and the history file come back empty at their next opening.
  delete_file(b, ZFX_DATA_MAP);
  delete_file(b, ZFX_HEADER_MAP);
  delete_file(b, ZFX_HISTORY_FILE);

  ok &= zp_stream_sync(b->set.dat) == 0;
  ok &= zp_stream_sync(b->set.idx) == 0;
  ok &= zp_stream_sync(hdr) == 0;

  zb_unlockzfxhdr(b);  // also when no lock was taken
  return ok ? ZFX_INIT_OK : ZFX_INIT_FAILED;
}

int16_t zb_truncate_hdrfile(zfx_base* b, int16_t retry_time) {
  uint32_t start = zp_seconds();
  zp_stream* hdr = b->set.hdr;
  if (!hdr) return ZFX_TRUNCATE_FAILED;
  zp_stream_seek(hdr, 0, ZP_SEEK_SET);
  for (;;) {
    int r = zp_stream_set_size(hdr, 0);
    if (r == ZP_OK) return ZFX_TRUNCATE_OK;
    if (r != ZP_ACCESS_DENIED) return ZFX_TRUNCATE_FAILED;
    if (!zfx_try_again(start, retry_time, ZFX_SIGNED)) return ZFX_TRUNCATE_DENIED;
  }
}
