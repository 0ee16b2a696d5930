// purge.cpp: purging old messages through a handle.
//
// Under the status lock, with both maps held: every live message that
// matches (by its entry's index time, and not among the newest keep_last
// by number) is marked deleted in its header and index entry under the
// header's lock, and its storage goes back to the maps; the deletions are
// put on the disk and the locks given back; then the base is rebuilt, which
// leaves the deleted messages out of the index. A message whose header lock
// another program holds stays, and is reported. A dry run reports what
// would go and changes nothing.
//
// The messages that go are taken in groups: those that follow one another
// in the purge's order with their headers in ascending file order, close
// together. A group's headers are locked with one lock over the lock region
// of every header that begins between its first and its last (so that no
// program that changes a header in place is half way through one of them,
// and none begins until the group is written), read in one read, marked
// in memory, and written back in one write for each stretch of marked
// headers that lie one after another; their index entries likewise, one
// write for each stretch of adjacent entries; their header blocks go back
// to the header map one stretch at a time. What each write puts where is
// what the message by message way puts there (the header as zb_putmsg
// writes it, zero fill included), so the files come out byte for byte the
// same. A group whose lock cannot be had at once (another program holds
// the lock of a header in it) is purged message by message, each header
// waited for under its own lock as before.
#include <cstdlib>
#include <cstring>

#include "compose.h"
#include "engine.h"

namespace {

// A live message of the index: its entry decides (the index time and the
// number are those of its header).
struct candidate {
  index_entry entry;
  uint32_t position;  // the entry's place in the index
};

// By number, and by place in the index where numbers tie.
int by_number(const void* a, const void* b) {
  const candidate& x = *static_cast<const candidate*>(a);
  const candidate& y = *static_cast<const candidate*>(b);
  if (x.entry.number != y.entry.number) return x.entry.number < y.entry.number ? -1 : 1;
  return x.position < y.position ? -1 : x.position > y.position ? 1 : 0;
}

// Every entry of the index not marked deleted, into *out (zp_alloc'd);
// the status lock is held. False without memory or when the index could
// not be read.
bool live_messages(zfx_base* b, candidate** out, uint32_t* count, zb_step* step) {
  constexpr uint32_t BATCH = 1024;
  index_entry entries[BATCH];
  candidate* found = nullptr;
  uint32_t n = 0, room = 0;
  for (uint32_t k = 0;; k += BATCH) {
    uint32_t got = 0;
    zp_clear_error();
    int16_t r = zb_readfile(b, ZFX_INDEX_FILE, uint64_t{k} * ZFX_INDEX_ENTRY_LEN, entries, sizeof entries, &got);
    if (r == ZFX_FILE_NOT_OPEN || (r != ZFX_FILE_OK && zp_error() != 0)) {
      *step = zb_step_of(b, ZFX_OP_READFILE, r, ZFX_INDEX_FILE);
      zp_free(found);
      return false;
    }
    got /= ZFX_INDEX_ENTRY_LEN;
    for (uint32_t i = 0; i < got; i++) {
      if (entries[i].attr & MSG_DELETED) continue;
      if (n == room) {
        room = room ? room * 2 : 256;
        void* grown = zp_grow(found, sizeof(candidate) * room);
        if (!grown) {
          zp_free(found);
          *step = ZB_NO_STEP;
          return false;
        }
        found = static_cast<candidate*>(grown);
      }
      found[n++] = {entries[i], k + i};
    }
    if (got < BATCH) break;
  }
  *out = found;
  *count = n;
  return true;
}

// Marks the message deleted and gives its storage back; the status lock is
// held and, unless the base keeps no maps, both maps. ZFX_OK, ZFX_E_LOCKED
// (its header is locked elsewhere: it stays), ZFX_E_CHANGED (its header is
// no longer the entry's live message: passed over), ZFX_E_UNREADABLE or
// ZFX_E_IO. *read tells whether *m holds the header.
int16_t purge_one(zfx_base* b, const candidate& v, const base_status& st, message* m, bool* read, zb_step* step) {
  *m = message{};
  *read = false;
  m->index = v.entry;
  m->index_position = v.position;
  int16_t locked = zb_lockmsghdr(b, *m, b->retry_time);
  if (locked != ZFX_LOCK_OK) {
    *step = {ZFX_OP_LOCKMSGHDR, locked, ZFX_HEADER_FILE, 0};
    return ZFX_E_LOCKED;
  }
  int16_t r = zb_getmsghdr(b, m);
  *read = r == ZFX_READ_OK;
  int16_t code = ZFX_OK;
  if (r == ZFX_READ_OK && m->header.number == v.entry.number && !(m->header.attr & MSG_DELETED)) {
    m->index = v.entry;
    m->index_position = v.position;
    code = zb_mark_deleted(b, m, step);
    if (code == ZFX_OK && !(st.attributes & STATUS_APPEND_ONLY)) {
      int16_t f = zb_freestorage(b, *m, st);
      if (f != ZFX_FREE_OK) {
        *step = zb_step_of(b, ZFX_OP_FREESTORAGE, f, ZFX_DATA_MAP);
        code = ZFX_E_IO;
      }
    }
  } else {
    *step = {ZFX_OP_GETMSGHDR, r, ZFX_HEADER_FILE, 0};
    code = r == ZFX_READ_OK ? ZFX_E_CHANGED : ZFX_E_UNREADABLE;
  }
  zb_unlockmsghdr(b, *m);
  return code;
}

// Group limits: how far past its first header a group's last may begin,
// and how many messages a group takes.
constexpr uint32_t GROUP_SPAN = 256 * 1024;
constexpr uint32_t GROUP_MOST = 1024;

// One message of a group, and what became of it.
struct member {
  const candidate* v;
  message m;
  bool read;        // m holds the header
  bool marked;      // marked deleted in memory, to be written
  int16_t code;
  zb_step step;
  uint32_t image;   // the bytes of its header as written, from its offset
};

// The group's header bytes from first on, read under the group's lock, and
// changed in memory as the headers are marked.
struct group_bytes {
  zfx_hdrrun run;
  uint8_t* image;  // room for one header as written
  size_t image_cap;
};

// Whether v may join a group whose first header is at first and whose last
// so far is at last.
bool joins(const candidate& v, uint32_t first, uint32_t last, uint32_t size) {
  uint32_t at = v.entry.header_offset;
  return size < GROUP_MOST && at > last && at - first < GROUP_SPAN;
}

// Writes bytes [from, to) of the group's run to the header file, in one
// write: ZFX_WRITE_OK or the code of zb_writemsghdr for a failure.
int16_t write_headers(zfx_base* b, const zfx_hdrrun& run, uint32_t from, uint32_t to) {
  zp_stream* s = b->set.hdr;
  if (!s) return ZFX_WRITE_SEEK;
  zp_clear_error();
  zp_stream_clearerr(s);
  if (zp_stream_seek(s, uint64_t{run.offset} + from, ZP_SEEK_SET) != 0) return ZFX_WRITE_SEEK;
  size_t n = to - from;
  if (zp_stream_write(s, run.bytes + from, 1, n) != n) return ZFX_WRITE_FIXED_PART;
  return zp_stream_flush(s) == 0 ? ZFX_WRITE_OK : ZFX_WRITE_FILL;
}

// Writes the index entries of the members [i, j) (adjacent positions, all
// marked) in one write: ZFX_WRITE_OK or ZFX_WRITE_INDEX.
int16_t write_entries(zfx_base* b, const member* g, uint32_t i, uint32_t j) {
  zp_stream* s = b->set.idx;
  if (!s) return ZFX_WRITE_INDEX;
  index_entry entries[GROUP_MOST];
  for (uint32_t k = i; k < j; k++) entries[k - i] = g[k].m.index;
  uint64_t offset = uint64_t{g[i].v->position} * ZFX_INDEX_ENTRY_LEN;
  size_t n = (j - i) * sizeof(index_entry);
  if (offset + n > ZFX_OFFSET_LIMIT) return ZFX_WRITE_INDEX;
  zp_clear_error();
  zp_stream_clearerr(s);
  if (zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) != 0) return ZFX_WRITE_INDEX;
  if (zp_stream_write(s, entries, 1, n) != n) return ZFX_WRITE_INDEX;
  return zp_stream_flush(s) == 0 ? ZFX_WRITE_OK : ZFX_WRITE_INDEX;
}

// Lays the marked header of g out as it is written, over the group's bytes
// at its offset (room made past their end where it reaches further: the
// zero fill that its write adds to the file). False without memory.
bool lay_over(group_bytes* gb, member* g) {
  size_t whole = static_cast<size_t>(zfx_blockround(zfx_full_hdrlen(g->m)));
  if (gb->image_cap < whole) {
    void* grown = zp_grow(gb->image, whole);
    if (!grown) return false;
    gb->image = static_cast<uint8_t*>(grown);
    gb->image_cap = whole;
  }
  size_t n = zfx_header_image(g->m, gb->image, gb->image_cap);
  if (n == 0) return false;
  zfx_hdrrun& run = gb->run;
  uint64_t at = g->m.index.header_offset - run.offset;
  if (at + n > run.capacity) {
    void* grown = zp_grow(run.bytes, static_cast<size_t>(at + n));
    if (!grown) return false;
    run.bytes = static_cast<uint8_t*>(grown);
    run.capacity = static_cast<uint32_t>(at + n);
  }
  std::memcpy(run.bytes + at, gb->image, n);
  if (at + n > run.length) run.length = static_cast<uint32_t>(at + n);
  g->image = static_cast<uint32_t>(n);
  return true;
}

// Reads the group's header bytes under the lock the caller holds: from the
// first header to ZFX_HEADER_REACH past the last, so that every header of
// the group is whole in them unless the file ends first. False when they
// could not be read or had (no memory).
bool read_group(zfx_base* b, group_bytes* gb, uint32_t first, uint32_t last) {
  uint64_t end = uint64_t{last} + ZFX_HEADER_REACH;
  if (end > ZFX_OFFSET_LIMIT) end = ZFX_OFFSET_LIMIT;
  uint32_t want = static_cast<uint32_t>(end - first);
  zfx_hdrrun& run = gb->run;
  if (run.capacity < want) {
    void* grown = zp_grow(run.bytes, want);
    if (!grown) return false;
    run.bytes = static_cast<uint8_t*>(grown);
    run.capacity = want;
  }
  uint32_t got = 0;
  zp_clear_error();
  int16_t r = zb_readfile(b, ZFX_HEADER_FILE, first, run.bytes, want, &got);
  if (r == ZFX_FILE_NOT_OPEN || (r != ZFX_FILE_OK && zp_error() != 0)) return false;
  run.offset = first;
  run.length = got;
  run.at_end = got < want;
  return true;
}

// The storage of the written members of g goes back to the maps: each
// one's data run, then the header blocks, one stretch of adjacent blocks at
// a time (the same entries made free as one message at a time makes free).
void free_group(zfx_base* b, const base_status& st, member* g, uint32_t n) {
  if (st.attributes & STATUS_APPEND_ONLY) return;  // such a base keeps no maps
  for (uint32_t k = 0; k < n; k++) {
    if (!g[k].marked || g[k].code != ZFX_OK) continue;
    int16_t f = zb_freedata(b, g[k].m.header.data_offset, zfx_msgdatlen(g[k].m), 1);
    if (f != ZFX_FREE_OK) {
      g[k].step = zb_step_of(b, ZFX_OP_FREESTORAGE, f, ZFX_DATA_MAP);
      g[k].code = ZFX_E_IO;
    }
  }
  for (uint32_t i = 0; i < n;) {
    if (!g[i].marked || g[i].code != ZFX_OK) {
      i++;
      continue;
    }
    uint32_t first = (g[i].m.index.header_offset - st.headers_start) / HEADER_BLOCK_LEN;
    uint64_t blocks = zfx_hdrblkcount(g[i].m.header.length);
    uint32_t j = i + 1;
    for (; j < n && g[j].marked && g[j].code == ZFX_OK; j++) {
      uint32_t next = (g[j].m.index.header_offset - st.headers_start) / HEADER_BLOCK_LEN;
      uint64_t more = zfx_hdrblkcount(g[j].m.header.length);
      if (next != first + blocks || (blocks + more) * HEADER_BLOCK_LEN > UINT32_MAX)
        break;
      blocks += more;
    }
    int16_t f = blocks == 0 ? int16_t{ZFX_FREE_OK}
                            : zb_freehdr(b, first * HEADER_BLOCK_LEN, static_cast<uint32_t>(blocks * HEADER_BLOCK_LEN));
    for (uint32_t k = i; k < j && f != ZFX_FREE_OK; k++) {
      g[k].step = zb_step_of(b, ZFX_OP_FREESTORAGE, f, ZFX_DATA_MAP);
      g[k].code = ZFX_E_IO;
    }
    i = j;
  }
}

// Purges the n members of g (their candidates set) as one group; each
// one's code, step and header come back in it. False when the group's lock
// could not be had at once or its bytes not read: nothing is changed then.
bool purge_group(zfx_base* b, const base_status& st, group_bytes* gb, member* g, uint32_t n) {
  uint32_t first = g[0].v->entry.header_offset, last = g[n - 1].v->entry.header_offset;
  if (first < ZFX_STATUS_REGION_LEN) return false;
  uint64_t lock_end = uint64_t{last} + ZFX_MSG_HEADER_LEN;
  if (lock_end > ZFX_OFFSET_LIMIT) lock_end = ZFX_OFFSET_LIMIT;
  uint32_t lock_length = static_cast<uint32_t>(lock_end - first);
  if (zb_lock_region(b, first, lock_length, 0) != ZFX_LOCK_OK) return false;
  if (!read_group(b, gb, first, last)) {
    zb_unlock_region(b, first, lock_length);
    return false;
  }
  for (uint32_t k = 0; k < n; k++) {
    member& x = g[k];
    x.m = message{};
    x.m.index = x.v->entry;
    x.m.index_position = x.v->position;
    int16_t r = zfx_runmsghdr(&gb->run, &x.m);
    if (r == ZFX_RUN_OUTSIDE || r == ZFX_RUN_TOO_SHORT) r = ZFX_READ_SHORT;  // begins at or past the file's end
    x.read = r == ZFX_READ_OK;
    if (r == ZFX_READ_OK && x.m.header.number == x.v->entry.number && !(x.m.header.attr & MSG_DELETED)) {
      x.m.index = x.v->entry;
      x.m.index_position = x.v->position;
      x.m.header.attr |= MSG_DELETED;
      x.m.index.attr |= MSG_DELETED;
      x.marked = lay_over(gb, &x);
      x.code = x.marked ? int16_t{ZFX_OK} : int16_t{ZFX_E_NO_MEMORY};
    } else {
      x.step = {ZFX_OP_GETMSGHDR, r, ZFX_HEADER_FILE, 0};
      x.code = r == ZFX_READ_OK ? ZFX_E_CHANGED : ZFX_E_UNREADABLE;
    }
  }
  // The headers: one write per stretch of marked headers that lie one
  // after another (a stretch ends where the next one begins elsewhere).
  for (uint32_t i = 0; i < n;) {
    if (!g[i].marked) {
      i++;
      continue;
    }
    uint32_t from = g[i].m.index.header_offset - first, to = from + g[i].image;
    uint32_t j = i + 1;
    for (; j < n && g[j].marked && g[j].m.index.header_offset - first == to; j++) to += g[j].image;
    int16_t w = write_headers(b, gb->run, from, to);
    for (uint32_t k = i; k < j && w != ZFX_WRITE_OK; k++) {
      g[k].step = zb_step_of(b, ZFX_OP_PUTMSG, w, ZFX_HEADER_FILE);
      g[k].code = ZFX_E_IO;
    }
    i = j;
  }
  // Their index entries, where the header was written: one write per
  // stretch of adjacent entries.
  for (uint32_t i = 0; i < n;) {
    if (!g[i].marked || g[i].code != ZFX_OK) {
      i++;
      continue;
    }
    uint32_t j = i + 1;
    while (j < n && g[j].marked && g[j].code == ZFX_OK && g[j].v->position == g[j - 1].v->position + 1) j++;
    int16_t w = write_entries(b, g, i, j);
    for (uint32_t k = i; k < j && w != ZFX_WRITE_OK; k++) {
      g[k].step = zb_step_of(b, ZFX_OP_PUTMSG, w, ZFX_INDEX_FILE);
      g[k].code = ZFX_E_IO;
    }
    i = j;
  }
  zb_unlock_region(b, first, lock_length);
  free_group(b, st, g, n);
  return true;
}

}  // namespace

namespace {

int16_t stop(zfx_base* b, int16_t code, const zb_step& step, candidate* live) {
  zb_close_da(b);
  zb_close_ha(b);
  zb_unlockzfxhdr(b);
  zp_free(live);
  return zb_fail(b, ZFX_OP_PURGE, code, step);
}

// Whether the message (of the live ones by number, at place i of count)
// matches: old enough, and not among the newest keep_last.
bool goes(const zfx_purge_options& o, const candidate& v, uint32_t i, uint32_t count) {
  bool old = !o.by_time || v.entry.time < o.before;
  uint32_t keep_from = !o.by_count ? count : count > o.keep_last ? count - o.keep_last : 0;
  return old && i < keep_from;
}

}  // namespace

int16_t zfx_purge(zfx_base* b, const zfx_purge_options* options, zfx_purge_result* result) {
  zfx_purge_result none = {};
  if (!result) result = &none;
  *result = zfx_purge_result{};
  if (!b || !options || (!options->by_time && !options->by_count)) return ZFX_E_ARGUMENT;
  const zfx_purge_options& o = *options;
  base_status st;
  int16_t began = zb_begin(b, ZFX_OP_PURGE, o.dry_run != 0, &st);
  if (began != ZFX_OK) return began;
  zb_step step = ZB_NO_STEP;
  candidate* live = nullptr;
  uint32_t count = 0;
  if (!live_messages(b, &live, &count, &step))
    return stop(b, step.op == ZFX_OP_NONE ? ZFX_E_NO_MEMORY : ZFX_E_IO, step, nullptr);
  std::qsort(live, count, sizeof(candidate), by_number);
  result->live = count;
  for (uint32_t i = 0; i < count; i++) result->matched += goes(o, live[i], i, count);

  bool maps = !(st.attributes & STATUS_APPEND_ONLY);
  if (!o.dry_run && maps) {
    // The maps first: when another program holds one, nothing is changed.
    int16_t r = zb_hold_map(b, ZFX_DATA_MAP, &step);
    if (r == ZFX_OK) r = zb_hold_map(b, ZFX_HEADER_MAP, &step);
    if (r != ZFX_OK) return stop(b, r, step, live);
  }
  uint32_t done = 0;
  if (o.dry_run) {
    // The headers a run at a time, as the cursor reads them: the status
    // lock is held throughout.
    zb_run_reader runs = {};
    for (uint32_t i = 0; i < count; i++) {
      if (!goes(o, live[i], i, count)) continue;
      zfx_msg read = {};
      read.record.index = live[i].entry;
      read.record.index_position = live[i].position;
      zb_step ignored;
      int16_t header = 0;
      const candidate& v = live[i];
      int16_t got = zb_run_header(b, &runs, &read.record, &header)
                        ? zb_entry_message(b, v.entry, v.position, header, false, nullptr, 0, &read, &ignored)
                        : zb_read_entry(b, v.entry, v.position, false, &read, &ignored);
      bool have_header = got == ZFX_OK;
      message m = read.record;
      if (o.each) o.each(o.context, &live[i].entry, have_header ? &m : nullptr, ZFX_OK);
      zfx_releasemsg(m);
      if (o.progress) o.progress(o.context, ++done, result->matched);
    }
    zb_runs_release(&runs);
  } else {
    member* g = static_cast<member*>(zp_alloc(sizeof(member) * GROUP_MOST));
    if (!g) return stop(b, ZFX_E_NO_MEMORY, ZB_NO_STEP, live);
    group_bytes gb = {};
    for (uint32_t i = 0; i < count;) {
      if (!goes(o, live[i], i, count)) {
        i++;
        continue;
      }
      // The group: the messages that go from i on, their headers in
      // ascending file order and close together.
      uint32_t n = 0, j = i;
      uint32_t first = live[i].entry.header_offset, last = first;
      for (; j < count; j++) {
        if (!goes(o, live[j], j, count)) continue;
        if (n > 0 && !joins(live[j], first, last, n)) break;
        g[n] = member{};
        g[n].v = &live[j];
        last = live[j].entry.header_offset;
        n++;
      }
      if (n < 2 || !purge_group(b, st, &gb, g, n)) {
        for (uint32_t k = 0; k < n; k++) {
          g[k].code = purge_one(b, *g[k].v, st, &g[k].m, &g[k].read, &g[k].step);
        }
      }
      for (uint32_t k = 0; k < n; k++) {
        if (g[k].code == ZFX_OK) result->purged++;
        else result->stayed++;
        if (g[k].code != ZFX_OK) step = g[k].step;
        if (o.each) o.each(o.context, &g[k].v->entry, g[k].read ? &g[k].m : nullptr, g[k].code);
        zfx_releasemsg(g[k].m);
        if (o.progress) o.progress(o.context, ++done, result->matched);
      }
      i = j;
    }
    zfx_releaserun(&gb.run);
    zp_free(gb.image);
    zp_free(g);
  }
  zp_free(live);
  if (o.dry_run) {
    zb_unlockzfxhdr(b);
    return ZFX_OK;
  }
  // The deletions on the disk before the rebuild, which reads the headers.
  bool written = !maps || zb_release_map(b, ZFX_DATA_MAP, &step) == ZFX_OK;
  written = (!maps || zb_release_map(b, ZFX_HEADER_MAP, &step) == ZFX_OK) && written;
  zp_clear_error();
  int16_t synced = zb_sync(b);
  zb_unlockzfxhdr(b);
  int16_t rebuilt = zfx_rebuild(b, &o.rebuild, &result->rebuild);
  // A rebuild that stopped keeps its own failure record.
  if (rebuilt != ZFX_OK && rebuilt != ZFX_E_INCOMPLETE) return rebuilt;
  if (!written) return zb_fail(b, ZFX_OP_PURGE, ZFX_E_NOT_ON_DISK, step);
  if (synced != ZFX_SYNC_OK) return zb_fail(b, ZFX_OP_PURGE, ZFX_E_NOT_ON_DISK, zb_step_of(b, ZFX_OP_SYNC, synced, -1));
  if (result->stayed > 0) return zb_fail(b, ZFX_OP_PURGE, ZFX_E_INCOMPLETE, step);
  return rebuilt;
}
