// posting.h: adding a whole message to the open base, as post and import
// do it and as every board program does (zfx.h: "Posting a message").
//
// A message is composed in memory first, so that input that cannot be a
// message is refused before the base is touched. Then, under the status
// lock: the data blocks are taken through the data map (on an append-only
// base, at the end of the data file), the data fields are written there
// (zfx_writedata), and zfx_addmsg adds the header and the index entry. The
// status lock is held from before the data blocks are taken until
// zfx_addmsg has returned: a rebuild that ran in between would find no
// header that refers to the new blocks and mark them free. zfx_addmsg's own
// request for the lock is granted, since locks belong to the open file, and
// its release at the end gives the lock up. A message added is on the disk.
#ifndef ZFXUTIL_POSTING_H
#define ZFXUTIL_POSTING_H

#include <string>
#include <vector>

#include "message_text.h"
#include "zfx.h"

// A message composed for adding: the record (owning its buffers) and the
// bytes of each of its data fields.
struct composed {
  message m = {};
  std::vector<std::string> data;
  message_text text;  // the record's fields; the key texts point into it
};

// What compose_message returns besides 0.
constexpr int COMPOSE_TOO_LONG = 1;    // the header would be longer than ZFX_HEADER_MAX
constexpr int COMPOSE_NO_MEMORY = 2;

// Composes t as a new message: its index time, attr, version and carried
// bytes, every header field and data field in order (the number is given
// when it is added), and the index keys of key_mode (ZFX_KEYS_BOARD or
// ZFX_KEYS_MAIL), formed as a rebuild forms them from the texts that the
// header reader takes. t must be a message that a base can hold
// (message_text_problem is ""). 0, or COMPOSE_TOO_LONG with *field the
// header field that did not fit (its index in t, or -1 for a data field),
// or COMPOSE_NO_MEMORY. *out holds buffers either way: release_composed.
int compose_message(const message_text& t, uint16_t key_mode, composed* out, int* field);
void release_composed(composed* c);

// Adds the composed message to the open base (above): 0 with
// c->m.header.number set, or an exit status after a message.
int add_composed(composed* c, int16_t wait);

#endif
