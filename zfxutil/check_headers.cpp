// check_headers.cpp: the pass over the header file, in file order and with
// the steps of a rebuild.
//
// At every position a header is read under its lock. What the rebuild would
// index and mark is noted: the header blocks of every live header and the
// data blocks of its data run, and the same for deleted headers, whose
// storage may still be held until it is freed. A live header that no entry
// agrees with is missing from the index; an entry whose header lies inside
// another header is one that a rebuild never reaches.
#include "check.h"
#include "headers.h"

namespace {

constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;

void mark_headers(blockset* b, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count && first + i < b->size; i++) blockset_set(b, first + i);
}

// The data run that a rebuild counts: zfx_msgdatlen bytes from data_offset.
void mark_data(const audit& a, refcount* r, const message& m) {
  uint32_t first = m.header.data_offset / DATA_BLOCK_LEN;
  uint32_t count = zfx_datblkcount(zfx_msgdatlen(m));
  for (uint32_t i = 0; i < count && first + i < a.dat_blocks; i++) refcount_add(r, first + i);
}

void check_data_end(audit* a, const message& m, uint32_t offset) {
  uint64_t end = 0;
  for (uint16_t i = 0; i < m.header.data_field_count; i++) {
    const data_field& d = m.data_fields[i];
    if (d.length == 0) continue;
    uint64_t e = uint64_t{m.header.data_offset} + d.offset + d.length;
    if (e > end) end = e;
  }
  if (end > a->dat_length) {
    problem(a, false, "data: message %llu (header at offset 0x%06llX) has data up to offset 0x%06llX, past the end of "
            "the data file (%llu bytes)", ul(m.header.number), ul(offset), ul(end), ul(a->dat_length));
  }
}

// Entries that point inside the header at offset, at blocks after its first.
void check_inner_blocks(audit* a, uint32_t offset, uint32_t first, uint32_t count) {
  uint32_t end = first + count < first ? a->indexed.size : first + count;
  for (uint32_t b = blockset_next(a->indexed, first + 1, end); b < end; b = blockset_next(a->indexed, b + 1, end)) {
    problem(a, true, "index: an entry points at offset 0x%06llX, inside the header at offset 0x%06llX, where a "
            "rebuild never looks", ul(uint64_t{a->status.headers_start} + uint64_t{b} * BLOCK), ul(offset));
    blockset_clear(&a->indexed, b);
  }
}

// Treats one position; returns the step to the next.
uint32_t check_position(audit* a, uint32_t offset) {
  message m = {};
  m.index.header_offset = offset;
  int16_t r = read_header(&m, a->wait);
  if (r == HEADER_LOCKED) {
    problem(a, false, "header: the header at offset 0x%06llX is locked by another program; not checked", ul(offset));
    a->unread = true;
    return BLOCK;
  }
  if (r != 0) return BLOCK;  // no header here: free space, or the rest of an older one

  // The step past the header's blocks, by its true length; no header-file
  // offset lies beyond the last whole block below 4 GiB.
  uint64_t span = zfx_blockround(zfx_full_hdrlen(m));
  uint32_t step = span > 0xFFFFFF00u ? 0xFFFFFF00u : static_cast<uint32_t>(span);
  uint32_t first = (offset - a->status.headers_start) / BLOCK;
  uint32_t count = step / BLOCK;
  bool indexed = blockset_test(a->indexed, first);
  blockset_clear(&a->indexed, first);
  if (m.header.attr & MSG_DELETED) {
    a->deleted++;
    mark_headers(&a->deleted_headers, first, count);
    mark_data(*a, &a->deleted_data, m);
  } else {
    a->live++;
    if (!indexed) {
      problem(a, true, "header: the live header at offset 0x%06llX (message %llu) is not in the index", ul(offset),
              ul(m.header.number));
    }
    mark_headers(&a->live_headers, first, count);
    mark_data(*a, &a->live_data, m);
    check_data_end(a, m, offset);
  }
  check_inner_blocks(a, offset, first, count);
  zfx_releasemsg(m);
  return step;
}

}  // namespace

void check_headers(audit* a) {
  uint32_t offset = a->status.headers_start;
  while (offset < a->hdr_length) {
    uint32_t step = check_position(a, offset);
    if (step >= a->hdr_length - offset) break;
    offset += step;
  }
}
