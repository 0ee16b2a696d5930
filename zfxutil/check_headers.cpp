// check_headers.cpp: the pass over the header file, in file order and with
// the steps of a rebuild.
//
// At every position a header is read under its lock, unless the index pass
// read it already. What the rebuild would
// index and mark is noted: the header blocks of every live header and the
// data blocks of its data run, and the same for deleted headers, whose
// storage may still be held until it is freed. A live header that no entry
// agrees with is missing from the index; an entry whose header lies inside
// another header is one that a rebuild never reaches.
#include "check.h"
#include "headers.h"
#include "text.h"

namespace {

constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;

void mark_headers(blockset* b, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count && first + i < b->size; i++) blockset_set(b, first + i);
}

// The data run that a rebuild counts: zfx_msgdatlen bytes from data_offset.
void mark_data(const audit& a, refcount* r, const header_facts& h) {
  uint32_t first = h.data_offset / DATA_BLOCK_LEN;
  for (uint32_t i = 0; i < h.data_blocks && first + i < a.dat_blocks; i++) refcount_add(r, first + i);
}

// The end of the message's farthest data field in the data file; 0 when no
// field holds bytes.
uint64_t data_end(const message& m) {
  uint64_t reach = data_reach(m);
  return reach > 0 ? m.header.data_offset + reach : 0;
}

void check_data_end(audit* a, const message& m, uint32_t offset) {
  uint64_t end = data_end(m);
  if (end > a->dat_length) {
    problem(a, false, "data: message %llu (header at offset 0x%06llX) has data up to offset 0x%06llX, past the end of "
            "the data file (%s)", ull(m.header.number), ull(offset), ull(end),
            counted(a->dat_length, "byte", "bytes").c_str());
  }
}

// Entries that point inside the header at offset, at blocks after its first.
void check_inner_blocks(audit* a, uint32_t offset, uint32_t first, uint32_t count) {
  uint32_t end = first + count < first ? a->indexed.size : first + count;
  for (uint32_t b = blockset_next(a->indexed, first + 1, end); b < end; b = blockset_next(a->indexed, b + 1, end)) {
    problem(a, true, "index: an entry points at offset 0x%06llX, inside the header at offset 0x%06llX, where a "
            "rebuild never looks", ull(uint64_t{a->status.headers_start} + uint64_t{b} * BLOCK), ull(offset));
    blockset_clear(&a->indexed, b);
  }
}

// What a rebuild would note of the header at offset; m, when given, is the
// header read, for the check of its data's end.
void note_header(audit* a, uint32_t offset, const header_facts& h, const message* m) {
  uint32_t count = h.step / BLOCK;
  bool indexed = blockset_test(a->indexed, h.block);
  blockset_clear(&a->indexed, h.block);
  if (h.deleted) {
    a->deleted++;
    mark_headers(&a->deleted_headers, h.block, count);
    mark_data(*a, &a->deleted_data, h);
  } else {
    a->live++;
    if (!indexed) {
      problem(a, true, "header: the live header at offset 0x%06llX (message %llu) is not in the index", ull(offset),
              ull(h.number));
    }
    mark_headers(&a->live_headers, h.block, count);
    mark_data(*a, &a->live_data, h);
    if (m) check_data_end(a, *m, offset);
  }
  check_inner_blocks(a, offset, h.block, count);
}

// Treats one position; returns where the next one is. seen is the first
// header the index pass read at this position's block or after it.
uint64_t check_position(audit* a, uint32_t offset, const header_facts* seen) {
  uint32_t block = (offset - a->status.headers_start) / BLOCK;
  if (seen && seen->block == block && !seen->data_past_end) {
    note_header(a, offset, *seen, nullptr);
    return uint64_t{offset} + seen->step;
  }
  message m = {};
  m.index.header_offset = offset;
  int16_t r = read_header(&m, a->wait);
  if (r == HEADER_LOCKED) {
    problem(a, false, "header: the header at offset 0x%06llX is locked by another program; not checked", ull(offset));
    a->unread = true;
    return zfx_nextheader(offset, r, m);
  }
  if (r != 0) return zfx_nextheader(offset, r, m);  // no header here: free space, or the rest of an older one
  header_facts h = facts_of(*a, m, offset);
  note_header(a, offset, h, &m);
  zfx_releasemsg(m);
  return uint64_t{offset} + h.step;
}

}  // namespace

header_facts facts_of(const audit& a, const message& m, uint32_t offset) {
  // The step past the header's blocks, by its true length (far below 4 GiB
  // for a header that was read).
  header_facts h;
  h.block = (offset - a.status.headers_start) / BLOCK;
  h.step = static_cast<uint32_t>(zfx_nextheader(offset, ZFX_READ_OK, m) - offset);
  h.number = m.header.number;
  h.data_offset = m.header.data_offset;
  h.data_blocks = zfx_datblkcount(zfx_msgdatlen(m));
  h.deleted = m.header.attr & MSG_DELETED;
  h.data_past_end = data_end(m) > a.dat_length;
  return h;
}

void check_headers(audit* a) {
  uint32_t offset = a->status.headers_start;
  size_t next = 0;  // the first header of a->seen not yet passed
  while (offset < a->hdr_length) {
    uint32_t block = (offset - a->status.headers_start) / BLOCK;
    while (next < a->seen.size() && a->seen[next].block < block) next++;
    uint64_t after = check_position(a, offset, next < a->seen.size() ? &a->seen[next] : nullptr);
    if (after >= a->hdr_length) break;
    offset = static_cast<uint32_t>(after);
  }
}
