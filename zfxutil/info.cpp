// info.cpp: zfxutil info, what a base holds: its status, message counts,
// file sizes, the blocks in use and free in each map, the oldest and newest
// message, and how its index is keyed.
//
// Everything is read under the status lock, held for the whole run so that
// the figures belong together, with each map held (for reading only where
// it may only be read) while it is counted, and each header read under its
// own lock through read_header. Nothing is written and no file is created.
// The index is keyed as a sub-board or as mail when the keys of its
// entries agree with those that a rebuild of that kind forms from their
// headers, as check compares them.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base.h"
#include "cli.h"
#include "headers.h"
#include "maps.h"
#include "text.h"

namespace {

const option_spec OPTIONS[] = {{"json", false}, {nullptr, false}};

constexpr uint32_t ENTRY = ZFX_INDEX_ENTRY_LEN;
constexpr uint32_t BATCH = 256;  // index entries read at a time

struct dated {
  bool found = false;
  uint32_t number = 0;
  uint32_t time = 0;
};

struct map_count {
  bool kept = false;     // the base keeps maps
  bool present = false;  // the map's file exists
  uint64_t length = 0;   // its bytes
  uint64_t entries = 0;
  uint64_t used = 0;     // entries not 0
};

struct facts {
  base_status status;
  bool sizes[ZFX_FILE_KINDS];  // the file exists
  uint64_t size[ZFX_FILE_KINDS];
  uint64_t entries = 0, live = 0, deleted = 0;
  dated oldest, newest;  // of the live entries, by index time
  uint64_t keys_board = 0, keys_mail = 0, keys_both = 0, keys_neither = 0;
  uint64_t unread = 0;   // entries whose header could not be compared
  uint64_t hdr_blocks = 0, dat_blocks = 0;  // of the header file (from headers_start) and the data file
  map_count hdr_map, dat_map;
  zfx_fs_info fs = {};  // of the header file
  bool fs_known = false;
};

void note_dates(facts* f, const index_entry& e) {
  if (!f->oldest.found || e.time < f->oldest.time) f->oldest = {true, e.number, e.time};
  if (!f->newest.found || e.time >= f->newest.time) f->newest = {true, e.number, e.time};
}

void note_keys(facts* f, const index_entry& e, int16_t wait) {
  message m = {};
  m.index = e;
  if (read_header(&m, wait) != ZFX_READ_OK) {
    f->unread++;
    return;
  }
  if (m.header.number != e.number) {
    f->unread++;
  } else {
    unsigned fit = keys_fit(m, e);
    if (fit == (KEYS_FIT_BOARD | KEYS_FIT_MAIL)) f->keys_both++;
    else if (fit == KEYS_FIT_BOARD) f->keys_board++;
    else if (fit == KEYS_FIT_MAIL) f->keys_mail++;
    else f->keys_neither++;
  }
  zfx_releasemsg(m);
}

void read_index(facts* f, int16_t wait) {
  uint64_t length;
  if (zfx_filelen(ZFX_INDEX_FILE, &length) != ZFX_FILE_OK) return;
  uint64_t count = length / ENTRY;
  index_entry batch[BATCH];
  for (uint32_t k = 0; k < count;) {
    uint32_t got = read_entries(k, batch, count - k < BATCH ? static_cast<uint32_t>(count - k) : BATCH);
    if (got == 0) break;
    for (uint32_t i = 0; i < got; i++) {
      const index_entry& e = batch[i];
      f->entries++;
      if (e.attr & MSG_DELETED) {
        f->deleted++;
      } else {
        f->live++;
        note_dates(f, e);
      }
      note_keys(f, e, wait);
    }
    k += got;
  }
}

// Counts the entries of a map that exists, holding it meanwhile.
int count_map(int file, unsigned width, map_count* c, int16_t wait) {
  c->kept = true;
  int r = hold_if_present(file, wait, &c->present);
  if (r != 0 || !c->present) return r;
  c->length = base_file_length64(file);
  c->entries = c->length / width;
  walk_map(file, c->entries, width, 0, [c](uint32_t, uint16_t value) { c->used += value != 0; });
  file == ZFX_DATA_MAP ? zfx_close_da() : zfx_close_ha();
  return 0;
}

// The maps that were counted are not looked up again: their counts hold
// whether they exist and their lengths.
void size_files(facts* f) {
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    const map_count* counted = file == ZFX_HEADER_MAP ? &f->hdr_map : file == ZFX_DATA_MAP ? &f->dat_map : nullptr;
    if (counted && counted->kept) {
      f->sizes[file] = counted->present;
      f->size[file] = counted->length;
      continue;
    }
    f->size[file] = 0;
    f->sizes[file] = base_file_exists(file);
    if (!f->sizes[file]) continue;
    uint64_t n;
    if (zfx_filelen(file, &n) == ZFX_FILE_OK) {
      f->size[file] = n;
    } else {
      std::string name = base_file(file);
      std::string path(name.size() + 4096, '\0');
      zfx_lookup(name.c_str(), path.data(), static_cast<uint32_t>(path.size()));
      std::error_code ec;
      uintmax_t s = std::filesystem::file_size(to_path(path.c_str()), ec);
      f->size[file] = ec ? 0 : s;
    }
  }
  uint64_t start = f->status.headers_start;
  uint64_t hdr = f->size[ZFX_HEADER_FILE];
  f->hdr_blocks = hdr > start ? zfx_blockround(hdr - start) / HEADER_BLOCK_LEN : 0;
  f->dat_blocks = zfx_blockround(f->size[ZFX_DATA_FILE]) / DATA_BLOCK_LEN;
}

int gather(facts* f, int16_t wait) {
  int r = lock_status(wait, &f->status);
  if (r != 0) return r;
  if (!(f->status.attributes & STATUS_APPEND_ONLY)) {
    r = count_map(ZFX_HEADER_MAP, ZFX_HEADER_MAP_ENTRY_LEN, &f->hdr_map, wait);
    if (r == 0) r = count_map(ZFX_DATA_MAP, ZFX_DATA_MAP_ENTRY_LEN, &f->dat_map, wait);
    if (r != 0) return r;
  }
  size_files(f);
  f->fs_known = zfx_fsinfo(&f->fs) == ZFX_FILE_OK && f->fs.type[0];
  read_index(f, wait);
  return 0;
}

// "ext4", or the type and why a network file system matters to a base.
std::string fs_words(const facts& f) {
  if (!f.fs_known) return "cannot be told";
  std::string type = printable(f.fs.type);
  if (!f.fs.network) return type;
  return type + " (a network file system)";
}

// The warning about a network file system, or "".
const char* fs_warning(const facts& f) {
  if (!f.fs_known || !f.fs.network) return "";
  return "the base lies on a network file system: whether the programs of other machines see its "
         "locks and every write at once depends on that file system and its settings, which zfxutil "
         "cannot check (doc/sharing.md says what a shared base needs)";
}

// The kind of index, and the words that say it.
const char* key_kind(const facts& f) {
  bool board = f.keys_board > 0, mail = f.keys_mail > 0;
  if (board && mail) return "mixed";
  if (board) return "board";
  if (mail) return "mail";
  if (f.keys_both > 0) return "either";
  return "unknown";
}

std::string key_words(const facts& f) {
  std::string kind = key_kind(f);
  std::string s = kind == "board"   ? "a sub-board (by the names, as reknit keys it)"
                  : kind == "mail"  ? "mail (by the user numbers, as reknit /M keys it)"
                  : kind == "mixed" ? "mixed: some entries as a sub-board, some as mail"
                  : kind == "either" ? "either kind (the texts give the same keys both ways)"
                                     : "not known (no entry's header could be compared)";
  char counts[200];
  std::snprintf(counts, sizeof counts, " [%llu board, %llu mail, %llu both, %llu neither, %llu not compared]",
                ull(f.keys_board), ull(f.keys_mail), ull(f.keys_both), ull(f.keys_neither), ull(f.unread));
  return s + counts;
}

std::string dated_words(const dated& d) {
  if (!d.found) return "none";
  return format_date(d.time) + " UTC (message " + std::to_string(d.number) + ")";
}

std::string map_words(const map_count& c, uint64_t file_blocks) {
  if (!c.kept) return "none (an append-only base keeps no maps)";
  char s[200];
  if (!c.present) {
    if (file_blocks == 1) return "missing: the file's one block counts as free";
    std::snprintf(s, sizeof s, "missing: every one of the file's %llu blocks counts as free", ull(file_blocks));
  } else {
    std::snprintf(s, sizeof s, "%s: %llu in use, %llu free (the file has %s)",
                  counted(c.entries, "block", "blocks").c_str(), ull(c.used), ull(c.entries - c.used),
                  counted(file_blocks, "block", "blocks").c_str());
  }
  return s;
}

void print_text(const facts& f) {
  const base_status& st = f.status;
  auto line = [](const char* label, const std::string& value) { std::printf("%-16s%s\n", label, value.c_str()); };
  line("base:", zfx_file);
  line("last number:", std::to_string(st.last_number));
  line("messages:", std::to_string(st.message_count) + " in the status; " +
                        counted(f.entries, "index entry", "index entries") + ", " + std::to_string(f.live) +
                        " live and " + std::to_string(f.deleted) + " deleted");
  line("headers start:", std::to_string(st.headers_start));
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", st.attributes);
  line("attributes:", std::string(hex) + ((st.attributes & STATUS_APPEND_ONLY) ? " (append-only)" : ""));
  line("settings:", "a " + std::to_string(st.setting_a) + ", b " + std::to_string(st.setting_b) + ", c " +
                        std::to_string(st.setting_c));
  line("oldest:", dated_words(f.oldest));
  line("newest:", dated_words(f.newest));
  line("index keyed as:", key_words(f));
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    std::string label = base_file(file) + ":";
    std::string value = f.sizes[file] ? counted(f.size[file], "byte", "bytes") : "missing";
    std::printf("%-16s%s\n", label.c_str(), value.c_str());
  }
  line("header map:", map_words(f.hdr_map, f.hdr_blocks));
  line("data map:", map_words(f.dat_map, f.dat_blocks));
  line("file system:", fs_words(f));
  if (fs_warning(f)[0]) line("warning:", fs_warning(f));
}

nlohmann::ordered_json dated_json(const dated& d) {
  if (!d.found) return nullptr;
  nlohmann::ordered_json o;
  o["number"] = d.number;
  o["time"] = d.time;
  o["date"] = format_iso_date(d.time);
  return o;
}

nlohmann::ordered_json map_json(const map_count& c, uint64_t file_blocks) {
  if (!c.kept) return nullptr;
  nlohmann::ordered_json o;
  o["present"] = c.present;
  o["blocks"] = c.entries;
  o["used"] = c.used;
  o["free"] = c.entries - c.used;
  o["file_blocks"] = file_blocks;
  return o;
}

void print_json(const facts& f) {
  const base_status& st = f.status;
  nlohmann::ordered_json o, status, messages, keys, files;
  o["base"] = utf8_text(zfx_file);
  status["last_number"] = st.last_number;
  status["message_count"] = st.message_count;
  status["headers_start"] = st.headers_start;
  status["setting_a"] = st.setting_a;
  status["setting_b"] = st.setting_b;
  status["setting_c"] = st.setting_c;
  status["attributes"] = st.attributes;
  status["append_only"] = (st.attributes & STATUS_APPEND_ONLY) != 0;
  o["status"] = status;
  messages["index_entries"] = f.entries;
  messages["live"] = f.live;
  messages["deleted"] = f.deleted;
  o["messages"] = messages;
  o["oldest"] = dated_json(f.oldest);
  o["newest"] = dated_json(f.newest);
  keys["kind"] = key_kind(f);
  keys["board"] = f.keys_board;
  keys["mail"] = f.keys_mail;
  keys["both"] = f.keys_both;
  keys["neither"] = f.keys_neither;
  keys["not_compared"] = f.unread;
  o["keys"] = keys;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    files[zfx_fileext(file)] = f.sizes[file] ? nlohmann::ordered_json(f.size[file]) : nlohmann::ordered_json(nullptr);
  }
  o["files"] = files;
  o["header_map"] = map_json(f.hdr_map, f.hdr_blocks);
  o["data_map"] = map_json(f.dat_map, f.dat_blocks);
  nlohmann::ordered_json fs;
  fs["type"] = f.fs_known ? nlohmann::ordered_json(utf8_text(f.fs.type)) : nlohmann::ordered_json(nullptr);
  fs["network"] = f.fs_known && f.fs.network;
  o["file_system"] = fs;
  std::printf("%s\n", o.dump(2).c_str());
}

int run(const args& a) {
  facts f;
  int r = gather(&f, a.wait);
  zfx_unlockzfxhdr();
  if (r != 0) return r;
  has_option(a, "json") ? print_json(f) : print_text(f);
  return EXIT_DONE;
}

}  // namespace

extern const command info_command = {
    .name = "info",
    .synopsis = "info BASE [--json]",
    .summary = "Show what the base holds: status, counts, files, maps, dates, keys",
    .details =
        "Shows the status fields, the messages in the status and in the index (live\n"
        "and deleted), the oldest and newest live message by index time, how the\n"
        "index is keyed (a sub-board's keys by the names, mail's by the user\n"
        "numbers: the entries' keys compared with those a rebuild would form from\n"
        "their headers), the size of each file of the set, and the blocks in use and\n"
        "free in each map. Reads under the base's locks and writes nothing; works\n"
        "on a base whose files may only be read.\n\n"
        "options:\n"
        "  --json            the same as one JSON object (see zfxutil(1))\n",
    .options = OPTIONS,
    .positional = 1,
    .optional = 0,
    .use = BASE_OPENED,
    .changes = false,
    .prepare = nullptr,
    .run = run};
