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
// read. The body that the caller stored goes to the disk first. A write
// that the power cuts short can leave any of its 512-byte sectors new and
// the others old, and a header whose first sector is new but whose fields
// run on into old bytes reads with a wrong length: the rebuild would step
// over the headers after it. The space may also hold headers of deleted
// messages, whose fields a half-written new header would change in the
// same way. So the header goes in steps, each on the disk before the next
// begins:
// 1. every header id at a block start of its space is cleared (only when
//    there is one: space past the end of the file, or freed by a rebuild,
//    holds none);
// 2. the new header is written, without its id unless its bytes lie
//    within one sector: such a header reaches the disk whole or not at
//    all, whatever becomes of its zero fill in the next sector, and no old
//    header is left in its space to be changed;
// 3. the id of a header written without it (4 bytes: whatever part of them
//    a cut keeps, no other header id can come of it);
// then the index entries, and the header file goes to the disk once more.
// Messages added together take each step together: one flush of the data
// file for all their bodies, one of the header file for all the ids
// cleared, one for all the headers, one for the ids of the long ones. So an
// add of a header of one sector into space that holds no old header
// flushes the data file once (when it wrote a body) and the header file
// once. The index entry and the header map are
// left to the cache: after a power cut the rebuild makes both again from
// the headers.
#include <cstring>

#include "compose.h"
#include "fileset.h"

namespace {

// Gives the map back before the lock, so that the next adder, once it has
// the lock, finds the map free to open.
int16_t stop_adding(zfx_base* b, bool map_open, int16_t code) {
  if (map_open) zb_close_ha(b);
  zb_unlockzfxhdr(b);
  return code;
}

// The sectors that a write may leave in part: the disk puts each of them
// there whole.
constexpr uint64_t DISK_SECTOR = 512;

// Whether the header's bytes (its zero fill aside) lie within one sector.
bool in_one_sector(const message& msg) {
  uint64_t at = msg.index.header_offset;
  uint64_t length = zfx_full_hdrlen(msg);
  return length <= DISK_SECTOR && at / DISK_SECTOR == (at + length - 1) / DISK_SECTOR;
}

// Step 1: clears the id of every header that begins at a block of the space
// (blocks from offset on); *cleared tells whether any was. 0, or a code.
int16_t clear_old_ids(zfx_base* b, uint32_t offset, uint32_t blocks, bool* cleared) {
  zp_stream* s = b->set.hdr;
  static const char none[ZFX_ID_LEN] = {};
  for (uint32_t k = 0; k < blocks; k++) {
    uint64_t at = uint64_t{offset} + uint64_t{k} * HEADER_BLOCK_LEN;
    char id[ZFX_ID_LEN] = {};
    zp_stream_clearerr(s);
    if (zp_stream_seek(s, static_cast<int64_t>(at), ZP_SEEK_SET) != 0) return ZFX_WRITE_FIXED_PART;
    if (zp_stream_read(s, id, 1, sizeof id) != sizeof id) {
      if (zp_stream_error(s)) return ZFX_WRITE_FIXED_PART;
      break;  // the file ends here: nothing after
    }
    if (std::memcmp(id, ZFX_HEADER_ID, sizeof id) != 0) continue;
    if (zp_stream_seek(s, static_cast<int64_t>(at), ZP_SEEK_SET) != 0 ||
        zp_stream_write(s, none, 1, sizeof none) != sizeof none || zp_stream_flush(s) != 0)
      return ZFX_WRITE_FIXED_PART;
    *cleared = true;
  }
  return 0;
}

}  // namespace

int16_t zb_write_added(zfx_base* b, const message* msgs, size_t count, bool* in) {
  zp_stream* s = b->set.hdr;
  bool stepped = false;  // some header is written in steps
  bool cleared = false;
  for (size_t i = 0; i < count; i++) {
    in[i] = false;
    stepped = stepped || !in_one_sector(msgs[i]);
    uint32_t blocks = zfx_hdrblkcount(static_cast<uint32_t>(zfx_full_hdrlen(msgs[i])));
    int16_t r = clear_old_ids(b, msgs[i].index.header_offset, blocks, &cleared);
    if (r != 0) return r;
  }
  if (cleared && zp_stream_sync(s) != 0) return ZFX_ADD_NOT_ON_DISK;
  for (size_t i = 0; i < count; i++) {
    bool whole = in_one_sector(msgs[i]);
    message written = msgs[i];
    if (!whole) std::memset(written.header.id, 0, sizeof written.header.id);
    int16_t r = zb_writemsghdr(b, written);
    if (r != 0) return r;
    in[i] = whole;
  }
  if (stepped) {
    if (zp_stream_sync(s) != 0) return ZFX_ADD_NOT_ON_DISK;
    for (size_t i = 0; i < count; i++) {
      if (in[i]) continue;
      const message& m = msgs[i];
      zp_stream_clearerr(s);
      if (zp_stream_seek(s, m.index.header_offset, ZP_SEEK_SET) != 0 ||
          zp_stream_write(s, m.header.id, 1, sizeof m.header.id) != sizeof m.header.id || zp_stream_flush(s) != 0)
        return ZFX_WRITE_FIXED_PART;
      in[i] = true;
    }
  }
  int16_t r = zb_writeidx_run(b, msgs, count);
  if (r != 0) return r;
  return zp_stream_sync(s) == 0 ? 0 : ZFX_ADD_NOT_ON_DISK;
}

namespace {

int32_t reserve_header(zfx_base* b, uint16_t storage, const base_status& status, uint16_t length) {
  switch (storage) {
    case STORE_APPEND_ONLY:
      // ZFX_NO_TAIL (no length for the header file) reads as ZFX_NO_OFFSET.
      return static_cast<int32_t>(zb_tailofhdrs(b, status.headers_start));
    case STORE_AT_END:
      return zb_appendhdr(b, length);
    default:
      return zb_allochdr(b, length);
  }
}

}  // namespace

int16_t zb_addmsg(zfx_base* b, message* msg, base_status* status, uint16_t storage, int16_t retry_time) {
  if (zfx_full_hdrlen(*msg) > ZFX_HEADER_MAX) return ZFX_ADD_TOO_LONG;
  // A header that the reader refuses would be counted and indexed, yet no
  // reader could ever take it again.
  if (!zfx_header_id_readable(msg->header) || !zfx_header_version_readable(msg->header) ||
      !zfx_header_texts_present(*msg))
    return ZFX_ADD_UNREADABLE;

  if (zb_lockzfxhdr(b, retry_time) != ZFX_LOCK_OK) return ZFX_ADD_LOCKED;
  // A header on the disk whose body is not would be a message with a body
  // the power cut took.
  if (b->set.dat && zp_stream_sync(b->set.dat) != 0) return stop_adding(b, false, ZFX_ADD_BODY_NOT_ON_DISK);
  if (zb_getstatus(b, status) != ZFX_STATUS_OK) return stop_adding(b, false, ZFX_ADD_NO_STATUS);

  bool map_open = storage != STORE_APPEND_ONLY;
  if (map_open) {
    int16_t r = zb_open_ha(b, retry_time);
    if (r != ZFX_EXCLUSIVE_OK) return stop_adding(b, false, r);
  }

  msg->header.length = static_cast<uint16_t>(zfx_msghdrlen(*msg));
  int32_t r = reserve_header(b, storage, *status, msg->header.length);
  if (r == ZFX_NO_OFFSET) return stop_adding(b, map_open, ZFX_ADD_NO_SPACE);
  if (map_open && zb_close_ha(b) != ZFX_CLOSE_OK) return stop_adding(b, false, ZFX_ADD_NO_SPACE);
  // A header that would end past the last 32-bit offset has no place:
  // header-file offsets are 32-bit, so its own offset or the next header's
  // would wrap to the start of the file.
  uint64_t end = uint64_t{status->headers_start} + static_cast<uint32_t>(r) +
                 uint64_t{zfx_hdrblkcount(msg->header.length)} * HEADER_BLOCK_LEN;
  if (end > ZFX_OFFSET_LIMIT) return stop_adding(b, false, ZFX_ADD_NO_SPACE);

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
  if (zb_putstatus(b, *status) != ZFX_STATUS_OK) return stop_adding(b, false, ZFX_ADD_STATUS_UNWRITTEN);

  bool in = false;
  int16_t written = zb_write_added(b, msg, 1, &in);
  zb_unlockzfxhdr(b);
  return written;
}
