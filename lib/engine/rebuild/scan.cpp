// scan.cpp: the pass over every message header of the header file.
//
// Positions are headers_start + 256 k. At each one a header is read; a
// deleted message is listed and its header blocks are marked free; a live
// one gets the next number and fresh keys, is written back with its index
// entry, and its header and data blocks are marked used. A position where
// no header can be read is reported and stepped over by one block. Every
// header stays locked from before it is read until its rewrite is written,
// so that a program that updates a header under its lock meanwhile and the
// rebuild never undo each other's work.
//
// The scan goes through the file a run of header blocks at a time: one lock
// request covers the lock region of every position of the run, one read
// brings its bytes (and the rest of a header that begins in it and ends
// past it), the headers are taken straight from those bytes, the rewritten
// headers go back in one write from the first live header to the end of the
// last (the bytes between them are written back as they were read, under
// the same lock), the run's index entries in one more, and the lock is given
// up. Every run does what treating its headers one at a time does, byte for
// byte, listing included. Where the run's lock is refused (another program
// holds a lock inside it) or its bytes cannot be read, the run is treated
// one header at a time; where a write fails, the rest of the run from the
// first header that is not wholly written is, so that each message gets the
// code and message it gets that way, and the listing is printed once.
#include <cstring>

#include "header_view.h"
#include "keys.h"
#include "listing.h"
#include "rebuild.h"
#include "stream_at.h"

uint32_t rebuild_run_bytes = REBUILD_RUN_BYTES;

namespace {

constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;
constexpr uint32_t MSG_REGION = ZFX_MSG_HEADER_LEN;   // a message header's lock region
constexpr uint32_t STATUS_END = ZFX_STATUS_REGION_LEN;  // the status region's end: no run reaches into it
constexpr size_t NUMBER_AT = offsetof(msg_header, number);

// What the whole scan works with.
struct scan_state {
  rebuild_run* run;
  message rec;  // the one record for headers treated by themselves
  progress_text progress;
};

// ---------------------------------------------------------------------------
// One header at a time

// Writes the header map entries of the blocks from offset on: 1 used, 0 free.
void mark_header_blocks(const rebuild_run& run, uint32_t offset, uint32_t step, bool used) {
  uint8_t entries[64];
  for (uint8_t& e : entries) e = used ? 1 : 0;
  zp_stream* ha = run.base->set.ha;
  zp_stream_seek(ha, (offset - run.status.headers_start) / BLOCK, ZP_SEEK_SET);
  for (uint32_t left = step / BLOCK; left > 0;) {
    uint32_t n = left < sizeof entries ? left : sizeof entries;
    zp_stream_write(ha, entries, 1, n);
    left -= n;
  }
}

// Treats the position offset by itself; returns where the next position is
// (zfx_header_next: past the header's blocks, or one block on where none can
// be read).
// A live header is written back as zfx_putmsg writes it, but for the zero
// fill past the end of the header file: a longer file could make an
// earlier unreadable header whose last field ran past the old end readable,
// and the next run would step over the headers this run indexed.
// listed, when given, is the number to list for the header: the one it held
// when a run read it, before the run's write put down its new number.
uint64_t scan_position(scan_state* st, uint32_t offset, const uint32_t* listed) {
  rebuild_run* run = st->run;
  zfx_base* b = run->base;
  zfx_rebuild_result* out = run->result;
  const zfx_rebuild_options& o = *run->options;
  const bool listing = o.listing != nullptr;
  message* rec = &st->rec;
  char room[LISTING_ROOM];
  listing_text text = {room, 0};
  if (listing) add_progress(&text, &st->progress, offset);
  rec->index.header_offset = offset;
  int16_t r = zb_lockmsghdr(b, *rec, b->retry_time);
  if (r != ZFX_LOCK_OK) {
    write_listing(&text, o);
    if (listing) {
      add_position_failure(&text, offset, zfx_op_name(ZFX_OP_LOCKMSGHDR), r);
      write_listing(&text, o);
    }
    out->unreadable++;
    return zfx_header_next(offset, ZFX_NO_HEADER);
  }
  r = zb_getmsghdr(b, rec);
  if (r != ZFX_READ_OK) {
    zb_unlockmsghdr(b, *rec);
    if (listing) {
      add_position_failure(&text, offset, zfx_op_name(ZFX_OP_GETMSGHDR), r);
      write_listing(&text, o);
    }
    out->unreadable++;
    return zfx_header_next(offset, ZFX_NO_HEADER);
  }
  uint32_t old_number = listed ? *listed : rec->header.number;
  if (listing) {
    add_listing(&text, old_number, offset, rec->from, strnlen(rec->from, 25));
    write_listing(&text, o);
  }

  bool live = (rec->header.attr & MSG_DELETED) == 0;
  uint64_t next = zfx_header_next(offset, zfx_full_hdrlen(*rec));
  if (!live) {
    zb_unlockmsghdr(b, *rec);
    if (listing) {
      add_text(&text, "Not indexing deleted message\n");
      write_listing(&text, o);
    }
    out->deleted++;
  } else {
    rec->index_position = run->next_number - 1;
    rec->header.number = run->next_number;
    rec->index.number = run->next_number;
    rec->index.attr = rec->header.attr;
    rec->index.time = rec->header.index_time;
    zfx_indexkeys(rec, b->key_mode);
    // As zfx_putmsg, with the zero fill kept inside the file.
    zp_clear_error();
    r = zb_writemsghdr_within(b, *rec, run->header_end);
    int file = ZFX_HEADER_FILE;
    if (r == ZFX_WRITE_OK) {
      r = zb_writeidx(b, *rec);
      file = ZFX_INDEX_FILE;
    }
    zb_unlockmsghdr(b, *rec);  // the rewrite is written: the header is free again
    if (r != ZFX_WRITE_OK) {
      if (listing) {
        add_failure(&text, zfx_op_name(ZFX_OP_PUTMSG), r);
        write_listing(&text, o);
      }
      if (out->unwritten++ == 0) {
        run->unwritten_code = r;
        run->unwritten_file = static_cast<int16_t>(file);
        run->unwritten_reason = zp_error();
      }
      zfx_releasemsg(*rec);
      return next;
    }
    note_kept(run, old_number, offset, run->next_number);
    run->next_number++;
  }
  if (run->maps) {
    mark_header_blocks(*run, offset, static_cast<uint32_t>(next - offset), live);
    if (live) zb_adddataref(b, rec->header.data_offset, zfx_msgdatlen(*rec), 1);
  }
  zfx_releasemsg(*rec);
  return next;
}

// One header at a time from offset while the position lies below end; the
// offset after the last position treated.
uint64_t positions_one_by_one(scan_state* st, uint64_t offset, uint64_t end) {
  while (offset < end) offset = scan_position(st, static_cast<uint32_t>(offset), nullptr);
  return offset;
}

// ---------------------------------------------------------------------------
// Runs

enum position_kind : uint8_t { UNREADABLE, DELETED, LIVE };

// What the run found at one position, for writing the run's outcome down.
struct run_position {
  uint32_t offset;
  uint32_t step;
  uint32_t listed;      // the number the header held when read
  uint32_t data_offset;  // live: the message's data run
  uint32_t data_length;
  size_t text_end;  // where the position's listing ends in the run's text
  position_kind kind;
};

// The buffers of the run, taken once for the whole scan.
struct run_buffers {
  uint32_t run_bytes;
  size_t cap;            // bytes: the run and the farthest reach of a header that begins in it
  uint8_t* bytes;        // the run's bytes, rewritten in place
  size_t positions_cap;  // positions a run can hold
  run_position* positions;
  index_entry* entries;  // one per live header of the run, in order
  char* text;            // the run's listing
  uint8_t* marks;        // the header map entries of the run's blocks
};

bool take_buffers(run_buffers* b, uint32_t run_bytes) {
  b->run_bytes = run_bytes;
  b->cap = size_t{run_bytes} + ZFX_HEADER_REACH;
  b->positions_cap = run_bytes / BLOCK + 1;
  b->bytes = static_cast<uint8_t*>(zp_alloc(b->cap));
  b->positions = static_cast<run_position*>(zp_alloc(b->positions_cap * sizeof(run_position)));
  b->entries = static_cast<index_entry*>(zp_alloc(b->positions_cap * sizeof(index_entry)));
  b->text = static_cast<char*>(zp_alloc(b->positions_cap * LISTING_ROOM));
  b->marks = static_cast<uint8_t*>(zp_alloc(b->cap / BLOCK + 1));
  return b->bytes && b->positions && b->entries && b->text && b->marks;
}

void give_buffers(run_buffers* b) {
  zp_free(b->bytes);
  zp_free(b->positions);
  zp_free(b->entries);
  zp_free(b->text);
  zp_free(b->marks);
}

// Reads the header file's bytes from offset into b->bytes + at, n at most:
// the bytes read, or -1 when the file could not be read.
int64_t read_bytes(const rebuild_run& run, run_buffers* b, uint64_t offset, size_t at, size_t n) {
  return read_at(run.base->set.hdr, offset, b->bytes + at, n);
}

// Writes n bytes of the run's buffer from at to the header file at offset:
// how many reached the file.
size_t write_bytes(const rebuild_run& run, const run_buffers* b, uint64_t offset, size_t at, size_t n) {
  return write_at(run.base->set.hdr, offset, b->bytes + at, n);
}

// Writes the index entries of the first count live headers of the run, the
// first of them numbered first: true when all of them reached the file.
bool write_entries(const rebuild_run& run, const run_buffers* b, uint32_t first, size_t count) {
  uint64_t offset = uint64_t{first - 1} * sizeof(index_entry);
  size_t length = count * sizeof(index_entry);
  if (offset + length > ZFX_OFFSET_LIMIT) return false;  // one at a time tells which
  return write_at(run.base->set.idx, offset, b->entries, length) == length;
}

// The maps' marks of the treated positions [0, count) of a run, as one
// header at a time makes them: their header blocks in one write (an
// unreadable position's entry is written with the 0 of the pre-fill), the
// data blocks of neighbouring data runs raised together.
void mark_positions(const rebuild_run& run, run_buffers* b, size_t count) {
  size_t first = 0, last = count;
  while (first < count && b->positions[first].kind == UNREADABLE) first++;
  while (last > first && b->positions[last - 1].kind == UNREADABLE) last--;
  if (first == last) return;
  size_t n = 0;
  for (size_t i = first; i < last; i++) {
    const run_position& p = b->positions[i];
    std::memset(b->marks + n, p.kind == LIVE ? 1 : 0, p.step / BLOCK);
    n += p.step / BLOCK;
  }
  zp_stream* ha = run.base->set.ha;
  zp_stream_seek(ha, (b->positions[first].offset - run.status.headers_start) / BLOCK, ZP_SEEK_SET);
  zp_stream_write(ha, b->marks, 1, n);

  // Data runs that follow each other are raised as one; a run by itself is
  // raised with its message's own offset and length.
  constexpr uint64_t MOST_BLOCKS = 0xFFFFFFFFu / DATA_BLOCK_LEN;  // a length that 32 bits hold
  const run_position* alone = nullptr;
  uint64_t lo = 0, hi = 0;
  for (size_t i = first; i <= last; i++) {
    const run_position* p = i < last ? &b->positions[i] : nullptr;
    uint64_t from = 0, blocks = 0;
    if (p) {
      if (p->kind != LIVE) continue;
      from = p->data_offset / DATA_BLOCK_LEN;
      blocks = zfx_datblkcount(p->data_length);
      if (blocks == 0) continue;
      if (hi > lo && from == hi && hi - lo + blocks <= MOST_BLOCKS) {
        hi += blocks;
        alone = nullptr;
        continue;
      }
    }
    if (alone) zb_adddataref(run.base, alone->data_offset, alone->data_length, 1);
    else if (hi > lo)
      zb_adddataref(run.base, static_cast<uint32_t>(lo * DATA_BLOCK_LEN),
                    static_cast<uint32_t>((hi - lo) * DATA_BLOCK_LEN), 1);
    alone = p;
    lo = from;
    hi = from + blocks;
  }
}

// Treats the run of positions from start while they lie below start plus
// the run's length; returns the offset after the last position. The run's
// bytes may reach further: a header that begins in the run is read to its
// end.
uint64_t scan_run(scan_state* st, run_buffers* b, uint32_t start) {
  rebuild_run* run = st->run;
  zp_stream* hdr = run->base->set.hdr;
  const uint64_t limit = run->scan_limit;
  uint64_t end = uint64_t{start} + b->run_bytes;
  if (end > limit) end = limit;
  // The lock covers the run's blocks and with them the 70-byte region of
  // every position below end (the last one may reach past the file's end).
  uint64_t last = start + (end - 1 - start) / BLOCK * BLOCK;
  uint64_t lock_end = last + MSG_REGION > end ? last + MSG_REGION : end;
  uint32_t lock_length = static_cast<uint32_t>(lock_end - start);
  if (zp_stream_lock(hdr, start, lock_length) != 0) return positions_one_by_one(st, start, end);

  int64_t got = read_bytes(*run, b, start, 0, static_cast<size_t>(end - start));
  if (got < 0) {
    zp_stream_unlock(hdr, start, lock_length);
    return positions_one_by_one(st, start, end);
  }
  size_t have = static_cast<size_t>(got);
  bool at_end = have < end - start;

  // Every position of the run, read from the buffer; its listing is only
  // put together where there is one to print.
  const bool listing = run->options->listing != nullptr;
  const uint16_t key_mode = run->base->key_mode;
  size_t count = 0, lives = 0;
  listing_text text = {b->text, 0};
  uint64_t at = start;
  while (at < end) {
    run_position& p = b->positions[count++];
    p.offset = static_cast<uint32_t>(at);
    if (listing) add_progress(&text, &st->progress, p.offset);
    size_t o = static_cast<size_t>(at - start);
    zfx_header_view view;
    int16_t r;
    for (;;) {
      r = o <= have ? zfx_view_header(b->bytes + o, have - o, at_end, &view) : (at_end ? -1 : ZFX_VIEW_MORE);
      if (r != ZFX_VIEW_MORE) break;
      // The header runs past the bytes read: read on to its end.
      size_t want = o + (view.need > 8192 ? view.need : 8192);
      if (want > b->cap) want = b->cap;
      if (want <= have) {
        at_end = true;  // cannot happen: a header reaches less far than the buffer
        continue;
      }
      got = read_bytes(*run, b, start + have, have, want - have);
      if (got < 0) {
        zp_stream_unlock(hdr, start, lock_length);
        return positions_one_by_one(st, start, end);
      }
      if (have + static_cast<size_t>(got) < want) at_end = true;
      have += static_cast<size_t>(got);
    }
    uint64_t next = zfx_header_next(p.offset, r == ZFX_READ_OK ? view.length : ZFX_NO_HEADER);
    p.step = static_cast<uint32_t>(next - at);
    if (r != ZFX_READ_OK) {
      p.kind = UNREADABLE;
      if (listing) add_position_failure(&text, p.offset, zfx_op_name(ZFX_OP_GETMSGHDR), r);
    } else {
      if (listing) {
        zfx_span from = zfx_view_text(view, ZFX_SLOT_FROM);
        add_listing(&text, view.header.number, p.offset, from.data, from.length);
      }
      p.listed = view.header.number;
      if (view.header.attr & MSG_DELETED) {
        p.kind = DELETED;
        if (listing) add_text(&text, "Not indexing deleted message\n");
      } else {
        // The rewrite: the new number, and zeros from the header's end to
        // the end of its last block.
        p.kind = LIVE;
        p.data_offset = view.header.data_offset;
        p.data_length = view.data_length;
        uint32_t number = run->next_number + static_cast<uint32_t>(lives);
        std::memcpy(b->bytes + o + NUMBER_AT, &number, sizeof number);
        std::memset(b->bytes + o + view.length, 0, p.step - view.length);
        index_entry& e = b->entries[lives++];
        zfx_view_keys(view, key_mode, &e);
        e.attr = view.header.attr;
        e.header_offset = p.offset;
        e.number = number;
        e.time = view.header.index_time;
      }
    }
    p.text_end = text.len;
    if (next >= limit) {
      at = limit;  // past the end
      break;
    }
    at = next;
  }

  // The rewritten headers in one write, then their index entries. What did
  // not reach the file is done again one header at a time, from the first
  // live header that is not wholly written with its entry.
  size_t committed = lives;
  if (lives > 0) {
    size_t first = count, last_live = 0;
    for (size_t i = 0; i < count; i++) {
      if (b->positions[i].kind != LIVE) continue;
      if (first == count) first = i;
      last_live = i;
    }
    // The zero fill of a last header that stops short of a whole block is
    // not written past the file's end.
    auto end_of = [run](const run_position& p) {
      uint64_t e = uint64_t{p.offset} + p.step;
      return e < run->header_end ? e : run->header_end;
    };
    uint64_t from = b->positions[first].offset;
    size_t length = static_cast<size_t>(end_of(b->positions[last_live]) - from);
    size_t put = write_bytes(*run, b, from, static_cast<size_t>(from - start), length);
    committed = 0;
    for (size_t i = first; i < count && committed < lives; i++) {
      const run_position& p = b->positions[i];
      if (p.kind != LIVE) continue;
      if (end_of(p) - from > put) break;
      committed++;
    }
    if (committed > 0 && !write_entries(*run, b, run->next_number, committed)) committed = 0;
  }

  // What is done: its listing, its marks, its numbers.
  size_t done = count;
  if (committed < lives) {
    size_t seen = 0;
    for (done = 0; done < count; done++) {
      if (b->positions[done].kind == LIVE && seen++ == committed) break;
    }
  }
  if (listing) {
    text.len = done > 0 ? b->positions[done - 1].text_end : 0;
    write_listing(&text, *run->options);
  }
  if (run->maps) mark_positions(*run, b, done);
  for (size_t i = 0; i < done; i++) {
    const run_position& p = b->positions[i];
    if (p.kind == UNREADABLE) run->result->unreadable++;
    else if (p.kind == DELETED) run->result->deleted++;
    else note_kept(run, p.listed, p.offset, run->next_number++);
  }
  zp_stream_unlock(hdr, start, lock_length);
  if (done == count) return at;

  // The rest one header at a time; a live header that the run's write may
  // have rewritten already is listed with the number it held before.
  uint64_t offset = b->positions[done].offset;
  size_t k = done;
  while (offset < end) {
    while (k < count && b->positions[k].offset < offset) k++;
    const uint32_t* listed = nullptr;
    if (k < count && b->positions[k].offset == offset && b->positions[k].kind == LIVE) listed = &b->positions[k].listed;
    offset = scan_position(st, static_cast<uint32_t>(offset), listed);
  }
  return offset;
}

}  // namespace

void rebuild_scan(rebuild_run* run) {
  scan_state st = {};
  st.run = run;
  progress_start(&st.progress, run->scan_limit);
  run_buffers buffers = {};
  bool runs = rebuild_run_bytes >= BLOCK && take_buffers(&buffers, rebuild_run_bytes / BLOCK * BLOCK);
  uint64_t offset = run->status.headers_start;
  while (offset < run->scan_limit) {
    if (runs && offset >= STATUS_END) offset = scan_run(&st, &buffers, static_cast<uint32_t>(offset));
    else offset = scan_position(&st, static_cast<uint32_t>(offset), nullptr);
  }
  give_buffers(&buffers);
}
