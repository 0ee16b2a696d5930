// post.cpp: posting a message through a handle.
//
// Everything that can refuse a message is asked before anything is taken:
// the record's length and readability (its header read back by the
// reader's own walk, which also gives the keys), whether the base may be
// written, the status lock, the status, and both maps, which must open for
// writing. Then, under the status lock: the data blocks are taken (first fit
// through the data map, or at the end of the data file on a base without
// maps), the body is written there, and zb_addmsg adds the header and its
// index entry in its safe order and puts them on the disk. The status lock
// is held from before the data blocks are taken until zb_addmsg has
// returned, so that no rebuild meanwhile finds the new blocks unreferenced
// and marks them free; zb_addmsg's own request for it is granted (locks
// belong to the open file) and its release at the end gives it up. When
// zb_addmsg stops before any byte of the header is written, the data blocks
// go back to the map: a post that fails takes nothing it cannot use.
#include <ctime>
#include <cstring>

#include "compose.h"
#include "engine.h"

namespace {

// The type of a body's data field.
constexpr uint16_t BODY_FIELD = 0x0000;

int16_t stop(zfx_base* b, int16_t code, const zb_step& step) {
  zb_unlockzfxhdr(b);
  return zb_fail(b, ZFX_OP_POST, code, step);
}

// Gives back the data blocks taken for a message that was not added; the
// status lock is had again for it. Nothing is reported: the blocks of a
// message that a rebuild finds no header for are free after it anyway.
void give_back_data(zfx_base* b, const message& msg) {
  if (zb_lockzfxhdr(b, b->retry_time) != ZFX_LOCK_OK) return;
  if (zb_open_da(b, b->retry_time) == ZFX_EXCLUSIVE_OK) {
    zb_freedata(b, msg.header.data_offset, zfx_msgdatlen(msg), 1);
    zb_close_da(b);
  }
  zb_unlockzfxhdr(b);
}

// Takes the data blocks and writes the data fields there; the status lock
// and, on a base with maps, the data map are held. Sets header.data_offset.
// *taken tells whether blocks were taken from the data map.
int16_t store_data(zfx_base* b, message* msg, const void* const* field_data, bool append_only, bool* taken,
                   zb_step* step) {
  uint32_t length = zfx_msgdatlen(*msg);
  int32_t at = append_only ? zb_tailofdata(b) : zb_allocdata(b, length, 1);
  if (at == ZFX_NO_OFFSET) {
    *step = zb_step_of(b, append_only ? ZFX_OP_TAILOFDATA : ZFX_OP_ALLOCDATA, ZFX_NO_OFFSET,
                       append_only ? ZFX_DATA_FILE : ZFX_DATA_MAP);
    return ZFX_E_IO;
  }
  msg->header.data_offset = static_cast<uint32_t>(at);
  *taken = !append_only;
  for (uint16_t i = 0; i < msg->header.data_field_count; i++) {
    uint32_t n = msg->data_fields[i].length;
    if (n == 0) continue;
    zp_clear_error();
    int16_t w = field_data && field_data[i] ? zb_writedata(b, *msg, i, 0, field_data[i], n) : int16_t{ZFX_DATA_NO_FIELD};
    if (w != ZFX_DATA_OK) {
      *step = zb_step_of(b, ZFX_OP_WRITEDATA, w, ZFX_DATA_FILE);
      return w == ZFX_DATA_OUTSIDE ? ZFX_E_NO_SPACE : w == ZFX_DATA_NO_FIELD ? ZFX_E_ARGUMENT : ZFX_E_IO;
    }
  }
  return ZFX_OK;
}

// The zfx_code of what zb_addmsg returned, and whether it stopped before
// writing any byte of the header (its number is given when the status is
// written).
int16_t add_code(int16_t added, bool before_header) {
  if (added == ZFX_ADD_NOT_ON_DISK) return ZFX_E_NOT_ON_DISK;
  if (!before_header) return ZFX_E_IO;
  switch (added) {
    case ZFX_ADD_NO_STATUS: return ZFX_E_DAMAGED;
    case ZFX_ADD_NO_SPACE: return ZFX_E_NO_SPACE;  // also ZFX_EXCLUSIVE_FAILED
    case ZFX_EXCLUSIVE_IN_USE: return ZFX_E_IN_USE;
    default: return ZFX_E_IO;
  }
}

}  // namespace

int16_t zfx_post_record(zfx_base* b, message* msg, const void* const* field_data, uint32_t* number) {
  if (number) *number = 0;
  if (!b || !msg) return ZFX_E_ARGUMENT;
  zp_clear_error();
  if (zfx_full_hdrlen(*msg) > ZFX_HEADER_MAX) return zb_fail(b, ZFX_OP_POST, ZFX_E_TOO_LONG, ZB_NO_STEP);
  if (!zfx_header_id_readable(msg->header) || !zfx_header_version_readable(msg->header))
    return zb_fail(b, ZFX_OP_POST, ZFX_E_INVALID, ZB_NO_STEP);
  int16_t r = zb_key_record(msg, b->key_mode);
  if (r != ZFX_OK) return zb_fail(b, ZFX_OP_POST, r, ZB_NO_STEP);
  zb_step step = ZB_NO_STEP;
  r = zb_writable(b, &step);
  if (r != ZFX_OK) return zb_fail(b, ZFX_OP_POST, r, step);

  int16_t locked = zb_lockzfxhdr(b, b->retry_time);
  if (locked != ZFX_LOCK_OK) return zb_fail(b, ZFX_OP_POST, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, locked, ZFX_HEADER_FILE, 0});
  base_status st;
  int16_t got = zb_getstatus(b, &st);
  if (got != ZFX_STATUS_OK) return stop(b, ZFX_E_DAMAGED, zb_step_of(b, ZFX_OP_GETSTATUS, got, ZFX_HEADER_FILE));
  bool append_only = (st.attributes & STATUS_APPEND_ONLY) != 0;

  // The maps must open for writing before a block is taken: zb_addmsg
  // opens the header map itself, after the data is stored.
  bool has_data = zfx_msgdatlen(*msg) > 0;
  bool data_map = has_data && !append_only;
  if (!append_only) {
    r = zb_hold_map(b, ZFX_HEADER_MAP, &step);
    if (r == ZFX_OK) r = zb_release_map(b, ZFX_HEADER_MAP, &step);
    if (r == ZFX_OK && data_map) r = zb_hold_map(b, ZFX_DATA_MAP, &step);
    if (r != ZFX_OK) return stop(b, r, step);
  }
  bool taken = false;
  if (has_data) r = store_data(b, msg, field_data, append_only, &taken, &step);
  if (data_map) {
    zb_step closing = ZB_NO_STEP;
    int16_t closed = zb_release_map(b, ZFX_DATA_MAP, &closing);
    if (r == ZFX_OK && closed != ZFX_OK) {
      r = closed;
      step = closing;
    }
  }
  if (r != ZFX_OK) {
    zb_unlockzfxhdr(b);
    if (taken) give_back_data(b, *msg);
    return zb_fail(b, ZFX_OP_POST, r, step);
  }

  msg->header.number = 0;
  zp_clear_error();
  int16_t added = zb_addmsg(b, msg, &st, append_only ? STORE_APPEND_ONLY : STORE_FIRST_FIT, b->retry_time);
  if (added == ZFX_ADD_OK) {
    if (number) *number = msg->header.number;
    return ZFX_OK;
  }
  // zb_addmsg has given the status lock up on every way out.
  bool before_header = msg->header.number == 0 || added == ZFX_ADD_STATUS_UNWRITTEN;
  if (before_header && taken) give_back_data(b, *msg);
  int file = added == ZFX_EXCLUSIVE_IN_USE || (added == ZFX_ADD_NO_SPACE && before_header) ? ZFX_HEADER_MAP
                                                                                            : ZFX_HEADER_FILE;
  if (added == ZFX_ADD_BODY_NOT_ON_DISK) file = ZFX_DATA_FILE;
  if (added == ZFX_ADD_NOT_ON_DISK && number) *number = msg->header.number;
  return zb_fail(b, ZFX_OP_POST, add_code(added, before_header), zb_step_of(b, ZFX_OP_ADDMSG, added, file));
}

int16_t zfx_post(zfx_base* b, const zfx_post_fields* fields, uint32_t* number) {
  if (number) *number = 0;
  if (!b || !fields) return ZFX_E_ARGUMENT;
  if (!fields->from || !fields->to || !fields->subject) return zb_fail(b, ZFX_OP_POST, ZFX_E_INVALID, ZB_NO_STEP);
  if (fields->body_length > 0 && !fields->body) return ZFX_E_ARGUMENT;
  message m;
  uint32_t when = fields->index_time ? fields->index_time : static_cast<uint32_t>(std::time(nullptr));
  zfx_newmsg(&m, when);
  m.header.attr = fields->attr;
  struct text_field {
    uint16_t type;
    const char* text;
  };
  const text_field texts[] = {{HF_FROM, fields->from},
                              {HF_FROM_NUMBER, fields->from_number},
                              {HF_TO, fields->to},
                              {HF_TO_NUMBER, fields->to_number},
                              {HF_SUBJECT, fields->subject}};
  int16_t r = ZFX_OK;
  for (const text_field& t : texts) {
    if (!t.text) continue;
    size_t n = std::strlen(t.text);
    int16_t added = n > UINT16_MAX ? int16_t{ZFX_HFIELD_TOO_LONG}
                                   : zfx_addhfield(&m, t.type, static_cast<uint16_t>(n), t.text);
    if (added != ZFX_HFIELD_OK) {
      r = added == ZFX_HFIELD_TOO_LONG ? ZFX_E_TOO_LONG : ZFX_E_NO_MEMORY;
      break;
    }
  }
  if (r == ZFX_OK && fields->body_length > 0) {
    int16_t added = zfx_adddfield(&m, BODY_FIELD, fields->body_length);
    if (added != ZFX_DFIELD_OK) r = added == ZFX_DFIELD_TOO_LONG ? ZFX_E_TOO_LONG : ZFX_E_NO_MEMORY;
  }
  if (r != ZFX_OK) {
    zfx_releasemsg(m);
    return zb_fail(b, ZFX_OP_POST, r, ZB_NO_STEP);
  }
  const void* data[] = {fields->body};
  r = zfx_post_record(b, &m, data, number);
  zfx_releasemsg(m);
  return r;
}
