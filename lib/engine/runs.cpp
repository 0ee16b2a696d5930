// runs.cpp: reading many headers and bodies in few reads.
//
// An operation that walks many messages (the cursor, the purge, the pack)
// would spend most of its time in the system if it read each header and
// each body by itself: a lock, a read and an unlock per header, a length
// and a read per body. Here a window holds a stretch of one file read in
// one read, and a header run holds a stretch of the header file read under
// one lock over the lock region of every header that begins in it; the
// headers and bodies are then taken from memory, by the same rules as when
// they are read one by one.
#include <cstring>

#include "engine.h"

namespace {

// Run lengths for zb_run_header. A run is read from the header that missed
// the one before; the length grows while runs serve the headers that follow
// (an index in file order) and shrinks while each run serves only the header
// it was read for (an index out of file order, or a header locked elsewhere
// near the walk), so that such a walk costs what reading each header by
// itself costs.
constexpr uint32_t SHORTEST_RUN = 4096;
constexpr uint32_t FIRST_RUN = 32 * 1024;
constexpr uint32_t LONGEST_RUN = 256 * 1024;
static_assert(LONGEST_RUN >= ZFX_HEADER_REACH, "a longest run holds any header whole");

}  // namespace

int16_t zb_window_read(zfx_base* b, zb_window* w, uint64_t offset, uint32_t n, const uint8_t** bytes, uint32_t* have) {
  *bytes = nullptr;
  *have = 0;
  if (!w->stale && offset >= w->at && offset - w->at <= w->length) {
    uint64_t in = w->length - (offset - w->at);
    if (in >= n || w->at_end) {
      *bytes = w->bytes + (offset - w->at);
      *have = static_cast<uint32_t>(in < n ? in : n);
      return *have == n ? int16_t{ZB_WINDOW_OK} : int16_t{ZB_WINDOW_SHORT};
    }
  }
  uint32_t want = n > w->span ? n : w->span;
  if (w->capacity < want) {
    void* grown = zp_grow(w->bytes, want);
    if (!grown) return ZB_WINDOW_NO_MEMORY;
    w->bytes = static_cast<uint8_t*>(grown);
    w->capacity = want;
  }
  uint32_t got = 0;
  zp_clear_error();
  int16_t r = zb_readfile(b, w->file, offset, w->bytes, want, &got);
  // Fewer bytes than asked for is the end of the file, unless the system
  // reported a failure.
  if (r == ZFX_FILE_NOT_OPEN || (r != ZFX_FILE_OK && zp_error() != 0)) {
    w->stale = true;
    return ZB_WINDOW_FAILED;
  }
  w->stale = false;
  w->at = offset;
  w->length = got;
  w->at_end = got < want;
  *bytes = w->bytes;
  *have = got < n ? got : n;
  return *have == n ? int16_t{ZB_WINDOW_OK} : int16_t{ZB_WINDOW_SHORT};
}

void zb_window_forget(zb_window* w) { w->stale = true; }

void zb_window_release(zb_window* w) {
  zp_free(w->bytes);
  w->bytes = nullptr;
  w->capacity = w->length = 0;
  w->stale = true;
}

zfx_hdrrun zb_window_run(const zb_window& w) {
  zfx_hdrrun run = {};
  run.offset = static_cast<uint32_t>(w.at);
  run.length = w.length;
  run.at_end = w.at_end;
  run.bytes = w.bytes;
  run.capacity = w.capacity;
  return run;
}

int16_t zb_read_body_via(zfx_base* b, zb_window* w, uint64_t file_length, const message& msg, uint8_t** body,
                         uint32_t* length) {
  *body = nullptr;
  *length = 0;
  // A damaged header may claim any length: what lies past the end of the
  // data file is no body, and no memory is taken for it.
  uint64_t end = 0;
  for (uint16_t i = 0; i < msg.header.data_field_count; i++) {
    uint64_t reach = uint64_t{msg.header.data_offset} + msg.data_fields[i].offset + msg.data_fields[i].length;
    if (msg.data_fields[i].length > 0 && reach > end) end = reach;
  }
  if (end > file_length) return ZFX_E_UNREADABLE;
  uint64_t sum = 0;
  for (uint16_t i = 0; i < msg.header.data_field_count; i++) sum += msg.data_fields[i].length;
  if (sum > file_length) return ZFX_E_UNREADABLE;
  uint8_t* bytes = static_cast<uint8_t*>(zp_alloc(static_cast<size_t>(sum) + 1));
  if (!bytes) return ZFX_E_NO_MEMORY;
  uint32_t at = 0;
  for (uint16_t i = 0; i < msg.header.data_field_count; i++) {
    uint32_t n = msg.data_fields[i].length;
    if (n == 0) continue;
    bool read;
    uint64_t from = uint64_t{msg.header.data_offset} + msg.data_fields[i].offset;
    if (w && from + n <= ZFX_OFFSET_LIMIT) {
      // The field's bytes as one read of the file at its place would give them.
      const uint8_t* held;
      uint32_t have;
      int16_t got = zb_window_read(b, w, from, n, &held, &have);
      if (got == ZB_WINDOW_NO_MEMORY) {
        read = zb_readdata(b, msg, i, 0, bytes + at, n, nullptr) == ZFX_DATA_OK;
      } else {
        read = got == ZB_WINDOW_OK;
        if (read) std::memcpy(bytes + at, held, n);
      }
    } else {
      read = zb_readdata(b, msg, i, 0, bytes + at, n, nullptr) == ZFX_DATA_OK;
    }
    if (!read) {
      zp_free(bytes);
      return ZFX_E_IO;
    }
    at += n;
  }
  bytes[at] = 0;
  *body = bytes;
  *length = at;
  return ZFX_OK;
}

void zb_runs_forget(zb_run_reader* r) { r->held = false; }

void zb_runs_release(zb_run_reader* r) {
  zfx_releaserun(&r->run);
  *r = zb_run_reader{};
}

namespace {

// Reads a run of length bytes from offset under one lock, not waiting for
// it: false when the lock (another program holds a header's lock in it) or
// the bytes could not be had.
bool read_run(zfx_base* b, zb_run_reader* r, uint32_t offset, uint32_t length) {
  r->held = zb_readrun(b, &r->run, offset, length, 0) == ZFX_RUN_OK;
  r->served = 0;
  return r->held;
}

}  // namespace

// Why a header taken from a run is as safe as one read under its own lock:
// a program that changes a header in place holds that header's lock (its
// first ZFX_MSG_HEADER_LEN bytes) from before its first byte is written
// until after the last, and a post writes its header under the status lock,
// which the caller holds. The run's lock covers the lock region of every
// header that begins in the run, so while it is granted no header that
// begins there is half written, and the run's bytes are read while it is
// held. A header that does not begin in the run, or does not end in it
// while the file goes on, is read again from a run of its own, and where
// no run can be locked, by itself under its own lock with the handle's
// retry time, exactly as before.
bool zb_run_header(zfx_base* b, zb_run_reader* r, message* msg, int16_t* read) {
  if (r->length == 0) r->length = FIRST_RUN;
  if (r->held) {
    int16_t got = zfx_runmsghdr(&r->run, msg);
    if (got != ZFX_RUN_OUTSIDE && got != ZFX_RUN_TOO_SHORT) {
      r->served++;
      *read = got;
      return true;
    }
    if (r->served > 1 && r->length < LONGEST_RUN) r->length *= 2;
    if (r->served <= 1 && r->length > SHORTEST_RUN) r->length /= 4;
    if (r->length < SHORTEST_RUN) r->length = SHORTEST_RUN;
  }
  if (!read_run(b, r, msg->index.header_offset, r->length)) {
    r->length = SHORTEST_RUN;
    return false;
  }
  int16_t got = zfx_runmsghdr(&r->run, msg);
  if (got == ZFX_RUN_TOO_SHORT) {
    if (!read_run(b, r, msg->index.header_offset, LONGEST_RUN)) return false;
    got = zfx_runmsghdr(&r->run, msg);
  }
  // At or past the file's end: the reader's own code, by itself.
  if (got == ZFX_RUN_OUTSIDE || got == ZFX_RUN_TOO_SHORT) return false;
  r->served++;
  *read = got;
  return true;
}
