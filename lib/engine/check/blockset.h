// blockset.h: one bit per block, and reference counts kept as one bit per
// block plus a table for the few blocks that more than one message uses.
// Their memory comes from zp_alloc; a set that could not get it is empty,
// and a count that could not grow its table says so (zb_refcount.failed).
#ifndef ZFX_CHECK_BLOCKSET_H
#define ZFX_CHECK_BLOCKSET_H

#include <cstdint>

struct zb_blockset {
  uint64_t* words = nullptr;
  uint32_t size = 0;
};

// A set of size blocks, all clear: false without memory for it.
bool zb_blockset_init(zb_blockset* b, uint32_t size);
void zb_blockset_free(zb_blockset* b);

// i past the size is ignored (set, clear) or not in the set (test). Here,
// to be inlined: an audit tests and sets a few bits for every block.
inline void zb_blockset_set(zb_blockset* b, uint32_t i) {
  if (i < b->size) b->words[i / 64] |= uint64_t{1} << (i % 64);
}
inline void zb_blockset_clear(zb_blockset* b, uint32_t i) {
  if (i < b->size) b->words[i / 64] &= ~(uint64_t{1} << (i % 64));
}
inline bool zb_blockset_test(const zb_blockset& b, uint32_t i) {
  return i < b.size && (b.words[i / 64] >> (i % 64)) & 1;
}
// The first set bit at or after i and below end, or end.
uint32_t zb_blockset_next(const zb_blockset& b, uint32_t i, uint32_t end);

struct zb_refcount {
  zb_blockset once;  // at least one reference
  // References after the first, by block: an open-addressed table of
  // capacity slots (a power of two), key 0 free, keys stored as block + 1.
  uint32_t* keys = nullptr;
  uint32_t* more = nullptr;
  uint32_t capacity = 0;
  uint32_t used = 0;
  bool failed = false;  // the table could not grow: counts are too low
};

bool zb_refcount_init(zb_refcount* r, uint32_t size);
void zb_refcount_free(zb_refcount* r);
// The shared blocks' side, out of line; the usual case is inlined below.
void zb_refcount_add_more(zb_refcount* r, uint32_t i);
uint32_t zb_refcount_get_more(const zb_refcount& r, uint32_t i);

// i past the size is ignored.
inline void zb_refcount_add(zb_refcount* r, uint32_t i) {
  if (i >= r->once.size) return;
  if (!zb_blockset_test(r->once, i)) zb_blockset_set(&r->once, i);
  else zb_refcount_add_more(r, i);
}
inline uint32_t zb_refcount_get(const zb_refcount& r, uint32_t i) {
  if (!zb_blockset_test(r.once, i)) return 0;
  return r.used == 0 ? 1 : zb_refcount_get_more(r, i);  // usually no block is shared
}

#endif
