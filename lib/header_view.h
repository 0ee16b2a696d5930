// header_view.h: a message header read straight from bytes in memory.
//
// The view is the one walk over a header's bytes: the fixed part, the data
// field records, the header fields until the fixed part's length is
// accounted for, the slot each field type fills, and the reader's result
// codes. It copies and allocates nothing: every slot points into the
// caller's bytes. zfx_getmsghdr reads a header's bytes from the file as the
// walk asks for them and builds its record from the view, and so does
// zfx_runmsghdr from a run's bytes; the rebuild reads runs of header blocks
// into one buffer and takes its headers from there.
//
// Also here: where the next header may begin after a header position, the
// one rule of every walk over the header file.
#ifndef ZFX_HEADER_VIEW_H
#define ZFX_HEADER_VIEW_H

#include <cstddef>
#include <cstdint>

#include "compose.h"
#include "zfx.h"

// The slots of a message record that header fields fill.
enum zfx_slot {
  ZFX_SLOT_NONE = -1,
  ZFX_SLOT_FROM,
  ZFX_SLOT_FROM_CODE,
  ZFX_SLOT_FROM_ROUTE_KIND,
  ZFX_SLOT_FROM_ROUTE_DATA,
  ZFX_SLOT_FROM_NUMBER,
  ZFX_SLOT_ALT,
  ZFX_SLOT_ALT_CODE,
  ZFX_SLOT_ALT_ROUTE_KIND,
  ZFX_SLOT_ALT_ROUTE_DATA,
  ZFX_SLOT_ALT_NUMBER,
  ZFX_SLOT_TO,
  ZFX_SLOT_TO_CODE,
  ZFX_SLOT_TO_ROUTE_KIND,
  ZFX_SLOT_TO_ROUTE_DATA,
  ZFX_SLOT_TO_NUMBER,
  ZFX_SLOT_SUBJECT,
  ZFX_SLOTS
};

// The slot that a header field of this type fills, or ZFX_SLOT_NONE. The
// walk's relayed state lives in *relayed: a second sender field or the
// relay marker sets it, and from then on the sender's code, route and
// number fields fill nothing. from_set tells whether a sender was found.
zfx_slot zfx_field_slot(uint16_t type, bool from_set, bool* relayed);

// One field's data in the caller's bytes.
struct zfx_span {
  const char* data;
  uint16_t length;
};

struct zfx_header_view {
  msg_header header;           // the fixed part, copied
  const uint8_t* data_fields;  // header.data_field_count records of 10 bytes, unaligned
  uint32_t length;             // the bytes the header takes before its zero fill
  uint32_t data_length;        // the sum of the data fields' lengths, as zfx_msgdatlen
  bool present[ZFX_SLOTS];
  zfx_span slot[ZFX_SLOTS];  // a present slot: the data of the last field that fills it
  uint32_t need;  // with ZFX_VIEW_MORE: the bytes the walk needs from the start
};

// zfx_view_header's result when the header runs past the bytes given and
// more of the file follows them: give it need bytes and call again.
constexpr int16_t ZFX_VIEW_MORE = 1;

// Views the header at bytes[0]. have bytes are given; at_end tells that the
// file ends after them, so that a header running past them is cut short (the
// reader's codes ZFX_READ_SHORT, _DATA_FIELD_CUT, _FIELD_CUT or
// _FIELD_DATA_CUT). ZFX_READ_OK and the view filled, or a code of
// zfx_getmsghdr (never ZFX_READ_NO_MEMORY: nothing is allocated), or
// ZFX_VIEW_MORE. The walk asks for the bytes in order and needs every byte
// it asks for: the first ZFX_MSG_HEADER_LEN, and when it goes on past the
// fixed part, every byte up to header.length and those of a last field that
// reaches past it. The fixed part is in view.header once have reaches it.
int16_t zfx_view_header(const uint8_t* bytes, size_t have, bool at_end, zfx_header_view* view);

// A text slot as the reader gives it: the field's bytes up to the first
// zero byte. An absent slot is empty.
zfx_span zfx_view_text(const zfx_header_view& view, zfx_slot slot);

// What zfx_header_next takes for a position where no header can be read (a
// readable header is at least ZFX_MSG_HEADER_LEN bytes long).
constexpr uint64_t ZFX_NO_HEADER = 0;

// Where the next header may begin after the header position offset: past a
// readable header of true length `length` (view.length, zfx_full_hdrlen of
// its record) rounded up to whole header blocks, or HEADER_BLOCK_LEN past a
// position that holds none (ZFX_NO_HEADER). Counted in 64 bits, so it never
// wraps: 2^32 or more means that no header-file offset is left after it.
// zfx_nextheader is this rule for the library's users.
inline uint64_t zfx_header_next(uint32_t offset, uint64_t length) {
  return uint64_t{offset} + (length == ZFX_NO_HEADER ? HEADER_BLOCK_LEN : zfx_blockround(length));
}

#endif
