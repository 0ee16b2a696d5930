// check_maps.cpp: both maps against what the headers use.
//
// Each map is read once from its start, in chunks, and compared entry by
// entry with the blocks that the pass over the headers noted. A block of a
// live header must be marked used; a block that no header holds must be
// free; the blocks of a deleted header may be either, since its storage is
// released only when it is freed or the base rebuilt. A data block's count
// lies between the number of live messages that use it and that number
// plus the deleted ones. Entries past a map's end count as free, so a map
// shorter than its file's blocks is sound as long as those blocks are free.
// Runs of neighbouring blocks with the same fault are reported as one.
#include <cstdio>

#include "base.h"
#include "check.h"
#include "maps.h"
#include "text.h"

namespace {

enum fault { SOUND, AT_RISK, LOST };

struct fault_run {
  const char* map;   // "header map" or "data map"
  uint64_t origin;   // file offset of block 0 (header and data blocks are of one size)
  fault kind = SOUND;
  uint32_t first = 0;
  uint32_t last = 0;
};

void report(audit* a, const fault_run& r) {
  if (r.kind == SOUND) return;
  const char* what = r.kind == AT_RISK ? "used but marked free (data at risk)" : "marked used but unused (space lost)";
  uint64_t from = r.origin + uint64_t{r.first} * HEADER_BLOCK_LEN;
  if (r.first == r.last) {
    problem(a, true, "%s: block %llu (offset 0x%06llX) is %s", r.map, ull(r.first), ull(from), what);
  } else {
    uint64_t to = r.origin + uint64_t{r.last + 1} * HEADER_BLOCK_LEN - 1;
    problem(a, true, "%s: blocks %llu-%llu (offsets 0x%06llX-0x%06llX) are %s", r.map, ull(r.first), ull(r.last),
            ull(from), ull(to), what);
  }
}

void note(audit* a, fault_run* r, fault kind, uint32_t block) {
  if (kind == r->kind && kind != SOUND && block == r->last + 1) {
    r->last = block;
    return;
  }
  report(a, *r);
  r->kind = kind;
  r->first = r->last = block;
}

void check_header_map(audit* a) {
  fault_run run;
  run.map = "header map";
  run.origin = a->status.headers_start;
  uint64_t entries = base_file_length64(ZFX_HEADER_MAP) / ZFX_HEADER_MAP_ENTRY_LEN;
  if (entries > 0xFFFFFFFFu) entries = 0xFFFFFFFFu;
  walk_map(ZFX_HEADER_MAP, entries, ZFX_HEADER_MAP_ENTRY_LEN, a->hdr_blocks, [&](uint32_t k, uint16_t used) {
    bool live = blockset_test(a->live_headers, k);
    bool deleted = blockset_test(a->deleted_headers, k);
    fault kind = live && !used ? AT_RISK : !live && !deleted && used ? LOST : SOUND;
    note(a, &run, kind, k);
  });
  report(a, run);
}

void check_data_map(audit* a) {
  fault_run run;
  run.map = "data map";
  run.origin = 0;
  uint64_t length = base_file_length64(ZFX_DATA_MAP);
  if (length % ZFX_DATA_MAP_ENTRY_LEN) problem(a, true, "data map: its last byte is a partial entry");
  uint64_t entries = length / ZFX_DATA_MAP_ENTRY_LEN;
  if (entries > 0xFFFFFFFFu) entries = 0xFFFFFFFFu;
  walk_map(ZFX_DATA_MAP, entries, ZFX_DATA_MAP_ENTRY_LEN, a->dat_blocks, [&](uint32_t j, uint16_t count) {
    uint32_t live = refcount_get(a->live_data, j);
    uint64_t most = uint64_t{live} + refcount_get(a->deleted_data, j);
    fault kind = SOUND;
    if (count == 0 && live > 0) kind = AT_RISK;
    if (count > 0 && most == 0) kind = LOST;
    note(a, &run, kind, j);
    if (kind != SOUND) return;
    if (count < live) {
      problem(a, true, "data map: block %llu (offset 0x%06llX) counts %s, but %llu live messages use it (data "
              "at risk once one is freed)", ull(j), ull(uint64_t{j} * DATA_BLOCK_LEN),
              counted(count, "user", "users").c_str(), ull(live));
    } else if (count > most) {
      problem(a, true, "data map: block %llu (offset 0x%06llX) counts %s, but only %s it (space lost)", ull(j),
              ull(uint64_t{j} * DATA_BLOCK_LEN), counted(count, "user", "users").c_str(),
              counted(most, "message uses", "messages use").c_str());
    }
  });
  report(a, run);
}

}  // namespace

void check_maps(audit* a) {
  if (!a->maps) return;
  if (a->unread) {
    // Whose blocks the unread headers hold is unknown.
    std::puts("maps: not compared, since not every header could be read");
    return;
  }
  check_header_map(a);
  check_data_map(a);
}
