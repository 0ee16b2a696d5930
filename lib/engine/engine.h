// engine.h: what the handle's whole operations share: the failure record
// and the steps every one of them takes.
#ifndef ZFX_ENGINE_H
#define ZFX_ENGINE_H

#include <cstdint>

#include "fileset.h"

// A failure of an inner step, as an operation notes it on the way out.
struct zb_step {
  int16_t op;    // the inner operation (a zfx_op), ZFX_OP_NONE when none failed
  int16_t code;  // its own code
  int16_t file;  // the file concerned (a zfx_file_kind), or -1
  int32_t os_error;  // the system's reason, 0 when none is known
};

// No inner step: the operation itself refused.
constexpr zb_step ZB_NO_STEP = {ZFX_OP_NONE, 0, -1, 0};

// A step that failed on a file, with the system's reason that the platform
// layer gave for it (zp_error) or that the handle noted for an open.
zb_step zb_step_of(const zfx_base* b, int16_t op, int16_t code, int file);

// Records on b that operation op failed with code after step, and returns
// code: the failure record's fields, the file's name and the system's text.
int16_t zb_fail(zfx_base* b, int16_t op, int16_t code, const zb_step& step);

// The failure of an open or a create that leaves no handle, kept as this
// thread's: zfx_last_failure(NULL) gives it. zb_refuse records a refusal
// that came before any handle, and returns code.
void zb_keep_failure(const zfx_failure& failure);
int16_t zb_refuse(int16_t op, int16_t code);

// The code of a status that could not be read (zb_getstatus failed, the
// platform's reason cleared before it): ZFX_E_IO where the read itself
// failed (the system gave a reason: a network file system that lost its
// server, say), ZFX_E_DAMAGED where the header file is too short to hold
// one.
int16_t zb_status_failure();

// Whether a base name can name a base: not empty, at most ZFX_NAME_MAX
// characters.
bool zb_name_usable(const char* name);
// A new handle of that (usable) name, its files not open, with the options'
// retry time, key mode and read-only mode: null without memory. zp_free it.
zfx_base* zb_new_handle(const char* name, const zfx_options& options);

// The zfx_code of a zfx_open code, and the file it failed on (-1 when
// none): ZFX_E_IO for a file that could not be opened, ZFX_E_LOCKED,
// ZFX_E_NOT_A_BASE, ZFX_E_TOO_OLD or ZFX_E_SWITCH_PENDING.
int16_t zb_open_code(int16_t opened, int* file);

// Whether the handle may change the base: not opened read-only, and the
// header, data and index files open for writing. ZFX_OK, or ZFX_E_READ_ONLY
// with *step naming the file that may only be read.
int16_t zb_writable(const zfx_base* b, zb_step* step);

// The files an operation creates by opening them: before the open,
// zb_note_missing marks the file (a zfx_file_kind) in b->created when it
// is not there; zb_remove_created removes a marked file that is still
// empty (one that is no longer empty was written by another program
// meanwhile and stays) and clears its mark. The file must be closed.
void zb_note_missing(zfx_base* b, int file);
void zb_remove_created(zfx_base* b, int file);

// The start of every change of the base: whether it may be written (unless
// only_read), the status lock, the status into *st. ZFX_OK with the lock
// held, or a code recorded as op's failure with the lock given back.
int16_t zb_begin(zfx_base* b, int16_t op, bool only_read, base_status* st);

// Marks the message of the record (read under its header's lock) deleted in
// its header and its index entry: ZFX_OK, or ZFX_E_IO with *step set.
int16_t zb_mark_deleted(zfx_base* b, message* m, zb_step* step);

// Opens a map (ZFX_DATA_MAP or ZFX_HEADER_MAP) for a change: ZFX_OK, or a
// zfx_code with *step set (ZFX_E_IN_USE, ZFX_E_READ_ONLY when it opened for
// reading only: it is closed again, ZFX_E_IO).
int16_t zb_hold_map(zfx_base* b, int map, zb_step* step);
// Closes a map held so: ZFX_OK or ZFX_E_IO with *step set.
int16_t zb_release_map(zfx_base* b, int map, zb_step* step);

// Sets the header length of a composed record, and its index keys of mode
// from its header fields read back by the reader's own walk, as a rebuild
// forms them. ZFX_OK, ZFX_E_INVALID (the reader would refuse the header:
// no sender, recipient or subject, a bad id or version) or ZFX_E_NO_MEMORY.
int16_t zb_key_record(message* msg, uint16_t mode);

// Reads the data fields of msg (read with zb_getmsghdr) one after another
// into a new buffer with a zero byte after them: ZFX_OK, ZFX_E_UNREADABLE
// (a field reaches past the end of the data file: nothing is allocated for
// it), ZFX_E_IO or ZFX_E_NO_MEMORY (*body null then).
int16_t zb_read_body(zfx_base* b, const message& msg, uint8_t** body, uint32_t* length);

// The bytes that the data fields of msg reach from its data_offset: the
// end of the farthest field that holds bytes (0 when none does).
uint64_t zb_data_reach(const message& msg);

// Reads the message of an index entry (at position) into *out, under the
// header's lock, with its body when asked; the caller holds the status
// lock. ZFX_OK, or ZFX_E_LOCKED, ZFX_E_DELETED (a deleted entry whose
// header is gone or another message's), ZFX_E_UNREADABLE (the same for a
// live entry), ZFX_E_IO or ZFX_E_NO_MEMORY with *step set; out->record
// then holds the entry alone.
int16_t zb_read_entry(zfx_base* b, const index_entry& entry, uint32_t position, bool body, zfx_msg* out,
                      zb_step* step);

// ---------------------------------------------------------------------------
// Reading many headers and bodies in few reads (runs.cpp)

// A window on one file of the base (a zfx_file_kind): a stretch of it read
// in one read, span bytes at a time (or more for a longer request). Set its
// file and span. What it holds is the file as it was when read:
// forget it whenever another program may have changed the file since (the
// status lock given up).
struct zb_window {
  int file = 0;
  uint32_t span = 0;
  bool stale = true;     // holds nothing to serve
  uint64_t at = 0;       // the file offset of bytes[0]
  uint32_t length = 0;   // bytes held
  bool at_end = false;   // the file ended after them
  uint8_t* bytes = nullptr;
  uint32_t capacity = 0;
};

// zb_window_read's results.
enum zb_window_result : int16_t {
  ZB_WINDOW_OK = 0,         // *have == n bytes at *bytes
  ZB_WINDOW_SHORT = 1,      // the file ends first: *have (fewer) bytes at *bytes
  ZB_WINDOW_FAILED = 2,     // a read failed, or the file is not open: nothing
  ZB_WINDOW_NO_MEMORY = 3,  // no memory for the window's bytes: nothing
};

// The n bytes of the window's file from offset, from what the window holds
// or after reading the window anew from offset. *bytes stays valid until the
// next call on the window.
int16_t zb_window_read(zfx_base* b, zb_window* w, uint64_t offset, uint32_t n, const uint8_t** bytes, uint32_t* have);
void zb_window_forget(zb_window* w);
void zb_window_release(zb_window* w);

// The window's bytes as a run of the header file, for zfx_runmsghdr (the
// window of a header file that no other program can change meanwhile).
zfx_hdrrun zb_window_run(const zb_window& w);

// zb_read_body with the data file's length known (file_length) and the
// fields' bytes taken through the window on the data file w (or, where w is
// null, read one by one).
int16_t zb_read_body_via(zfx_base* b, zb_window* w, uint64_t file_length, const message& msg, uint8_t** body,
                         uint32_t* length);

// Headers read a run of header blocks at a time while the caller holds the
// status lock (zb_run_header). Zero it before its first use; forget it
// whenever the status lock is taken anew.
struct zb_run_reader {
  zfx_hdrrun run;
  bool held;         // the run's bytes were read during this hold of the status lock
  uint32_t length;   // the length of the next run read
  uint32_t served;   // headers taken from the run
};

// Reads the header of msg->index.header_offset into *msg from a run, by the
// rules of zb_getmsghdr: true and *read its code, or false when it must be
// read by itself under its own lock (no run could be locked or read: another
// program holds the lock of a header near it, or it begins in the status
// region or past the file's end); *msg then holds no buffers.
bool zb_run_header(zfx_base* b, zb_run_reader* r, message* msg, int16_t* read);
void zb_runs_forget(zb_run_reader* r);
void zb_runs_release(zb_run_reader* r);

// The second half of zb_read_entry, for a header read (code read, *m
// holding it) under its lock or from a run: whether it is the entry's
// message, and its body when asked, read through the window w on the data
// file (null: field by field) of file_length bytes. The codes of
// zb_read_entry; *m is released on a failure.
int16_t zb_entry_message(zfx_base* b, const index_entry& entry, uint32_t position, int16_t read, bool body,
                         zb_window* w, uint64_t file_length, zfx_msg* out, zb_step* step);

#endif
