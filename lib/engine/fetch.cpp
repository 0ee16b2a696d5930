// fetch.cpp: reading one message through a handle, and the step that the
// cursor shares with it.
//
// The index entry is found under the status lock, so that no rebuild or
// pack moves the entries meanwhile; the header is read under its own lock,
// which board programs hold while they change a header in place. A header
// that is not the entry's message (its block was given back when the
// message was deleted, and a later post took it) is another message's:
// for a deleted entry that means the message is gone.
#include "engine.h"

int16_t zb_read_entry(zfx_base* b, const index_entry& entry, uint32_t position, bool body, zfx_msg* out,
                      zb_step* step) {
  *out = zfx_msg{};
  message& m = out->record;
  m.index = entry;
  m.index_position = position;
  int16_t locked = zb_lockmsghdr(b, m, b->retry_time);
  if (locked != ZFX_LOCK_OK) {
    *step = {ZFX_OP_LOCKMSGHDR, locked, ZFX_HEADER_FILE, 0};
    return ZFX_E_LOCKED;
  }
  zp_clear_error();
  int16_t r = zb_getmsghdr(b, &m);
  zb_unlockmsghdr(b, m);
  uint64_t file_length = 0;
  bool entry_message = r == ZFX_READ_OK && m.header.number == entry.number;
  if (entry_message && body && zb_filelen(b, ZFX_DATA_FILE, &file_length) != ZFX_FILE_OK) {
    *step = zb_step_of(b, ZFX_OP_READDATA, ZFX_DATA_FAILED, ZFX_DATA_FILE);
    zfx_msg_release(out);
    out->record.index = entry;
    out->record.index_position = position;
    return ZFX_E_IO;
  }
  return zb_entry_message(b, entry, position, r, body, nullptr, file_length, out, step);
}

int16_t zb_entry_message(zfx_base* b, const index_entry& entry, uint32_t position, int16_t r, bool body,
                         zb_window* w, uint64_t file_length, zfx_msg* out, zb_step* step) {
  message& m = out->record;
  bool deleted = (entry.attr & MSG_DELETED) != 0;
  if (r != ZFX_READ_OK || m.header.number != entry.number) {
    // A header of another number is no failure of the read: no step.
    *step = r != ZFX_READ_OK ? zb_step_of(b, ZFX_OP_GETMSGHDR, r, ZFX_HEADER_FILE) : zb_step{ZFX_OP_NONE, 0, ZFX_HEADER_FILE, 0};
    zfx_msg_release(out);
    out->record.index = entry;
    out->record.index_position = position;
    if (r == ZFX_READ_NO_MEMORY) return ZFX_E_NO_MEMORY;
    return deleted ? ZFX_E_DELETED : ZFX_E_UNREADABLE;
  }
  if (body) {
    zp_clear_error();
    int16_t got = zb_read_body_via(b, w, file_length, m, &out->body, &out->body_length);
    if (got != ZFX_OK) {
      *step = zb_step_of(b, ZFX_OP_READDATA, ZFX_DATA_FAILED, ZFX_DATA_FILE);
      zfx_msg_release(out);
      out->record.index = entry;
      out->record.index_position = position;
      return got;
    }
  }
  return ZFX_OK;
}

int16_t zfx_read(zfx_base* b, uint32_t number, zfx_msg* out) {
  if (!b || !out) return ZFX_E_ARGUMENT;
  *out = zfx_msg{};
  int16_t locked = zb_lockzfxhdr(b, b->retry_time);
  if (locked != ZFX_LOCK_OK) return zb_fail(b, ZFX_OP_READ, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, locked, ZFX_HEADER_FILE, 0});
  message m = {};
  m.header.number = number;
  int16_t found = number == 0 ? int16_t{ZFX_FIND_NONE} : zb_findidx(b, &m);
  int16_t r = ZFX_E_NO_MESSAGE;
  zb_step step = {ZFX_OP_FINDIDX, found, ZFX_INDEX_FILE, 0};
  if (found == ZFX_FIND_OK) r = zb_read_entry(b, m.index, m.index_position, true, out, &step);
  zb_unlockzfxhdr(b);
  if (r != ZFX_OK) {
    zfx_msg_release(out);
    return zb_fail(b, ZFX_OP_READ, r, step);
  }
  return ZFX_OK;
}

void zfx_msg_release(zfx_msg* msg) {
  if (!msg) return;
  zfx_releasemsg(msg->record);
  zp_free(msg->body);
  *msg = zfx_msg{};
}
