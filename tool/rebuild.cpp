// rebuild.cpp: the order of one rebuild: opening and locking the base,
// the reset of index and maps, the scan, the renumbering in the old order
// when asked for, the new counts and the end.
#include <cstdio>

#include "fileset.h"
#include "reknit.h"

namespace {

// The length of the file under a stream; a failed query counts as 0.
uint64_t length_of(zp_stream* s) {
  int64_t n = zp_stream_length(s);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// A length as an unsigned 32-bit count.
uint32_t cut_to_32(uint64_t n) { return n > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }

void empty_file(zp_stream* s) {
  zp_stream_rewind(s);
  zp_stream_set_size(s, 0);
}

// One free entry of entry_size bytes for every started 256-byte block of a
// file of length bytes. The entries go to the stream a buffer's worth at a
// time, which hands them to the system exactly as one by one would: an
// entry that the stream could not take (its buffer could not be written
// out) is passed over, and the next one is written where it would have gone.
void prefill(zp_stream* map, uint32_t length, size_t entry_size) {
  static const uint8_t zeros[ZP_STREAM_BUFFER] = {};
  uint64_t left = zfx_blockround(length) / DATA_BLOCK_LEN;  // the blocks of both files are 256 bytes
  while (left > 0) {
    size_t n = sizeof zeros / entry_size;
    if (n > left) n = static_cast<size_t>(left);
    size_t written = zp_stream_write(map, zeros, entry_size, n);
    left -= written < n ? written + 1 : n;
  }
}

// The maps' streams get buffers this long for the run: the pre-fill and
// the marks go through every entry of both maps in order, and the maps'
// own buffers would hand them to the system 2 KiB at a time.
constexpr size_t MAP_BUFFER = 256 * 1024;

// Gives both map streams buffers of MAP_BUFFER bytes, which must stay valid
// until the maps are closed; they keep their own where there is no memory.
void widen_map_buffers(void* buffers[2]) {
  zp_stream* maps[2] = {zfx_set.da, zfx_set.ha};
  for (int i = 0; i < 2; i++) {
    buffers[i] = zp_alloc(MAP_BUFFER);
    if (buffers[i]) zp_stream_setbuf(maps[i], buffers[i], ZP_FULL, MAP_BUFFER);
  }
}

// The files a run may create by opening them: the header, data and index
// files, and the two maps.
const int OPENED[] = {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE, ZFX_HEADER_MAP, ZFX_DATA_MAP};
constexpr size_t OPENED_COUNT = sizeof OPENED / sizeof OPENED[0];

// Which of them are missing before the run opens anything.
void note_missing(bool missing[OPENED_COUNT]) {
  char name[128];
  for (size_t i = 0; i < OPENED_COUNT; i++) missing[i] = zb_filename(zfx_current(), name, OPENED[i]) && zp_file_length(name) < 0;
}

// A run that gives up has changed no content of the base; the files it
// created by opening them go again. A file that is no longer empty was
// written by another program meanwhile and stays.
void remove_created(const bool missing[OPENED_COUNT]) {
  char name[128];
  for (size_t i = 0; i < OPENED_COUNT; i++) {
    if (missing[i] && zb_filename(zfx_current(), name, OPENED[i]) && zp_file_length(name) == 0) zp_delete(name);
  }
}

// A file that may only be read cannot be rebuilt: the run stops as where
// the file could not be opened, with that open's code. For the three files
// zfx_open opens (what = ZFX_OPEN_OK), the first of them that may only be
// read; for a map (what names it), the map. ZFX_OPEN_OK (also
// ZFX_EXCLUSIVE_OK) when they may be written.
int16_t refuse_read_only(rebuild_outcome* out, int what) {
  struct opened {
    int file;
    int16_t code;
  };
  static const opened SET[] = {{ZFX_HEADER_FILE, ZFX_OPEN_NO_HEADER_FILE},
                               {ZFX_DATA_FILE, ZFX_OPEN_NO_DATA_FILE},
                               {ZFX_INDEX_FILE, ZFX_OPEN_NO_INDEX_FILE}};
  if (what != ZFX_OPEN_OK) {
    if (zfx_access(what) != ZFX_ACCESS_READ_ONLY) return ZFX_EXCLUSIVE_OK;
    out->read_only = what;
    return ZFX_EXCLUSIVE_FAILED;
  }
  for (const opened& o : SET) {
    if (zfx_access(o.file) == ZFX_ACCESS_READ_ONLY) {
      out->read_only = o.file;
      return o.code;
    }
  }
  return ZFX_OPEN_OK;
}

// The failures at the end of the run go into the listing, as reknit prints
// them.
void report_end(const rebuild_options& o, const char* operation, int16_t code) {
  if (o.listing) std::fprintf(o.listing, "\n%s returned %d\n", operation, code);
}

}  // namespace

const char* rebuild_stop_name(rebuild_stop stop) {
  switch (stop) {
    case REBUILD_OPEN: return "zfx_open";
    case REBUILD_LOCK: return "zfx_lockzfxhdr";
    case REBUILD_STATUS: return "zfx_getstatus";
    case REBUILD_OPEN_HA: return "zfx_open_ha";
    case REBUILD_OPEN_DA: return "zfx_open_da";
    case REBUILD_RAN: break;
  }
  return "";
}

rebuild_outcome rebuild_base(const rebuild_options& options) {
  rebuild_outcome out;
  rebuild_run run = {};
  run.options = &options;
  run.outcome = &out;
  bool missing[OPENED_COUNT];
  note_missing(missing);

  // Opening, the status lock, the status and the maps. The first of them
  // that fails ends the run before anything changed, after the clean-up of
  // how far it got: the base is closed (after giving up the status lock
  // where the status could not be read), the maps, and what the run created.
  int16_t r = zfx_open(options.retry_time);
  if (r == ZFX_OPEN_OK) r = refuse_read_only(&out, ZFX_OPEN_OK);
  if (r != ZFX_OPEN_OK) {
    out.stop = REBUILD_OPEN;
  } else if ((r = zfx_lockzfxhdr(options.retry_time)) != ZFX_LOCK_OK) {
    out.stop = REBUILD_LOCK;
  } else if ((r = zfx_getstatus(&run.status)) != ZFX_STATUS_OK) {
    out.stop = REBUILD_STATUS;
    zfx_unlockzfxhdr();
  } else if ((run.maps = (run.status.attributes & STATUS_APPEND_ONLY) == 0)) {
    r = zfx_open_ha(options.retry_time);
    if (r == ZFX_EXCLUSIVE_OK) r = refuse_read_only(&out, ZFX_HEADER_MAP);
    if (r != ZFX_EXCLUSIVE_OK) {
      out.stop = REBUILD_OPEN_HA;
    } else {
      r = zfx_open_da(options.retry_time);
      if (r == ZFX_EXCLUSIVE_OK) r = refuse_read_only(&out, ZFX_DATA_MAP);
      if (r != ZFX_EXCLUSIVE_OK) out.stop = REBUILD_OPEN_DA;
    }
  }
  if (out.stop != REBUILD_RAN) {
    out.code = r;
    zfx_close();
    zfx_close_ha();
    remove_created(missing);
    return out;
  }

  void* map_buffers[2] = {nullptr, nullptr};
  if (run.maps) {
    empty_file(zfx_set.ha);
    empty_file(zfx_set.da);
    widen_map_buffers(map_buffers);
  }
  empty_file(zfx_set.idx);

  run.header_end = length_of(zfx_set.hdr);
  run.scan_limit = cut_to_32(run.header_end);
  if (run.maps) {
    prefill(zfx_set.da, cut_to_32(length_of(zfx_set.dat)), ZFX_DATA_MAP_ENTRY_LEN);
    prefill(zfx_set.ha, run.scan_limit, ZFX_HEADER_MAP_ENTRY_LEN);
  }

  run.next_number = 1;
  rebuild_scan(&run);
  out.indexed = run.next_number - 1;
  if (options.keep_order) out.renumbered = renumber_in_old_order(&run);

  if (options.listing) std::fputs("\nDone.\n", options.listing);
  run.status.last_number = run.next_number - 1;
  run.status.message_count = run.next_number - 1;
  out.put_status = zfx_putstatus(run.status);
  if (out.put_status != ZFX_STATUS_OK) report_end(options, "zfx_putstatus", out.put_status);

  // The maps are complete before another process may take the status lock.
  out.close_ha = zfx_close_ha();
  if (out.close_ha != ZFX_CLOSE_OK) report_end(options, "zfx_close_ha", out.close_ha);
  out.close_da = zfx_close_da();
  if (out.close_da != ZFX_CLOSE_OK) report_end(options, "zfx_close_da", out.close_da);
  zp_free(map_buffers[0]);
  zp_free(map_buffers[1]);

  zfx_unlockzfxhdr();
  zfx_close();
  return out;
}
