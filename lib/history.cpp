// history.cpp: the history file, the last N 32-bit values that callers
// recorded, oldest first, so that a caller can recognise a value it has seen.
//
// The file is opened deny read and write for the length of one call, so the
// calls of different processes take turns. Only whole 4-byte values take part
// in a search; bytes after the last whole value stay where they are.
#include <cstdint>
#include <cstring>

#include "fileset.h"

namespace {

constexpr uint64_t VALUE_LEN = sizeof(uint32_t);  // one recorded value

bool holds(const unsigned char* buf, uint64_t values, uint32_t value) {
  for (uint64_t i = 0; i < values; i++) {
    uint32_t v;
    std::memcpy(&v, buf + i * VALUE_LEN, VALUE_LEN);
    if (v == value) return true;
  }
  return false;
}

bool read_whole(zp_file* f, void* buf, uint64_t n) {
  return zp_pread(f, buf, static_cast<size_t>(n), 0) == static_cast<int64_t>(n);
}

bool write_whole(zp_file* f, const void* buf, uint64_t n, uint64_t offset) {
  return zp_pwrite(f, buf, static_cast<size_t>(n), offset) == static_cast<int64_t>(n);
}

int16_t finish(zp_file* f, void* buf, int16_t result) {
  zp_free(buf);
  zp_close(f);
  return result;
}

}  // namespace

int16_t zb_addhistory(zfx_base* b, uint32_t n, uint32_t value, int16_t retry_time) {
  if (n == 0) return ZFX_HISTORY_RECORDED;
  zp_file* f = nullptr;
  int16_t opened = zb_open_exclusive(b, ZFX_HISTORY_FILE, zp_seconds(), retry_time, &f);
  if (opened == ZFX_EXCLUSIVE_FAILED) return ZFX_HISTORY_NO_FILE;
  if (opened == ZFX_EXCLUSIVE_IN_USE) return ZFX_HISTORY_IN_USE;

  int64_t length = zp_length(f);
  if (length < 0) return finish(f, nullptr, ZFX_HISTORY_UNREADABLE);
  uint64_t len = static_cast<uint64_t>(length);
  uint64_t keep = VALUE_LEN * n;  // the N values; no overflow in 64 bits

  // The buffer holds N values, or the whole file when that is shorter: no
  // more than the call ever reads.
  uint64_t size = len < keep ? len : keep;
  if (size > SIZE_MAX) return finish(f, nullptr, ZFX_HISTORY_NO_MEMORY);
  unsigned char* buf = static_cast<unsigned char*>(zp_alloc(static_cast<size_t>(size)));
  if (!buf) return finish(f, nullptr, ZFX_HISTORY_NO_MEMORY);

  uint64_t end = len;  // where the new value goes
  if (len >= keep) {
    // A file that cannot be read is left as it is rather than rewritten
    // from a buffer that does not hold its values.
    if (!read_whole(f, buf, keep)) return finish(f, buf, ZFX_HISTORY_UNREADABLE);
    if (holds(buf, n, value)) return finish(f, buf, ZFX_HISTORY_SEEN);
    // Drop the oldest value and everything after the first N.
    if (zp_set_size(f, 0) != ZP_OK) return finish(f, buf, ZFX_HISTORY_UNWRITTEN);
    end = keep - VALUE_LEN;
    if (!write_whole(f, buf + VALUE_LEN, end, 0)) return finish(f, buf, ZFX_HISTORY_UNWRITTEN);
  } else if (len >= VALUE_LEN) {
    if (!read_whole(f, buf, len)) return finish(f, buf, ZFX_HISTORY_UNREADABLE);
    if (holds(buf, len / VALUE_LEN, value)) return finish(f, buf, ZFX_HISTORY_SEEN);
  }
  if (!write_whole(f, &value, VALUE_LEN, end)) return finish(f, buf, ZFX_HISTORY_UNWRITTEN);
  return finish(f, buf, ZFX_HISTORY_RECORDED);
}
