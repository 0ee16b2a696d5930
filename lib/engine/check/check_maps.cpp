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
#include "audit.h"

namespace {

enum fault { SOUND, AT_RISK, LOST };

struct fault_run {
  const char* map;   // "header map" or "data map"
  int16_t file;      // ZFX_HEADER_MAP or ZFX_DATA_MAP
  uint64_t origin;   // file offset of block 0 (header and data blocks are of one size)
  fault kind = SOUND;
  uint32_t first = 0;
  uint32_t last = 0;
};

void report(zb_audit* a, const fault_run& r) {
  if (r.kind == SOUND) return;
  const char* what = r.kind == AT_RISK ? "used but marked free (data at risk)" : "marked used but unused (space lost)";
  uint64_t from = r.origin + uint64_t{r.first} * HEADER_BLOCK_LEN;
  zb_about about;
  about.kind = r.kind == AT_RISK ? ZFX_FINDING_AT_RISK : ZFX_FINDING_SPACE_LOST;
  about.file = r.file;
  about.offset = from;
  about.block = r.first;
  about.blocks = r.last - r.first + 1;
  if (r.first == r.last) {
    zb_found(a, true, about, "%s: block %llu (offset 0x%06llX) is %s", r.map, zb_ull(r.first), zb_ull(from), what);
  } else {
    uint64_t to = r.origin + uint64_t{r.last + 1} * HEADER_BLOCK_LEN - 1;
    zb_found(a, true, about, "%s: blocks %llu-%llu (offsets 0x%06llX-0x%06llX) are %s", r.map, zb_ull(r.first),
             zb_ull(r.last), zb_ull(from), zb_ull(to), what);
  }
}

void note(zb_audit* a, fault_run* r, fault kind, uint32_t block) {
  if (kind == r->kind && kind != SOUND && block == r->last + 1) {
    r->last = block;
    return;
  }
  report(a, *r);
  r->kind = kind;
  r->first = r->last = block;
}

// Reads the map's first entries entries of width bytes in turn and calls
// each(block, value) for every block below the larger of entries and count,
// with 0 for blocks past the map's end. Where the map cannot be read any
// further, the rest reads as 0, as if it were absent.
template <typename Each>
void walk_map(zb_audit* a, int map, uint64_t entries, unsigned width, uint64_t count, Each each) {
  constexpr uint32_t CHUNK = 64 * 1024;
  uint8_t* buf = static_cast<uint8_t*>(zp_alloc(CHUNK));
  if (!buf) {
    a->no_memory = true;
    return;
  }
  uint32_t have = 0, at = 0;
  uint64_t read = 0;  // map bytes taken so far, whole entries
  uint64_t total = entries > count ? entries : count;
  for (uint64_t k = 0; k < total; k++) {
    uint16_t value = 0;
    if (k < entries) {
      if (at == have) {
        uint64_t left = (entries - k) * width;
        uint32_t want = left < CHUNK ? static_cast<uint32_t>(left) : CHUNK;
        uint32_t got = 0;
        zb_readfile(a->b, map, read, buf, want, &got);
        have = got - got % width;
        read += have;
        at = 0;
        if (have == 0) entries = k;  // the rest cannot be read: as if absent
      }
      if (k < entries) {
        value = width == 1 ? buf[at] : static_cast<uint16_t>(buf[at] | (buf[at + 1] << 8));
        at += width;
      }
    }
    each(static_cast<uint32_t>(k), value);
  }
  zp_free(buf);
}

uint64_t map_length(zb_audit* a, int map) {
  uint64_t n = 0;
  return zb_filelen(a->b, map, &n) == ZFX_FILE_OK ? n : 0;
}

void check_header_map(zb_audit* a) {
  fault_run run;
  run.map = "header map";
  run.file = ZFX_HEADER_MAP;
  run.origin = a->status.headers_start;
  uint64_t entries = map_length(a, ZFX_HEADER_MAP) / ZFX_HEADER_MAP_ENTRY_LEN;
  if (entries > 0xFFFFFFFFu) entries = 0xFFFFFFFFu;
  walk_map(a, ZFX_HEADER_MAP, entries, ZFX_HEADER_MAP_ENTRY_LEN, a->hdr_blocks, [&](uint32_t k, uint16_t used) {
    bool live = zb_blockset_test(a->live_headers, k);
    bool deleted = zb_blockset_test(a->deleted_headers, k);
    fault kind = live && !used ? AT_RISK : !live && !deleted && used ? LOST : SOUND;
    note(a, &run, kind, k);
  });
  report(a, run);
}

void check_data_map(zb_audit* a) {
  fault_run run;
  run.map = "data map";
  run.file = ZFX_DATA_MAP;
  run.origin = 0;
  uint64_t length = map_length(a, ZFX_DATA_MAP);
  if (length % ZFX_DATA_MAP_ENTRY_LEN) {
    zb_about about;
    about.kind = ZFX_FINDING_PARTIAL_MAP_ENTRY;
    about.file = ZFX_DATA_MAP;
    about.offset = length - length % ZFX_DATA_MAP_ENTRY_LEN;
    zb_found(a, true, about, "data map: its last byte is a partial entry");
  }
  uint64_t entries = length / ZFX_DATA_MAP_ENTRY_LEN;
  if (entries > 0xFFFFFFFFu) entries = 0xFFFFFFFFu;
  walk_map(a, ZFX_DATA_MAP, entries, ZFX_DATA_MAP_ENTRY_LEN, a->dat_blocks, [&](uint32_t j, uint16_t count) {
    uint32_t live = zb_refcount_get(a->live_data, j);
    uint64_t most = uint64_t{live} + zb_refcount_get(a->deleted_data, j);
    fault kind = SOUND;
    if (count == 0 && live > 0) kind = AT_RISK;
    if (count > 0 && most == 0) kind = LOST;
    note(a, &run, kind, j);
    if (kind != SOUND) return;
    char users[48], messages[48];
    zb_about about;
    about.file = ZFX_DATA_MAP;
    about.offset = uint64_t{j} * DATA_BLOCK_LEN;
    about.block = j;
    about.blocks = 1;
    if (count < live) {
      about.kind = ZFX_FINDING_COUNT_LOW;
      zb_found(a, true, about,
               "data map: block %llu (offset 0x%06llX) counts %s, but %llu live messages use it (data at risk once "
               "one is freed)",
               zb_ull(j), zb_ull(about.offset), zb_counted(users, count, "user", "users"), zb_ull(live));
    } else if (count > most) {
      about.kind = ZFX_FINDING_COUNT_HIGH;
      zb_found(a, true, about, "data map: block %llu (offset 0x%06llX) counts %s, but only %s it (space lost)",
               zb_ull(j), zb_ull(about.offset), zb_counted(users, count, "user", "users"),
               zb_counted(messages, most, "message uses", "messages use"));
    }
  });
  report(a, run);
}

}  // namespace

void zb_check_maps(zb_audit* a) {
  if (!a->maps || a->no_memory) return;
  if (a->unread) {
    // Whose blocks the unread headers hold is unknown.
    zb_about about;
    about.kind = ZFX_FINDING_MAPS_NOT_COMPARED;
    about.file = ZFX_HEADER_MAP;
    zb_noted(a, about, "maps: not compared, since not every header could be read");
    return;
  }
  check_header_map(a);
  check_data_map(a);
}
