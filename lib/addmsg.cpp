// addmsg.cpp: adding a composed message to the open base.
//
// The status lock is taken first and held until the header and its index
// entry are written, so that adders in other processes never take the same
// number, index position or header space. The header map is open only while
// the header's space is reserved: its stream keeps the new entries buffered
// until it is closed, so the close is where writing them can fail, and such a
// failure counts as the allocator's, before the status is touched.
//
// An add that returns 0 is on the disk: a power cut after it loses nothing
// of the message that the next rebuild would need, and a power cut during
// it leaves either the whole message or no trace of it that a rebuild would
// read. The body that the caller stored goes to the disk first. The header
// follows in steps, each on the disk before the next begins, because a
// write that the power cuts short can leave any of its 512-byte sectors
// new and the others old, and a header whose first sector is new but whose
// fields run on into old bytes reads with a wrong length: the rebuild would
// step over the headers after it. The space may also hold headers of
// deleted messages, whose fields a half-written new header would change in
// the same way. So:
// 1. every header id at a block start of the space is cleared;
// 2. the new header is written without its id;
// 3. its id is written (4 bytes: whatever part of them a cut keeps, no
//    other header id can come of it);
// then the index entry, and the header file goes to the disk once more.
// The index entry and the header map are left to the cache: after a power
// cut the rebuild makes both again from the headers.
#include <cstring>

#include "compose.h"
#include "fileset.h"

namespace {

constexpr int32_t NO_SPACE = -1;
constexpr uint64_t OFFSET_LIMIT = UINT64_C(1) << 32;  // header-file offsets are 32-bit

// Gives the map back before the lock, so that the next adder, once it has
// the lock, finds the map free to open.
int16_t give_up(bool map_open, int16_t code) {
  if (map_open) zfx_close_ha();
  zfx_unlockzfxhdr();
  return code;
}

// Codes of the header's steps, as zfx_putmsg gives them, and of the flushes.
constexpr int16_t FIXED_PART_NOT_WRITTEN = -2;
constexpr int16_t BODY_NOT_ON_DISK = 5;
constexpr int16_t NOT_ON_DISK = 6;

// Step 1: clears the id of every header that begins at a block of the space
// (blocks from offset on), then puts that on the disk. 0, or a code.
int16_t clear_old_ids(uint32_t offset, uint32_t blocks) {
  zp_stream* s = zfx_set.hdr;
  static const char none[sizeof ZFX_HEADER_ID] = {};
  bool cleared = false;
  for (uint32_t b = 0; b < blocks; b++) {
    uint64_t at = uint64_t{offset} + uint64_t{b} * HEADER_BLOCK_LEN;
    char id[sizeof ZFX_HEADER_ID] = {};
    zp_stream_clearerr(s);
    if (zp_stream_seek(s, static_cast<int64_t>(at), ZP_SEEK_SET) != 0) return FIXED_PART_NOT_WRITTEN;
    if (zp_stream_read(s, id, 1, sizeof id) != sizeof id) {
      if (zp_stream_error(s)) return FIXED_PART_NOT_WRITTEN;
      break;  // the file ends here: nothing after
    }
    if (std::memcmp(id, ZFX_HEADER_ID, sizeof id) != 0) continue;
    if (zp_stream_seek(s, static_cast<int64_t>(at), ZP_SEEK_SET) != 0 ||
        zp_stream_write(s, none, 1, sizeof none) != sizeof none || zp_stream_flush(s) != 0)
      return FIXED_PART_NOT_WRITTEN;
    cleared = true;
  }
  if (cleared && zp_stream_sync(s) != 0) return NOT_ON_DISK;
  return 0;
}

// Steps 1 to 3, the index entry and the last flush: 0, or zfx_putmsg's code,
// or NOT_ON_DISK.
int16_t write_message(const message& msg) {
  zp_stream* s = zfx_set.hdr;
  uint32_t blocks = zfx_hdrblkcount(static_cast<uint32_t>(zfx_full_hdrlen(msg)));
  int16_t r = clear_old_ids(msg.index.header_offset, blocks);
  if (r != 0) return r;
  message without_id = msg;
  std::memset(without_id.header.id, 0, sizeof without_id.header.id);
  r = zfx_writemsghdr(without_id);
  if (r != 0) return r;
  if (zp_stream_sync(s) != 0) return NOT_ON_DISK;
  zp_stream_clearerr(s);
  if (zp_stream_seek(s, msg.index.header_offset, ZP_SEEK_SET) != 0 ||
      zp_stream_write(s, msg.header.id, 1, sizeof msg.header.id) != sizeof msg.header.id || zp_stream_flush(s) != 0)
    return FIXED_PART_NOT_WRITTEN;
  r = zfx_writeidx(msg);
  if (r != 0) return r;
  return zp_stream_sync(s) == 0 ? 0 : NOT_ON_DISK;
}

int32_t reserve_header(uint16_t storage, const base_status& status, uint16_t length) {
  switch (storage) {
    case STORE_APPEND_ONLY:
      // 0xFFFFFFFF (no length for the header file) reads as NO_SPACE.
      return static_cast<int32_t>(zfx_tailofhdrs(status.headers_start));
    case STORE_AT_END:
      return zfx_appendhdr(length);
    default:
      return zfx_allochdr(length);
  }
}

}  // namespace

int16_t zfx_addmsg(message* msg, base_status* status, uint16_t storage, int16_t retry_time) {
  if (zfx_full_hdrlen(*msg) > ZFX_HEADER_MAX) return 4;

  if (zfx_lockzfxhdr(retry_time) != 0) return 1;
  // A header on the disk whose body is not would be a message with a body
  // the power cut took.
  if (zfx_set.dat && zp_stream_sync(zfx_set.dat) != 0) return give_up(false, BODY_NOT_ON_DISK);
  if (zfx_getstatus(status) != 0) return give_up(false, 2);

  bool map_open = storage != STORE_APPEND_ONLY;
  if (map_open) {
    int16_t r = zfx_open_ha(retry_time);
    if (r != 0) return give_up(false, r);
  }

  msg->header.length = static_cast<uint16_t>(zfx_msghdrlen(*msg));
  int32_t r = reserve_header(storage, *status, msg->header.length);
  if (r == NO_SPACE) return give_up(map_open, -1);
  if (map_open && zfx_close_ha() != 0) return give_up(false, -1);
  // A header that would end past the last 32-bit offset has no place:
  // header-file offsets are 32-bit, so its own offset or the next header's
  // would wrap to the start of the file.
  uint64_t end = uint64_t{status->headers_start} + static_cast<uint32_t>(r) +
                 uint64_t{zfx_hdrblkcount(msg->header.length)} * HEADER_BLOCK_LEN;
  if (end > OFFSET_LIMIT) return give_up(false, -1);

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
  if (zfx_putstatus(*status) != 0) return give_up(false, 3);

  int16_t written = write_message(*msg);
  zfx_unlockzfxhdr();
  return written;
}
