// fileset.h: the library's state for the current file set, shared by the
// library's families and by the rebuild tool, which works on the streams.
#ifndef ZFX_FILESET_H
#define ZFX_FILESET_H

#include <cstdint>

#include "platform/platform.h"
#include "zfx.h"

// The streams of the current base; null when absent.
struct zfx_fileset {
  zp_stream* hdr;  // header file, 256-byte buffer of its own
  zp_stream* dat;  // data file
  zp_stream* idx;  // index file
  // The maps and the history file are held deny read and write (deny write
  // where they may only be read: they still keep writers out).
  zp_stream* da;   // data map
  zp_stream* ha;   // header map
  zp_stream* ch;   // history file while zfx_open_ch holds it
};

extern zfx_fileset zfx_set;

// The header file's stream buffer.
constexpr unsigned ZFX_HDR_BUFFER = 256;

// Offsets in the files are 32-bit: nothing a reader needs lies at or past
// this one, so nothing is written there.
constexpr uint64_t ZFX_OFFSET_LIMIT = UINT64_C(1) << 32;

// Locks bytes of the header file through the set's stream, retrying at once
// until retry_time runs out (the waiting rule for locks): ZFX_LOCK_OK or
// ZFX_LOCK_TIMEOUT (also with no base open). The unlock: ZFX_LOCK_OK or
// ZFX_LOCK_NOT_HELD. For the status lock, header locks and runs of headers.
int16_t zfx_lock_region(uint32_t offset, uint32_t length, int16_t retry_time);
int16_t zfx_unlock_region(uint32_t offset, uint32_t length);

// The stream of one file of the set (a zfx_file_kind), or null when it is
// not open.
zp_stream* zfx_stream(int file);
// Puts a stream on the open file f as the set's stream of `file`, buffered
// as zfx_open buffers the header file (its own ZFX_HDR_BUFFER bytes) and the
// exclusive opens the maps and the history file (pending output kept across
// seeks: nobody else can look at them). The stream, or null (f is closed
// then). For files opened alone and the exclusive opens.
zp_stream* zfx_attach(int file, zp_file* f);
// Where the set keeps that stream, or null for a value that names no file.
zp_stream** zfx_stream_slot(int file);
// Closes the stream in a slot, if any, and empties the slot.
void zfx_close_slot(zp_stream** slot);

// What the base header says of a header file: ZFX_OPEN_OK, ZFX_OPEN_NOT_A_BASE
// (the id is not ZFX_BASE_ID) or ZFX_OPEN_TOO_OLD (the version is below
// ZFX_OLDEST_VERSION).
int16_t zfx_base_header_code(const base_header& bh);

// Builds the name of one file of the base ("%s.ZHD" and so on) into out.
// False when zfx_file holds more than ZFX_NAME_MAX characters.
bool zfx_filename(char out[128], int file);
// The same with any extension of three characters ("%s.~HD").
bool zfx_name_with(char out[128], const char* ext);

// The waiting rule: after a failed attempt begun at start (zp_seconds), tells
// whether to try again. Lock requests compare elapsed seconds and retry_time
// as unsigned 32-bit values (a negative retry_time never runs out); exclusive
// opens and size changes compare them as signed values.
enum zfx_compare { ZFX_UNSIGNED, ZFX_SIGNED };
bool zfx_try_again(uint32_t start, int16_t retry_time, zfx_compare compare);

// Records the system's reason for the last failure to open or remove one
// file of the base (a zfx_file_kind), for zfx_oserror: the code of
// zp_error, or 0 once an open succeeded (ZP_OK: a read-only open keeps the
// reason why writing was refused) or a removal succeeded or had nothing to
// do.
void zfx_note_reason(int file, int32_t reason);
// The same after a zp_open of that file: its result and the handle.
void zfx_note_open(int file, int opened, const zp_file* f);

// Opens one file of the base deny read and write, retrying while access is
// denied: ZFX_EXCLUSIVE_OK and *out set, ZFX_EXCLUSIVE_FAILED, or
// ZFX_EXCLUSIVE_IN_USE once retry_time seconds since start (a zp_seconds
// value; several files opened together share one) ran out. Used for the
// maps, the history file and a base opened alone.
int16_t zfx_open_exclusive(int file, uint32_t start, int16_t retry_time, zp_file** out);

// Whether the journal of a switch of the base's files lies beside them
// (replace.cpp): zfx_open refuses the base then.
bool zfx_switch_pending();
// zfx_close's first step: a set opened alone gives up a replacement it had
// begun and not switched (its new files are removed) and is alone no more.
void zfx_alone_close();

// zfx_writemsghdr, but the zero fill after the header stops at file_end:
// the rebuild writes headers back without making the header file longer.
int16_t zfx_writemsghdr_within(const message& msg, uint64_t file_end);

#endif
