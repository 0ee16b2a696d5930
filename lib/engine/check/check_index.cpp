// check_index.cpp: the index against the status and against the headers its
// entries point at.
//
// Entries are read one after the other; each one's header is read under its
// lock, and what the pass over the headers needs of it is kept. An entry
// agrees with its header when the header holds the entry's message number,
// its flags and time, and the keys that a rebuild would form from its
// texts. The first block of every header that an entry agrees with is
// noted, for the pass over the headers. An entry marked deleted whose
// header no longer holds its message is what remains of a message whose
// storage was released and reused: it is no problem.
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "engine/sort.h"

namespace {

constexpr uint32_t ENTRY = ZFX_INDEX_ENTRY_LEN;
// Entries read at a time.
constexpr uint32_t BATCH = 256;

zb_about about_entry(int16_t kind, uint32_t k, const index_entry& e) {
  zb_about about;
  about.kind = kind;
  about.file = ZFX_HEADER_FILE;
  about.entry = k;
  about.number = e.number;
  about.offset = e.header_offset;
  return about;
}

void compare(zb_audit* a, uint32_t k, const index_entry& e, const zb_header& m) {
  char what[96] = "";
  size_t n = 0;
  if (e.attr != m.header.attr) {
    n += static_cast<size_t>(std::snprintf(what + n, sizeof what - n, "; flags 0x%04X, in the header 0x%04X", e.attr,
                                           m.header.attr));
  }
  if (e.time != m.header.index_time) n += static_cast<size_t>(std::snprintf(what + n, sizeof what - n, "; time"));
  if (!m.keys_agree) n += static_cast<size_t>(std::snprintf(what + n, sizeof what - n, "; keys"));
  if (n > 0) {
    zb_found(a, true, about_entry(ZFX_FINDING_ENTRY_DISAGREES, k, e),
             "index: entry %llu (message %llu) disagrees with its header at offset 0x%06llX: %s", zb_ull(k),
             zb_ull(e.number), zb_ull(e.header_offset), what + 2);
  }
  uint32_t block = (e.header_offset - a->status.headers_start) / HEADER_BLOCK_LEN;
  if (zb_blockset_test(a->indexed, block)) {
    zb_found(a, true, about_entry(ZFX_FINDING_ENTRY_TWICE, k, e),
             "index: entry %llu (message %llu) is a second entry for the header at offset 0x%06llX", zb_ull(k),
             zb_ull(e.number), zb_ull(e.header_offset));
  }
  zb_blockset_set(&a->indexed, block);
}

void keep_facts(zb_audit* a, const zb_header_facts& h) {
  if (a->seen_count == a->seen_capacity) {
    uint32_t capacity = a->seen_capacity ? a->seen_capacity * 2 : 1024;
    void* grown = zp_grow(a->seen, size_t{capacity} * sizeof(zb_header_facts));
    if (!grown) {
      a->no_memory = true;
      return;
    }
    a->seen = static_cast<zb_header_facts*>(grown);
    a->seen_capacity = capacity;
  }
  a->seen[a->seen_count++] = h;
}

void check_entry(zb_audit* a, uint32_t k, const index_entry& e) {
  uint32_t start = a->status.headers_start;
  uint32_t off = e.header_offset;
  bool deleted = e.attr & MSG_DELETED;
  if (off < start || (off - start) % HEADER_BLOCK_LEN != 0 || off >= a->hdr_length) {
    zb_found(a, true, about_entry(ZFX_FINDING_ENTRY_NOWHERE, k, e),
             "index: entry %llu (message %llu) points at offset 0x%06llX, where no header can lie", zb_ull(k),
             zb_ull(e.number), zb_ull(off));
    return;
  }
  zb_header m;
  int16_t r = zb_audit_read(a, off, &e, &m);
  if (r == ZB_HEADER_LOCKED) {
    zb_found(a, false, about_entry(ZFX_FINDING_ENTRY_LOCKED, k, e),
             "index: the header of entry %llu (message %llu) is locked by another program; not checked", zb_ull(k),
             zb_ull(e.number));
    return;
  }
  if (r != ZFX_READ_OK) {
    if (!deleted) {
      zb_found(a, true, about_entry(ZFX_FINDING_ENTRY_UNREADABLE, k, e),
               "index: entry %llu (message %llu) points at offset 0x%06llX, where the header is unreadable "
               "(zfx_getmsghdr returned %d)",
               zb_ull(k), zb_ull(e.number), zb_ull(off), r);
    }
    return;
  }
  keep_facts(a, zb_facts_of(*a, m, off));
  if (m.header.number != e.number) {
    if (!deleted) {
      zb_found(a, true, about_entry(ZFX_FINDING_ENTRY_OTHER, k, e),
               "index: entry %llu (message %llu) points at offset 0x%06llX, which holds message %llu", zb_ull(k),
               zb_ull(e.number), zb_ull(off), zb_ull(m.header.number));
    }
  } else {
    compare(a, k, e, m);
  }
}

// The pass over the headers looks them up by block, in file order: the
// facts sorted by block, one for each.
void order_seen(zb_audit* a) {
  auto by_block = [](const zb_header_facts& x, const zb_header_facts& y) { return x.block < y.block; };
  if (!zb_stable_sort(a->seen, a->seen_count, by_block)) {
    a->no_memory = true;
    return;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < a->seen_count; i++) {
    if (kept > 0 && a->seen[kept - 1].block == a->seen[i].block) continue;
    a->seen[kept++] = a->seen[i];
  }
  a->seen_count = kept;
}

}  // namespace

void zb_check_index(zb_audit* a) {
  uint64_t length64 = 0;
  zb_filelen(a->b, ZFX_INDEX_FILE, &length64);
  uint32_t length = length64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length64);
  uint32_t count = length / ENTRY;
  zb_about partial;
  partial.kind = ZFX_FINDING_PARTIAL_ENTRY;
  partial.file = ZFX_INDEX_FILE;
  partial.offset = uint64_t{count} * ENTRY;
  if (length % ENTRY == 1) zb_found(a, true, partial, "index: its last byte is a partial entry");
  else if (length % ENTRY) zb_found(a, true, partial, "index: its last %llu bytes are a partial entry", zb_ull(length % ENTRY));
  if (count != a->status.message_count) {
    char entries[48];
    zb_about about;
    about.kind = ZFX_FINDING_COUNT;
    about.file = ZFX_HEADER_FILE;
    about.offset = ZFX_STATUS_OFFSET;
    zb_found(a, true, about, "status: the message count is %llu, but the index holds %s",
             zb_ull(a->status.message_count), zb_counted(entries, count, "entry", "entries"));
  }

  uint32_t highest = 0;
  uint32_t previous = 0;
  index_entry batch[BATCH];
  uint32_t first = 0, held = 0;  // batch holds entries first .. first + held - 1
  for (uint32_t k = 0; k < count && !a->no_memory; k++) {
    if (k == first + held) {
      first = k;
      held = zb_audit_entries(a, k, batch, count - k < BATCH ? count - k : BATCH);
    }
    if (k >= first + held) {
      zb_about about;
      about.kind = ZFX_FINDING_ENTRY_UNREAD;
      about.file = ZFX_INDEX_FILE;
      about.entry = k;
      about.offset = uint64_t{k} * ENTRY;
      zb_found(a, false, about, "index: entry %llu cannot be read", zb_ull(k));
      break;
    }
    const index_entry& e = batch[k - first];
    a->report->entries++;
    if (k > 0 && e.number <= previous) {
      zb_found(a, true, about_entry(ZFX_FINDING_OUT_OF_ORDER, k, e),
               "index: entry %llu (message %llu) is out of order: it follows message %llu", zb_ull(k),
               zb_ull(e.number), zb_ull(previous));
    }
    previous = e.number;
    if (e.number > highest) highest = e.number;
    check_entry(a, k, e);
  }
  if (!a->no_memory) order_seen(a);
  if (highest > a->status.last_number) {
    zb_about about;
    about.kind = ZFX_FINDING_LAST_NUMBER;
    about.file = ZFX_HEADER_FILE;
    about.number = highest;
    about.offset = ZFX_STATUS_OFFSET;
    zb_found(a, true, about, "status: the last number is %llu, below message %llu in the index",
             zb_ull(a->status.last_number), zb_ull(highest));
  }
}
