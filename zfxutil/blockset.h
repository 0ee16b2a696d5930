// blockset.h: one bit per block, and reference counts kept as one bit per
// block plus a table for the few blocks that more than one message uses.
#ifndef ZFXUTIL_BLOCKSET_H
#define ZFXUTIL_BLOCKSET_H

#include <cstdint>
#include <unordered_map>
#include <vector>

struct blockset {
  std::vector<uint64_t> words;
  uint32_t size = 0;
};

void blockset_init(blockset* b, uint32_t size);

// i past the size is ignored (set, clear) or not in the set (test). Here,
// to be inlined: an audit tests and sets a few bits for every block.
inline void blockset_set(blockset* b, uint32_t i) {
  if (i < b->size) b->words[i / 64] |= uint64_t{1} << (i % 64);
}
inline void blockset_clear(blockset* b, uint32_t i) {
  if (i < b->size) b->words[i / 64] &= ~(uint64_t{1} << (i % 64));
}
inline bool blockset_test(const blockset& b, uint32_t i) { return i < b.size && (b.words[i / 64] >> (i % 64)) & 1; }
// The first set bit at or after i and below end, or end.
uint32_t blockset_next(const blockset& b, uint32_t i, uint32_t end);

struct refcount {
  blockset once;                                // at least one reference
  std::unordered_map<uint32_t, uint32_t> more;  // references after the first
};

void refcount_init(refcount* r, uint32_t size);
// The shared blocks' side, out of line; the usual case is inlined below.
void refcount_add_more(refcount* r, uint32_t i);
uint32_t refcount_get_more(const refcount& r, uint32_t i);

// i past the size is ignored.
inline void refcount_add(refcount* r, uint32_t i) {
  if (i >= r->once.size) return;
  if (!blockset_test(r->once, i)) blockset_set(&r->once, i);
  else refcount_add_more(r, i);
}
inline uint32_t refcount_get(const refcount& r, uint32_t i) {
  if (!blockset_test(r.once, i)) return 0;
  return r.more.empty() ? 1 : refcount_get_more(r, i);  // usually no block is shared
}

#endif
