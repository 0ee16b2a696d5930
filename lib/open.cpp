// open.cpp: opening and closing the file set, the two maps and the history
// file.
#include <cstring>

#include "fileset.h"

namespace {

// Opens one file of the base deny none with a stream: the stream, or null.
zp_stream* open_shared(zfx_base* b, int file) {
  zp_file* f = nullptr;
  int opened = zb_open_file(b, file, ZP_DENY_NONE, &f);
  // No system result exists for a name that did not fit, so a fixed reason is noted instead of the
  // open's outcome.
  if (opened == ZB_NAME_TOO_LONG) {
    zb_note_reason(b, file, ZFX_OSERROR_TOO_LONG);
    return nullptr;
  }
  zb_note_open(b, file, opened, f);
  if (opened != ZP_OK) return nullptr;
  zp_stream* s = zp_stream_attach(f);
  // Without a stream nothing else refers to f, so it is closed here.
  if (!s) zp_close(f);
  return s;
}

// Checks the base header under the status lock: ZFX_OPEN_OK, _LOCKED,
// _NOT_A_BASE or _TOO_OLD.
int16_t check_base_header(zfx_base* b, int16_t retry_time, void* hdr_buffer) {
  // Unbuffered, so that the read below takes the header from the file while the lock is held, with
  // nothing read ahead and kept past it.
  zp_stream_setbuf(b->set.hdr, hdr_buffer, ZP_UNBUFFERED, ZFX_HDR_BUFFER);
  if (zb_lockzfxhdr(b, retry_time) != ZFX_LOCK_OK) return ZFX_OPEN_LOCKED;
  base_header bh;
  // The read's count is not checked: after a short read the missing bytes are zero, and the code
  // below judges those.
  std::memset(&bh, 0, sizeof bh);
  zp_stream_rewind(b->set.hdr);
  zp_stream_read(b->set.hdr, &bh, 1, sizeof bh);
  int16_t code = zfx_base_header_code(bh);
  // On this path the lock is not given up here; zb_open closes the header stream at once.
  if (code != ZFX_OPEN_OK) return code;
  zb_unlockzfxhdr(b);
  zp_stream_rewind(b->set.hdr);
  return ZFX_OPEN_OK;
}

// Opens a map or the history file exclusively, with a stream that keeps
// pending output across seeks (nobody else can look at the file).
int16_t open_held(zfx_base* b, int file, int16_t retry_time, zp_stream** slot) {
  zp_file* f = nullptr;
  int16_t r = zb_open_exclusive(b, file, zp_seconds(), retry_time, &f);
  if (r != ZFX_EXCLUSIVE_OK) return r;
  zp_stream* s = zfx_attach(file, f);
  // zfx_attach has already closed f, so it must not be closed again. The slot changes only on
  // success.
  if (!s) return ZFX_EXCLUSIVE_NO_STREAM;
  *slot = s;
  return ZFX_EXCLUSIVE_OK;
}

int16_t close_held(zp_stream** slot) {
  if (!*slot) return ZFX_CLOSE_OK;
  // Output may still be pending in a lazy stream, so a failed write can first show here. The slot
  // is emptied even then, and a second close returns ZFX_CLOSE_OK.
  int r = zp_stream_close(*slot);
  *slot = nullptr;
  return r == 0 ? ZFX_CLOSE_OK : ZFX_CLOSE_UNWRITTEN;
}

}  // namespace

// Takes f over: when null is returned, the file is closed already.
zp_stream* zfx_attach(int file, zp_file* f) {
  zp_stream* s = zp_stream_attach(f);
  if (!s) {
    zp_close(f);
    return nullptr;
  }
  if (file == ZFX_HEADER_FILE) {
    void* buffer = zp_alloc(ZFX_HDR_BUFFER);
    if (!buffer) {
      zp_stream_close(s);
      return nullptr;
    }
    zp_stream_keep_buffer(s, buffer);
    zp_stream_setbuf(s, buffer, ZP_FULL, ZFX_HDR_BUFFER);
  } else if (file == ZFX_DATA_MAP || file == ZFX_HEADER_MAP || file == ZFX_HISTORY_FILE) {
    zp_stream_set_lazy(s, true);  // nobody else can look at it
  }
  return s;
}

// The three streams are overwritten without being closed, so a set that is still open must go
// through zb_close first. retry_time bounds only the wait for the status lock.
int16_t zb_open(zfx_base* b, int16_t retry_time) {
  b->set.hdr = b->set.dat = b->set.idx = nullptr;
  for (char* path : b->found) path[0] = '\0';  // every file is looked for anew
  if (zb_switch_pending(b)) return ZFX_OPEN_SWITCH_PENDING;
  b->set.hdr = open_shared(b, ZFX_HEADER_FILE);
  if (!b->set.hdr) return ZFX_OPEN_NO_HEADER_FILE;
  void* hdr_buffer = zp_alloc(ZFX_HDR_BUFFER);
  if (!hdr_buffer) {
    zfx_close_slot(&b->set.hdr);
    return ZFX_OPEN_NO_HEADER_FILE;
  }
  zp_stream_keep_buffer(b->set.hdr, hdr_buffer);

  int64_t length = zp_stream_length(b->set.hdr);
  // A file too short for a base header, such as an empty one of length 0, is opened without lock
  // or check.
  if (length >= static_cast<int64_t>(ZFX_BASE_HEADER_LEN)) {
    int16_t r = check_base_header(b, retry_time, hdr_buffer);
    if (r != ZFX_OPEN_OK) {
      zfx_close_slot(&b->set.hdr);
      return r;
    }
  }
  zp_stream_setbuf(b->set.hdr, hdr_buffer, ZP_FULL, ZFX_HDR_BUFFER);

  b->set.dat = open_shared(b, ZFX_DATA_FILE);
  if (!b->set.dat) {
    zfx_close_slot(&b->set.hdr);
    return ZFX_OPEN_NO_DATA_FILE;
  }
  b->set.idx = open_shared(b, ZFX_INDEX_FILE);
  if (!b->set.idx) {
    zfx_close_slot(&b->set.dat);
    zfx_close_slot(&b->set.hdr);
    return ZFX_OPEN_NO_INDEX_FILE;
  }
  return ZFX_OPEN_OK;
}

void zb_close(zfx_base* b) {
  zfx_map_cache_free(&b->data_map_cache);
  zfx_map_cache_free(&b->header_map_cache);
  zb_alone_close(b);
  zfx_close_slot(&b->set.idx);
  zfx_close_slot(&b->set.hdr);
  zfx_close_slot(&b->set.dat);
}

int16_t zb_open_da(zfx_base* b, int16_t retry_time) {
  // Comes before the open and is not undone here when that fails.
  zfx_map_cache_hold(&b->data_map_cache);
  return open_held(b, ZFX_DATA_MAP, retry_time, &b->set.da);
}
int16_t zb_open_ha(zfx_base* b, int16_t retry_time) {
  zfx_map_cache_hold(&b->header_map_cache);
  return open_held(b, ZFX_HEADER_MAP, retry_time, &b->set.ha);
}
int16_t zb_open_ch(zfx_base* b, int16_t retry_time) { return open_held(b, ZFX_HISTORY_FILE, retry_time, &b->set.ch); }
int16_t zb_close_da(zfx_base* b) {
  // The release is handed the map's stream, so it must precede close_held, which closes it and
  // empties the slot.
  if (b->set.da) zfx_map_cache_release(&b->data_map_cache, b->set.da);
  return close_held(&b->set.da);
}
int16_t zb_close_ha(zfx_base* b) {
  if (b->set.ha) zfx_map_cache_release(&b->header_map_cache, b->set.ha);
  return close_held(&b->set.ha);
}
int16_t zb_close_ch(zfx_base* b) { return close_held(&b->set.ch); }
