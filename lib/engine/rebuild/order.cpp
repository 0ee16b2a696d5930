// order.cpp: the messages a rebuild indexed, handed on as they are indexed
// or renumbered in the order of the numbers their headers held before.
//
// The scan numbers in file order. Renumbering in the old order is a second
// pass over the rebuilt base, still under the status lock: the new numbers
// follow the old ones (ties, and old numbers that are 0 or above the
// status's last number, by file order: such a message keeps its place after
// the one before it in the file), each header's number is rewritten under
// its lock, a run of headers at a time as the scan does, and the index is
// written again in number order. The maps and the counts stay as the scan
// left them. The tables come from the library's allocator, not the C++
// library's containers: the library needs no C++ runtime (it would add a
// megabyte to a program's memory), and a table it cannot have is a failure
// it reports, not an exception.
#include <cstddef>
#include <cstring>
#include <utility>

#include "engine/sort.h"
#include "rebuild.h"
#include "stream_at.h"

namespace {

constexpr size_t NUMBER_AT = offsetof(msg_header, number);

// A table of n items from the library's allocator (at least one, so that
// an empty table is not taken for a failure); null when there is no memory.
template <typename T>
T* table(size_t n) {
  return static_cast<T*>(zp_alloc((n ? n : 1) * sizeof(T)));
}

// Rewrites the numbers of the headers first..last - 1 (offsets ascending):
// under one lock, one read and one write where there is a buffer (it holds
// the bytes from the first header to the end of the last one's lock region)
// and the lock can be had, else header by header under each header's lock.
// False when one could not be written.
bool rewrite_numbers(zfx_base* b, const uint32_t* offsets, const uint32_t* numbers, size_t first, size_t last,
                     uint8_t* buffer) {
  zp_stream* hdr = b->set.hdr;
  uint64_t from = offsets[first];
  uint64_t to = uint64_t{offsets[last - 1]} + ZFX_MSG_HEADER_LEN;
  uint32_t length = static_cast<uint32_t>(to - from);
  if (buffer && zp_stream_lock(hdr, static_cast<uint32_t>(from), length) == 0) {
    bool ok = read_at(hdr, from, buffer, length) == int64_t{length};
    if (ok) {
      for (size_t i = first; i < last; i++)
        std::memcpy(buffer + (offsets[i] - from) + NUMBER_AT, &numbers[i], sizeof numbers[i]);
      ok = write_at(hdr, from, buffer, length) == length;
    }
    zp_stream_unlock(hdr, static_cast<uint32_t>(from), length);
    if (ok) return true;
  }
  bool all = true;
  for (size_t i = first; i < last; i++) {
    message m = {};
    m.index.header_offset = offsets[i];
    if (zb_lockmsghdr(b, m, b->retry_time) != ZFX_LOCK_OK) {
      all = false;
      continue;
    }
    all &= write_at(hdr, uint64_t{offsets[i]} + NUMBER_AT, &numbers[i], sizeof numbers[i]) == sizeof numbers[i];
    zb_unlockmsghdr(b, m);
  }
  return all;
}

// The new numbers in old order, header by header; false when there was no
// memory for the tables.
bool number_in_old_order(const kept_table& k, uint32_t last_number, uint32_t* number) {
  size_t n = k.count;
  uint32_t* key = table<uint32_t>(n);
  uint32_t* order = table<uint32_t>(n);
  bool ok = key && order;
  if (ok) {
    // The order: old numbers, a damaged one counting as the one before it.
    uint32_t before = 0;
    for (size_t i = 0; i < n; i++) {
      uint32_t old = k.old_numbers[i];
      if (old == 0 || old > last_number) old = before;
      key[i] = before = old;
      order[i] = static_cast<uint32_t>(i);
    }
    ok = zb_stable_sort(order, n, [key](uint32_t a, uint32_t b) { return key[a] < key[b]; });
  }
  if (ok) {
    for (size_t rank = 0; rank < n; rank++) number[order[rank]] = static_cast<uint32_t>(rank + 1);
  }
  zp_free(key);
  zp_free(order);
  return ok;
}

// The index, in number order: entry i was written at position i. The
// entries are rearranged in the one table they are read into: each carries
// its new number, and every swap puts one of them at the place it names
// (the numbers are 1 to n, each once), so the cycles of the order close.
bool reorder_index(zfx_base* b, size_t n, const uint32_t* number) {
  index_entry* entries = table<index_entry>(n);
  bool ok = entries;
  size_t bytes = n * sizeof(index_entry);
  ok = ok && read_at(b->set.idx, 0, entries, bytes) == static_cast<int64_t>(bytes);
  if (ok) {
    for (size_t i = 0; i < n; i++) entries[i].number = number[i];
    for (size_t i = 0; i < n; i++) {
      while (entries[i].number - 1 != i) std::swap(entries[i], entries[entries[i].number - 1]);
    }
    ok = write_at(b->set.idx, 0, entries, bytes) == bytes;
  }
  zp_free(entries);
  return ok;
}

}  // namespace

void note_kept(rebuild_run* run, uint32_t old_number, uint32_t offset, uint32_t number) {
  const zfx_rebuild_options& o = *run->options;
  if (!o.keep_order) {
    if (o.kept) o.kept(o.context, old_number, number);
    return;
  }
  kept_table& k = run->kept;
  if (k.failed) return;
  if (k.count == k.room) {
    size_t room = k.room ? k.room * 2 : 4096;
    void* olds = zp_grow(k.old_numbers, room * sizeof(uint32_t));
    if (olds) k.old_numbers = static_cast<uint32_t*>(olds);
    void* offsets = zp_grow(k.offsets, room * sizeof(uint32_t));
    if (offsets) k.offsets = static_cast<uint32_t*>(offsets);
    if (!olds || !offsets) {
      k.failed = true;
      return;
    }
    k.room = room;
  }
  k.old_numbers[k.count] = old_number;
  k.offsets[k.count] = offset;
  k.count++;
}

bool renumber_in_old_order(rebuild_run* run) {
  kept_table& k = run->kept;
  const zfx_rebuild_options& o = *run->options;
  size_t n = k.count;
  uint32_t* number = table<uint32_t>(n);
  // Runs as long as the scan's; shorter than a block, one header at a time.
  uint32_t run_bytes = rebuild_run_bytes >= HEADER_BLOCK_LEN ? rebuild_run_bytes : 0;
  uint8_t* buffer = run_bytes ? table<uint8_t>(run_bytes) : nullptr;
  bool ok = !k.failed && number && (buffer || !run_bytes) && number_in_old_order(k, run->status.last_number, number);
  if (ok) {
    // The headers' numbers, a run of headers at a time.
    for (size_t first = 0; first < n;) {
      size_t last = first + 1;
      while (run_bytes && last < n && uint64_t{k.offsets[last]} + ZFX_MSG_HEADER_LEN - k.offsets[first] <= run_bytes)
        last++;
      ok &= rewrite_numbers(run->base, k.offsets, number, first, last, buffer);
      first = last;
    }
    ok &= reorder_index(run->base, n, number);
  }
  // The numbers are handed on only where they are all on the disk.
  uint32_t* by_number = o.kept && ok ? table<uint32_t>(n) : nullptr;
  if (by_number) {
    for (size_t i = 0; i < n; i++) by_number[number[i] - 1] = static_cast<uint32_t>(i);
    for (size_t j = 0; j < n; j++) o.kept(o.context, k.old_numbers[by_number[j]], static_cast<uint32_t>(j + 1));
  } else if (o.kept && ok) {
    ok = false;  // no memory to hand them on
  }
  zp_free(by_number);
  zp_free(number);
  zp_free(buffer);
  zp_free(k.old_numbers);
  zp_free(k.offsets);
  k = {};
  return ok;
}
