// check_index.cpp: the index against the status and against the headers its
// entries point at.
//
// Entries are read one after the other; each one's header is read under its
// lock, and what the pass over the headers needs of it is kept. An entry agrees with its header when the header holds the entry's
// message number, its flags and time, and the keys that a rebuild would
// form from its texts. The first block of every header that an entry agrees
// with is noted, for the pass over the headers. An entry marked deleted
// whose header no longer holds its message is what remains of a message
// whose storage was released and reused: it is no problem.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base.h"
#include "check.h"
#include "headers.h"
#include "text.h"

namespace {

constexpr uint32_t ENTRY = ZFX_INDEX_ENTRY_LEN;
// Entries read at a time.
constexpr uint32_t BATCH = 256;

bool keys_agree(const message& m, const index_entry& e, key_mode mode) {
  if (mode == KEYS_BOARD) return keys_fit(m, e, KEYS_FIT_BOARD);
  if (mode == KEYS_MAIL) return keys_fit(m, e, KEYS_FIT_MAIL);
  return keys_fit(m, e, KEYS_FIT_BOARD) || keys_fit(m, e, KEYS_FIT_MAIL);
}

void compare(audit* a, uint32_t k, const index_entry& e, const message& m) {
  std::string what;
  if (e.attr != m.header.attr) {
    char flags[48];
    std::snprintf(flags, sizeof flags, "; flags 0x%04X, in the header 0x%04X", e.attr, m.header.attr);
    what += flags;
  }
  if (e.time != m.header.index_time) what += "; time";
  if (!keys_agree(m, e, a->keys)) what += "; keys";
  if (!what.empty()) {
    problem(a, true, "index: entry %llu (message %llu) disagrees with its header at offset 0x%06llX: %s", ull(k),
            ull(e.number), ull(e.header_offset), what.c_str() + 2);
  }
  uint32_t block = (e.header_offset - a->status.headers_start) / HEADER_BLOCK_LEN;
  if (blockset_test(a->indexed, block)) {
    problem(a, true, "index: entry %llu (message %llu) is a second entry for the header at offset 0x%06llX", ull(k),
            ull(e.number), ull(e.header_offset));
  }
  blockset_set(&a->indexed, block);
}

void check_entry(audit* a, uint32_t k, const index_entry& e) {
  uint32_t start = a->status.headers_start;
  uint32_t off = e.header_offset;
  bool deleted = e.attr & MSG_DELETED;
  if (off < start || (off - start) % HEADER_BLOCK_LEN != 0 || off >= a->hdr_length) {
    problem(a, true, "index: entry %llu (message %llu) points at offset 0x%06llX, where no header can lie", ull(k),
            ull(e.number), ull(off));
    return;
  }
  message m = {};
  m.index = e;
  int16_t r = read_header(&m, a->wait);
  if (r == HEADER_LOCKED) {
    problem(a, false, "index: the header of entry %llu (message %llu) is locked by another program; not checked",
            ull(k), ull(e.number));
    return;
  }
  if (r == ZFX_READ_OK) a->seen.push_back(facts_of(*a, m, off));
  if (r != ZFX_READ_OK) {
    if (!deleted) {
      problem(a, true, "index: entry %llu (message %llu) points at offset 0x%06llX, where the header is unreadable "
              "(zfx_getmsghdr returned %d)", ull(k), ull(e.number), ull(off), r);
    }
    return;
  }
  if (m.header.number != e.number) {
    if (!deleted) {
      problem(a, true, "index: entry %llu (message %llu) points at offset 0x%06llX, which holds message %llu", ull(k),
              ull(e.number), ull(off), ull(m.header.number));
    }
  } else {
    compare(a, k, e, m);
  }
  zfx_releasemsg(m);
}

}  // namespace

void check_index(audit* a) {
  uint32_t length = base_file_length(ZFX_INDEX_FILE);
  uint32_t count = length / ENTRY;
  if (length % ENTRY == 1) problem(a, true, "index: its last byte is a partial entry");
  else if (length % ENTRY) problem(a, true, "index: its last %llu bytes are a partial entry", ull(length % ENTRY));
  if (count != a->status.message_count) {
    problem(a, true, "status: the message count is %llu, but the index holds %s", ull(a->status.message_count),
            counted(count, "entry", "entries").c_str());
  }

  a->seen.reserve(count);
  uint32_t highest = 0;
  uint32_t previous = 0;
  index_entry batch[BATCH];
  uint32_t first = 0, held = 0;  // batch holds entries first .. first + held - 1
  for (uint32_t k = 0; k < count; k++) {
    if (k == first + held) {
      first = k;
      held = read_entries(k, batch, count - k < BATCH ? count - k : BATCH);
    }
    if (k >= first + held) {
      problem(a, false, "index: entry %llu cannot be read", ull(k));
      break;
    }
    const index_entry& e = batch[k - first];
    a->entries++;
    if (k > 0 && e.number <= previous) {
      problem(a, true, "index: entry %llu (message %llu) is out of order: it follows message %llu", ull(k),
              ull(e.number), ull(previous));
    }
    previous = e.number;
    if (e.number > highest) highest = e.number;
    check_entry(a, k, e);
  }
  // The pass over the headers looks them up by block, in file order.
  auto by_block = [](const header_facts& x, const header_facts& y) { return x.block < y.block; };
  if (!std::is_sorted(a->seen.begin(), a->seen.end(), by_block)) std::sort(a->seen.begin(), a->seen.end(), by_block);
  auto same_block = [](const header_facts& x, const header_facts& y) { return x.block == y.block; };
  a->seen.erase(std::unique(a->seen.begin(), a->seen.end(), same_block), a->seen.end());
  if (highest > a->status.last_number) {
    problem(a, true, "status: the last number is %llu, below message %llu in the index", ull(a->status.last_number),
            ull(highest));
  }
}
