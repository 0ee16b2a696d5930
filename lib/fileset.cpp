// fileset.cpp: a base's streams and file names, and the waiting rule.
#include "fileset.h"

#include <cstdio>
#include <cstring>

// The platform layer's own failures are the public ones.
static_assert(ZP_ERROR_AMBIGUOUS == ZFX_OSERROR_AMBIGUOUS && ZP_ERROR_TOO_LONG == ZFX_OSERROR_TOO_LONG);

// A kind outside 0 to ZFX_FILE_KINDS - 1 is ignored, so callers may pass one on unchecked without
// writing past the array.
void zb_note_reason(zfx_base* b, int file, int32_t reason) {
  if (file >= 0 && file < ZFX_FILE_KINDS) b->reasons[file] = reason;
}

void zb_note_open(zfx_base* b, int file, int opened, const zp_file* f) {
  // The test of opened comes first because f may be null after a failed open, as zb_open_exclusive
  // passes it; zp_read_only is then not reached. zp_error has to be read before another platform
  // call can replace it.
  zb_note_reason(b, file, opened != ZP_OK || zp_read_only(f) ? zp_error() : 0);
}

namespace {

// Each file's extension, and the new file's that a replacement writes
// beside it: the same with its first letter '~'.
constexpr char EXTENSIONS[ZFX_FILE_KINDS][4] = {"ZHD", "ZDT", "ZID", "ZDA", "ZHA", "ZCH"};
constexpr char NEW_MARK = '~';
constexpr struct new_extensions {
  char ext[ZFX_FILE_KINDS][4] = {};
  // Runs at compile time. The fourth byte of each entry stays zero from the member's initializer
  // and ends the string, so ZHD becomes ~HD.
  constexpr new_extensions() {
    for (int file = 0; file < ZFX_FILE_KINDS; file++) {
      ext[file][0] = NEW_MARK;
      ext[file][1] = EXTENSIONS[file][1];
      ext[file][2] = EXTENSIONS[file][2];
    }
  }
} NEW_EXTENSIONS;

}  // namespace

const char* zfx_fileext(int file) { return file >= 0 && file < ZFX_FILE_KINDS ? EXTENSIONS[file] : nullptr; }

const char* zfx_newfileext(int file) {
  return file >= 0 && file < ZFX_FILE_KINDS ? NEW_EXTENSIONS.ext[file] : nullptr;
}

// Gives the address of the slot rather than the stream, so that a caller can fill or empty it as
// well as read it.
zp_stream** zb_stream_slot(zfx_base* b, int file) {
  switch (file) {
    case ZFX_HEADER_FILE: return &b->set.hdr;
    case ZFX_DATA_FILE: return &b->set.dat;
    case ZFX_INDEX_FILE: return &b->set.idx;
    case ZFX_DATA_MAP: return &b->set.da;
    case ZFX_HEADER_MAP: return &b->set.ha;
    case ZFX_HISTORY_FILE: return &b->set.ch;
    default: return nullptr;
  }
}

zp_stream* zb_stream(const zfx_base* b, int file) {
  // The cast only lets the const handle share the slot table; nothing is written through it.
  zp_stream** slot = zb_stream_slot(const_cast<zfx_base*>(b), file);
  return slot ? *slot : nullptr;
}

// The slot is emptied even when it held nothing, so a second call on it closes nothing twice. The
// slot pointer itself must not be null.
void zfx_close_slot(zp_stream** slot) {
  if (*slot) zp_stream_close(*slot);
  *slot = nullptr;
}

// zfx_open_alone promises zfx_open's values for the codes they share.
static_assert(int{ZFX_ALONE_OK} == int{ZFX_OPEN_OK} && int{ZFX_ALONE_NO_DATA_FILE} == int{ZFX_OPEN_NO_DATA_FILE} &&
              int{ZFX_ALONE_NO_HEADER_FILE} == int{ZFX_OPEN_NO_HEADER_FILE} &&
              int{ZFX_ALONE_NO_INDEX_FILE} == int{ZFX_OPEN_NO_INDEX_FILE});

int16_t zfx_base_header_code(const base_header& bh) {
  // The id is compared first: in a file that is not a base, the version field means nothing.
  if (std::memcmp(bh.id, ZFX_BASE_ID, ZFX_ID_LEN) != 0) return ZFX_OPEN_NOT_A_BASE;
  if (bh.version < ZFX_OLDEST_VERSION) return ZFX_OPEN_TOO_OLD;
  return ZFX_OPEN_OK;
}

bool zb_name_with(const zfx_base* b, char out[128], const char* ext) {
  // The count stops at 128 characters, and the precision in the format below keeps the copy to
  // that count.
  size_t len = strnlen(b->name, 128);
  if (len > ZFX_NAME_MAX || !ext) return false;
  std::snprintf(out, 128, "%.*s.%s", static_cast<int>(len), b->name, ext);
  return true;
}

bool zb_filename(const zfx_base* b, char out[128], int file) { return zb_name_with(b, out, zfx_fileext(file)); }

bool zb_open_name(const zfx_base* b, char out[128], int file) {
  if (!zb_filename(b, out, file)) return false;
  char found[128];
  // Only a file missing in every spelling gets a name derived from the header file. The header
  // file itself has nothing to be derived from and keeps the plain name, as does a file whose
  // look-up was ambiguous.
  if (file == ZFX_HEADER_FILE || zp_find(out, found, sizeof found) != ZP_MISSING) return true;
  char header[128];
  if (!zb_filename(b, header, ZFX_HEADER_FILE) || zp_find(header, found, sizeof found) != ZP_FOUND) return true;
  size_t n = std::strlen(found);
  // Without a dot and three characters at the end there is no extension to replace, so the plain
  // name in out stands.
  if (n < 4 || found[n - 4] != '.') return true;
  bool lower = true;
  // One capital letter in the header file's extension is enough to keep capitals: base.zhd leads
  // to base.zda, but base.Zhd to base.ZDA.
  for (size_t i = n - 3; i < n; i++) lower = lower && !(found[i] >= 'A' && found[i] <= 'Z');
  const char* ext = zfx_fileext(file);
  for (size_t i = 0; i < 3; i++) {
    char c = ext[i];
    found[n - 3 + i] = lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  std::memcpy(out, found, n + 1);
  return true;
}

bool zfx_try_again(uint32_t start, int16_t retry_time, zfx_compare compare) {
  // Unsigned subtraction keeps the elapsed time right even when the seconds counter wraps between
  // start and now.
  uint32_t elapsed = zp_seconds() - start;
  int32_t limit = retry_time;
  // A retry_time of -1 becomes 4294967295 here, which elapsed does not reach in practice; in the
  // signed comparison below, 3 < -1 ends the wait at once. A retry_time of 0 allows no further try
  // in either.
  if (compare == ZFX_UNSIGNED) return elapsed < static_cast<uint32_t>(limit);
  return static_cast<int32_t>(elapsed) < limit;
}

int zb_open_file(zfx_base* b, int file, zp_share share, zp_file** out) {
  char asked[128];
  if (!zb_filename(b, asked, file)) return ZB_NAME_TOO_LONG;
  // Where the file was found before, or the name as asked: a look-up of a
  // name that is there as given gives that name.
  bool remembered = b->found[file][0] && std::strcmp(b->asked[file], asked) == 0;
  int r = zp_open_found(remembered ? b->found[file] : asked, share, out);
  // Any result but a missing file is final here, including a refusal, which the caller may retry.
  // A remembered path that has gone falls through to a fresh look-up.
  if (r != ZP_NOT_THERE) {
    if (!remembered && r == ZP_OK && std::strlen(asked) < sizeof b->found[file]) {
      std::memcpy(b->asked[file], asked, sizeof asked);
      std::memcpy(b->found[file], asked, sizeof asked);
    }
    return r;
  }
  char name[128];
  if (!zb_open_name(b, name, file)) return ZB_NAME_TOO_LONG;
  r = zp_open_at(name, share, out, b->found[file], sizeof b->found[file]);
  // asked and found are valid only as a pair: asked is stored once found has been filled, and a
  // failure empties found, so the next call does not trust an old path.
  if (r == ZP_OK) std::memcpy(b->asked[file], asked, sizeof asked);
  else b->found[file][0] = '\0';
  return r;
}

int16_t zb_open_exclusive(zfx_base* b, int file, uint32_t start, int16_t retry_time, zp_file** out) {
  for (;;) {
    // The attempt comes before the time test, so the file is tried at least once even when start
    // lies so far back that files opened earlier used up the wait.
    int r = zb_open_file(b, file, ZP_DENY_RW, out);
    if (r == ZB_NAME_TOO_LONG) {
      zb_note_reason(b, file, ZFX_OSERROR_TOO_LONG);
      return ZFX_EXCLUSIVE_FAILED;
    }
    zb_note_open(b, file, r, r == ZP_OK ? *out : nullptr);
    if (r == ZP_OK) return ZFX_EXCLUSIVE_OK;
    // Only a denied access can pass with time; other failures end the loop at once.
    if (r != ZP_ACCESS_DENIED) return ZFX_EXCLUSIVE_FAILED;
    if (!zfx_try_again(start, retry_time, ZFX_SIGNED)) return ZFX_EXCLUSIVE_IN_USE;
  }
}

int16_t zb_filelen(zfx_base* b, int file, uint64_t* length) {
  *length = 0;
  zp_stream* s = zb_stream(b, file);
  if (!s) return ZFX_FILE_NOT_OPEN;
  int64_t n = zp_stream_length(s);
  if (n < 0) return ZFX_FILE_FAILED;
  *length = static_cast<uint64_t>(n);
  return ZFX_FILE_OK;
}

int16_t zb_fsinfo(zfx_base* b, zfx_fs_info* out) {
  *out = zfx_fs_info{};
  zp_stream* s = zb_stream(b, ZFX_HEADER_FILE);
  if (!s) return ZFX_FILE_NOT_OPEN;
  zp_fs_info fs;
  if (zp_stream_file_system(s, &fs) != 0) return ZFX_FILE_FAILED;
  static_assert(sizeof out->type == sizeof fs.type, "the same room for the type");
  std::memcpy(out->type, fs.type, sizeof fs.type);
  out->network = fs.network ? 1 : 0;
  return ZFX_FILE_OK;
}

int16_t zb_readfile(zfx_base* b, int file, uint64_t offset, void* buf, uint32_t length, uint32_t* got) {
  if (got) *got = 0;
  zp_stream* s = zb_stream(b, file);
  if (!s) return ZFX_FILE_NOT_OPEN;
  zp_stream_clearerr(s);
  // An offset above INT64_MAX would turn negative in the cast, so it is refused before the seek.
  if (offset > static_cast<uint64_t>(INT64_MAX) || zp_stream_seek(s, static_cast<int64_t>(offset), ZP_SEEK_SET) != 0)
    return ZFX_FILE_FAILED;
  size_t n = length == 0 ? 0 : zp_stream_read(s, buf, 1, length);
  if (got) *got = static_cast<uint32_t>(n);
  // A short read counts as a failure, but got still tells what arrived: 100 bytes asked for 40
  // before the end give got = 40 and ZFX_FILE_FAILED. zb_window_read relies on this to tell the
  // end of the file from an error.
  return n == length ? ZFX_FILE_OK : ZFX_FILE_FAILED;
}

int16_t zb_access(zfx_base* b, int file) {
  zp_stream* s = zb_stream(b, file);
  if (!s) return ZFX_ACCESS_NOT_OPEN;
  return zp_stream_read_only(s) ? ZFX_ACCESS_READ_ONLY : ZFX_ACCESS_READ_WRITE;
}

int32_t zb_oserror(zfx_base* b, int file, char* text, uint32_t cap) {
  int32_t reason = file >= 0 && file < ZFX_FILE_KINDS ? b->reasons[file] : ZFX_OSERROR_NONE;
  if (text && cap > 0) {
    // The text is emptied first, so the caller gets a valid string even when no reason is
    // recorded.
    text[0] = '\0';
    if (reason != ZFX_OSERROR_NONE) zp_error_text(reason, text, cap);
  }
  return reason;
}

int16_t zfx_lookup(const char* name, char* path, uint32_t cap) {
  // Missing arguments or a buffer without room share the code for a path that does not fit, and so
  // does any result of zp_find not named below.
  if (!name || !path || cap == 0) return ZFX_LOOKUP_TOO_LONG;
  int r = zp_find(name, path, cap);
  switch (r) {
    case ZP_FOUND: return ZFX_LOOKUP_FOUND;
    case ZP_MISSING: return ZFX_LOOKUP_MISSING;
    case ZP_ERROR_AMBIGUOUS: return ZFX_LOOKUP_AMBIGUOUS;
    default: return ZFX_LOOKUP_TOO_LONG;
  }
}
