// fileset.h: a base's handle, the state the library keeps of one open base,
// shared by the library's families, the whole operations and the rebuild,
// which works on the streams.
#ifndef ZFX_FILESET_H
#define ZFX_FILESET_H

#include <cstdint>

#include "blockmap.h"
#include "platform/platform.h"
#include "zfx.h"

// The streams of an open base; null when absent.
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

// A replacement of the base's files begun by zfx_replace_begin: the new
// files and their handles (replace.cpp).
struct zfx_replacement {
  uint32_t files;  // the files being replaced; 0: no replacement begun
  zp_file* handle[ZFX_FILE_KINDS];
};

// What belongs to one open set of files, and what the file-set stack saves
// and restores: the streams, and the state of a set opened alone.
struct zfx_set_state {
  zfx_fileset set;
  zfx_replacement rep;
  zp_stream* alone_hdr;  // the header stream of the set while it is open alone
};

// A base: everything the library knows of one base between calls. Each
// handle is used by one thread at a time; different handles share nothing
// but the process-wide seams of the platform layer.
struct zfx_base {
  // The base name: name_buf, or zfx_file for the handle that the
  // current-base interface works through.
  char* name = nullptr;
  char name_buf[128] = {};
  zfx_fileset set = {};
  zfx_replacement rep = {};
  zp_stream* alone_hdr = nullptr;
  // zfx_oserror's reasons, by file kind: the platform layer's codes.
  int32_t reasons[ZFX_FILE_KINDS] = {};
  // How the handle was opened (zfx_base_open's options).
  int16_t retry_time = 0;
  uint16_t key_mode = 0;
  bool read_only = false;
  // What the last failed operation on the handle recorded.
  zfx_failure failure = {};
  // The files of the base, by file kind, that the handle created by opening
  // them and that go again, where still empty, unless the base was made
  // or changed with them (engine.h: zb_note_missing).
  bool created[ZFX_FILE_KINDS] = {};
  // Where each file of the base was opened last: the name asked for and
  // the path it was found at, so that the next open of that name goes
  // straight there (zb_open_file).
  char asked[ZFX_FILE_KINDS][128] = {};
  char found[ZFX_FILE_KINDS][128] = {};
  // What the handle knows of the free blocks of each map between holds.
  zfx_map_cache data_map_cache = {};
  zfx_map_cache header_map_cache = {};
};

// The handle of the current-base interface (zfx_open and the rest): its
// name is zfx_file, and the file-set stack saves and restores its set.
zfx_base* zfx_current();

// The current-base interface's streams, for the tests and the tools that
// look at them: zfx_current()->set.
extern zfx_fileset& zfx_set;

// The set's state of a handle and back, for the file-set stack.
zfx_set_state zb_save_set(const zfx_base* b);
void zb_restore_set(zfx_base* b, const zfx_set_state& state);

// The header file's stream buffer.
constexpr unsigned ZFX_HDR_BUFFER = 256;

// Offsets in the files are 32-bit: nothing a reader needs lies at or past
// this one, so nothing is written there.
constexpr uint64_t ZFX_OFFSET_LIMIT = UINT64_C(1) << 32;

// Locks bytes of the header file through the set's stream, retrying at once
// until retry_time runs out (the waiting rule for locks): ZFX_LOCK_OK or
// ZFX_LOCK_TIMEOUT (also with no base open). The unlock: ZFX_LOCK_OK or
// ZFX_LOCK_NOT_HELD. For the status lock, header locks and runs of headers.
int16_t zb_lock_region(zfx_base* b, uint32_t offset, uint32_t length, int16_t retry_time);
int16_t zb_unlock_region(zfx_base* b, uint32_t offset, uint32_t length);

// The stream of one file of the set (a zfx_file_kind), or null when it is
// not open.
zp_stream* zb_stream(const zfx_base* b, int file);
// Puts a stream on the open file f as the set's stream of `file`, buffered
// as zfx_open buffers the header file (its own ZFX_HDR_BUFFER bytes) and the
// exclusive opens the maps and the history file (pending output kept across
// seeks: nobody else can look at them). The stream, or null (f is closed
// then). For files opened alone and the exclusive opens.
zp_stream* zfx_attach(int file, zp_file* f);
// Where the set keeps that stream, or null for a value that names no file.
zp_stream** zb_stream_slot(zfx_base* b, int file);
// Closes the stream in a slot, if any, and empties the slot.
void zfx_close_slot(zp_stream** slot);

// What the base header says of a header file: ZFX_OPEN_OK, ZFX_OPEN_NOT_A_BASE
// (the id is not ZFX_BASE_ID) or ZFX_OPEN_TOO_OLD (the version is below
// ZFX_OLDEST_VERSION).
int16_t zfx_base_header_code(const base_header& bh);

// Builds the name of one file of the base ("%s.ZHD" and so on) into out.
// False when the base name holds more than ZFX_NAME_MAX characters.
bool zb_filename(const zfx_base* b, char out[128], int file);
// The same with any extension of three characters ("%s.~HD").
bool zb_name_with(const zfx_base* b, char out[128], const char* ext);
// The name under which to open one file of the base: zb_filename's, but a
// file that is not there, in any spelling, is named after the header file
// as it is found, with its extension in the letter case of the header
// file's (base.zhd found for BASE: base.zda), so that the files a program
// creates beside a base lie under the base's own spelling.
bool zb_open_name(const zfx_base* b, char out[128], int file);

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
void zb_note_reason(zfx_base* b, int file, int32_t reason);
// The same after a zp_open of that file: its result and the handle.
void zb_note_open(zfx_base* b, int file, int opened, const zp_file* f);

// Opens one file of the base deny read and write, retrying while access is
// denied: ZFX_EXCLUSIVE_OK and *out set, ZFX_EXCLUSIVE_FAILED, or
// ZFX_EXCLUSIVE_IN_USE once retry_time seconds since start (a zp_seconds
// value; several files opened together share one) ran out. Used for the
// maps, the history file and a base opened alone.
// Opens a file of the base (a zfx_file_kind) in a sharing mode: zp_open's
// result. The name is the one zb_open_name gives, looked up the first time
// after the base was opened: the path found then is opened again directly
// while the name asked for stays the same and the file is there (a file
// that is there under the path a look-up gave is what the look-up gives
// again); when it is not, the name is looked for anew.
// ZB_NAME_TOO_LONG when the base name makes no file name that fits.
constexpr int ZB_NAME_TOO_LONG = -100;
int zb_open_file(zfx_base* b, int file, zp_share share, zp_file** out);
int16_t zb_open_exclusive(zfx_base* b, int file, uint32_t start, int16_t retry_time, zp_file** out);

// Whether the journal of a switch of the base's files lies beside them
// (replace.cpp): zfx_open refuses the base then.
bool zb_switch_pending(const zfx_base* b);
// zfx_close's first step: a set opened alone gives up a replacement it had
// begun and not switched (its new files are removed) and is alone no more.
void zb_alone_close(zfx_base* b);

// zfx_writemsghdr, but the zero fill after the header stops at file_end:
// the rebuild writes headers back without making the header file longer.
int16_t zb_writemsghdr_within(zfx_base* b, const message& msg, uint64_t file_end);

// Every operation of the current-base interface on a handle: the same
// arguments after the handle, the same results (current.cpp passes the
// interface's calls on to these with zfx_current()).
int16_t zb_open(zfx_base* b, int16_t retry_time);
void zb_close(zfx_base* b);
int16_t zb_open_da(zfx_base* b, int16_t retry_time);
int16_t zb_open_ha(zfx_base* b, int16_t retry_time);
int16_t zb_open_ch(zfx_base* b, int16_t retry_time);
int16_t zb_close_da(zfx_base* b);
int16_t zb_close_ha(zfx_base* b);
int16_t zb_close_ch(zfx_base* b);
int16_t zb_lockzfxhdr(zfx_base* b, int16_t retry_time);
int16_t zb_unlockzfxhdr(zfx_base* b);
int16_t zb_lockmsghdr(zfx_base* b, const message& msg, int16_t retry_time);
int16_t zb_unlockmsghdr(zfx_base* b, const message& msg);
int16_t zb_getstatus(zfx_base* b, base_status* status);
int16_t zb_putstatus(zfx_base* b, const base_status& status);
int16_t zb_initbase(zfx_base* b, uint32_t setting_a, uint32_t setting_b, uint16_t setting_c, uint16_t attributes,
                    int16_t retry_time);
int16_t zb_truncate_hdrfile(zfx_base* b, int16_t retry_time);
int16_t zb_addhistory(zfx_base* b, uint32_t n, uint32_t value, int16_t retry_time);
int16_t zb_getmsghdr(zfx_base* b, message* msg);
int16_t zb_putmsg(zfx_base* b, const message& msg);
int16_t zb_writemsghdr(zfx_base* b, const message& msg);
int16_t zb_writeidx(zfx_base* b, const message& msg);
// The file system of the open header file: ZFX_FILE_OK, ZFX_FILE_NOT_OPEN
// or ZFX_FILE_FAILED.
int16_t zb_fsinfo(zfx_base* b, zfx_fs_info* out);
// The index entries of count records whose index positions follow one
// another (from msgs[0].index_position on), in one write: 0 or ZFX_WRITE_INDEX.
int16_t zb_writeidx_run(zfx_base* b, const message* msgs, size_t count);
int16_t zb_findidx(zfx_base* b, message* msg);
int16_t zb_lastidx(zfx_base* b, index_entry* entry);
int32_t zb_allocdata(zfx_base* b, uint32_t length, uint16_t initial);
int32_t zb_appenddata(zfx_base* b, uint32_t length, uint16_t initial);
int16_t zb_freedata(zfx_base* b, uint32_t offset, uint32_t length, uint16_t amount);
int16_t zb_adddataref(zfx_base* b, uint32_t offset, uint32_t length, uint16_t amount);
int32_t zb_tailofdata(zfx_base* b);
int32_t zb_allochdr(zfx_base* b, uint32_t length);
int32_t zb_appendhdr(zfx_base* b, uint32_t length);
uint32_t zb_tailofhdrs(zfx_base* b, uint32_t start);
int16_t zb_freehdr(zfx_base* b, uint32_t offset, uint32_t length);
int16_t zb_freestorage(zfx_base* b, const message& msg, const base_status& status);
int16_t zb_addmsg(zfx_base* b, message* msg, base_status* status, uint16_t storage, int16_t retry_time);
// The headers and index entries of count added messages, their space and
// numbers given, the status written and their bodies on the disk, written
// in the safe order of an add (addmsg.cpp) and put on the disk: 0, a
// ZFX_WRITE_* code, or ZFX_ADD_NOT_ON_DISK (all written, not all on the
// disk). in[i] tells whether message i's header is written with its id.
int16_t zb_write_added(zfx_base* b, const message* msgs, size_t count, bool* in);
int16_t zb_filelen(zfx_base* b, int file, uint64_t* length);
int16_t zb_readfile(zfx_base* b, int file, uint64_t offset, void* buf, uint32_t length, uint32_t* got);
int16_t zb_access(zfx_base* b, int file);
int32_t zb_oserror(zfx_base* b, int file, char* text, uint32_t cap);
int16_t zb_writedata(zfx_base* b, const message& msg, uint16_t field, uint32_t from, const void* data,
                     uint32_t length);
int16_t zb_readdata(zfx_base* b, const message& msg, uint16_t field, uint32_t from, void* buf, uint32_t length,
                    uint32_t* got);
int16_t zb_readrun(zfx_base* b, zfx_hdrrun* run, uint32_t offset, uint32_t length, int16_t retry_time);
int16_t zb_open_alone(zfx_base* b, int16_t retry_time);
int16_t zb_replace_begin(zfx_base* b, uint32_t files);
int16_t zb_replace_write(zfx_base* b, int file, uint64_t offset, const void* data, uint32_t length);
int16_t zb_replace_commit(zfx_base* b);
void zb_replace_abandon(zfx_base* b);
int16_t zb_replace_recover(zfx_base* b);
int16_t zb_sync(zfx_base* b);

#endif
