// pack.cpp: zfx_pack and zfx_pack_base, making the files of a base small
// again.
//
// The base is opened alone (zb_open_alone, and the maps that exist held),
// so that no other program has any file of it open while the pack runs; a
// switch that an earlier pack left half done is first finished or undone
// (zb_replace_recover). The header file is then walked from headers_start
// in file order with the steps of a rebuild: a readable header that is not
// deleted is kept, everything else (deleted messages, unreadable blocks,
// free blocks) is left out. The kept messages are laid out anew in the order
// of their old numbers (ties in file order) and numbered 1, 2, 3: their
// headers back to back from headers_start, byte for byte but for the number
// and the data offset; their data after one another from data offset 0,
// each taking the blocks of its data run (or of what its data fields reach,
// when that is more) and sharing the copy with the messages whose data
// began at the same offset with the same length; an index entry each, keyed
// as the old index was (or as the options say); the maps marking exactly
// those blocks, as a rebuild marks them; and the status counting them. A
// packed base is therefore what a rebuild makes of it, and packs to itself.
// The new files are written beside the old ones and switched in as one
// (zb_replace_commit): a kill or a power cut at any point leaves the old
// base or the packed one, once the next pack has finished or undone the
// switch. Until then every other program is refused the base.
//
// The caller's number map is handed the numbers before the switch, so that
// a switch that is made always has its map.
//
// The old files are read through windows of READ_BYTES (zb_window): the
// header walk, the copies of the headers and those of the data take their
// bytes from few large reads instead of one read or more per message. No
// other program has the files open meanwhile, so what a window holds stays
// what the file holds.
#include <cstring>

#include "engine/engine.h"
#include "engine/sort.h"

namespace {

constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;
constexpr uint64_t OFFSET_LIMIT = ZFX_OFFSET_LIMIT;
constexpr uint16_t MOST_REFERENCES = 65535;
constexpr uint32_t DEFAULT_WRITE_BYTES = 1u << 20;
constexpr uint32_t COPY_BYTES = 1u << 20;  // old data read at a time
constexpr uint32_t READ_BYTES = 1u << 20;  // an old file read at a time through a window
static_assert(READ_BYTES >= ZFX_HEADER_REACH, "a window read from a header's offset holds it whole");
constexpr uint32_t SWITCHED_WITH_MAPS = (1u << ZFX_HEADER_FILE) | (1u << ZFX_DATA_FILE) | (1u << ZFX_INDEX_FILE) |
                                        (1u << ZFX_DATA_MAP) | (1u << ZFX_HEADER_MAP);
constexpr uint32_t SWITCHED_WITHOUT_MAPS = (1u << ZFX_HEADER_FILE) | (1u << ZFX_DATA_FILE) | (1u << ZFX_INDEX_FILE);
// Index entries read at a time.
constexpr uint32_t ENTRY_BATCH = 4096;

// One message that the pack keeps.
struct kept {
  uint32_t old_offset;     // of its header in the header file
  uint32_t header_length;  // the header's true length, what is copied before the zero fill
  uint32_t old_number;
  uint32_t old_data;       // its data offset in the old data file
  uint32_t extent;         // data bytes carried from old_data on (see read_headers)
  uint32_t run;            // zfx_msgdatlen: the data run whose blocks the data map counts
  uint16_t attr;
  uint32_t time;
  index_entry board;       // the keys of a sub-board and of a mail base
  index_entry mail;
  uint32_t new_offset;
  uint32_t new_data;
};

struct pack_run {
  zfx_base* b;
  const zfx_pack_options* options;
  zfx_pack_result* result;
  base_status status;
  bool maps;
  uint64_t hdr_length, dat_length;
  kept* messages;  // in file order, then in their new order
  uint32_t count;
  uint32_t capacity;
  bool mail;
  uint8_t* scratch;  // for the copies, of scratch_size bytes
  size_t scratch_size;
  zb_window headers;  // on the old header file
  zb_window data;     // on the old data file
};

// Why a step failed, for the failure record: ZFX_OK while none did.
struct outcome {
  int16_t code = ZFX_OK;
  zb_step step = ZB_NO_STEP;
};

outcome failed(int16_t code, const zb_step& step = ZB_NO_STEP) {
  outcome o;
  o.code = code;
  o.step = step;
  return o;
}

void progress(const pack_run& p, int stage, uint64_t done, uint64_t total) {
  if (p.options && p.options->progress) p.options->progress(p.options->context, stage, done, total);
}

uint64_t file_length(zfx_base* b, int file) {
  uint64_t n = 0;
  return zb_filelen(b, file, &n) == ZFX_FILE_OK ? n : 0;
}

bool keep(pack_run* p, const kept& k) {
  if (p->count == p->capacity) {
    uint32_t capacity = p->capacity ? p->capacity * 2 : 1024;
    void* grown = zp_grow(p->messages, size_t{capacity} * sizeof(kept));
    if (!grown) return false;
    p->messages = static_cast<kept*>(grown);
    p->capacity = capacity;
  }
  p->messages[p->count++] = k;
  return true;
}

// A scratch buffer of at least n bytes.
bool scratch_for(pack_run* p, size_t n) {
  if (n <= p->scratch_size) return true;
  void* grown = zp_grow(p->scratch, n);
  if (!grown) return false;
  p->scratch = static_cast<uint8_t*>(grown);
  p->scratch_size = n;
  return true;
}

uint64_t smaller(uint64_t x, uint64_t y) { return x < y ? x : y; }
uint64_t larger(uint64_t x, uint64_t y) { return x > y ? x : y; }

// ---------------------------------------------------------------------------
// Reading the old base

// The header at m->index.header_offset, read as zb_getmsghdr reads it,
// from the window on the old header file (read anew from the header's
// offset when it does not hold the header whole).
int16_t header_at(pack_run* p, message* m) {
  uint32_t offset = m->index.header_offset;
  const uint8_t* bytes;
  uint32_t have;
  for (int tries = 0; tries < 2; tries++) {
    zfx_hdrrun run = zb_window_run(p->headers);
    int16_t r = p->headers.stale ? int16_t{ZFX_RUN_OUTSIDE} : zfx_runmsghdr(&run, m);
    if (r != ZFX_RUN_OUTSIDE && r != ZFX_RUN_TOO_SHORT) return r;
    if (tries == 0 && zb_window_read(p->b, &p->headers, offset, ZFX_HEADER_REACH, &bytes, &have) == ZB_WINDOW_FAILED)
      break;
  }
  return zb_getmsghdr(p->b, m);  // past the file's end, or not read: the reader's own code
}

// Walks the headers as a rebuild does.
outcome read_headers(pack_run* p) {
  zfx_pack_result* res = p->result;
  uint64_t start = p->status.headers_start;
  uint64_t total = p->hdr_length > start ? p->hdr_length - start : 0;
  progress(*p, ZFX_PACK_READING_HEADERS, 0, total);
  uint64_t end = smaller(p->hdr_length, OFFSET_LIMIT);  // no header lies at a 32-bit offset past it
  for (uint64_t offset = start; offset < end;) {
    progress(*p, ZFX_PACK_READING_HEADERS, offset - start, total);
    message m = {};
    m.index.header_offset = static_cast<uint32_t>(offset);
    int16_t read = header_at(p, &m);
    uint64_t next = zfx_nextheader(static_cast<uint32_t>(offset), read, m);
    if (read == ZFX_READ_NO_MEMORY) return failed(ZFX_E_NO_MEMORY, {ZFX_OP_GETMSGHDR, read, ZFX_HEADER_FILE, 0});
    if (read != ZFX_READ_OK) {
      res->unreadable++;
    } else if (m.header.attr & MSG_DELETED) {
      res->deleted++;
      zfx_releasemsg(m);
    } else {
      // The data carried: what the fields reach, or the run when that is
      // longer (fields that overlap), but never past the old data file's
      // end, which the fields' data does not pass.
      uint64_t reach = zb_data_reach(m);
      uint64_t in_file = p->dat_length > m.header.data_offset ? p->dat_length - m.header.data_offset : 0;
      uint64_t extent = larger(reach, smaller(zfx_msgdatlen(m), in_file));
      if (reach > 0 && m.header.data_offset + reach > p->dat_length) {
        res->cut_number = m.header.number;
        res->cut_offset = static_cast<uint32_t>(offset);
        res->cut_end = m.header.data_offset + reach;
        zfx_releasemsg(m);
        return failed(ZFX_E_DATA_PAST_END);
      }
      kept k = {};
      k.old_offset = static_cast<uint32_t>(offset);
      k.header_length = static_cast<uint32_t>(zfx_full_hdrlen(m));
      k.old_number = m.header.number;
      k.old_data = m.header.data_offset;
      k.extent = static_cast<uint32_t>(smaller(extent, OFFSET_LIMIT - 1));
      k.run = zfx_msgdatlen(m);
      k.attr = m.header.attr;
      k.time = m.header.index_time;
      message keys = m;
      zfx_indexkeys(&keys, ZFX_KEYS_BOARD);
      k.board = keys.index;
      zfx_indexkeys(&keys, ZFX_KEYS_MAIL);
      k.mail = keys.index;
      zfx_releasemsg(m);
      if (!keep(p, k)) return failed(ZFX_E_NO_MEMORY);
    }
    offset = next;
  }
  progress(*p, ZFX_PACK_READING_HEADERS, total, total);
  return {};
}

// Which keys the index holds: those of a mail base when some entry that
// agrees with its header has mail keys that a sub-board's would not give,
// and none the other way round. The entries are matched with the kept
// messages by header offset (the last entry for an offset counts), both in
// the order of their offsets.
outcome choose_keys(pack_run* p) {
  int keys = p->options ? p->options->keys : ZFX_KEYS_FOUND;
  if (keys != ZFX_KEYS_FOUND) {
    p->mail = keys == ZFX_KEYS_OF_MAIL;
    return {};
  }
  uint64_t count = file_length(p->b, ZFX_INDEX_FILE) / ZFX_INDEX_ENTRY_LEN;
  index_entry* entries = static_cast<index_entry*>(zp_alloc(static_cast<size_t>(count ? count : 1) * sizeof(index_entry)));
  if (!entries) return failed(ZFX_E_NO_MEMORY);
  uint32_t have = 0;
  while (have < count) {
    uint32_t want = static_cast<uint32_t>(smaller(count - have, ENTRY_BATCH));
    uint32_t got = 0;
    zb_readfile(p->b, ZFX_INDEX_FILE, uint64_t{have} * ZFX_INDEX_ENTRY_LEN, entries + have,
                want * ZFX_INDEX_ENTRY_LEN, &got);
    have += got / ZFX_INDEX_ENTRY_LEN;
    if (got < want * ZFX_INDEX_ENTRY_LEN) break;
  }
  auto by_offset = [](const index_entry& x, const index_entry& y) { return x.header_offset < y.header_offset; };
  if (!zb_stable_sort(entries, have, by_offset)) {
    zp_free(entries);
    return failed(ZFX_E_NO_MEMORY);
  }
  uint32_t board_only = 0, mail_only = 0;
  uint32_t e = 0;
  for (uint32_t i = 0; i < p->count; i++) {
    const kept& k = p->messages[i];
    while (e < have && entries[e].header_offset < k.old_offset) e++;
    uint32_t last = e;  // the last entry for this offset
    while (last + 1 < have && entries[last + 1].header_offset == k.old_offset) last++;
    if (e == have || entries[last].header_offset != k.old_offset || entries[last].number != k.old_number) continue;
    const index_entry& x = entries[last];
    bool board = x.to_key == k.board.to_key && x.from_key == k.board.from_key;
    bool mail = x.to_key == k.mail.to_key && x.from_key == k.mail.from_key;
    board_only += board && !mail;
    mail_only += mail && !board;
  }
  zp_free(entries);
  if (board_only > 0 && mail_only > 0) {
    p->result->board_entries = board_only;
    p->result->mail_entries = mail_only;
    return failed(ZFX_E_KEYS_MIXED);
  }
  p->mail = mail_only > 0;
  return {};
}

// ---------------------------------------------------------------------------
// The new layout

// Orders the messages by old number (ties in file order) and gives each its
// header offset and data offset. Messages whose data begins at the same
// old offset with the same extent share one copy, placed where the first
// of them in the new order puts it.
outcome lay_out(pack_run* p) {
  auto by_number = [](const kept& x, const kept& y) { return x.old_number < y.old_number; };
  if (!zb_stable_sort(p->messages, p->count, by_number)) return failed(ZFX_E_NO_MEMORY);
  uint32_t n = p->count;
  // Positions in the new order, sorted by (old data offset, extent): the
  // first of each group leads it.
  uint32_t* order = static_cast<uint32_t*>(zp_alloc(size_t{n ? n : 1} * sizeof(uint32_t)));
  uint32_t* leader = static_cast<uint32_t*>(zp_alloc(size_t{n ? n : 1} * sizeof(uint32_t)));
  if (!order || !leader) {
    zp_free(order);
    zp_free(leader);
    return failed(ZFX_E_NO_MEMORY);
  }
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  const kept* m = p->messages;
  auto by_data = [m](uint32_t x, uint32_t y) {
    return m[x].old_data != m[y].old_data ? m[x].old_data < m[y].old_data : m[x].extent < m[y].extent;
  };
  if (!zb_stable_sort(order, n, by_data)) {
    zp_free(order);
    zp_free(leader);
    return failed(ZFX_E_NO_MEMORY);
  }
  for (uint32_t i = 0; i < n; i++) {
    bool same = i > 0 && m[order[i]].old_data == m[order[i - 1]].old_data && m[order[i]].extent == m[order[i - 1]].extent;
    leader[order[i]] = same ? leader[order[i - 1]] : order[i];
  }
  zp_free(order);
  uint64_t header_at = p->status.headers_start, data_at = 0;
  outcome o;
  for (uint32_t i = 0; i < n; i++) {
    kept& k = p->messages[i];
    k.new_offset = static_cast<uint32_t>(header_at);
    header_at += zfx_blockround(k.header_length);
    if (k.extent == 0) {
      k.new_data = k.old_data;  // no data: nothing to point at, the offset is carried
      continue;
    }
    if (leader[i] != i) {
      k.new_data = p->messages[leader[i]].new_data;
      continue;
    }
    if (data_at + k.extent > OFFSET_LIMIT) {
      o = failed(ZFX_E_TOO_BIG);
      break;
    }
    k.new_data = static_cast<uint32_t>(data_at);
    data_at += zfx_blockround(k.extent);
  }
  zp_free(leader);
  return o;
}

// ---------------------------------------------------------------------------
// Writing the new files

// Output to one new file, in pieces of `piece` bytes.
struct writer {
  zfx_base* b;
  int file;
  uint64_t at;  // where the buffered bytes go
  uint8_t* buf;
  uint32_t held;
  uint32_t piece;
  int16_t failed;  // the first zb_replace_write code that failed, or ZFX_REPLACE_OK
};

bool writing(writer* w, zfx_base* b, int file, const zfx_pack_options* options) {
  *w = writer{};
  w->b = b;
  w->file = file;
  w->piece = options && options->write_bytes ? options->write_bytes : DEFAULT_WRITE_BYTES;
  w->buf = static_cast<uint8_t*>(zp_alloc(w->piece));
  return w->buf != nullptr;
}

void flush_out(writer* w) {
  if (w->held > 0 && w->failed == ZFX_REPLACE_OK) w->failed = zb_replace_write(w->b, w->file, w->at, w->buf, w->held);
  w->at += w->held;
  w->held = 0;
}

void put(writer* w, const void* data, size_t n) {
  const uint8_t* from = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t take = smaller(w->piece - w->held, n);
    std::memcpy(w->buf + w->held, from, take);
    w->held += static_cast<uint32_t>(take);
    from += take;
    n -= take;
    if (w->held >= w->piece) flush_out(w);
  }
}

void put_zeros(writer* w, uint64_t n) {
  static const uint8_t zeros[BLOCK] = {};
  while (n > 0) {
    size_t take = static_cast<size_t>(smaller(n, BLOCK));
    put(w, zeros, take);
    n -= take;
  }
}

uint64_t written(const writer& w) { return w.at + w.held; }

// Writes out what is left and frees the buffer; the outcome of the file.
outcome finish(writer* w) {
  flush_out(w);
  zp_free(w->buf);
  w->buf = nullptr;
  if (w->failed == ZFX_REPLACE_OK) return {};
  return failed(ZFX_E_IO, zb_step_of(w->b, ZFX_OP_REPLACE_WRITE, w->failed, w->file));
}

// Drops a writer after another step failed.
outcome drop(writer* w, const outcome& o) {
  zp_free(w->buf);
  w->buf = nullptr;
  return o;
}

// Copies n bytes of the old data file (length bytes long) from offset on,
// through its window; what lies past its end reads as zeros.
outcome copy_old(pack_run* p, writer* w, uint64_t length, uint64_t offset, uint64_t n) {
  while (n > 0) {
    uint32_t want = static_cast<uint32_t>(smaller(n, COPY_BYTES));
    const uint8_t* bytes;
    uint32_t got = 0;
    int16_t r = zb_window_read(p->b, &p->data, offset, want, &bytes, &got);
    if (r == ZB_WINDOW_NO_MEMORY) return failed(ZFX_E_NO_MEMORY);
    if (r == ZB_WINDOW_FAILED && offset < length) {
      // a read that failed inside the file
      return failed(ZFX_E_IO, zb_step_of(p->b, ZFX_OP_READFILE, ZFX_FILE_FAILED, ZFX_DATA_FILE));
    }
    if (r == ZB_WINDOW_FAILED) got = 0;
    put(w, bytes, got);
    put_zeros(w, want - got);
    offset += want;
    n -= want;
  }
  return {};
}

// The header file: the status region and what lies before headers_start as
// they were (the counts made new), then every header.
outcome write_header_file(pack_run* p) {
  writer w;
  if (!writing(&w, p->b, ZFX_HEADER_FILE, p->options)) return failed(ZFX_E_NO_MEMORY);
  uint32_t prefix = static_cast<uint32_t>(smaller(p->status.headers_start, p->hdr_length));
  if (!scratch_for(p, prefix)) return drop(&w, failed(ZFX_E_NO_MEMORY));
  zp_clear_error();
  int16_t r = zb_readfile(p->b, ZFX_HEADER_FILE, 0, p->scratch, prefix, nullptr);
  if (r != ZFX_FILE_OK) return drop(&w, failed(ZFX_E_IO, zb_step_of(p->b, ZFX_OP_READFILE, r, ZFX_HEADER_FILE)));
  base_status st = p->status;
  st.last_number = st.message_count = p->count;
  std::memcpy(p->scratch + ZFX_STATUS_OFFSET, &st, sizeof st);
  put(&w, p->scratch, prefix);
  progress(*p, ZFX_PACK_WRITING_HEADERS, 0, p->count);
  for (uint32_t i = 0; i < p->count; i++) {
    progress(*p, ZFX_PACK_WRITING_HEADERS, i, p->count);
    const kept& k = p->messages[i];
    const uint8_t* bytes;
    uint32_t have;
    r = zb_window_read(p->b, &p->headers, k.old_offset, k.header_length, &bytes, &have);
    if (r == ZB_WINDOW_NO_MEMORY) return drop(&w, failed(ZFX_E_NO_MEMORY));
    if (r != ZB_WINDOW_OK)
      return drop(&w, failed(ZFX_E_IO, zb_step_of(p->b, ZFX_OP_READFILE, ZFX_FILE_FAILED, ZFX_HEADER_FILE)));
    msg_header h;
    std::memcpy(&h, bytes, sizeof h);
    h.number = i + 1;
    h.data_offset = k.new_data;
    put(&w, &h, sizeof h);
    put(&w, bytes + sizeof h, k.header_length - sizeof h);
    put_zeros(&w, zfx_blockround(k.header_length) - k.header_length);
  }
  progress(*p, ZFX_PACK_WRITING_HEADERS, p->count, p->count);
  p->result->after[ZFX_HEADER_FILE] = written(w);
  return finish(&w);
}

// The data file: each copy of data in turn, zero filled to whole blocks.
outcome write_data_file(pack_run* p) {
  writer w;
  if (!writing(&w, p->b, ZFX_DATA_FILE, p->options)) return failed(ZFX_E_NO_MEMORY);
  progress(*p, ZFX_PACK_COPYING_BODIES, 0, p->count);
  for (uint32_t i = 0; i < p->count; i++) {
    progress(*p, ZFX_PACK_COPYING_BODIES, i, p->count);
    const kept& k = p->messages[i];
    if (k.extent == 0 || k.new_data < written(w)) continue;  // no data, or a copy another message made
    outcome o = copy_old(p, &w, p->dat_length, k.old_data, k.extent);
    if (o.code != ZFX_OK) return drop(&w, o);
    put_zeros(&w, zfx_blockround(k.extent) - k.extent);
  }
  progress(*p, ZFX_PACK_COPYING_BODIES, p->count, p->count);
  p->result->after[ZFX_DATA_FILE] = written(w);
  return finish(&w);
}

outcome write_index(pack_run* p) {
  writer w;
  if (!writing(&w, p->b, ZFX_INDEX_FILE, p->options)) return failed(ZFX_E_NO_MEMORY);
  for (uint32_t i = 0; i < p->count; i++) {
    const kept& k = p->messages[i];
    index_entry e = p->mail ? k.mail : k.board;
    e.attr = k.attr;
    e.header_offset = k.new_offset;
    e.number = i + 1;
    e.time = k.time;
    put(&w, &e, sizeof e);
  }
  p->result->after[ZFX_INDEX_FILE] = written(w);
  return finish(&w);
}

// The maps, as long as a rebuild makes them (an entry per 256 bytes of the
// whole header file, and of the data file): every header block used, the
// entries past the last one free; each data block counting the messages
// whose data run lies over it (blocks that a message's data fields reach
// past its run are free, as a rebuild leaves them).
outcome write_maps(pack_run* p) {
  uint64_t hdr_length = p->result->after[ZFX_HEADER_FILE];
  uint64_t header_blocks = (hdr_length - smaller(p->status.headers_start, hdr_length)) / BLOCK;
  uint64_t header_entries = zfx_blockround(hdr_length) / BLOCK;
  size_t data_blocks = static_cast<size_t>(p->result->after[ZFX_DATA_FILE] / BLOCK);
  uint16_t* counts = static_cast<uint16_t*>(zp_alloc((data_blocks ? data_blocks : 1) * sizeof(uint16_t)));
  if (!counts) return failed(ZFX_E_NO_MEMORY);
  std::memset(counts, 0, data_blocks * sizeof(uint16_t));
  for (uint32_t i = 0; i < p->count; i++) {
    const kept& k = p->messages[i];
    if (k.extent == 0) continue;
    uint32_t first = k.new_data / BLOCK, blocks = zfx_datblkcount(k.run);
    for (uint32_t b = first; b < first + blocks && b < data_blocks; b++) {
      if (counts[b] < MOST_REFERENCES) counts[b]++;
    }
  }
  writer ha, da;
  if (!writing(&ha, p->b, ZFX_HEADER_MAP, p->options)) {
    zp_free(counts);
    return failed(ZFX_E_NO_MEMORY);
  }
  if (!writing(&da, p->b, ZFX_DATA_MAP, p->options)) {
    zp_free(counts);
    return drop(&ha, failed(ZFX_E_NO_MEMORY));
  }
  uint8_t all_used[BLOCK];
  std::memset(all_used, 1, sizeof all_used);
  for (uint64_t left = header_blocks; left > 0;) {
    size_t n = static_cast<size_t>(smaller(left, BLOCK));
    put(&ha, all_used, n * ZFX_HEADER_MAP_ENTRY_LEN);
    left -= n;
  }
  put_zeros(&ha, (header_entries - header_blocks) * ZFX_HEADER_MAP_ENTRY_LEN);
  for (size_t j = 0; j < data_blocks; j++) {
    const uint8_t entry[ZFX_DATA_MAP_ENTRY_LEN] = {static_cast<uint8_t>(counts[j]), static_cast<uint8_t>(counts[j] >> 8)};
    put(&da, entry, sizeof entry);
  }
  zp_free(counts);
  p->result->after[ZFX_HEADER_MAP] = written(ha);
  p->result->after[ZFX_DATA_MAP] = written(da);
  outcome h = finish(&ha);
  outcome d = finish(&da);
  return h.code != ZFX_OK ? h : d;
}

// ---------------------------------------------------------------------------
// The run, on a base open alone

// Opens the maps that exist, exclusively, without creating one.
outcome hold_maps(zfx_base* b) {
  static const int MAPS[] = {ZFX_DATA_MAP, ZFX_HEADER_MAP};
  for (int map : MAPS) {
    char name[128];
    if (zb_filename(b, name, map) && zp_file_length(name) == -1) continue;
    int16_t op = map == ZFX_DATA_MAP ? ZFX_OP_OPEN_DA : ZFX_OP_OPEN_HA;
    zp_clear_error();
    int16_t r = map == ZFX_DATA_MAP ? zb_open_da(b, b->retry_time) : zb_open_ha(b, b->retry_time);
    if (r != ZFX_EXCLUSIVE_OK) return failed(r == ZFX_EXCLUSIVE_IN_USE ? ZFX_E_IN_USE : ZFX_E_IO, zb_step_of(b, op, r, map));
  }
  return {};
}

// Writes the new files and switches them in.
outcome replace_files(pack_run* p) {
  zfx_pack_result* res = p->result;
  zp_clear_error();
  int16_t begun = zb_replace_begin(p->b, res->files);
  if (begun != ZFX_REPLACE_OK) return failed(ZFX_E_IO, zb_step_of(p->b, ZFX_OP_REPLACE_BEGIN, begun, -1));
  outcome o = write_header_file(p);
  if (o.code == ZFX_OK) o = write_data_file(p);
  if (o.code == ZFX_OK) o = write_index(p);
  if (o.code == ZFX_OK && p->maps) o = write_maps(p);
  if (o.code == ZFX_OK && p->options && p->options->number_map) {
    uint32_t* numbers = static_cast<uint32_t*>(zp_alloc(size_t{p->count ? p->count : 1} * sizeof(uint32_t)));
    if (!numbers) {
      o = failed(ZFX_E_NO_MEMORY);
    } else {
      for (uint32_t i = 0; i < p->count; i++) numbers[i] = p->messages[i].old_number;
      if (p->options->number_map(p->options->context, numbers, p->count) != 0) o = failed(ZFX_E_STOPPED);
      zp_free(numbers);
    }
  }
  if (o.code != ZFX_OK) {
    zb_replace_abandon(p->b);
    return o;
  }
  zp_clear_error();
  int16_t c = zb_replace_commit(p->b);
  if (c == ZFX_REPLACE_CUT_SHORT) return failed(ZFX_E_SWITCH_PENDING, zb_step_of(p->b, ZFX_OP_REPLACE_COMMIT, c, -1));
  if (c != ZFX_REPLACE_OK) {
    zb_replace_abandon(p->b);
    return failed(ZFX_E_IO, zb_step_of(p->b, ZFX_OP_REPLACE_COMMIT, c, -1));
  }
  return {};
}

outcome pack_alone(zfx_base* b, const zfx_pack_options* options, zfx_pack_result* res) {
  zb_step step = ZB_NO_STEP;
  int16_t w = zb_writable(b, &step);
  if (w != ZFX_OK) return failed(w, step);
  outcome o = hold_maps(b);
  if (o.code != ZFX_OK) return o;
  zp_clear_error();
  int16_t recovered = zb_replace_recover(b);
  if (recovered == ZFX_RECOVER_FINISHED || recovered == ZFX_RECOVER_UNDONE) res->recovered = recovered;
  else if (recovered != ZFX_RECOVER_NONE) return failed(ZFX_E_SWITCH_PENDING, zb_step_of(b, ZFX_OP_REPLACE_RECOVER, recovered, -1));
  if (recovered == ZFX_RECOVER_FINISHED) return {};  // that pack's switch is made: the base is packed

  pack_run p = {};
  p.b = b;
  p.headers = {.file = ZFX_HEADER_FILE, .span = READ_BYTES};
  p.data = {.file = ZFX_DATA_FILE, .span = READ_BYTES};
  p.options = options;
  p.result = res;
  zp_clear_error();
  int16_t got = zb_getstatus(b, &p.status);
  if (got != ZFX_STATUS_OK) return failed(zb_status_failure(), zb_step_of(b, ZFX_OP_GETSTATUS, got, ZFX_HEADER_FILE));
  res->status = p.status;
  if (p.status.headers_start < ZFX_STATUS_REGION_LEN) return failed(ZFX_E_DAMAGED);
  p.maps = !(p.status.attributes & STATUS_APPEND_ONLY);
  res->files = p.maps ? SWITCHED_WITH_MAPS : SWITCHED_WITHOUT_MAPS;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (res->files & (1u << file)) res->before[file] = file_length(b, file);
  }
  p.hdr_length = res->before[ZFX_HEADER_FILE];
  p.dat_length = res->before[ZFX_DATA_FILE];
  o = read_headers(&p);
  if (o.code == ZFX_OK) o = choose_keys(&p);
  if (o.code == ZFX_OK) o = lay_out(&p);
  res->kept = p.count;
  res->key_mode = p.mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD;
  if (o.code == ZFX_OK) o = replace_files(&p);
  zp_free(p.messages);
  zp_free(p.scratch);
  zb_window_release(&p.headers);
  zb_window_release(&p.data);
  if (o.code != ZFX_OK && o.code != ZFX_E_SWITCH_PENDING) {
    // Nothing changed: no file has its new length.
    for (int file = 0; file < ZFX_FILE_KINDS; file++) res->after[file] = 0;
  }
  return o;
}

// The zfx_code of a zfx_open_alone code, and the file it failed on.
int16_t alone_code(int16_t opened, int* file) {
  *file = -1;
  switch (opened) {
    case ZFX_ALONE_OK: return ZFX_OK;
    case ZFX_ALONE_IN_USE: return ZFX_E_IN_USE;
    case ZFX_ALONE_NOT_A_BASE: return ZFX_E_NOT_A_BASE;
    case ZFX_ALONE_TOO_OLD: return ZFX_E_TOO_OLD;
    case ZFX_ALONE_NO_DATA_FILE: *file = ZFX_DATA_FILE; return ZFX_E_IO;
    case ZFX_ALONE_NO_INDEX_FILE: *file = ZFX_INDEX_FILE; return ZFX_E_IO;
    default: *file = ZFX_HEADER_FILE; return ZFX_E_IO;
  }
}

// Opens the handle's files alone and packs: the outcome.
outcome open_and_pack(zfx_base* b, const zfx_pack_options* options, zfx_pack_result* res) {
  zp_clear_error();
  int16_t opened = zb_open_alone(b, b->retry_time);
  int file;
  int16_t code = alone_code(opened, &file);
  if (code != ZFX_OK) return failed(code, zb_step_of(b, ZFX_OP_OPEN_ALONE, opened, file));
  outcome o = pack_alone(b, options, res);
  zb_close_da(b);
  zb_close_ha(b);
  zb_close(b);
  return o;
}

}  // namespace

int16_t zfx_pack(zfx_base* base, const zfx_pack_options* options, zfx_pack_result* result) {
  if (!result) return ZFX_E_ARGUMENT;
  *result = zfx_pack_result{};
  if (!base) return ZFX_E_ARGUMENT;
  zb_step step = ZB_NO_STEP;
  int16_t w = zb_writable(base, &step);
  if (w != ZFX_OK) return zb_fail(base, ZFX_OP_PACK, w, step);
  // The handle's own files would keep it from having the base alone.
  zb_close(base);
  outcome o = open_and_pack(base, options, result);
  zp_clear_error();
  int16_t opened = zb_open(base, base->retry_time);
  int file;
  int16_t code = zb_open_code(opened, &file);
  if (code != ZFX_OK) o = failed(code, zb_step_of(base, ZFX_OP_OPEN, opened, file));  // the handle holds no file
  if (o.code != ZFX_OK) return zb_fail(base, ZFX_OP_PACK, o.code, o.step);
  return ZFX_OK;
}

int16_t zfx_pack_base(const char* name, const zfx_options* options, const zfx_pack_options* pack,
                      zfx_pack_result* result) {
  if (!result) return zb_refuse(ZFX_OP_PACK, ZFX_E_ARGUMENT);
  *result = zfx_pack_result{};
  if (!zb_name_usable(name)) return zb_refuse(ZFX_OP_PACK, ZFX_E_NAME);
  zfx_options o;
  zfx_options_default(&o);
  if (options) o = *options;
  zfx_base* b = zb_new_handle(name, o);
  if (!b) return zb_refuse(ZFX_OP_PACK, ZFX_E_NO_MEMORY);
  int16_t code = ZFX_OK;
  // Opening would create a missing file: a base that is not whole is refused.
  static const int OPENED[] = {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE};
  for (int file : OPENED) {
    char file_name[128];
    if (code == ZFX_OK && zb_filename(b, file_name, file) && zp_file_length(file_name) == -1) {
      code = zb_fail(b, ZFX_OP_PACK, ZFX_E_NO_BASE, {ZFX_OP_NONE, 0, static_cast<int16_t>(file), 0});
    }
  }
  if (code == ZFX_OK && b->read_only) code = zb_fail(b, ZFX_OP_PACK, ZFX_E_READ_ONLY, ZB_NO_STEP);
  if (code == ZFX_OK) {
    outcome r = open_and_pack(b, pack, result);
    if (r.code != ZFX_OK) code = zb_fail(b, ZFX_OP_PACK, r.code, r.step);
  }
  if (code != ZFX_OK) zb_keep_failure(b->failure);
  zb_close(b);
  zp_free(b);
  return code;
}
