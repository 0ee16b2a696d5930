// post.cpp: posting messages through a handle, one or a batch.
//
// Everything that can refuse a message is asked before anything is taken:
// the record's length and readability (its header read back by the
// reader's own walk, which also gives the keys), whether the base may be
// written, the status lock, the status, and both maps, which must open for
// writing. Then, under the status lock and with both maps held, message
// after message: its data blocks are taken (first fit through the data
// map, or at the end of the data file on a base without maps), its body is
// written there, and its header blocks are taken and its number given.
// The maps are let go, the bodies put on the disk, the status written once,
// and zb_write_added writes the headers and index entries in the safe order
// of an add and puts them on the disk. The status lock is held from before
// the first data block is taken until the last header is on the disk, so
// that no rebuild meanwhile finds the new blocks unreferenced and marks
// them free. A batch takes the same blocks, numbers and bytes as its
// messages posted one by one, with one set of flushes for all of them.
//
// A message that is refused, or whose blocks cannot be had, ends the batch
// there: the messages before it go in, it and those after it do not, and
// its data blocks go back to the map. A failure after the status is
// written (a header or index write) leaves in the base exactly the
// messages whose header was written with its id. A post that fails takes
// nothing it cannot use.
#include <ctime>
#include <cstring>

#include "compose.h"
#include "engine.h"

namespace {

// The type of a body's data field.
constexpr uint16_t BODY_FIELD = 0x0000;

// What ends a batch early: the operation's code and the inner step.
struct ending {
  int16_t code = ZFX_OK;
  zb_step step = ZB_NO_STEP;
};

// Gives back the data blocks taken for messages that were not added; the
// status lock is had again for it. Nothing is reported: the blocks of a
// message that a rebuild finds no header for are free after it anyway.
void give_back_data(zfx_base* b, const message* msgs, const bool* taken, size_t count) {
  if (zb_lockzfxhdr(b, b->retry_time) != ZFX_LOCK_OK) return;
  if (zb_open_da(b, b->retry_time) == ZFX_EXCLUSIVE_OK) {
    for (size_t i = 0; i < count; i++) {
      if (taken[i]) zb_freedata(b, msgs[i].header.data_offset, zfx_msgdatlen(msgs[i]), 1);
    }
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

// Whether the record can be posted at all: ZFX_OK with its length and keys
// set, or the code that refuses it.
int16_t postable(zfx_base* b, message* msg) {
  if (zfx_full_hdrlen(*msg) > ZFX_HEADER_MAX) return ZFX_E_TOO_LONG;
  if (!zfx_header_id_readable(msg->header) || !zfx_header_version_readable(msg->header)) return ZFX_E_INVALID;
  return zb_key_record(msg, b->key_mode);
}

// Takes the header blocks of msg: its offset from headers_start, or
// ZFX_NO_OFFSET. On a base without maps headers go at the end of the
// header file, after those of the batch so far (*tail).
int32_t take_header(zfx_base* b, const message& msg, const base_status& st, bool append_only, int64_t* tail) {
  if (!append_only) return zb_allochdr(b, msg.header.length);
  if (*tail < 0) {
    uint32_t t = zb_tailofhdrs(b, st.headers_start);
    if (t == ZFX_NO_TAIL) return ZFX_NO_OFFSET;
    *tail = t;
  }
  int32_t at = static_cast<int32_t>(*tail);
  *tail += int64_t{zfx_hdrblkcount(msg.header.length)} * HEADER_BLOCK_LEN;
  return at;
}

// The batch once each of its count messages is known to be postable: the
// first *held of them had their blocks and numbers; in[i] tells which of
// those went in when the headers were written and failed; *end, the
// message that ended the batch early, if any.
int16_t post_checked(zfx_base* b, message* msgs, const void* const* const* field_data, size_t count, bool* taken,
                     bool* in, size_t* held, ending* end) {
  *held = 0;
  for (size_t i = 0; i < count; i++) in[i] = false;
  int16_t locked = zb_lockzfxhdr(b, b->retry_time);
  if (locked != ZFX_LOCK_OK) {
    end->step = {ZFX_OP_LOCKZFXHDR, locked, ZFX_HEADER_FILE, 0};
    return ZFX_E_LOCKED;
  }
  base_status st;
  zp_clear_error();
  int16_t got = zb_getstatus(b, &st);
  if (got != ZFX_STATUS_OK) {
    int16_t code = zb_status_failure();
    end->step = zb_step_of(b, ZFX_OP_GETSTATUS, got, ZFX_HEADER_FILE);
    zb_unlockzfxhdr(b);
    return code;
  }
  bool append_only = (st.attributes & STATUS_APPEND_ONLY) != 0;
  bool has_data = false;
  for (size_t i = 0; i < count; i++) has_data = has_data || zfx_msgdatlen(msgs[i]) > 0;
  bool data_map = has_data && !append_only;
  zb_step step = ZB_NO_STEP;
  int16_t r = ZFX_OK;
  if (!append_only) {
    r = zb_hold_map(b, ZFX_HEADER_MAP, &step);
    if (r == ZFX_OK && data_map) {
      r = zb_hold_map(b, ZFX_DATA_MAP, &step);
      zb_step ignored;
      if (r != ZFX_OK) zb_release_map(b, ZFX_HEADER_MAP, &ignored);
    }
    if (r != ZFX_OK) {
      zb_unlockzfxhdr(b);
      end->step = step;
      return r;
    }
  }

  // Blocks and numbers, message after message, as posts one by one take them.
  size_t n = 0;
  int64_t header_tail = -1;
  base_status after = st;
  for (; n < count; n++) {
    message* msg = &msgs[n];
    taken[n] = false;
    if (zfx_msgdatlen(*msg) > 0) {
      r = store_data(b, msg, field_data ? field_data[n] : nullptr, append_only, &taken[n], &step);
      if (r != ZFX_OK) break;
    }
    int32_t at = take_header(b, *msg, st, append_only, &header_tail);
    // A header that would end past the last 32-bit offset has no place:
    // header-file offsets are 32-bit, so its own offset or the next
    // header's would wrap to the start of the file.
    uint64_t end_at = uint64_t{st.headers_start} + static_cast<uint32_t>(at) +
                      uint64_t{zfx_hdrblkcount(msg->header.length)} * HEADER_BLOCK_LEN;
    if (at == ZFX_NO_OFFSET || end_at > ZFX_OFFSET_LIMIT) {
      r = ZFX_E_NO_SPACE;
      step = zb_step_of(b, ZFX_OP_ADDMSG, ZFX_ADD_NO_SPACE, ZFX_HEADER_MAP);
      break;
    }
    after.last_number += 1;
    msg->header.number = after.last_number;
    msg->index.number = after.last_number;
    msg->index.header_offset = st.headers_start + static_cast<uint32_t>(at);
    msg->index.time = msg->header.index_time;
    msg->index.attr = msg->header.attr;
    msg->index_position = after.message_count;
    after.message_count += 1;
  }
  if (n < count) {
    // The message that failed gives its blocks back now, and no number.
    if (taken[n]) zb_freedata(b, msgs[n].header.data_offset, zfx_msgdatlen(msgs[n]), 1);
    msgs[n].header.number = 0;
    end->code = r;
    end->step = step;
  }
  int16_t released = ZFX_OK;
  zb_step closing = ZB_NO_STEP;
  if (data_map) released = zb_release_map(b, ZFX_DATA_MAP, &closing);
  if (!append_only) {
    zb_step closing_ha = ZB_NO_STEP;
    int16_t closed = zb_release_map(b, ZFX_HEADER_MAP, &closing_ha);
    if (released == ZFX_OK && closed != ZFX_OK) {
      released = ZFX_E_NO_SPACE;
      closing = zb_step_of(b, ZFX_OP_ADDMSG, ZFX_ADD_NO_SPACE, ZFX_HEADER_MAP);
    }
  }
  *held = n;
  auto stop_all = [&](int16_t code, const zb_step& why) {
    zb_unlockzfxhdr(b);
    for (size_t i = 0; i < n; i++) msgs[i].header.number = 0;
    give_back_data(b, msgs, taken, n);
    end->code = ZFX_OK;
    end->step = why;
    return code;
  };
  if (released != ZFX_OK) return stop_all(released, closing);
  if (n == 0) {
    zb_unlockzfxhdr(b);
    return ZFX_OK;
  }

  // A header on the disk whose body is not would be a message with a body
  // the power cut took.
  zp_clear_error();
  if (b->set.dat && zp_stream_sync(b->set.dat) != 0)
    return stop_all(ZFX_E_IO, zb_step_of(b, ZFX_OP_ADDMSG, ZFX_ADD_BODY_NOT_ON_DISK, ZFX_DATA_FILE));
  // A status that was not written would hand the same numbers and index
  // positions to the next adder: nothing more is written.
  if (zb_putstatus(b, after) != ZFX_STATUS_OK)
    return stop_all(ZFX_E_IO, zb_step_of(b, ZFX_OP_ADDMSG, ZFX_ADD_STATUS_UNWRITTEN, ZFX_HEADER_FILE));
  int16_t written = zb_write_added(b, msgs, n, in);
  zb_unlockzfxhdr(b);
  if (written == 0) return ZFX_OK;
  end->code = ZFX_OK;
  end->step = zb_step_of(b, ZFX_OP_ADDMSG, written, ZFX_HEADER_FILE);
  return written == ZFX_ADD_NOT_ON_DISK ? ZFX_E_NOT_ON_DISK : ZFX_E_IO;
}

// A batch's flags, two per message: on the stack for a few messages.
constexpr size_t FEW = 8;

int16_t post_records(zfx_base* b, message* msgs, const void* const* const* field_data, size_t count,
                     uint32_t* numbers, size_t* posted) {
  if (posted) *posted = 0;
  if (numbers) {
    for (size_t i = 0; i < count; i++) numbers[i] = 0;
  }
  if (!b || (count > 0 && !msgs)) return ZFX_E_ARGUMENT;
  if (count == 0) return ZFX_OK;
  zp_clear_error();
  // The first message that cannot be posted ends the batch before it.
  ending end;
  size_t n = 0;
  for (; n < count; n++) {
    int16_t r = postable(b, &msgs[n]);
    if (r != ZFX_OK) {
      end.code = r;
      break;
    }
  }
  if (n == 0) return zb_fail(b, ZFX_OP_POST, end.code, ZB_NO_STEP);
  zb_step step = ZB_NO_STEP;
  int16_t r = zb_writable(b, &step);
  if (r != ZFX_OK) return zb_fail(b, ZFX_OP_POST, r, step);
  bool few[2 * FEW];
  bool* flags = n <= FEW ? few : static_cast<bool*>(zp_alloc(2 * n));
  if (!flags) return zb_fail(b, ZFX_OP_POST, ZFX_E_NO_MEMORY, ZB_NO_STEP);
  bool* taken = flags;
  bool* in = flags + n;
  for (size_t i = 0; i < n; i++) msgs[i].header.number = 0;
  size_t held = 0;
  ending late;
  r = post_checked(b, msgs, field_data, n, taken, in, &held, &late);
  size_t went_in = 0;
  bool all_written = r == ZFX_OK || r == ZFX_E_NOT_ON_DISK;
  for (size_t i = 0; i < held; i++) {
    if (!all_written && !in[i]) continue;
    went_in++;
    if (numbers) numbers[i] = msgs[i].header.number;
  }
  if (posted) *posted = went_in;
  if (flags != few) zp_free(flags);
  if (r != ZFX_OK) return zb_fail(b, ZFX_OP_POST, r, late.step);
  if (late.code != ZFX_OK) return zb_fail(b, ZFX_OP_POST, late.code, late.step);
  if (held < count && end.code != ZFX_OK) return zb_fail(b, ZFX_OP_POST, end.code, ZB_NO_STEP);
  return ZFX_OK;
}

// Composes the message of fields into *m: ZFX_OK, or the code that refuses
// it (m holds buffers either way: zfx_releasemsg).
int16_t compose_post(const zfx_post_fields* fields, message* m) {
  if (!fields->from || !fields->to || !fields->subject) return ZFX_E_INVALID;
  if (fields->body_length > 0 && !fields->body) return ZFX_E_ARGUMENT;
  uint32_t when = fields->index_time ? fields->index_time : static_cast<uint32_t>(std::time(nullptr));
  zfx_newmsg(m, when);
  m->header.attr = fields->attr;
  struct text_field {
    uint16_t type;
    const char* text;
  };
  const text_field texts[] = {{HF_FROM, fields->from},
                              {HF_FROM_NUMBER, fields->from_number},
                              {HF_TO, fields->to},
                              {HF_TO_NUMBER, fields->to_number},
                              {HF_SUBJECT, fields->subject}};
  for (const text_field& t : texts) {
    if (!t.text) continue;
    size_t n = std::strlen(t.text);
    int16_t added = n > UINT16_MAX ? int16_t{ZFX_HFIELD_TOO_LONG}
                                   : zfx_addhfield(m, t.type, static_cast<uint16_t>(n), t.text);
    if (added != ZFX_HFIELD_OK) return added == ZFX_HFIELD_TOO_LONG ? ZFX_E_TOO_LONG : ZFX_E_NO_MEMORY;
  }
  if (fields->body_length > 0) {
    int16_t added = zfx_adddfield(m, BODY_FIELD, fields->body_length);
    if (added != ZFX_DFIELD_OK) return added == ZFX_DFIELD_TOO_LONG ? ZFX_E_TOO_LONG : ZFX_E_NO_MEMORY;
  }
  return ZFX_OK;
}

}  // namespace

int16_t zfx_post_record(zfx_base* b, message* msg, const void* const* field_data, uint32_t* number) {
  if (number) *number = 0;
  if (!b || !msg) return ZFX_E_ARGUMENT;
  uint32_t got = 0;
  int16_t r = post_records(b, msg, &field_data, 1, &got, nullptr);
  if (number && (r == ZFX_OK || r == ZFX_E_NOT_ON_DISK)) *number = got;
  return r;
}

int16_t zfx_post_records(zfx_base* b, message* msgs, const void* const* const* field_data, size_t count,
                         uint32_t* numbers, size_t* posted) {
  return post_records(b, msgs, field_data, count, numbers, posted);
}

int16_t zfx_post(zfx_base* b, const zfx_post_fields* fields, uint32_t* number) {
  if (number) *number = 0;
  if (!b || !fields) return ZFX_E_ARGUMENT;
  uint32_t got = 0;
  int16_t r = zfx_post_many(b, fields, 1, &got, nullptr);
  if (number && (r == ZFX_OK || r == ZFX_E_NOT_ON_DISK)) *number = got;
  return r;
}

int16_t zfx_post_many(zfx_base* b, const zfx_post_fields* fields, size_t count, uint32_t* numbers, size_t* posted) {
  if (posted) *posted = 0;
  if (numbers) {
    for (size_t i = 0; i < count; i++) numbers[i] = 0;
  }
  if (!b || (count > 0 && !fields)) return ZFX_E_ARGUMENT;
  if (count == 0) return ZFX_OK;
  message* msgs = static_cast<message*>(zp_alloc(count * sizeof(message)));
  const void** data = static_cast<const void**>(zp_alloc(count * sizeof(const void*)));
  const void* const** field_data = static_cast<const void* const**>(zp_alloc(count * sizeof(void*)));
  if (!msgs || !data || !field_data) {
    zp_free(msgs);
    zp_free(data);
    zp_free(field_data);
    return zb_fail(b, ZFX_OP_POST, ZFX_E_NO_MEMORY, ZB_NO_STEP);
  }
  // The first message that cannot be composed ends the batch before it.
  size_t n = 0;
  int16_t refused = ZFX_OK;
  for (; n < count; n++) {
    msgs[n] = message{};
    refused = compose_post(&fields[n], &msgs[n]);
    data[n] = fields[n].body;
    field_data[n] = &data[n];
    if (refused != ZFX_OK) {
      zfx_releasemsg(msgs[n]);
      break;
    }
  }
  int16_t r = ZFX_OK;
  if (refused == ZFX_E_ARGUMENT && n == 0) r = ZFX_E_ARGUMENT;
  else if (n == 0) r = zb_fail(b, ZFX_OP_POST, refused, ZB_NO_STEP);
  else r = post_records(b, msgs, field_data, n, numbers, posted);
  if (r == ZFX_OK && refused != ZFX_OK) r = zb_fail(b, ZFX_OP_POST, refused, ZB_NO_STEP);
  for (size_t i = 0; i < n; i++) zfx_releasemsg(msgs[i]);
  zp_free(msgs);
  zp_free(data);
  zp_free(field_data);
  return r;
}
