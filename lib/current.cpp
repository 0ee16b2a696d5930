// current.cpp: the current-base interface, a layer over a handle of its
// own.
//
// zfx_open and the other operations that name no base work on one handle
// for the whole program, whose base name is zfx_file as the caller fills
// it; the file-set stack saves and restores that handle's set. Each call
// passes its arguments on to the operation of the same name on a handle.
#include "fileset.h"

// Gives callers that name no base one shared handle, kept for the program's whole run. The caller
// puts a base name in this array, leaving room for the terminating zero, before a call that opens
// or deletes files by name. Each wrapper then hands the handle's address to its zb_ counterpart
// and returns that result unchanged, so locks, retries and error codes are decided there. Because
// all wrappers share the handle's state, one call's opening, locking or closing affects the next.
char zfx_file[128];

namespace {

// Internal linkage keeps the handle itself private to these functions; other code reaches it
// through zfx_current or the zfx_set reference.
zfx_base current_base = {.name = zfx_file};

}  // namespace

zfx_base* zfx_current() { return &current_base; }

// A reference, not a copy: a stream opened or closed through the handle shows here at once, and so
// does a set put back by zb_restore_set.
zfx_fileset& zfx_set = current_base.set;

// Copies stream pointers, not streams, so the state and the handle share the same open files until
// the handle is given another set. The values are matched by position and must follow the member
// order of zfx_set_state. The base name is not included.
zfx_set_state zb_save_set(const zfx_base* b) { return {b->set, b->rep, b->alone_hdr}; }

// Overwrites the handle's set without closing what it held, so streams still open there must be
// saved or closed first.
void zb_restore_set(zfx_base* b, const zfx_set_state& state) {
  b->set = state.set;
  b->rep = state.rep;
  b->alone_hdr = state.alone_hdr;
}

int16_t zfx_filelen(int file, uint64_t* length) { return zb_filelen(&current_base, file, length); }
int16_t zfx_fsinfo(zfx_fs_info* out) { return zb_fsinfo(&current_base, out); }
int16_t zfx_readfile(int file, uint64_t offset, void* buf, uint32_t length, uint32_t* got) {
  return zb_readfile(&current_base, file, offset, buf, length, got);
}
int16_t zfx_access(int file) { return zb_access(&current_base, file); }
int32_t zfx_oserror(int file, char* text, uint32_t cap) { return zb_oserror(&current_base, file, text, cap); }

int16_t zfx_open(int16_t retry_time) { return zb_open(&current_base, retry_time); }
void zfx_close() { zb_close(&current_base); }
int16_t zfx_open_da(int16_t retry_time) { return zb_open_da(&current_base, retry_time); }
int16_t zfx_open_ha(int16_t retry_time) { return zb_open_ha(&current_base, retry_time); }
int16_t zfx_open_ch(int16_t retry_time) { return zb_open_ch(&current_base, retry_time); }
int16_t zfx_close_da() { return zb_close_da(&current_base); }
int16_t zfx_close_ha() { return zb_close_ha(&current_base); }
int16_t zfx_close_ch() { return zb_close_ch(&current_base); }
int16_t zfx_lockzfxhdr(int16_t retry_time) { return zb_lockzfxhdr(&current_base, retry_time); }
int16_t zfx_unlockzfxhdr() { return zb_unlockzfxhdr(&current_base); }
int16_t zfx_lockmsghdr(const message& msg, int16_t retry_time) { return zb_lockmsghdr(&current_base, msg, retry_time); }
int16_t zfx_unlockmsghdr(const message& msg) { return zb_unlockmsghdr(&current_base, msg); }
int16_t zfx_getstatus(base_status* status) { return zb_getstatus(&current_base, status); }
int16_t zfx_putstatus(const base_status& status) { return zb_putstatus(&current_base, status); }

// Needs the header, data and index streams open, or it returns ZFX_INIT_FAILED at once.
// ZFX_INIT_LOCKED means nothing was changed, while ZFX_INIT_FAILED can also come after the files
// were cut. It ends by unlocking the status, so a caller must lock again before changing it.
int16_t zfx_initbase(uint32_t setting_a, uint32_t setting_b, uint16_t setting_c, uint16_t attributes,
                     int16_t retry_time) {
  return zb_initbase(&current_base, setting_a, setting_b, setting_c, attributes, retry_time);
}
// Only a denied access is retried until retry_time runs out; any other error ends the call at
// once.
int16_t zfx_truncate_hdrfile(int16_t retry_time) { return zb_truncate_hdrfile(&current_base, retry_time); }
int16_t zfx_addhistory(uint32_t n, uint32_t value, int16_t retry_time) {
  return zb_addhistory(&current_base, n, value, retry_time);
}

int16_t zfx_getmsghdr(message* msg) { return zb_getmsghdr(&current_base, msg); }
int16_t zfx_writemsghdr(const message& msg) { return zb_writemsghdr(&current_base, msg); }
int16_t zfx_writeidx(const message& msg) { return zb_writeidx(&current_base, msg); }
int16_t zfx_putmsg(const message& msg) { return zb_putmsg(&current_base, msg); }
int16_t zfx_findidx(message* msg) { return zb_findidx(&current_base, msg); }
int16_t zfx_lastidx(index_entry* entry) { return zb_lastidx(&current_base, entry); }

int32_t zfx_allocdata(uint32_t length, uint16_t initial) { return zb_allocdata(&current_base, length, initial); }
int32_t zfx_appenddata(uint32_t length, uint16_t initial) { return zb_appenddata(&current_base, length, initial); }
// Counts stop at 0: lowering a count of 2 by 5 leaves 0. A failure midway leaves the blocks before
// it already lowered.
int16_t zfx_freedata(uint32_t offset, uint32_t length, uint16_t amount) {
  return zb_freedata(&current_base, offset, length, amount);
}
// Counts stop at 65,535, so 65,530 raised by 10 becomes 65,535.
int16_t zfx_adddataref(uint32_t offset, uint32_t length, uint16_t amount) {
  return zb_adddataref(&current_base, offset, length, amount);
}
// Measures the data file and needs no map. Offsets from 2 GiB up come back negative, so compare
// with ZFX_NO_OFFSET instead of testing the sign.
int32_t zfx_tailofdata() { return zb_tailofdata(&current_base); }
int32_t zfx_allochdr(uint32_t length) { return zb_allochdr(&current_base, length); }
int32_t zfx_appendhdr(uint32_t length) { return zb_appendhdr(&current_base, length); }
uint32_t zfx_tailofhdrs(uint32_t start) { return zb_tailofhdrs(&current_base, start); }
int16_t zfx_freehdr(uint32_t offset, uint32_t length) { return zb_freehdr(&current_base, offset, length); }
int16_t zfx_freestorage(const message& msg, const base_status& status) {
  return zb_freestorage(&current_base, msg, status);
}

// The range must lie inside the field: 20 bytes from position 90 of a 100-byte field give
// ZFX_DATA_OUTSIDE, and nothing is written.
int16_t zfx_writedata(const message& msg, uint16_t field, uint32_t from, const void* data, uint32_t length) {
  return zb_writedata(&current_base, msg, field, from, data, length);
}
// A short read returns ZFX_DATA_FAILED, yet got, when not null, still tells how many bytes
// arrived.
int16_t zfx_readdata(const message& msg, uint16_t field, uint32_t from, void* buf, uint32_t length, uint32_t* got) {
  return zb_readdata(&current_base, msg, field, from, buf, length, got);
}
int16_t zfx_addmsg(message* msg, base_status* status, uint16_t storage, int16_t retry_time) {
  return zb_addmsg(&current_base, msg, status, storage, retry_time);
}
int16_t zfx_readrun(zfx_hdrrun* run, uint32_t offset, uint32_t length, int16_t retry_time) {
  return zb_readrun(&current_base, run, offset, length, retry_time);
}

int16_t zfx_open_alone(int16_t retry_time) { return zb_open_alone(&current_base, retry_time); }
int16_t zfx_replace_begin(uint32_t files) { return zb_replace_begin(&current_base, files); }
int16_t zfx_replace_write(int file, uint64_t offset, const void* data, uint32_t length) {
  return zb_replace_write(&current_base, file, offset, data, length);
}
int16_t zfx_replace_commit() { return zb_replace_commit(&current_base); }
void zfx_replace_abandon() { zb_replace_abandon(&current_base); }
int16_t zfx_replace_recover() { return zb_replace_recover(&current_base); }
int16_t zfx_sync() { return zb_sync(&current_base); }
