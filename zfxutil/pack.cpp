// pack.cpp: zfxutil pack, making the files of a base small again.
//
// The base is opened alone (zfx_open_alone, and the maps held), so that no
// other program has any file of it open while the pack runs; a switch that
// an earlier pack left half done is first finished or undone
// (zfx_replace_recover). The header file is then walked from headers_start
// in file order with the steps of a rebuild: a readable header that is not
// deleted is kept, everything else (deleted messages, unreadable blocks,
// free blocks) is left out. The kept messages are laid out anew in the order
// of their old numbers (ties in file order) and numbered 1, 2, 3: their
// headers back to back from headers_start, byte for byte but for the number
// and the data offset; their data after one another from data offset 0,
// each taking the blocks of its data run (or of what its data fields reach,
// when that is more) and sharing the copy with the messages whose data
// began at the same offset with the same length; an index entry each, keyed
// as the old index was (or as --mail or --board say); the maps marking
// exactly those blocks, as a rebuild marks them; and the status counting
// them. A packed base is therefore what reknit makes of it, and packs to
// itself. The new files are written beside the old ones and the library
// switches over to them as one (zfx_replace_commit): a kill or a power cut
// at any point leaves the old base or the packed one, once the next
// `zfxutil pack` has finished or undone the switch. Until then every other
// program is refused the base (zfx_open returns ZFX_OPEN_SWITCH_PENDING).
//
// The number map (--number-map FILE) is written and put on the disk before
// the switch, so that a switch that is made always has its map.
#include "pack.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "number_map.h"
#include "progress.h"
#include "rebuilding.h"
#include "text.h"

uint32_t pack_write_bytes = PACK_WRITE_BYTES;

namespace {

namespace fs = std::filesystem;

const option_spec OPTIONS[] = {{"number-map", true}, {"mail", false}, {"board", false}, {nullptr, false}};

constexpr uint32_t BLOCK = HEADER_BLOCK_LEN;
constexpr uint64_t OFFSET_LIMIT = uint64_t{1} << 32;  // offsets in the files are 32-bit
constexpr uint16_t MOST_REFERENCES = 65535;
constexpr uint32_t SWITCHED_WITH_MAPS = (1u << ZFX_HEADER_FILE) | (1u << ZFX_DATA_FILE) | (1u << ZFX_INDEX_FILE) |
                                        (1u << ZFX_DATA_MAP) | (1u << ZFX_HEADER_MAP);
constexpr uint32_t SWITCHED_WITHOUT_MAPS = (1u << ZFX_HEADER_FILE) | (1u << ZFX_DATA_FILE) | (1u << ZFX_INDEX_FILE);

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
  uint32_t new_offset = 0;
  uint32_t new_data = 0;
};

struct pack_run {
  base_status status;
  bool maps;
  uint64_t hdr_length, dat_length;
  std::vector<kept> messages;  // in file order, then in their new order
  uint32_t deleted = 0;
  uint32_t unreadable = 0;     // blocks where no readable header lies
  bool mail = false;
  uint64_t before[ZFX_FILE_KINDS] = {};
  uint64_t after[ZFX_FILE_KINDS] = {};
  uint32_t switched = 0;       // the files replaced
};

// ---------------------------------------------------------------------------
// Reading the old base

// Walks the headers as a rebuild does; an exit status after a message, or 0.
int read_headers(pack_run* p) {
  progress bar;
  uint64_t start = p->status.headers_start;
  progress_start(&bar, stderr, "pack: reading headers", p->hdr_length > start ? p->hdr_length - start : 0);
  int r = 0;
  uint64_t end = std::min(p->hdr_length, OFFSET_LIMIT);  // no header lies at a 32-bit offset past it
  for (uint64_t offset = start; offset < end && r == 0;) {
    progress_update(&bar, offset - start);
    message m = {};
    m.index.header_offset = static_cast<uint32_t>(offset);
    int16_t read = zfx_getmsghdr(&m);
    uint64_t next = zfx_nextheader(static_cast<uint32_t>(offset), read, m);
    if (read != ZFX_READ_OK) {
      p->unreadable++;
    } else {
      uint64_t length = zfx_full_hdrlen(m);
      if (m.header.attr & MSG_DELETED) {
        p->deleted++;
      } else {
        // The data carried: what the fields reach, or the run when that is
        // longer (fields that overlap), but never past the old data file's
        // end, which the fields' data does not pass.
        uint64_t reach = data_reach(m);
        uint64_t in_file = p->dat_length > m.header.data_offset ? p->dat_length - m.header.data_offset : 0;
        uint64_t extent = std::max<uint64_t>(reach, std::min<uint64_t>(zfx_msgdatlen(m), in_file));
        if (reach > 0 && m.header.data_offset + reach > p->dat_length) {
          r = fail(EXIT_REFUSED,
                   "message %lu (header at offset 0x%06llX) has data up to offset 0x%06llX, past the end of the data "
                   "file (%s): pack keeps every body whole and cannot keep this one; nothing was changed",
                   static_cast<unsigned long>(m.header.number), ull(offset), ull(m.header.data_offset + reach),
                   counted(p->dat_length, "byte", "bytes").c_str());
        } else {
          kept k;
          k.old_offset = static_cast<uint32_t>(offset);
          k.header_length = static_cast<uint32_t>(length);
          k.old_number = m.header.number;
          k.old_data = m.header.data_offset;
          k.extent = static_cast<uint32_t>(std::min<uint64_t>(extent, OFFSET_LIMIT - 1));
          k.run = zfx_msgdatlen(m);
          k.attr = m.header.attr;
          k.time = m.header.index_time;
          message keys = m;
          zfx_indexkeys(&keys, ZFX_KEYS_BOARD);
          k.board = keys.index;
          zfx_indexkeys(&keys, ZFX_KEYS_MAIL);
          k.mail = keys.index;
          p->messages.push_back(k);
        }
      }
      zfx_releasemsg(m);
    }
    offset = next;
  }
  progress_end(&bar);
  return r;
}

// Which keys the index holds: those of a mail base when some entry that
// agrees with its header has mail keys that a sub-board's would not give,
// and none the other way round. An exit status after a message, or 0.
int choose_keys(const args& a, pack_run* p) {
  if (has_option(a, "mail") || has_option(a, "board")) {
    p->mail = has_option(a, "mail");
    return 0;
  }
  std::unordered_map<uint32_t, index_entry> entries;  // by header offset
  uint64_t count = base_file_length64(ZFX_INDEX_FILE) / ZFX_INDEX_ENTRY_LEN;
  std::vector<index_entry> batch(4096);
  for (uint32_t k = 0; k < count;) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(count - k, batch.size()));
    uint32_t got = read_entries(k, batch.data(), want);
    for (uint32_t i = 0; i < got; i++) entries[batch[i].header_offset] = batch[i];
    if (got < want) break;
    k += got;
  }
  uint32_t board_only = 0, mail_only = 0;
  for (const kept& k : p->messages) {
    auto it = entries.find(k.old_offset);
    if (it == entries.end() || it->second.number != k.old_number) continue;
    const index_entry& e = it->second;
    bool board = e.to_key == k.board.to_key && e.from_key == k.board.from_key;
    bool mail = e.to_key == k.mail.to_key && e.from_key == k.mail.from_key;
    board_only += board && !mail;
    mail_only += mail && !board;
  }
  if (board_only > 0 && mail_only > 0) {
    return fail(EXIT_REFUSED, "the index holds the keys of a sub-board (%s) and of a mail base (%lu): say "
                "--board or --mail; nothing was changed", counted(board_only, "entry", "entries").c_str(),
                static_cast<unsigned long>(mail_only));
  }
  p->mail = mail_only > 0;
  return 0;
}

// ---------------------------------------------------------------------------
// The new layout

// Orders the messages by old number (ties in file order) and gives each its
// header offset and data offset. An exit status after a message, or 0.
int lay_out(pack_run* p) {
  std::stable_sort(p->messages.begin(), p->messages.end(),
                   [](const kept& x, const kept& y) { return x.old_number < y.old_number; });
  uint64_t header_at = p->status.headers_start, data_at = 0;
  std::unordered_map<uint64_t, uint32_t> copies;  // (old data offset, extent) -> new data offset
  for (kept& k : p->messages) {
    k.new_offset = static_cast<uint32_t>(header_at);
    header_at += zfx_blockround(k.header_length);
    if (k.extent == 0) {
      k.new_data = k.old_data;  // no data: nothing to point at, the offset is carried
      continue;
    }
    uint64_t key = (uint64_t{k.old_data} << 32) | k.extent;
    auto it = copies.find(key);
    if (it != copies.end()) {
      k.new_data = it->second;
      continue;
    }
    if (data_at + k.extent > OFFSET_LIMIT) {
      return fail(EXIT_REFUSED, "the packed data file would reach past 4 GiB (messages share data blocks that pack "
                  "cannot share); nothing was changed");
    }
    k.new_data = static_cast<uint32_t>(data_at);
    copies.emplace(key, k.new_data);
    data_at += zfx_blockround(k.extent);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writing the new files

// Output to one new file, in pieces of pack_write_bytes.
struct writer {
  int file;
  uint64_t at = 0;  // where the buffered bytes go
  std::vector<uint8_t> buf;
  bool ok = true;
};

writer writing(int file) {
  writer w;
  w.file = file;
  return w;
}

void flush_out(writer* w) {
  if (!w->buf.empty() && w->ok) {
    w->ok = zfx_replace_write(w->file, w->at, w->buf.data(), static_cast<uint32_t>(w->buf.size())) == ZFX_REPLACE_OK;
  }
  w->at += w->buf.size();
  w->buf.clear();
}

void put(writer* w, const void* data, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  size_t piece = pack_write_bytes ? pack_write_bytes : 1;
  while (n > 0) {
    size_t room = piece - w->buf.size();
    size_t take = std::min(room, n);
    w->buf.insert(w->buf.end(), b, b + take);
    b += take;
    n -= take;
    if (w->buf.size() >= piece) flush_out(w);
  }
}

void put_zeros(writer* w, uint64_t n) {
  static const uint8_t zeros[BLOCK] = {};
  for (; n > 0; n -= std::min<uint64_t>(n, BLOCK)) put(w, zeros, static_cast<size_t>(std::min<uint64_t>(n, BLOCK)));
}

// Copies n bytes of an old file from offset on; what lies past its end
// reads as zeros.
bool copy_old(writer* w, int file, uint64_t offset, uint64_t n, std::vector<uint8_t>* scratch) {
  while (n > 0) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n, 1u << 20));
    scratch->assign(want, 0);
    uint32_t got = 0;
    if (zfx_readfile(file, offset, scratch->data(), want, &got) != ZFX_FILE_OK) {
      uint64_t length = base_file_length64(file);
      if (offset + got < length) return false;  // a read that failed inside the file
    }
    put(w, scratch->data(), want);
    offset += want;
    n -= want;
  }
  return true;
}

bool finish(writer* w) {
  flush_out(w);
  return w->ok;
}

// The header file: the status region and what lies before headers_start as
// they were (the counts made new), then every header.
bool write_header_file(pack_run* p, std::vector<uint8_t>* scratch) {
  writer w = writing(ZFX_HEADER_FILE);
  uint64_t prefix = std::min<uint64_t>(p->status.headers_start, p->hdr_length);
  std::vector<uint8_t> head(static_cast<size_t>(prefix));
  if (zfx_readfile(ZFX_HEADER_FILE, 0, head.data(), static_cast<uint32_t>(prefix), nullptr) != ZFX_FILE_OK) return false;
  base_status st = p->status;
  st.last_number = st.message_count = static_cast<uint32_t>(p->messages.size());
  std::memcpy(head.data() + ZFX_STATUS_OFFSET, &st, sizeof st);
  put(&w, head.data(), head.size());
  progress bar;
  progress_start(&bar, stderr, "pack: writing headers", p->messages.size());
  uint32_t number = 0;
  for (const kept& k : p->messages) {
    progress_update(&bar, number);
    scratch->assign(k.header_length, 0);
    if (zfx_readfile(ZFX_HEADER_FILE, k.old_offset, scratch->data(), k.header_length, nullptr) != ZFX_FILE_OK) {
      progress_end(&bar);
      return false;
    }
    msg_header h;
    std::memcpy(&h, scratch->data(), sizeof h);
    h.number = ++number;
    h.data_offset = k.new_data;
    std::memcpy(scratch->data(), &h, sizeof h);
    put(&w, scratch->data(), scratch->size());
    put_zeros(&w, zfx_blockround(k.header_length) - k.header_length);
  }
  progress_end(&bar);
  p->after[ZFX_HEADER_FILE] = w.at + w.buf.size();
  return finish(&w);
}

// The data file: each copy of data in turn, zero filled to whole blocks.
bool write_data_file(pack_run* p, std::vector<uint8_t>* scratch) {
  writer w = writing(ZFX_DATA_FILE);
  progress bar;
  progress_start(&bar, stderr, "pack: copying bodies", p->messages.size());
  uint32_t done = 0;
  for (const kept& k : p->messages) {
    progress_update(&bar, done++);
    if (k.extent == 0 || k.new_data < w.at + w.buf.size()) continue;  // no data, or a copy another message made
    if (!copy_old(&w, ZFX_DATA_FILE, k.old_data, k.extent, scratch)) {
      progress_end(&bar);
      return false;
    }
    put_zeros(&w, zfx_blockround(k.extent) - k.extent);
  }
  progress_end(&bar);
  p->after[ZFX_DATA_FILE] = w.at + w.buf.size();
  return finish(&w);
}

bool write_index(pack_run* p) {
  writer w = writing(ZFX_INDEX_FILE);
  uint32_t number = 0;
  for (const kept& k : p->messages) {
    index_entry e = p->mail ? k.mail : k.board;
    e.attr = k.attr;
    e.header_offset = k.new_offset;
    e.number = ++number;
    e.time = k.time;
    put(&w, &e, sizeof e);
  }
  p->after[ZFX_INDEX_FILE] = w.at + w.buf.size();
  return finish(&w);
}

// The maps, as long as a rebuild makes them (an entry per 256 bytes of the
// whole header file, and of the data file): every header block used, the
// entries past the last one free; each data block counting the messages
// whose data run lies over it (blocks that a message's data fields reach
// past its run are free, as a rebuild leaves them).
bool write_maps(pack_run* p) {
  uint64_t hdr_length = p->after[ZFX_HEADER_FILE];
  uint64_t header_blocks = (hdr_length - std::min<uint64_t>(p->status.headers_start, hdr_length)) / BLOCK;
  uint64_t header_entries = zfx_blockround(hdr_length) / BLOCK;
  std::vector<uint16_t> counts(static_cast<size_t>(p->after[ZFX_DATA_FILE] / BLOCK), 0);
  for (const kept& k : p->messages) {
    if (k.extent == 0) continue;
    uint32_t first = k.new_data / BLOCK, blocks = zfx_datblkcount(k.run);
    for (uint32_t b = first; b < first + blocks && b < counts.size(); b++) {
      if (counts[b] < MOST_REFERENCES) counts[b]++;
    }
  }
  writer ha = writing(ZFX_HEADER_MAP);
  std::vector<uint8_t> used(4096, 1);
  for (uint64_t left = header_blocks; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, used.size()));
    put(&ha, used.data(), n * ZFX_HEADER_MAP_ENTRY_LEN);
    left -= n;
  }
  put_zeros(&ha, (header_entries - header_blocks) * ZFX_HEADER_MAP_ENTRY_LEN);
  writer da = writing(ZFX_DATA_MAP);
  for (uint16_t c : counts) {
    const uint8_t entry[ZFX_DATA_MAP_ENTRY_LEN] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    put(&da, entry, sizeof entry);
  }
  p->after[ZFX_HEADER_MAP] = ha.at + ha.buf.size();
  p->after[ZFX_DATA_MAP] = da.at + da.buf.size();
  bool ok = finish(&ha);
  return finish(&da) && ok;
}

// Writes the number map and puts it on the disk. An exit status after a
// message, or 0.
int write_number_map(const pack_run& p, const char* name) {
  std::FILE* out = std::fopen(name, "wb");
  if (!out) return fail(EXIT_USAGE, "cannot write the number map %s: %s", name, std::strerror(errno));
  bool ok = number_map_write_header(out) == NUMBER_MAP_OK;
  uint32_t number = 0;
  for (const kept& k : p.messages) ok = ok && number_map_write_pair(out, {k.old_number, ++number}) == NUMBER_MAP_OK;
  ok = ok && std::fflush(out) == 0;
#ifdef _WIN32
  ok = ok && _commit(_fileno(out)) == 0;
#else
  ok = ok && fsync(fileno(out)) == 0;
#endif
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    int e = errno;
    std::remove(name);
    return fail(EXIT_REFUSED, "the number map %s could not be written: %s; nothing was changed", name, std::strerror(e));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The run

// What the pack made, each file's length before and after, and the bytes
// reclaimed; a small base may take more bytes packed than before (its data
// in whole blocks, its maps as a rebuild makes them): the last line then
// says how many more.
void report(const pack_run& p) {
  uint32_t n = static_cast<uint32_t>(p.messages.size());
  std::printf("packed %s: %s", zfx_file, counted(n, "message", "messages").c_str());
  if (n == 1) std::printf(", numbered 1");
  if (n > 1) std::printf(", numbered 1 to %lu in the order of their old numbers", static_cast<unsigned long>(n));
  std::printf(" (%s keys); left out: %lu deleted, %s holding no readable header\n", p.mail ? "mail" : "sub-board",
              static_cast<unsigned long>(p.deleted), counted(p.unreadable, "block", "blocks").c_str());
  uint64_t before = 0, after = 0;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (!(p.switched & (1u << file))) continue;
    std::printf("  %-16s %12llu -> %s\n", base_file(file).c_str(), ull(p.before[file]),
                counted(p.after[file], "byte", "bytes").c_str());
    before += p.before[file];
    after += p.after[file];
  }
  if (after <= before) std::printf("%s reclaimed\n", counted(before - after, "byte", "bytes").c_str());
  else std::printf("%s more after packing\n", counted(after - before, "byte", "bytes").c_str());
}

// Opens the base alone with the maps that exist. An exit status after a
// message, or 0.
int open_alone(int16_t wait) {
  int missing = require_whole_base();
  if (missing != 0) return missing;
  int16_t r = zfx_open_alone(wait);
  if (r == ZFX_ALONE_IN_USE)
    return fail(EXIT_REFUSED, "%s is open in another program: pack needs the base to itself", zfx_file);
  if (r != ZFX_ALONE_OK) return report_open_failure(r);
  int refused = refuse_read_only();
  if (refused != 0) return refused;
  for (int map : {ZFX_DATA_MAP, ZFX_HEADER_MAP}) {
    int h = hold_if_present(map, wait);
    if (h != 0) return h;
  }
  return 0;
}

// Finishes or undoes what an earlier pack left. *done is set when that
// pack's switch was made (the base is packed now). An exit status after a
// message, or 0.
int recover(bool* done) {
  *done = false;
  int16_t r = zfx_replace_recover();
  if (r == ZFX_RECOVER_FINISHED) {
    *done = true;
    std::printf("finished the switch of a pack that was cut short: %s is packed (its number map, if it wrote one, "
                "was written before the switch)\n", zfx_file);
  } else if (r == ZFX_RECOVER_UNDONE) {
    std::printf("removed the files of a pack that was cut short before its switch\n");
  } else if (r != ZFX_RECOVER_NONE) {
    return fail(EXIT_REFUSED, "the switch of a pack that was cut short could not be finished or undone (a rename, "
                "removal or flush failed); run pack again");
  }
  return 0;
}

int pack_base(const args& a) {
  pack_run p;
  int r = open_alone(a.wait);
  bool done = false;
  if (r == 0) r = recover(&done);
  if (r != 0 || done) return r;
  if (zfx_getstatus(&p.status) != ZFX_STATUS_OK)
    return fail(EXIT_USAGE, "%s is not a message base: it holds no status", base_file(ZFX_HEADER_FILE).c_str());
  if (p.status.headers_start < ZFX_STATUS_REGION_LEN) {
    return fail(EXIT_REFUSED, "the status says headers start at offset %llu, inside the status region: the headers "
                "cannot be laid out; nothing was changed", ull(p.status.headers_start));
  }
  p.maps = !(p.status.attributes & STATUS_APPEND_ONLY);
  p.switched = p.maps ? SWITCHED_WITH_MAPS : SWITCHED_WITHOUT_MAPS;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (p.switched & (1u << file)) p.before[file] = base_file_length64(file);
  }
  p.hdr_length = p.before[ZFX_HEADER_FILE];
  p.dat_length = p.before[ZFX_DATA_FILE];
  r = read_headers(&p);
  if (r == 0) r = choose_keys(a, &p);
  if (r == 0) r = lay_out(&p);
  if (r != 0) return r;

  const char* map_name = option_value(a, "number-map");
  if (zfx_replace_begin(p.switched) != ZFX_REPLACE_OK)
    return fail(EXIT_REFUSED, "the packed files could not be created beside the base; nothing was changed");
  std::vector<uint8_t> scratch;
  bool written = write_header_file(&p, &scratch) && write_data_file(&p, &scratch) && write_index(&p);
  if (written && p.maps) written = write_maps(&p);
  if (!written) {
    zfx_replace_abandon();
    return fail(EXIT_REFUSED, "the packed files could not be written (the disk may be full); nothing was changed");
  }
  if (map_name) {
    r = write_number_map(p, map_name);
    if (r != 0) {
      zfx_replace_abandon();
      return r;
    }
  }
  int16_t c = zfx_replace_commit();
  if (c == ZFX_REPLACE_CUT_SHORT) {
    return fail(EXIT_REFUSED, "the switch to the packed files was cut short (a rename or a flush failed): run pack "
                "again to finish it; until then other programs are refused the base");
  }
  if (c != ZFX_REPLACE_OK) {
    zfx_replace_abandon();
    if (map_name) std::remove(map_name);
    return fail(EXIT_REFUSED, "the packed files could not be put on the disk; nothing was changed");
  }
  report(p);
  return EXIT_DONE;
}

int prepare(const args& a) {
  if (has_option(a, "mail") && has_option(a, "board")) return fail(EXIT_USAGE, "--mail and --board exclude each other");
  return 0;
}

int run(const args& a) {
  int r = check_number_map(a);
  if (r == 0) r = pack_base(a);
  return r;
}

}  // namespace

extern const command pack_command = {
    .name = "pack",
    .synopsis = "pack BASE [--number-map FILE] [--mail | --board]",
    .summary = "Make the base's files small again: live messages only, laid out anew",
    .details =
    "Keeps every live message (readable, not deleted) with its header fields\n"
    "and body byte for byte, numbered 1, 2, 3 in the order of their old\n"
    "numbers; lays the headers out back to back and the bodies after one\n"
    "another, with no free block left; rebuilds the index, both maps and the\n"
    "counts, and cuts the files to their new lengths. Prints the bytes\n"
    "reclaimed (a small base may take more bytes packed: then how many more).\n"
    "A packed base is what reknit makes of it.\n\n"
    "Needs the base to itself: refused (exit status 1) while another program\n"
    "has it open. The new files are written beside the old ones and switched\n"
    "in as one; after a kill or a power cut, run pack again: it finishes or\n"
    "undoes the switch (other programs are refused the base until then).\n\n"
    "options:\n"
    "  --number-map FILE write the old and new number of every message kept\n"
    "                    (\"old new\" lines), before the switch\n"
    "  --mail            key the index as a mail base (reknit /M)\n"
    "  --board           key the index as a sub-board (reknit)\n"
    "                    (by default as the old index is keyed)\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_NAMED,
    .changes = true,
    .prepare = prepare,
    .run = run};
