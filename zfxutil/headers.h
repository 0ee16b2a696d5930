// headers.h: reading messages' headers the way a rebuild does, under the
// header's lock (taken only while the status lock is held).
//
// list, info and export read every header they look at through
// read_header and nothing else, so that how headers are read is decided in
// this one place: a run of header blocks at a time, under one lock over the
// lock region of every header in it (zfx_readrun), the headers then taken
// from memory. The run read last is used only while the status lock that
// was held when it was read is still held: lock_status forgets it, since a
// rebuild or an add may have changed any header while the status lock was
// free. Where another program holds a lock inside a run, the header is read
// by itself under its own lock, waiting for it as zfx_lockmsghdr does.
#ifndef ZFXUTIL_HEADERS_H
#define ZFXUTIL_HEADERS_H

#include <cstdint>

#include "zfx.h"

// What read_header returns when the header's lock could not be had.
constexpr int16_t HEADER_LOCKED = 100;

// Reads the header at m->index.header_offset (an index entry's, or a
// position of the header file) into *m, under its lock: ZFX_READ_OK (the
// record then owns buffers; give them back with zfx_releasemsg),
// HEADER_LOCKED, or another code of zfx_getmsghdr. The status lock is held.
int16_t read_header(message* m, int16_t wait);

// Forgets the run that read_header read last (lock_status calls it).
void forget_header_runs();

// Reads up to count index entries from position first into out, in one
// read: the number read, fewer than count at the index's end (or none
// where it cannot be read).
uint32_t read_entries(uint32_t first, index_entry* out, uint32_t count);

// Finds the index entry of a message number and reads its header: 0 and
// the record filled (owning buffers), or an exit status after a message.
// A header that holds another message than its entry names is refused.
// With keep_lock the header's lock stays held after a success.
int find_message(uint32_t number, message* m, int16_t wait, bool keep_lock = false);

// Looks at message `number` again through the current-base interface after
// an operation on a handle failed on its header or body: the failure record
// names the step that failed, but not where the header is nor which
// message's header the entry points at, and a read gives nothing of a body
// that runs short. Opens the base and takes the status lock (close_base
// gives both back), then find_message: 0 and *m filled, or an exit status
// after its message.
int look_at_message(uint32_t number, message* m, int16_t wait);

// Reports that an operation on the handle found the header of message
// `number` unreadable or another message's (ZFX_E_UNREADABLE): with
// look_at_message's words, or the failure record's where the header reads
// well now. EXIT_REFUSED or another exit status, after the message.
int report_unreadable(const zfx_base* base, uint32_t number, int16_t wait);

// Sets MSG_DELETED in the message's header and in its index entry and
// writes both (zfx_putmsg); the header's lock is held. zfx_putmsg's code.
int16_t mark_deleted(message* m);

// Which index keys an entry has for the header it points at: those that a
// sub-board's rebuild forms (the names), a mail base's (the user numbers),
// both (the texts give the same keys either way), or neither. Only the
// kinds asked for are formed and told.
enum : unsigned { KEYS_FIT_BOARD = 1, KEYS_FIT_MAIL = 2 };
unsigned keys_fit(const message& m, const index_entry& e, unsigned asked = KEYS_FIT_BOARD | KEYS_FIT_MAIL);

#endif
