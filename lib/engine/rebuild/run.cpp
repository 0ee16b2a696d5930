// run.cpp: zfx_rebuild, the order of one rebuild: its start (the status
// lock, the status and the maps), the reset of index and maps, the scan,
// the renumbering in the old order when asked for, the new counts and the
// end.
#include "engine/engine.h"
#include "listing.h"
#include "rebuild.h"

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
void widen_map_buffers(zfx_base* b, void* buffers[2]) {
  zp_stream* maps[2] = {b->set.da, b->set.ha};
  for (int i = 0; i < 2; i++) {
    buffers[i] = zp_alloc(MAP_BUFFER);
    if (buffers[i]) zp_stream_setbuf(maps[i], buffers[i], ZP_FULL, MAP_BUFFER);
  }
}

// The maps, in the order the run opens them.
constexpr int MAPS[] = {ZFX_HEADER_MAP, ZFX_DATA_MAP};

// The start of a run: the base may be written, the status lock, the status
// and the maps. The first of them that fails ends the run before anything
// changed, after the clean-up of how far it got: the status lock is given
// up, the maps are closed and those the run created by opening them go
// again. ZFX_OK, or the failure's code, recorded.
int16_t start(rebuild_run* run) {
  zfx_base* b = run->base;
  zb_step step;
  int16_t code = zb_writable(b, &step);
  if (code != ZFX_OK) return zb_fail(b, ZFX_OP_REBUILD, code, step);
  int16_t r = zb_lockzfxhdr(b, b->retry_time);
  if (r != ZFX_LOCK_OK) return zb_fail(b, ZFX_OP_REBUILD, ZFX_E_LOCKED, {ZFX_OP_LOCKZFXHDR, r, ZFX_HEADER_FILE, 0});
  zp_clear_error();
  r = zb_getstatus(b, &run->status);
  if (r != ZFX_STATUS_OK) {
    step = zb_step_of(b, ZFX_OP_GETSTATUS, r, ZFX_HEADER_FILE);
    zb_unlockzfxhdr(b);
    return zb_fail(b, ZFX_OP_REBUILD, ZFX_E_DAMAGED, step);
  }
  run->maps = (run->status.attributes & STATUS_APPEND_ONLY) == 0;
  if (!run->maps) return ZFX_OK;
  for (int map : MAPS) zb_note_missing(b, map);
  for (int map : MAPS) {
    code = zb_hold_map(b, map, &step);
    if (code != ZFX_OK) break;
  }
  if (code == ZFX_OK) return ZFX_OK;
  zb_close_ha(b);
  zb_close_da(b);
  zb_unlockzfxhdr(b);
  for (int map : MAPS) zb_remove_created(b, map);
  return zb_fail(b, ZFX_OP_REBUILD, code, step);
}

// A failure at the end of the run goes into the listing, as the scan's
// failures do.
void list_failure(const rebuild_run& run, int16_t op, int16_t code) {
  char room[LISTING_ROOM];
  listing_text text = {room, 0};
  add_failure(&text, zfx_op_name(op), code);
  write_listing(&text, *run.options);
}

}  // namespace

int16_t zfx_rebuild(zfx_base* base, const zfx_rebuild_options* options, zfx_rebuild_result* result) {
  if (!base) return ZFX_E_ARGUMENT;
  const zfx_rebuild_options none = {};
  const zfx_rebuild_options& o = options ? *options : none;
  zfx_rebuild_result counts = {};
  rebuild_run run = {};
  run.base = base;
  run.options = &o;
  run.result = &counts;
  int16_t code = start(&run);
  if (code != ZFX_OK) {
    if (result) *result = counts;
    return code;
  }
  // From here on the run changes the base: the files the handle created by
  // opening them are the base's.
  for (bool& created : base->created) created = false;

  zfx_fileset& set = base->set;
  void* map_buffers[2] = {nullptr, nullptr};
  if (run.maps) {
    empty_file(set.ha);
    empty_file(set.da);
    widen_map_buffers(base, map_buffers);
  }
  empty_file(set.idx);

  run.header_end = length_of(set.hdr);
  run.scan_limit = cut_to_32(run.header_end);
  if (run.maps) {
    prefill(set.da, cut_to_32(length_of(set.dat)), ZFX_DATA_MAP_ENTRY_LEN);
    prefill(set.ha, run.scan_limit, ZFX_HEADER_MAP_ENTRY_LEN);
  }

  run.next_number = 1;
  rebuild_scan(&run);
  counts.indexed = run.next_number - 1;
  if (o.keep_order) counts.renumber_failed = !renumber_in_old_order(&run);

  if (o.listing) o.listing(o.context, "\nDone.\n", 7);
  run.status.last_number = run.next_number - 1;
  run.status.message_count = run.next_number - 1;
  zp_clear_error();
  counts.put_status = zb_putstatus(base, run.status);
  // The first failure at the end is the one recorded; then a renumbering
  // that failed (no step), then the first header left out.
  zb_step step = ZB_NO_STEP;
  if (counts.put_status != ZFX_STATUS_OK) {
    step = zb_step_of(base, ZFX_OP_PUTSTATUS, counts.put_status, ZFX_HEADER_FILE);
    list_failure(run, ZFX_OP_PUTSTATUS, counts.put_status);
  }

  // The maps are complete before another process may take the status lock.
  zp_clear_error();
  counts.close_ha = zb_close_ha(base);
  if (counts.close_ha != ZFX_CLOSE_OK) {
    if (step.op == ZFX_OP_NONE) step = zb_step_of(base, ZFX_OP_CLOSE_HA, counts.close_ha, ZFX_HEADER_MAP);
    list_failure(run, ZFX_OP_CLOSE_HA, counts.close_ha);
  }
  zp_clear_error();
  counts.close_da = zb_close_da(base);
  if (counts.close_da != ZFX_CLOSE_OK) {
    if (step.op == ZFX_OP_NONE) step = zb_step_of(base, ZFX_OP_CLOSE_DA, counts.close_da, ZFX_DATA_MAP);
    list_failure(run, ZFX_OP_CLOSE_DA, counts.close_da);
  }
  zp_free(map_buffers[0]);
  zp_free(map_buffers[1]);
  zb_unlockzfxhdr(base);

  if (result) *result = counts;
  if (step.op != ZFX_OP_NONE || counts.renumber_failed) return zb_fail(base, ZFX_OP_REBUILD, ZFX_E_INCOMPLETE, step);
  if (counts.unwritten > 0) {
    step = {ZFX_OP_PUTMSG, run.unwritten_code, run.unwritten_file, run.unwritten_reason};
    return zb_fail(base, ZFX_OP_REBUILD, ZFX_E_INCOMPLETE, step);
  }
  return ZFX_OK;
}
