// scan.cpp: the pass over every message header of the header file.
//
// Positions are headers_start + 256 k. At each one the header is locked,
// read and unlocked; a deleted message is listed and its header blocks are
// marked free; a live one gets the next number, fresh keys, is written back
// with its index entry, and its header and data blocks are marked used. A
// position where no header can be read is reported and stepped over by one
// block. One message record is held at a time.
#include <cstdio>

#include "compose.h"
#include "fileset.h"
#include "keys.h"
#include "reknit.h"

namespace {

constexpr int16_t RETRY = 10;
constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;

unsigned percent(uint32_t limit, uint32_t offset) {
  double quotient = static_cast<double>(limit) / static_cast<double>(offset);
  return static_cast<unsigned>(100.0 / quotient);
}

// The two texts written at every position are put together by hand, with
// the bytes of the formats "\r%2u%%  " and "#%-5lu (%06lX) %-25.25s ", and
// go to standard output together: printf's reading of a format costs more
// than the rest of a position's work outside its system calls.
struct position_text {
  char text[96];
  size_t len;
};

// v in base 10 or 16 (capital letters), at least width digits, filled on
// the left with fill.
void add_number(position_text* t, unsigned long v, unsigned base, size_t width, char fill) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[v % base];
    v /= base;
  } while (v != 0);
  for (size_t k = n; k < width; k++) t->text[t->len++] = fill;
  while (n > 0) t->text[t->len++] = digits[--n];
}

void add_char(position_text* t, char c) { t->text[t->len++] = c; }

void pad_from(position_text* t, size_t start, size_t width) {
  while (t->len - start < width) t->text[t->len++] = ' ';
}

// "\r%2u%%  "
void add_progress(position_text* t, unsigned percent) {
  add_char(t, '\r');
  add_number(t, percent, 10, 2, ' ');
  add_char(t, '%');
  add_char(t, ' ');
  add_char(t, ' ');
}

// "#%-5lu (%06lX) %-25.25s "
void add_listing(position_text* t, uint32_t number, uint32_t offset, const char* from) {
  constexpr size_t NAME = 25;
  add_char(t, '#');
  size_t start = t->len;
  add_number(t, number, 10, 0, ' ');
  pad_from(t, start, 5);
  add_char(t, ' ');
  add_char(t, '(');
  add_number(t, offset, 16, 6, '0');
  add_char(t, ')');
  add_char(t, ' ');
  start = t->len;
  for (size_t i = 0; i < NAME && from[i] != '\0'; i++) add_char(t, from[i]);
  pad_from(t, start, NAME);
  add_char(t, ' ');
}

void write_text(position_text* t) {
  std::fwrite(t->text, 1, t->len, stdout);
  t->len = 0;
}

// The step past a header: its true length (what the writer puts on disk
// before the zero fill, also for a header longer than a 16-bit length can
// tell) rounded up to whole blocks. A header that the reader accepted is
// far shorter than 4 GiB.
uint32_t blocks_step(const message& msg) {
  uint64_t length = zfx_full_hdrlen(msg);
  return static_cast<uint32_t>((length + BLOCK - 1) / BLOCK * BLOCK);
}

// Writes the header map entries of the blocks from offset on: 1 used, 0 free.
void mark_header_blocks(const rebuild_run& run, uint32_t offset, uint32_t step, bool used) {
  uint8_t entries[64];
  for (uint8_t& e : entries) e = used ? 1 : 0;
  zp_stream_seek(zfx_set.ha, (offset - run.status.headers_start) / BLOCK, ZP_SEEK_SET);
  for (uint32_t left = step / BLOCK; left > 0;) {
    uint32_t n = left < sizeof entries ? left : sizeof entries;
    zp_stream_write(zfx_set.ha, entries, 1, n);
    left -= n;
  }
}

// Treats the position offset; returns the step to the next one.
uint32_t scan_position(rebuild_run* run, message* rec, uint32_t offset, bool maps) {
  position_text text;
  text.len = 0;
  add_progress(&text, percent(run->scan_limit, offset));
  rec->index.header_offset = offset;
  int16_t r = zfx_lockmsghdr(*rec, RETRY);
  if (r != 0) {
    write_text(&text);
    std::printf("\n(%06lX) zfx_lockmsghdr returned %d\n", static_cast<unsigned long>(offset), r);
    return BLOCK;
  }
  r = zfx_getmsghdr(rec);
  zfx_unlockmsghdr(*rec);
  if (r != 0) {
    write_text(&text);
    std::printf("\n(%06lX) zfx_getmsghdr returned %d\n", static_cast<unsigned long>(offset), r);
    return BLOCK;
  }
  add_listing(&text, rec->header.number, offset, rec->from);
  write_text(&text);

  bool live = (rec->header.attr & MSG_DELETED) == 0;
  uint32_t step = blocks_step(*rec);
  if (!live) {
    std::fputs("Not indexing deleted message\n", stdout);
  } else {
    rec->index_position = run->next_number - 1;
    rec->header.number = run->next_number;
    rec->index.number = run->next_number;
    rec->index.attr = rec->header.attr;
    rec->index.time = rec->header.index_time;
    make_index_keys(rec, run->mail_mode);
    r = zfx_putmsg(*rec);
    if (r != 0) {
      std::printf("\nzfx_putmsg returned %d\n", r);
      zfx_releasemsg(*rec);
      return step;
    }
    run->next_number++;
  }
  if (maps) {
    mark_header_blocks(*run, offset, step, live);
    if (live) zfx_adddataref(rec->header.data_offset, zfx_msgdatlen(*rec), 1);
  }
  zfx_releasemsg(*rec);
  return step;
}

}  // namespace

void rebuild_scan(rebuild_run* run) {
  bool maps = (run->status.attributes & STATUS_APPEND_ONLY) == 0;
  message rec = {};
  uint32_t offset = run->status.headers_start;
  while (offset < run->scan_limit) {
    uint32_t step = scan_position(run, &rec, offset, maps);
    if (step >= run->scan_limit - offset) break;  // past the end; never wraps
    offset += step;
  }
}
