// maps.h: reading a block map of the open base (the header map or the data
// map, held while it is read) from its start, a large read at a time.
#ifndef ZFXUTIL_MAPS_H
#define ZFXUTIL_MAPS_H

#include <cstdint>
#include <vector>

#include "zfx.h"

// Reads the map's first entries entries of width bytes in turn and calls
// each(block, value) for every block below the larger of entries and count,
// with 0 for blocks past the map's end. Where the map cannot be read any
// further, the rest reads as 0, as if it were absent.
template <typename Each>
void walk_map(int map, uint64_t entries, unsigned width, uint64_t count, Each each) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t have = 0, at = 0;
  uint64_t read = 0;  // map bytes taken so far, whole entries
  uint64_t total = entries > count ? entries : count;
  for (uint64_t k = 0; k < total; k++) {
    uint16_t value = 0;
    if (k < entries) {
      if (at == have) {
        uint64_t left = (entries - k) * width;
        uint32_t want = left < buf.size() ? static_cast<uint32_t>(left) : static_cast<uint32_t>(buf.size());
        uint32_t got = 0;
        zfx_readfile(map, read, buf.data(), want, &got);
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
}

#endif
