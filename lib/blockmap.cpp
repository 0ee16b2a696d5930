// blockmap.cpp: the first-fit search and the end allocation that the data
// map and the header map share.
#include "blockmap.h"

namespace {

// The free run is counted in 16 bits: a stretch of 65,536 blocks or more can
// never be matched, and the counter wraps to 0 after 65,536 free entries.
constexpr uint32_t RUN_LIMIT = 65536;

}  // namespace

uint64_t zfx_blockround(uint64_t length) {
  // Lengths within a block of the largest 64-bit value stay as they are.
  uint64_t partial = length % ZFX_BLOCK;
  if (partial == 0 || length > UINT64_MAX - ZFX_BLOCK) return length;
  return length - partial + ZFX_BLOCK;
}

uint32_t zfx_blocks_for(uint32_t length) { return static_cast<uint32_t>(zfx_blockround(length) / ZFX_BLOCK); }

bool zfx_block_ceil(uint64_t n, uint32_t* out) {
  uint64_t rounded = zfx_blockround(n);
  if (rounded > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(rounded);
  return true;
}

bool zfx_map_read(zp_stream* map, unsigned width, uint16_t* value) {
  unsigned char entry[2] = {0, 0};
  if (zp_stream_read(map, entry, width, 1) != 1) return false;
  *value = static_cast<uint16_t>(entry[0] | (width > 1 ? entry[1] << 8 : 0));
  return true;
}

bool zfx_map_write(zp_stream* map, unsigned width, uint16_t value, uint32_t count) {
  const unsigned char entry[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
  for (uint32_t i = 0; i < count; i++) {
    if (zp_stream_write(map, entry, width, 1) != 1) return false;
  }
  return true;
}

namespace {

constexpr uint32_t WORD_BITS = 64;
constexpr uint64_t ALL_USED = ~uint64_t{0};

// Bytes of the map read at a time when it is read whole.
constexpr size_t LOAD_PIECE = 65536;

// Room for bits of n entries (all clear beyond the old ones): false when
// memory is short.
bool make_room(zfx_map_cache* c, uint32_t n) {
  uint32_t need = n / WORD_BITS + 1;
  if (need <= c->words) return true;
  uint32_t words = c->words ? c->words : 64;
  while (words < need) words = words > UINT32_MAX / 2 ? need : words * 2;
  void* grown = zp_grow(c->used, size_t{words} * sizeof(uint64_t));
  if (!grown) return false;
  c->used = static_cast<uint64_t*>(grown);
  for (uint32_t w = c->words; w < words; w++) c->used[w] = 0;
  c->words = words;
  return true;
}

// The first entry from `from` on whose bit is `want`, or entries when none.
uint32_t next_with(const zfx_map_cache* c, uint32_t from, bool want) {
  uint32_t i = from;
  while (i < c->entries) {
    uint64_t w = c->used[i / WORD_BITS];
    if (!want) w = ~w;
    w &= ALL_USED << (i % WORD_BITS);
    if (w != 0) {
      uint32_t found = (i / WORD_BITS) * WORD_BITS + static_cast<uint32_t>(__builtin_ctzll(w));
      return found < c->entries ? found : c->entries;
    }
    i = (i / WORD_BITS + 1) * WORD_BITS;
  }
  return c->entries;
}

void mark(zfx_map_cache* c, uint32_t first, uint32_t count, bool in_use) {
  for (uint32_t i = first; i < first + count; i++) {
    uint64_t m = uint64_t{1} << (i % WORD_BITS);
    if (in_use) c->used[i / WORD_BITS] |= m;
    else c->used[i / WORD_BITS] &= ~m;
  }
}

// Reads the whole map into the cache: false when it could not be read (the
// cache then knows nothing).
bool load(zp_stream* map, zfx_map_cache* c, unsigned width) {
  c->known = false;
  c->entries = 0;
  zp_stamp stamp = {};
  if (c->exact == 0) {
    int64_t length = zp_stream_length(map);
    if (length < 0) return false;
    stamp.length = static_cast<uint64_t>(length);
  } else {
    if (zp_stream_stamp(map, &stamp) != 0) return false;
    c->exact = stamp.exact ? 1 : 0;
  }
  uint64_t whole = stamp.length / width;
  if (whole > UINT32_MAX) whole = UINT32_MAX;
  uint32_t n = static_cast<uint32_t>(whole);
  if (!make_room(c, n)) return false;
  for (uint32_t w = 0; w <= n / WORD_BITS && w < c->words; w++) c->used[w] = 0;
  zp_stream_clearerr(map);
  if (zp_stream_seek(map, 0, ZP_SEEK_SET) != 0) return false;
  unsigned char* piece = static_cast<unsigned char*>(zp_alloc(LOAD_PIECE));
  if (!piece) return false;
  uint32_t i = 0;
  bool ok = true;
  while (i < n) {
    uint64_t left = uint64_t{n - i} * width;
    size_t want = left < LOAD_PIECE ? static_cast<size_t>(left) : LOAD_PIECE;
    if (zp_stream_read(map, piece, 1, want) != want) {
      ok = false;  // shorter than its stamp said, or unreadable
      break;
    }
    for (size_t at = 0; at < want; at += width) {
      bool in_use = piece[at] != 0 || (width > 1 && piece[at + 1] != 0);
      if (in_use) c->used[i / WORD_BITS] |= uint64_t{1} << (i % WORD_BITS);
      i++;
    }
  }
  zp_free(piece);
  if (!ok) return false;
  c->entries = n;
  c->first_free = next_with(c, 0, false);
  c->stamp = stamp;
  c->known = true;
  return true;
}

// Where first fit puts blocks entries, from the bits alone.
uint32_t first_fit(const zfx_map_cache* c, uint32_t blocks) {
  if (blocks == 0) {
    // The counter of free entries matches 0 at the first entry in use, or
    // where it wraps in a leading free stretch; the offset is past it.
    uint32_t u = next_with(c, 0, true);
    if (u >= RUN_LIMIT && c->entries >= RUN_LIMIT) return RUN_LIMIT;
    return u < c->entries ? u + 1 : c->entries;
  }
  if (blocks >= RUN_LIMIT) return c->entries;
  for (uint32_t at = c->first_free; at < c->entries;) {
    uint32_t start = next_with(c, at, false);
    if (start >= c->entries) break;
    uint32_t stop = next_with(c, start, true);
    if (stop - start >= blocks) return start;
    at = stop;
  }
  return c->entries;
}

}  // namespace

void zfx_map_cache_free(zfx_map_cache* cache) {
  zp_free(cache->used);
  *cache = zfx_map_cache{};  // the file system too: the next open may be of another base
}

void zfx_map_cache_hold(zfx_map_cache* cache) { cache->hold = nullptr; }

void zfx_map_cache_release(zfx_map_cache* cache, zp_stream* map) {
  bool by_first_fit = cache->hold == map && cache->written == zp_stream_written(map);
  bool untouched = cache->hold != map && zp_stream_written(map) == 0;
  cache->hold = nullptr;
  if (!cache->known) return;
  if (cache->exact == 0) {
    cache->known = false;  // no stamp can tell the next hold that the bits are true
    return;
  }
  if (untouched) return;  // the file is as stamped
  if (!by_first_fit || zp_stream_stamp(map, &cache->stamp) != 0) cache->known = false;
}

int32_t zfx_map_firstfit(zp_stream* map, zfx_map_cache* cache, unsigned width, uint16_t value, uint32_t blocks) {
  if (!map) return ZFX_NO_OFFSET;
  zfx_map_cache alone;
  zfx_map_cache* c = cache ? cache : &alone;
  bool true_now = c->known && c->hold == map && c->written == zp_stream_written(map);
  if (!true_now && c->known && c->exact != 0) {
    zp_stamp now;
    true_now = zp_stream_stamp(map, &now) == 0 && zp_same_stamp(c->stamp, now);
  }
  if (!true_now && !load(map, c, width)) {
    if (!cache) zfx_map_cache_free(&alone);
    return ZFX_NO_OFFSET;
  }
  c->hold = map;

  uint32_t p = first_fit(c, blocks);
  int32_t result = ZFX_NO_OFFSET;
  zp_stream_clearerr(map);
  if (zp_stream_seek(map, static_cast<int64_t>(p) * width, ZP_SEEK_SET) == 0 &&
      zfx_map_write(map, width, value, blocks))
    result = static_cast<int32_t>(p * ZFX_BLOCK);
  if (result == ZFX_NO_OFFSET || uint64_t{p} + blocks > UINT32_MAX || !make_room(c, p + blocks)) {
    c->known = false;  // written in part, or past what the bits can say
  } else {
    if (p + blocks > c->entries) c->entries = p + blocks;
    mark(c, p, blocks, value != 0);
    if (value != 0 && p <= c->first_free) c->first_free = next_with(c, c->first_free, false);
    if (value == 0 && p < c->first_free) c->first_free = p;
    c->written = zp_stream_written(map);
  }
  if (!cache) zfx_map_cache_free(&alone);
  return result;
}

int32_t zfx_map_append(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks) {
  if (!map) return ZFX_NO_OFFSET;
  zp_stream_clearerr(map);
  if (zp_stream_seek(map, 0, ZP_SEEK_END) != 0) return ZFX_NO_OFFSET;
  int64_t entries = zp_stream_tell(map) / width;  // a partial last entry counts as absent
  if (zp_stream_seek(map, entries * width, ZP_SEEK_SET) != 0) return ZFX_NO_OFFSET;
  if (!zfx_map_write(map, width, value, blocks)) return ZFX_NO_OFFSET;
  return static_cast<int32_t>(static_cast<uint32_t>(entries) * ZFX_BLOCK);
}
