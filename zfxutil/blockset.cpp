// blockset.cpp: bit sets and reference counts over blocks.
#include "blockset.h"

#include <bit>

// Finds set bits a 64-bit word at a time, and counts the references that follow a block's first
// one in a table.
void blockset_init(blockset* b, uint32_t size) {
  b->size = size;
  b->words.assign((uint64_t{size} + 63) / 64, 0);
}

uint32_t blockset_next(const blockset& b, uint32_t i, uint32_t end) {
  if (end > b.size) end = b.size;
  while (i < end) {
    uint64_t w = b.words[i / 64] >> (i % 64);
    if (w) {
      // From i = 70 with bit 75 the next one set, w is word 1 shifted right by 6, countr_zero
      // gives 5 and at is 75.
      uint32_t at = i + static_cast<uint32_t>(std::countr_zero(w));
      return at < end ? at : end;
    }
    i = (i / 64 + 1) * 64;
  }
  return end;
}

void refcount_init(refcount* r, uint32_t size) {
  blockset_init(&r->once, size);
  r->more.clear();
}

void refcount_add_more(refcount* r, uint32_t i) {
  uint32_t& n = r->more[i];
  // The count stops at its maximum, since wrapping to 0 would lose the references.
  if (n < 0xFFFFFFFFu) n++;
}

uint32_t refcount_get_more(const refcount& r, uint32_t i) {
  auto it = r.more.find(i);
  return 1 + (it == r.more.end() ? 0 : it->second);
}
