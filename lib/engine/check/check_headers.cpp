// check_headers.cpp: the pass over the header file, in file order and with
// the steps of a rebuild.
//
// At every position a header is read under its lock, unless the index pass
// read it already. What the rebuild would index and mark is noted: the
// header blocks of every live header and the data blocks of its data run,
// and the same for deleted headers, whose storage may still be held until
// it is freed. A live header that no entry agrees with is missing from the
// index; an entry whose header lies inside another header is one that a
// rebuild never reaches.
#include "audit.h"
#include "header_view.h"

namespace {

constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;

void mark_headers(zb_blockset* b, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count && first + i < b->size; i++) zb_blockset_set(b, first + i);
}

// The data run that a rebuild counts: zfx_msgdatlen bytes from data_offset.
void mark_data(const zb_audit& a, zb_refcount* r, const zb_header_facts& h) {
  uint32_t first = h.data_offset / DATA_BLOCK_LEN;
  for (uint32_t i = 0; i < h.data_blocks && first + i < a.dat_blocks; i++) zb_refcount_add(r, first + i);
}

// The end of the message's farthest data field in the data file; 0 when no
// field holds bytes.
uint64_t data_end(const zb_header& h) { return h.reach > 0 ? h.header.data_offset + h.reach : 0; }

zb_about about_header(int16_t kind, uint32_t offset, uint32_t number) {
  zb_about about;
  about.kind = kind;
  about.file = ZFX_HEADER_FILE;
  about.number = number;
  about.offset = offset;
  return about;
}

void check_data_end(zb_audit* a, const zb_header& m, uint32_t offset) {
  uint64_t end = data_end(m);
  if (end > a->dat_length) {
    char length[48];
    zb_found(a, false, about_header(ZFX_FINDING_DATA_PAST_END, offset, m.header.number),
             "data: message %llu (header at offset 0x%06llX) has data up to offset 0x%06llX, past the end of the "
             "data file (%s)",
             zb_ull(m.header.number), zb_ull(offset), zb_ull(end), zb_counted(length, a->dat_length, "byte", "bytes"));
  }
}

// Entries that point inside the header at offset, at blocks after its first.
void check_inner_blocks(zb_audit* a, uint32_t offset, uint32_t first, uint32_t count) {
  uint32_t end = first + count < first ? a->indexed.size : first + count;
  for (uint32_t b = zb_blockset_next(a->indexed, first + 1, end); b < end;
       b = zb_blockset_next(a->indexed, b + 1, end)) {
    uint64_t at = uint64_t{a->status.headers_start} + uint64_t{b} * BLOCK;
    zb_about about = about_header(ZFX_FINDING_ENTRY_INSIDE, static_cast<uint32_t>(at), 0);
    zb_found(a, true, about,
             "index: an entry points at offset 0x%06llX, inside the header at offset 0x%06llX, where a rebuild "
             "never looks",
             zb_ull(at), zb_ull(offset));
    zb_blockset_clear(&a->indexed, b);
  }
}

// What a rebuild would note of the header at offset; m, when given, is the
// header read, for the check of its data's end.
void note_header(zb_audit* a, uint32_t offset, const zb_header_facts& h, const zb_header* m) {
  uint32_t count = h.step / BLOCK;
  bool indexed = zb_blockset_test(a->indexed, h.block);
  zb_blockset_clear(&a->indexed, h.block);
  if (h.deleted) {
    a->report->deleted++;
    mark_headers(&a->deleted_headers, h.block, count);
    mark_data(*a, &a->deleted_data, h);
  } else {
    a->report->live++;
    if (!indexed) {
      zb_found(a, true, about_header(ZFX_FINDING_NOT_INDEXED, offset, h.number),
               "header: the live header at offset 0x%06llX (message %llu) is not in the index", zb_ull(offset),
               zb_ull(h.number));
    }
    mark_headers(&a->live_headers, h.block, count);
    mark_data(*a, &a->live_data, h);
    if (m) check_data_end(a, *m, offset);
  }
  check_inner_blocks(a, offset, h.block, count);
}

// Treats one position; returns where the next one is. seen is the first
// header the index pass read at this position's block or after it.
uint64_t check_position(zb_audit* a, uint32_t offset, const zb_header_facts* seen) {
  uint32_t block = (offset - a->status.headers_start) / BLOCK;
  if (seen && seen->block == block && !seen->data_past_end) {
    note_header(a, offset, *seen, nullptr);
    return uint64_t{offset} + seen->step;
  }
  zb_header m;
  int16_t r = zb_audit_read(a, offset, nullptr, &m);
  if (r == ZB_HEADER_LOCKED) {
    zb_found(a, false, about_header(ZFX_FINDING_HEADER_LOCKED, offset, 0),
             "header: the header at offset 0x%06llX is locked by another program; not checked", zb_ull(offset));
    a->unread = true;
    return zfx_header_next(offset, ZFX_NO_HEADER);
  }
  // No header here: free space, or the rest of an older one.
  if (r != ZFX_READ_OK) return zfx_header_next(offset, ZFX_NO_HEADER);
  zb_header_facts h = zb_facts_of(*a, m, offset);
  note_header(a, offset, h, &m);
  return uint64_t{offset} + h.step;
}

}  // namespace

zb_header_facts zb_facts_of(const zb_audit& a, const zb_header& m, uint32_t offset) {
  // The step past the header's blocks, by its true length (far below 4 GiB
  // for a header that was read).
  zb_header_facts h;
  h.block = (offset - a.status.headers_start) / BLOCK;
  h.step = static_cast<uint32_t>(zfx_header_next(offset, m.length) - offset);
  h.number = m.header.number;
  h.data_offset = m.header.data_offset;
  h.data_blocks = zfx_datblkcount(m.data_length);
  h.deleted = m.header.attr & MSG_DELETED;
  h.data_past_end = data_end(m) > a.dat_length;
  return h;
}

void zb_check_headers(zb_audit* a) {
  uint32_t offset = a->status.headers_start;
  uint32_t next = 0;  // the first header of a->seen not yet passed
  while (offset < a->hdr_length && !a->no_memory) {
    uint32_t block = (offset - a->status.headers_start) / BLOCK;
    while (next < a->seen_count && a->seen[next].block < block) next++;
    uint64_t after = check_position(a, offset, next < a->seen_count ? &a->seen[next] : nullptr);
    if (after >= a->hdr_length) break;
    offset = static_cast<uint32_t>(after);
  }
}
