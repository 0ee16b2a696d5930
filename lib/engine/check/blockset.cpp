// blockset.cpp: bit sets and reference counts over blocks.
#include "blockset.h"

#include <bit>
#include <cstring>

#include "platform/platform.h"

// Keeps sets of blocks as bits in 64-bit words, and counts references with such a set plus a hash
// table. A block's first reference only sets its bit; later ones go to the table, which is
// allocated when first needed and doubles as it fills. Initialise a set or count before use and
// free it afterwards.
bool zb_blockset_init(zb_blockset* b, uint32_t size) {
  // Rounds up in 64 bits, so a size near the 32-bit limit cannot wrap: 65 blocks take 128 / 64 = 2
  // words.
  size_t words = static_cast<size_t>((uint64_t{size} + 63) / 64);
  b->words = static_cast<uint64_t*>(zp_alloc(words ? words * sizeof(uint64_t) : 1));
  if (!b->words) {
    b->size = 0;
    return false;
  }
  std::memset(b->words, 0, words * sizeof(uint64_t));
  b->size = size;
  return true;
}

void zb_blockset_free(zb_blockset* b) {
  zp_free(b->words);
  *b = zb_blockset{};
}

uint32_t zb_blockset_next(const zb_blockset& b, uint32_t i, uint32_t end) {
  if (end > b.size) end = b.size;
  while (i < end) {
    uint64_t w = b.words[i / 64] >> (i % 64);
    if (w) {
      uint32_t at = i + static_cast<uint32_t>(std::countr_zero(w));
      // The word may hold a set bit beyond end, which must not be reported.
      return at < end ? at : end;
    }
    i = (i / 64 + 1) * 64;
  }
  return end;
}

bool zb_refcount_init(zb_refcount* r, uint32_t size) {
  *r = zb_refcount{};
  return zb_blockset_init(&r->once, size);
}

void zb_refcount_free(zb_refcount* r) {
  zb_blockset_free(&r->once);
  zp_free(r->keys);
  zp_free(r->more);
  *r = zb_refcount{};
}

namespace {

// The mask works only because capacity is a power of two.
uint32_t slot_of(uint32_t key, uint32_t capacity) { return (key * 2654435761u) & (capacity - 1); }

// The slot that holds key, or the free one where it would go.
uint32_t find_slot(const uint32_t* keys, uint32_t capacity, uint32_t key) {
  // Probing ends only at the key or a free slot, so the table must never be full.
  uint32_t s = slot_of(key, capacity);
  while (keys[s] != 0 && keys[s] != key) s = (s + 1) & (capacity - 1);
  return s;
}

// Doubles the table (or makes its first one): false without memory.
bool grow(zb_refcount* r) {
  uint32_t capacity = r->capacity ? r->capacity * 2 : 64;
  if (capacity < r->capacity) return false;
  uint32_t* keys = static_cast<uint32_t*>(zp_alloc(size_t{capacity} * sizeof(uint32_t)));
  uint32_t* more = static_cast<uint32_t*>(zp_alloc(size_t{capacity} * sizeof(uint32_t)));
  if (!keys || !more) {
    zp_free(keys);
    zp_free(more);
    return false;
  }
  // Only keys need clearing, since more is read just for slots in use.
  std::memset(keys, 0, size_t{capacity} * sizeof(uint32_t));
  for (uint32_t s = 0; s < r->capacity; s++) {
    if (r->keys[s] == 0) continue;
    // Slots depend on the capacity, so each key is placed anew.
    uint32_t t = find_slot(keys, capacity, r->keys[s]);
    keys[t] = r->keys[s];
    more[t] = r->more[s];
  }
  zp_free(r->keys);
  zp_free(r->more);
  r->keys = keys;
  r->more = more;
  r->capacity = capacity;
  return true;
}

}  // namespace

void zb_refcount_add_more(zb_refcount* r, uint32_t i) {
  uint32_t key = i + 1;
  uint32_t s = r->capacity ? find_slot(r->keys, r->capacity, key) : 0;
  if (r->capacity == 0 || r->keys[s] == 0) {
    // Keeps the table at most half full: with 64 slots, the 33rd key gives 66 > 64 and doubles it.
    if ((r->used + 1) * 2 > r->capacity) {
      if (!grow(r)) {
        r->failed = true;
        return;
      }
      s = find_slot(r->keys, r->capacity, key);
    }
    r->keys[s] = key;
    r->more[s] = 0;
    r->used++;
  }
  if (r->more[s] < 0xFFFFFFFFu) r->more[s]++;
}

// Needs a table, which zb_refcount_get ensures by checking used first. A block added three times
// has its bit and more = 2, giving 3.
uint32_t zb_refcount_get_more(const zb_refcount& r, uint32_t i) {
  uint32_t s = find_slot(r.keys, r.capacity, i + 1);
  return 1 + (r.keys[s] == 0 ? 0 : r.more[s]);
}
