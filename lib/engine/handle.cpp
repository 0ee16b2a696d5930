// handle.cpp: opening, creating and closing a base's handle, and the steps
// that the handle's operations share.
#include <cstring>

#include "compose.h"
#include "engine.h"
#include "header_view.h"
#include "keys.h"

namespace {

constexpr int16_t DEFAULT_RETRY = 10;

// The three files that an open creates when they are missing, and the
// three more that a create removes (they come back empty when next opened).
constexpr int OPENED[] = {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE};
constexpr int REMOVED[] = {ZFX_DATA_MAP, ZFX_HEADER_MAP, ZFX_HISTORY_FILE};

// Whether the header file of the base is there: ZP_FOUND, ZP_MISSING, or a
// failure of the look-up (ZP_ERROR_AMBIGUOUS, ZP_ERROR_TOO_LONG).
int header_presence(const zfx_base* b) {
  char name[128], path[4096];
  if (!zb_filename(b, name, ZFX_HEADER_FILE)) return ZP_ERROR_TOO_LONG;
  return zp_find(name, path, sizeof path);
}

int16_t fail_lookup(zfx_base* b, int16_t op, int found) {
  zb_step step = {ZFX_OP_LOOKUP, static_cast<int16_t>(found), ZFX_HEADER_FILE, found};
  return zb_fail(b, op, found == ZP_ERROR_TOO_LONG ? ZFX_E_NAME : ZFX_E_IO, step);
}

// Closes the handle's files and frees it; the files it created by opening
// them go again where still empty.
void end_handle(zfx_base* b) {
  zb_close(b);
  for (int file : OPENED) zb_remove_created(b, file);
  zp_free(b);
}

// After zb_initbase: the first map or history file of the old base that is
// still there (the system did not let it be removed), recorded as the
// create's failure with the system's reason that zb_initbase noted for it;
// ZFX_OK when every one is gone.
int16_t fail_left_over(zfx_base* b) {
  char name[128];
  for (int file : REMOVED) {
    if (!zb_filename(b, name, file) || zp_file_length(name) == -1) continue;
    zp_clear_error();
    return zb_fail(b, ZFX_OP_BASE_CREATE, ZFX_E_IO, zb_step_of(b, ZFX_OP_NONE, 0, file));
  }
  return ZFX_OK;
}

// The handle in *out when the open succeeded; else it is closed and freed,
// its failure record kept as this thread's (zfx_last_failure(NULL)).
int16_t give_back(zfx_base* b, int16_t code, zfx_base** out) {
  if (code == ZFX_OK) {
    *out = b;
    return code;
  }
  zb_keep_failure(b->failure);
  end_handle(b);
  *out = nullptr;
  return code;
}

// Opens the header, data and index files, created where missing, as
// zfx_open opens them; the files it created are noted in b->created.
int16_t open_files(zfx_base* b, int16_t op) {
  for (int file : OPENED) zb_note_missing(b, file);
  int16_t opened = zb_open(b, b->retry_time);
  int file;
  int16_t code = zb_open_code(opened, &file);
  if (code != ZFX_OK) return zb_fail(b, op, code, zb_step_of(b, ZFX_OP_OPEN, opened, file));
  return ZFX_OK;
}

}  // namespace

bool zb_name_usable(const char* name) { return name && name[0] && std::strlen(name) <= ZFX_NAME_MAX; }

zfx_base* zb_new_handle(const char* name, const zfx_options& options) {
  zfx_base* b = static_cast<zfx_base*>(zp_alloc(sizeof(zfx_base)));
  if (!b) return nullptr;
  *b = zfx_base{};
  std::memcpy(b->name_buf, name, std::strlen(name) + 1);
  b->name = b->name_buf;
  b->retry_time = options.retry_time;
  b->key_mode = options.key_mode;
  b->read_only = options.read_only != 0;
  return b;
}

int16_t zb_open_code(int16_t opened, int* file) {
  *file = -1;
  switch (opened) {
    case ZFX_OPEN_OK: return ZFX_OK;
    case ZFX_OPEN_NO_HEADER_FILE: *file = ZFX_HEADER_FILE; return ZFX_E_IO;
    case ZFX_OPEN_NO_DATA_FILE: *file = ZFX_DATA_FILE; return ZFX_E_IO;
    case ZFX_OPEN_NO_INDEX_FILE: *file = ZFX_INDEX_FILE; return ZFX_E_IO;
    case ZFX_OPEN_LOCKED: return ZFX_E_LOCKED;
    case ZFX_OPEN_NOT_A_BASE: return ZFX_E_NOT_A_BASE;
    case ZFX_OPEN_TOO_OLD: return ZFX_E_TOO_OLD;
    default: return ZFX_E_SWITCH_PENDING;
  }
}

void zfx_options_default(zfx_options* options) {
  if (!options) return;
  *options = zfx_options{};
  options->retry_time = DEFAULT_RETRY;
  options->key_mode = ZFX_KEYS_BOARD;
}

int16_t zfx_base_open(const char* name, const zfx_options* options, zfx_base** out) {
  if (!out) return ZFX_E_ARGUMENT;
  *out = nullptr;
  zfx_options o;
  zfx_options_default(&o);
  if (options) o = *options;
  if (!zb_name_usable(name)) return zb_refuse(ZFX_OP_BASE_OPEN, ZFX_E_NAME);
  if (o.open_missing && o.read_only) return zb_refuse(ZFX_OP_BASE_OPEN, ZFX_E_ARGUMENT);
  if (o.create && !o.read_only) {
    zfx_base* probe = zb_new_handle(name, o);
    if (!probe) return zb_refuse(ZFX_OP_BASE_OPEN, ZFX_E_NO_MEMORY);
    bool missing = header_presence(probe) == ZP_MISSING;
    zp_free(probe);
    if (missing) return zfx_base_create(name, &o, out);
  }
  zfx_base* b = zb_new_handle(name, o);
  if (!b) return zb_refuse(ZFX_OP_BASE_OPEN, ZFX_E_NO_MEMORY);
  // Whatever the files hold is opened, as zfx_open opens it.
  if (o.open_missing) return give_back(b, open_files(b, ZFX_OP_BASE_OPEN), out);
  int found = header_presence(b);
  int16_t code = ZFX_OK;
  if (found == ZP_MISSING) {
    code = zb_fail(b, ZFX_OP_BASE_OPEN, ZFX_E_NO_BASE, {ZFX_OP_NONE, 0, ZFX_HEADER_FILE, 0});
  } else if (found != ZP_FOUND) {
    code = fail_lookup(b, ZFX_OP_BASE_OPEN, found);
  } else {
    int16_t opened = zb_open(b, b->retry_time);
    int file;
    code = zb_open_code(opened, &file);
    if (code != ZFX_OK) code = zb_fail(b, ZFX_OP_BASE_OPEN, code, zb_step_of(b, ZFX_OP_OPEN, opened, file));
  }
  return give_back(b, code, out);
}

int16_t zfx_base_create(const char* name, const zfx_options* options, zfx_base** out) {
  if (!out) return ZFX_E_ARGUMENT;
  *out = nullptr;
  zfx_options o;
  zfx_options_default(&o);
  if (options) o = *options;
  if (!zb_name_usable(name)) return zb_refuse(ZFX_OP_BASE_CREATE, ZFX_E_NAME);
  if (o.read_only) return zb_refuse(ZFX_OP_BASE_CREATE, ZFX_E_ARGUMENT);
  zfx_base* b = zb_new_handle(name, o);
  if (!b) return zb_refuse(ZFX_OP_BASE_CREATE, ZFX_E_NO_MEMORY);
  int found = header_presence(b);
  if (found != ZP_FOUND && found != ZP_MISSING) return give_back(b, fail_lookup(b, ZFX_OP_BASE_CREATE, found), out);
  if (found == ZP_FOUND && !o.force) {
    return give_back(b, zb_fail(b, ZFX_OP_BASE_CREATE, ZFX_E_EXISTS, {ZFX_OP_NONE, 0, ZFX_HEADER_FILE, 0}), out);
  }
  // The files that are not there now: a create that fails removes them
  // again, so that it leaves nothing behind.
  int16_t code = open_files(b, ZFX_OP_BASE_CREATE);
  if (code == ZFX_OK && zb_access(b, ZFX_HEADER_FILE) == ZFX_ACCESS_READ_ONLY) {
    code = zb_fail(b, ZFX_OP_BASE_CREATE, ZFX_E_READ_ONLY,
                   zb_step_of(b, ZFX_OP_ACCESS, ZFX_ACCESS_READ_ONLY, ZFX_HEADER_FILE));
  } else if (code == ZFX_OK) {
    zp_clear_error();
    int16_t init = zb_initbase(b, 0, 0, 0, o.attributes, b->retry_time);
    if (init != ZFX_INIT_OK)
      code = zb_fail(b, ZFX_OP_BASE_CREATE, init == ZFX_INIT_LOCKED ? ZFX_E_LOCKED : ZFX_E_IO,
                     zb_step_of(b, ZFX_OP_INITBASE, init, ZFX_HEADER_FILE));
  }
  if (code == ZFX_OK) {
    // The base is made empty and stays open, also when something of the old
    // one could not be removed: the caller reads the failure record.
    for (bool& created : b->created) created = false;  // the new base's files
    *out = b;
    return fail_left_over(b);
  }
  return give_back(b, code, out);
}

int16_t zfx_base_close(zfx_base* base) {
  if (!base) return ZFX_OK;
  bool written = zb_close_da(base) == ZFX_CLOSE_OK;
  written = zb_close_ha(base) == ZFX_CLOSE_OK && written;
  written = zb_close_ch(base) == ZFX_CLOSE_OK && written;
  end_handle(base);
  return written ? ZFX_OK : ZFX_E_IO;
}

int16_t zfx_base_fs(zfx_base* base, zfx_fs_info* out) {
  if (!base || !out) return ZFX_E_ARGUMENT;
  return zb_fsinfo(base, out) == ZFX_FILE_OK ? ZFX_OK : ZFX_E_IO;
}

int16_t zfx_base_access(zfx_base* base, int file) {
  return base ? zb_access(base, file) : int16_t{ZFX_ACCESS_NOT_OPEN};
}

int32_t zfx_base_oserror(zfx_base* base, int file, char* text, uint32_t cap) {
  if (!base) {
    if (text && cap) text[0] = '\0';
    return ZFX_OSERROR_NONE;
  }
  return zb_oserror(base, file, text, cap);
}

void zfx_base_keys(zfx_base* base, uint16_t key_mode) {
  if (base) base->key_mode = key_mode;
}

void zfx_base_retry(zfx_base* base, int16_t retry_time) {
  if (base) base->retry_time = retry_time;
}

const char* zfx_base_name(const zfx_base* base) { return base ? base->name : ""; }

int16_t zfx_base_status(zfx_base* base, base_status* status) {
  if (!base || !status) return ZFX_E_ARGUMENT;
  int16_t r = zb_lockzfxhdr(base, base->retry_time);
  if (r != ZFX_LOCK_OK) return zb_fail(base, ZFX_OP_BASE_STATUS, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, r, ZFX_HEADER_FILE, 0});
  zp_clear_error();
  r = zb_getstatus(base, status);
  zb_unlockzfxhdr(base);
  if (r != ZFX_STATUS_OK)
    return zb_fail(base, ZFX_OP_BASE_STATUS, zb_status_failure(), zb_step_of(base, ZFX_OP_GETSTATUS, r, ZFX_HEADER_FILE));
  return ZFX_OK;
}

int16_t zb_writable(const zfx_base* b, zb_step* step) {
  *step = ZB_NO_STEP;
  if (b->read_only) return ZFX_E_READ_ONLY;
  for (int file : OPENED) {
    if (zb_access(const_cast<zfx_base*>(b), file) == ZFX_ACCESS_READ_ONLY) {
      *step = zb_step_of(b, ZFX_OP_ACCESS, ZFX_ACCESS_READ_ONLY, file);
      return ZFX_E_READ_ONLY;
    }
  }
  return ZFX_OK;
}

void zb_note_missing(zfx_base* b, int file) {
  char name[128];
  b->created[file] = zb_filename(b, name, file) && zp_file_length(name) < 0;
}

void zb_remove_created(zfx_base* b, int file) {
  char name[128];
  if (b->created[file] && zb_filename(b, name, file) && zp_file_length(name) == 0) zp_delete(name);
  b->created[file] = false;
}

int16_t zb_status_failure() { return zp_error() != 0 ? ZFX_E_IO : ZFX_E_DAMAGED; }

int16_t zb_begin(zfx_base* b, int16_t op, bool only_read, base_status* st) {
  zp_clear_error();
  zb_step step = ZB_NO_STEP;
  int16_t r = only_read ? int16_t{ZFX_OK} : zb_writable(b, &step);
  if (r != ZFX_OK) return zb_fail(b, op, r, step);
  int16_t locked = zb_lockzfxhdr(b, b->retry_time);
  if (locked != ZFX_LOCK_OK) return zb_fail(b, op, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, locked, ZFX_HEADER_FILE, 0});
  zp_clear_error();
  int16_t got = zb_getstatus(b, st);
  if (got == ZFX_STATUS_OK) return ZFX_OK;
  int16_t code = zb_status_failure();
  zb_step step_failed = zb_step_of(b, ZFX_OP_GETSTATUS, got, ZFX_HEADER_FILE);
  zb_unlockzfxhdr(b);
  return zb_fail(b, op, code, step_failed);
}

int16_t zb_mark_deleted(zfx_base* b, message* m, zb_step* step) {
  m->header.attr |= MSG_DELETED;
  m->index.attr |= MSG_DELETED;
  zp_clear_error();
  int16_t w = zb_putmsg(b, *m);
  if (w == ZFX_WRITE_OK) return ZFX_OK;
  *step = zb_step_of(b, ZFX_OP_PUTMSG, w, w == ZFX_WRITE_INDEX ? ZFX_INDEX_FILE : ZFX_HEADER_FILE);
  return ZFX_E_IO;
}

int16_t zb_hold_map(zfx_base* b, int map, zb_step* step) {
  int16_t op = map == ZFX_DATA_MAP ? ZFX_OP_OPEN_DA : ZFX_OP_OPEN_HA;
  int16_t r = map == ZFX_DATA_MAP ? zb_open_da(b, b->retry_time) : zb_open_ha(b, b->retry_time);
  if (r != ZFX_EXCLUSIVE_OK) {
    *step = zb_step_of(b, op, r, map);
    return r == ZFX_EXCLUSIVE_IN_USE ? ZFX_E_IN_USE : ZFX_E_IO;
  }
  if (zb_access(b, map) == ZFX_ACCESS_READ_ONLY) {
    *step = zb_step_of(b, ZFX_OP_ACCESS, ZFX_ACCESS_READ_ONLY, map);
    if (map == ZFX_DATA_MAP) zb_close_da(b);
    else zb_close_ha(b);
    return ZFX_E_READ_ONLY;
  }
  return ZFX_OK;
}

int16_t zb_release_map(zfx_base* b, int map, zb_step* step) {
  int16_t op = map == ZFX_DATA_MAP ? ZFX_OP_CLOSE_DA : ZFX_OP_CLOSE_HA;
  zp_clear_error();
  int16_t r = map == ZFX_DATA_MAP ? zb_close_da(b) : zb_close_ha(b);
  if (r == ZFX_CLOSE_OK) return ZFX_OK;
  *step = zb_step_of(b, op, r, map);
  return ZFX_E_IO;
}

int16_t zb_key_record(message* msg, uint16_t mode) {
  msg->header.length = static_cast<uint16_t>(zfx_msghdrlen(*msg));
  size_t cap = static_cast<size_t>(zfx_blockround(zfx_full_hdrlen(*msg)));
  uint8_t* image = static_cast<uint8_t*>(zp_alloc(cap));
  if (!image) return ZFX_E_NO_MEMORY;
  size_t n = zfx_header_image(*msg, image, cap);
  zfx_header_view view;
  int16_t r = n == 0 ? int16_t{ZFX_READ_SHORT} : zfx_view_header(image, n, true, &view);
  if (r == ZFX_READ_OK) zfx_view_keys(view, mode, &msg->index);
  zp_free(image);
  return r == ZFX_READ_OK ? ZFX_OK : ZFX_E_INVALID;
}

int16_t zb_read_body(zfx_base* b, const message& msg, uint8_t** body, uint32_t* length) {
  *body = nullptr;
  *length = 0;
  uint64_t file_length = 0;
  if (zb_filelen(b, ZFX_DATA_FILE, &file_length) != ZFX_FILE_OK) return ZFX_E_IO;
  return zb_read_body_via(b, nullptr, file_length, msg, body, length);
}

uint64_t zb_data_reach(const message& msg) {
  uint64_t reach = 0;
  for (uint16_t i = 0; i < msg.header.data_field_count; i++) {
    const data_field& d = msg.data_fields[i];
    if (d.length > 0 && uint64_t{d.offset} + d.length > reach) reach = uint64_t{d.offset} + d.length;
  }
  return reach;
}
