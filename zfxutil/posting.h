// posting.h: composing a message and posting it through a handle, as post
// and import do.
//
// A message is composed in memory first, so that input that cannot be a
// message is refused before the base is touched. zfx_post_record then posts
// it whole, as every board program must: under the status lock its data
// blocks are taken, its data written, and its header and index entry added
// with the keys that a rebuild makes from its header's fields (the handle's
// key mode); a post that is refused changes nothing, and a message posted
// is on the disk.
#ifndef ZFXUTIL_POSTING_H
#define ZFXUTIL_POSTING_H

#include <vector>

#include "message_text.h"
#include "zfx.h"

// A message composed for posting: the record (owning its buffers) and where
// the bytes of each of its data fields are, in the message_text it was
// composed from (which must outlive it).
struct composed {
  message m = {};
  std::vector<const void*> data;
};

// What compose_message returns besides 0.
constexpr int COMPOSE_TOO_LONG = 1;    // the header would be longer than ZFX_HEADER_MAX
constexpr int COMPOSE_NO_MEMORY = 2;

// Composes t as a new message: its index time, attr, version and carried
// bytes, and every header field and data field in order (the number is
// given when it is posted). t must be a message that a base can hold
// (message_text_problem is ""). 0, or COMPOSE_TOO_LONG with *field the
// header field that did not fit (its index in t, or -1 for a data field),
// or COMPOSE_NO_MEMORY. *out holds buffers either way: release_composed.
int compose_message(const message_text& t, composed* out, int* field);
void release_composed(composed* c);

// Posts the composed message through the handle (zfx_post_record): 0 with
// *number set, or an exit status after a message.
int post_composed(zfx_base* base, composed* c, uint32_t* number);

// Posts the composed messages as one batch (zfx_post_records): 0, or an
// exit status after a message. *numbers gets each message's number, 0 for
// one that is not in the base.
int post_composed_batch(zfx_base* base, std::vector<composed>* batch, std::vector<uint32_t>* numbers);

#endif
