// addmsg.cpp: adding a composed message to the open base.
//
// The status lock is taken first and held until the header and its index
// entry are written, so that adders in other processes never take the same
// number, index position or header space. The header map is open only while
// the header's space is reserved: its stream keeps the new entries buffered
// until it is closed, so the close is where writing them can fail, and such a
// failure counts as the allocator's, before the status is touched.
#include "compose.h"
#include "fileset.h"

namespace {

// Gives the map back before the lock, so that the next adder, once it has
// the lock, finds the map free to open.
int16_t stop_adding(bool map_open, int16_t code) {
  if (map_open) zfx_close_ha();
  zfx_unlockzfxhdr();
  return code;
}

int32_t reserve_header(uint16_t storage, const base_status& status, uint16_t length) {
  switch (storage) {
    case STORE_APPEND_ONLY:
      // ZFX_NO_TAIL (no length for the header file) reads as ZFX_NO_OFFSET.
      return static_cast<int32_t>(zfx_tailofhdrs(status.headers_start));
    case STORE_AT_END:
      return zfx_appendhdr(length);
    default:
      return zfx_allochdr(length);
  }
}

}  // namespace

int16_t zfx_addmsg(message* msg, base_status* status, uint16_t storage, int16_t retry_time) {
  if (zfx_full_hdrlen(*msg) > ZFX_HEADER_MAX) return ZFX_ADD_TOO_LONG;
  // A header that the reader refuses would be counted and indexed, yet no
  // reader could ever take it again.
  if (!zfx_header_id_readable(msg->header) || !zfx_header_version_readable(msg->header)) return ZFX_ADD_UNREADABLE;

  if (zfx_lockzfxhdr(retry_time) != ZFX_LOCK_OK) return ZFX_ADD_LOCKED;
  if (zfx_getstatus(status) != ZFX_STATUS_OK) return stop_adding(false, ZFX_ADD_NO_STATUS);

  bool map_open = storage != STORE_APPEND_ONLY;
  if (map_open) {
    int16_t r = zfx_open_ha(retry_time);
    if (r != ZFX_EXCLUSIVE_OK) return stop_adding(false, r);
  }

  msg->header.length = static_cast<uint16_t>(zfx_msghdrlen(*msg));
  int32_t r = reserve_header(storage, *status, msg->header.length);
  if (r == ZFX_NO_OFFSET) return stop_adding(map_open, ZFX_ADD_NO_SPACE);
  if (map_open && zfx_close_ha() != ZFX_CLOSE_OK) return stop_adding(false, ZFX_ADD_NO_SPACE);
  // A header that would end past the last 32-bit offset has no place:
  // header-file offsets are 32-bit, so its own offset or the next header's
  // would wrap to the start of the file.
  uint64_t end = uint64_t{status->headers_start} + static_cast<uint32_t>(r) +
                 uint64_t{zfx_hdrblkcount(msg->header.length)} * HEADER_BLOCK_LEN;
  if (end > ZFX_OFFSET_LIMIT) return stop_adding(false, ZFX_ADD_NO_SPACE);

  status->last_number += 1;
  msg->header.number = status->last_number;
  msg->index.number = status->last_number;
  msg->index.header_offset = status->headers_start + static_cast<uint32_t>(r);
  msg->index.time = msg->header.index_time;
  msg->index.attr = msg->header.attr;
  msg->index_position = status->message_count;
  status->message_count += 1;

  // A status that was not written would hand the same number and index
  // position to the next adder: nothing more is written.
  if (zfx_putstatus(*status) != ZFX_STATUS_OK) return stop_adding(false, ZFX_ADD_STATUS_UNWRITTEN);

  int16_t written = zfx_putmsg(*msg);
  zfx_unlockzfxhdr();
  return written;
}
