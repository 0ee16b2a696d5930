// datamap.cpp: the data map, one u16 reference count per 256-byte data
// block (0 = free), and the data offset for storing without the map.
#include "blockmap.h"
#include "fileset.h"

namespace {

constexpr uint16_t MOST_REFERENCES = 65535;

using change_fn = uint16_t (*)(uint16_t count, uint16_t amount);

// What a count update returns when one of its steps fails.
struct step_codes {
  int16_t no_map;
  int16_t seek;
  int16_t read;
  int16_t seek_back;
  int16_t write;
};

uint16_t lowered(uint16_t count, uint16_t amount) {
  return amount > count ? 0 : static_cast<uint16_t>(count - amount);
}

uint16_t raised(uint16_t count, uint16_t amount) {
  uint32_t sum = static_cast<uint32_t>(count) + amount;
  return sum > MOST_REFERENCES ? MOST_REFERENCES : static_cast<uint16_t>(sum);
}

// Changes the count of every block of the run of length bytes that starts in
// the block holding offset: seek, read, seek back and write per block.
int16_t change_counts(uint32_t offset, uint32_t length, uint16_t amount, change_fn change,
                      const step_codes& codes) {
  zp_stream* map = zfx_set.da;
  if (!map) return codes.no_map;
  uint32_t blocks = zfx_datblkcount(length);
  zp_stream_clearerr(map);
  uint32_t first = offset / ZFX_BLOCK;
  for (uint32_t i = 0; i < blocks; i++) {
    int64_t at = static_cast<int64_t>(first + i) * ZFX_DATA_ENTRY;
    if (zp_stream_seek(map, at, ZP_SEEK_SET) != 0) return codes.seek;
    uint16_t count;
    if (!zfx_map_read(map, ZFX_DATA_ENTRY, &count)) return codes.read;
    if (zp_stream_seek(map, -static_cast<int64_t>(ZFX_DATA_ENTRY), ZP_SEEK_CUR) != 0) return codes.seek_back;
    if (!zfx_map_write(map, ZFX_DATA_ENTRY, change(count, amount), 1)) return codes.write;
  }
  return 0;
}

// A seek of the map fails only when entries written before could not be
// handed to the system, so for raising counts it counts as a failed write.
constexpr step_codes FREE_CODES = {1, 1, 2, 3, 4};
constexpr step_codes ADD_CODES = {1, 2, 1, 2, 2};

}  // namespace

uint32_t zfx_datblkcount(uint32_t length) { return zfx_blocks_for(length); }

int32_t zfx_allocdata(uint32_t length, uint16_t initial) {
  return zfx_map_firstfit(zfx_set.da, ZFX_DATA_ENTRY, initial, zfx_datblkcount(length));
}

int32_t zfx_appenddata(uint32_t length, uint16_t initial) {
  return zfx_map_append(zfx_set.da, ZFX_DATA_ENTRY, initial, zfx_datblkcount(length));
}

int16_t zfx_freedata(uint32_t offset, uint32_t length, uint16_t amount) {
  return change_counts(offset, length, amount, lowered, FREE_CODES);
}

int16_t zfx_adddataref(uint32_t offset, uint32_t length, uint16_t amount) {
  return change_counts(offset, length, amount, raised, ADD_CODES);
}

int32_t zfx_tailofdata() {
  zp_stream* dat = zfx_set.dat;
  if (!dat) return -1;
  if (zp_stream_seek(dat, 0, ZP_SEEK_END) != 0) return -1;
  int64_t n = zp_stream_tell(dat);
  if (n <= 0) return n == 0 ? 0 : -1;
  uint32_t tail;
  if (!zfx_block_ceil(static_cast<uint64_t>(n), &tail)) return -1;  // past every 32-bit offset
  return static_cast<int32_t>(tail);
}
