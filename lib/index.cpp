// index.cpp: finding a message's index entry and reading the last one.
//
// The index file is an array of 20-byte entries in ascending order of their
// message numbers. An entry is found either by its position or, by number,
// with a binary search that reads one entry per step.
#include "fileset.h"

namespace {

constexpr uint32_t ENTRY = ZFX_INDEX_ENTRY_LEN;

// Reads the entry at position k: true when it was read whole. An entry that
// would lie past the last 32-bit offset is not read at all.
bool read_entry(zp_stream* s, uint32_t k, index_entry* out) {
  uint64_t offset = static_cast<uint64_t>(k) * ENTRY;
  if (offset + ENTRY > ZFX_OFFSET_LIMIT) return false;
  if (zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) != 0) return false;
  return zp_stream_read(s, out, 1, ENTRY) == ENTRY;
}

int16_t find_by_number(zp_stream* s, message* msg) {
  uint32_t target = msg->header.number;
  int64_t length = zp_stream_length(s);
  if (length <= 0) return ZFX_FIND_NONE;
  if (length > INT64_C(0xFFFFFFFF)) length = INT64_C(0xFFFFFFFF);
  uint32_t count = static_cast<uint32_t>(length) / ENTRY;
  if (count == 0) return ZFX_FIND_NONE;

  uint32_t lo = 0, hi = count, mid = count / 2;
  index_entry probe;
  for (;;) {
    // The search may ask for the entry one past the last: that read is short.
    if (!read_entry(s, mid, &probe)) return ZFX_FIND_NONE;
    if (hi - 1 == lo && probe.number != target) return ZFX_FIND_NONE;
    if (target < probe.number) {
      hi = mid;
      mid = lo + (hi - lo) / 2;
    } else if (target > probe.number) {
      lo = mid;
      mid = hi - (hi - lo) / 2;
    } else {
      msg->index = probe;
      msg->index_position = mid;
      return ZFX_FIND_OK;
    }
  }
}

}  // namespace

int16_t zb_findidx(zfx_base* b, message* msg) {
  zp_stream* s = b->set.idx;
  if (!s || !msg) return ZFX_FIND_NONE;
  zp_stream_clearerr(s);
  if (msg->header.number == 0) return read_entry(s, msg->index_position, &msg->index) ? ZFX_FIND_OK : ZFX_FIND_NONE;
  return find_by_number(s, msg);
}

int16_t zb_lastidx(zfx_base* b, index_entry* entry) {
  zp_stream* s = b->set.idx;
  if (!s || !entry) return ZFX_LAST_NONE;
  zp_stream_clearerr(s);
  // The length counts as a signed 32-bit number: anything beyond is as
  // unusable as a file too short for one entry.
  int64_t length = zp_stream_length(s);
  if (length < ENTRY || length > INT32_MAX) return ZFX_LAST_NONE;
  if (zp_stream_seek(s, length - ENTRY, ZP_SEEK_SET) != 0) return ZFX_LAST_UNREAD;
  return zp_stream_read(s, entry, 1, ENTRY) == ENTRY ? ZFX_LAST_OK : ZFX_LAST_UNREAD;
}
