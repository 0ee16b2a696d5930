// replace.cpp: a base opened alone, and its files replaced as one.
//
// Opened alone, the header, data and index files are held deny read and
// write, as the maps always are, so that no other program can have any
// file of the base open (files that may only be read are held deny write,
// which keeps writers out; only a pack, which refuses such a base, needs
// the base alone for writing). The new files are written beside the old ones
// under names of their own (BASE.~HD for BASE.ZHD) and held the same way.
//
// The switch has one point after which it is made: the journal BASE.~SW on
// the disk. Before it, every new file is put on the disk; after it, each new
// file is renamed over its old one, the folder is put on the disk, and the
// journal is removed. A power cut or a kill anywhere therefore leaves one of
// two things. Without a journal whole on the disk, the old files are
// untouched (nothing was renamed yet) and new files may lie beside them: the
// recovery removes them. With it, every new file is whole on the disk and
// some have been renamed: the recovery renames the rest, which makes the
// base the new one. The file system keeps its records of creations, renames
// and removals in the order made, so the journal is never found removed
// while a rename before it is lost, and never found whole before the new
// files are.
//
// On POSIX systems a file is renamed while it is open, so the new files stay
// held from their creation to the end and the old ones until they are
// replaced: no other program can open a file of the base at any moment of
// the switch. Windows renames no open file; there each file and its
// replacement are closed just before the rename and the file is opened
// alone again right after it, and a program that opens the base in that
// instant can make the rename fail (the switch then stays for the recovery)
// or keep the file from being held again.
#include <cstdio>
#include <cstring>

#include "fileset.h"

namespace {

// The order of the switch: the header file, which every program opens
// first, after every file whose headers point into it.
constexpr int SWITCH_ORDER[] = {ZFX_DATA_FILE,  ZFX_INDEX_FILE,  ZFX_DATA_MAP,
                                ZFX_HEADER_MAP, ZFX_HEADER_FILE, ZFX_HISTORY_FILE};
constexpr uint32_t ALL_FILES = (1u << ZFX_FILE_KINDS) - 1;

// The journal, in ASCII: a first line, the extensions of the files switched
// in the order of the switch, and the CRC of those two lines.
//   zfx switch
//   files ZDT ZID ZDA ZHA ZHD
//   check 29097
const char JOURNAL_HEAD[] = "zfx switch\nfiles";
constexpr size_t JOURNAL_MAX = 128;

// The set is alone while its header stream is the one zfx_open_alone made.
bool is_alone(const zfx_base* b) { return b->set.hdr && b->set.hdr == b->alone_hdr; }

bool new_name(const zfx_base* b, char out[128], int file) { return zb_name_with(b, out, zfx_newfileext(file)); }

// The journal is spelt as the header file is found (BASE.ZHD found as
// base.zhd: base.~SW), whatever the spelling of the base name: every program
// that finds the header file then names the journal alike, and zfx_open
// can look for it by that name alone, without reading the folder's entries
// for another spelling (in a folder of many bases that costs a millisecond
// at every open).
bool journal_name(const zfx_base* b, char out[128]) {
  char header[128];
  if (!zb_filename(b, header, ZFX_HEADER_FILE)) return false;
  int found = zp_find(header, out, 128);
  if (found != ZP_FOUND && found != ZP_MISSING) return false;
  size_t len = std::strlen(out);
  if (len < 4 || out[len - 4] != '.') return false;
  std::memcpy(out + len - 3, ZFX_JOURNAL_EXT, 3);
  return true;
}

// Whether a file of that name is there: a name that cannot be told (see
// zp_file_length) is neither, and the switch and its recovery touch nothing
// on it. With as_given, only the name as given is looked at.
enum presence { PRESENT, ABSENT, UNKNOWN };
presence presence_of(const char* name, bool as_given = false) {
  int64_t n = as_given ? zp_file_length_as_given(name) : zp_file_length(name);
  return n >= 0 ? PRESENT : n == -1 ? ABSENT : UNKNOWN;
}

// ZFX_ALONE_OK, _NOT_A_BASE or _TOO_OLD, as zfx_open checks a header file.
int16_t check_base_header(zp_file* f) {
  if (zp_length(f) < static_cast<int64_t>(ZFX_BASE_HEADER_LEN)) return ZFX_ALONE_OK;
  base_header bh;
  std::memset(&bh, 0, sizeof bh);
  zp_pread(f, &bh, sizeof bh, 0);
  int16_t code = zfx_base_header_code(bh);
  return code == ZFX_OPEN_NOT_A_BASE ? ZFX_ALONE_NOT_A_BASE : code == ZFX_OPEN_TOO_OLD ? ZFX_ALONE_TOO_OLD : ZFX_ALONE_OK;
}

// The journal's text for the files of mask, into out; its length.
size_t journal_text(uint32_t mask, char out[JOURNAL_MAX]) {
  size_t n = static_cast<size_t>(std::snprintf(out, JOURNAL_MAX, "%s", JOURNAL_HEAD));
  for (int file : SWITCH_ORDER) {
    if (mask & (1u << file)) n += static_cast<size_t>(std::snprintf(out + n, JOURNAL_MAX - n, " %s", zfx_fileext(file)));
  }
  n += static_cast<size_t>(std::snprintf(out + n, JOURNAL_MAX - n, "\n"));
  unsigned check = zfx_crc16(out);
  n += static_cast<size_t>(std::snprintf(out + n, JOURNAL_MAX - n, "check %u\n", check));
  return n;
}

enum journal_state { JOURNAL_WHOLE, JOURNAL_PARTIAL, JOURNAL_UNREADABLE };

// Reads the journal: JOURNAL_WHOLE and *mask set when it is exactly what a
// switch writes, JOURNAL_PARTIAL when it is anything else (it never reached
// the disk whole), JOURNAL_UNREADABLE when it could not be read (nothing may
// be concluded then).
journal_state read_journal(const char* name, uint32_t* mask) {
  zp_file* f = nullptr;
  if (zp_open(name, ZP_DENY_RW, &f) != ZP_OK) return JOURNAL_UNREADABLE;
  char got[JOURNAL_MAX + 1];
  int64_t n = zp_pread(f, got, JOURNAL_MAX + 1, 0);
  zp_close(f);
  if (n < 0) return JOURNAL_UNREADABLE;
  *mask = 0;
  size_t head = std::strlen(JOURNAL_HEAD);
  if (static_cast<size_t>(n) < head || std::memcmp(got, JOURNAL_HEAD, head) != 0) return JOURNAL_PARTIAL;
  for (size_t at = head; at + 4 <= static_cast<size_t>(n) && got[at] == ' ';) {
    int file = -1;
    for (int k = 0; k < ZFX_FILE_KINDS; k++) {
      if (std::memcmp(got + at + 1, zfx_fileext(k), 3) == 0) file = k;
    }
    if (file < 0) break;
    *mask |= 1u << file;
    at += 4;
  }
  char want[JOURNAL_MAX];
  size_t length = journal_text(*mask, want);
  if (*mask == 0 || static_cast<size_t>(n) != length || std::memcmp(got, want, length) != 0) return JOURNAL_PARTIAL;
  return JOURNAL_WHOLE;
}

// Writes the journal for the files of mask and puts it on the disk.
bool write_journal(const char* name, uint32_t mask) {
  char text[JOURNAL_MAX];
  size_t length = journal_text(mask, text);
  zp_file* f = nullptr;
  if (zp_open(name, ZP_DENY_RW, &f) != ZP_OK) return false;
  bool ok = zp_length(f) == 0 || zp_set_size(f, 0) == ZP_OK;
  ok = ok && zp_pwrite(f, text, length, 0) == static_cast<int64_t>(length);
  ok = ok && zp_sync(f) == 0;
  zp_close(f);
  return ok;
}

// Renames the new file of `file` over the old one; the set's stream of that
// file, where it was open, is then the new file, held alone. The new file's
// handle is b->rep.handle[file] or, when there is none, opened here. False
// when the rename failed (the old file is then still the set's).
bool switch_file(zfx_base* b, int file) {
  char from[128], to[128];
  if (!new_name(b, from, file) || !zb_filename(b, to, file)) return false;
  zp_stream** slot = zb_stream_slot(b, file);
  bool held = *slot != nullptr;
  bool header = slot == &b->set.hdr;
  zp_file* f = b->rep.handle[file];
  b->rep.handle[file] = nullptr;
  if (ZP_RENAME_OPEN_FILES) {
    if (!f && zp_open(from, ZP_DENY_RW, &f) != ZP_OK) return false;
    if (zp_rename(from, to) != 0) {
      zp_close(f);
      return false;
    }
    zfx_close_slot(slot);
  } else {
    if (f) zp_close(f);
    f = nullptr;
    zfx_close_slot(slot);
    bool renamed = zp_rename(from, to) == 0;
    // Held again, whichever file the name now gives.
    if (held && zp_open(to, ZP_DENY_RW, &f) != ZP_OK) f = nullptr;
    if (!renamed) {
      if (f) *slot = zfx_attach(file, f);
      if (header) b->alone_hdr = b->set.hdr;
      return false;
    }
  }
  if (held && f) {
    *slot = zfx_attach(file, f);
  } else if (f) {
    zp_close(f);
  }
  if (header) b->alone_hdr = b->set.hdr;
  return true;
}

// Closes the new files' handles and forgets the replacement; with remove,
// the new files are removed too.
void drop_replacement(zfx_base* b, bool remove) {
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (b->rep.handle[file]) zp_close(b->rep.handle[file]);
    b->rep.handle[file] = nullptr;
    char name[128];
    if (remove && (b->rep.files & (1u << file)) && new_name(b, name, file)) zp_delete(name);
  }
  b->rep.files = 0;
}

}  // namespace

bool zb_switch_pending(const zfx_base* b) {
  char name[128];
  return journal_name(b, name) && presence_of(name, true) != ABSENT;
}

void zb_alone_close(zfx_base* b) {
  if (!is_alone(b)) return;
  drop_replacement(b, true);
  b->alone_hdr = nullptr;
}

int16_t zb_open_alone(zfx_base* b, int16_t retry_time) {
  b->set.hdr = b->set.dat = b->set.idx = nullptr;
  uint32_t start = zp_seconds();
  const int files[] = {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE};
  const int16_t not_opened[] = {ZFX_ALONE_NO_HEADER_FILE, ZFX_ALONE_NO_DATA_FILE, ZFX_ALONE_NO_INDEX_FILE};
  zp_file* f[3] = {};
  int16_t result = ZFX_ALONE_OK;
  int opened = 0;
  for (; opened < 3; opened++) {
    int16_t r = zb_open_exclusive(b, files[opened], start, retry_time, &f[opened]);
    if (r != ZFX_EXCLUSIVE_OK) {
      result = r == ZFX_EXCLUSIVE_IN_USE ? static_cast<int16_t>(ZFX_ALONE_IN_USE) : not_opened[opened];
      break;
    }
    // The base header is checked before the other files are opened (and
    // perhaps created), as zfx_open checks it; nobody else can change it.
    if (opened == 0) {
      result = check_base_header(f[0]);
      if (result != ZFX_ALONE_OK) {
        opened++;
        break;
      }
    }
  }
  if (result != ZFX_ALONE_OK) {
    for (int k = 0; k < opened; k++) zp_close(f[k]);
    return result;
  }
  zp_stream** slots[] = {&b->set.hdr, &b->set.dat, &b->set.idx};
  for (int k = 0; k < 3; k++) {
    *slots[k] = zfx_attach(files[k], f[k]);
    if (!*slots[k]) {
      for (int j = k + 1; j < 3; j++) zp_close(f[j]);
      for (int j = 0; j < k; j++) zfx_close_slot(slots[j]);
      return not_opened[k];
    }
  }
  b->alone_hdr = b->set.hdr;
  return ZFX_ALONE_OK;
}

int16_t zb_replace_begin(zfx_base* b, uint32_t files) {
  if (!is_alone(b) || b->rep.files != 0 || files == 0 || (files & ~ALL_FILES) != 0) return ZFX_REPLACE_NOT_ALONE;
  if (zb_switch_pending(b)) return ZFX_REPLACE_PENDING;
  b->rep.files = files;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (!(files & (1u << file))) continue;
    char name[128];
    zp_file* f = nullptr;
    bool ok = new_name(b, name, file) && zp_open(name, ZP_DENY_RW, &f) == ZP_OK;
    b->rep.handle[file] = f;
    if (!ok || (zp_length(f) != 0 && zp_set_size(f, 0) != ZP_OK)) {
      drop_replacement(b, true);
      return ZFX_REPLACE_FAILED;
    }
  }
  return ZFX_REPLACE_OK;
}

int16_t zb_replace_write(zfx_base* b, int file, uint64_t offset, const void* data, uint32_t length) {
  if (!is_alone(b) || file < 0 || file >= ZFX_FILE_KINDS || !b->rep.handle[file]) return ZFX_REPLACE_NOT_ALONE;
  if (offset > ZFX_OFFSET_LIMIT || length > ZFX_OFFSET_LIMIT - offset) return ZFX_REPLACE_OUTSIDE;
  if (length == 0) return ZFX_REPLACE_OK;
  return zp_pwrite(b->rep.handle[file], data, length, offset) == static_cast<int64_t>(length) ? ZFX_REPLACE_OK
                                                                                           : ZFX_REPLACE_FAILED;
}

int16_t zb_replace_commit(zfx_base* b) {
  if (!is_alone(b) || b->rep.files == 0) return ZFX_REPLACE_NOT_ALONE;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (b->rep.handle[file] && zp_sync(b->rep.handle[file]) != 0) return ZFX_REPLACE_FAILED;
  }
  char journal[128];
  if (!journal_name(b, journal)) return ZFX_REPLACE_FAILED;
  if (!write_journal(journal, b->rep.files) || zp_sync_folder(journal) != 0) {
    // Nothing is renamed yet: without its journal the switch was never made.
    zp_delete(journal);
    return ZFX_REPLACE_FAILED;
  }
  // From here on the switch is made; the new files belong to it.
  uint32_t files = b->rep.files;
  bool whole = true;
  for (int file : SWITCH_ORDER) {
    if (whole && (files & (1u << file))) whole = switch_file(b, file);
  }
  drop_replacement(b, false);
  if (!whole || zp_sync_folder(journal) != 0 || zp_delete(journal) != 0 || zp_sync_folder(journal) != 0)
    return ZFX_REPLACE_CUT_SHORT;
  return ZFX_REPLACE_OK;
}

void zb_replace_abandon(zfx_base* b) {
  if (is_alone(b)) drop_replacement(b, true);
}

int16_t zb_replace_recover(zfx_base* b) {
  if (!is_alone(b)) return ZFX_RECOVER_NOT_ALONE;
  drop_replacement(b, true);  // a replacement begun and not switched: it goes first
  char journal[128];
  if (!journal_name(b, journal)) return ZFX_RECOVER_FAILED;
  presence there = presence_of(journal);
  uint32_t files = 0;
  journal_state state = there == ABSENT ? JOURNAL_PARTIAL : there == PRESENT ? read_journal(journal, &files)
                                                                             : JOURNAL_UNREADABLE;
  if (state == JOURNAL_UNREADABLE) return ZFX_RECOVER_FAILED;
  bool has_journal = there == PRESENT;
  char name[128];
  // Nothing is concluded while a new file's presence cannot be told.
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (!new_name(b, name, file) || presence_of(name) == UNKNOWN) return ZFX_RECOVER_FAILED;
  }
  if (state == JOURNAL_WHOLE) {
    for (int file : SWITCH_ORDER) {
      if (!(files & (1u << file)) || !new_name(b, name, file) || presence_of(name) != PRESENT) continue;
      if (!switch_file(b, file)) return ZFX_RECOVER_FAILED;
    }
    if (zp_sync_folder(journal) != 0 || zp_delete(journal) != 0 || zp_sync_folder(journal) != 0)
      return ZFX_RECOVER_FAILED;
    return ZFX_RECOVER_FINISHED;
  }
  bool removed = false;
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    if (!new_name(b, name, file) || presence_of(name) != PRESENT) continue;
    if (zp_delete(name) != 0) return ZFX_RECOVER_FAILED;
    removed = true;
  }
  if (has_journal) {
    if (zp_delete(journal) != 0) return ZFX_RECOVER_FAILED;
    removed = true;
  }
  if (removed && zp_sync_folder(journal) != 0) return ZFX_RECOVER_FAILED;
  return removed ? ZFX_RECOVER_UNDONE : ZFX_RECOVER_NONE;
}
