// file.cpp: handles, sharing modes and byte-range locks on Windows.
//
// Files are opened with CreateFileW in the sharing mode asked for: deny none
// shares reading and writing with every other open, deny read and write
// shares nothing. An open that another open's sharing mode excludes fails
// with a sharing violation, which is reported as access denied. Names are
// UTF-8 and are converted for the system; the system's names ignore case
// already, so no lookup of our own is needed.
//
// A file that the system lets us read but not write (ERROR_ACCESS_DENIED,
// ERROR_WRITE_PROTECT for the read-write open: a read-only file, another
// user's, write-protected media) is opened for reading only. Deny none then
// shares reading and writing as before; deny read and write becomes deny
// write (FILE_SHARE_READ), which keeps out every exclusive opener and lets
// other readers in. Locks through such a handle are shared.
//
// Locks are LockFileEx locks that fail at once instead of waiting. They
// belong to the handle, as the open-file-description locks of the POSIX
// build do, and the handle keeps the same bookkeeping: a range held through
// the handle is granted again, unlocking a range not held through it is
// refused. The system does not let two locks of one handle overlap, so the
// handle locks only the bytes of a request that it does not lock already;
// such bytes stay locked until every held range over them is unlocked. All
// of a handle's locks are undone before it is closed, so that another
// process can take them at once (the system may release them late
// otherwise).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "../platform.h"

namespace {

constexpr int MAX_HELD = 8;       // ranges the callers hold through one handle
constexpr int MAX_SEGMENTS = 32;  // pieces locked at the system for them
constexpr int NAME_MAX_WIDE = 4096;
constexpr DWORD CHUNK = 1u << 30;  // largest single read or write

struct range {
  uint64_t start;
  uint64_t end;  // one past the last byte
};

bool overlap(const range& a, const range& b) { return a.start < b.end && b.start < a.end; }

}  // namespace

struct zp_file {
  HANDLE h;
  bool read_only;
  bool unsynced;  // written or resized since the last zp_sync
  int held_count;
  int segment_count;
  range held[MAX_HELD];          // ranges locked through this handle
  range segment[MAX_SEGMENTS];   // what the system has locked for them, disjoint
};

namespace {

thread_local int32_t last_error = 0;  // zp_error, for each thread

// Records the reason of a failure and passes the result on.
int failed(int32_t reason, int result) {
  last_error = reason;
  return result;
}

// name as UTF-16 in out; false when it is not valid UTF-8 or too long
// (the reason is recorded).
bool wide_name(const char* name, wchar_t* out, int cap) {
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out, cap) > 0) return true;
  DWORD e = GetLastError();
  last_error = e == ERROR_INSUFFICIENT_BUFFER ? ZP_ERROR_TOO_LONG : static_cast<int32_t>(e);
  return false;
}

bool writing_refused(DWORD e) { return e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT; }

bool missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

bool system_lock(const zp_file* f, const range& r) {
  OVERLAPPED ov = at(r.start);
  uint64_t len = r.end - r.start;
  DWORD flags = f->read_only ? LOCKFILE_FAIL_IMMEDIATELY : LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  return LockFileEx(f->h, flags, 0, static_cast<DWORD>(len), static_cast<DWORD>(len >> 32), &ov) != 0;
}

bool system_unlock(HANDLE h, const range& r) {
  OVERLAPPED ov = at(r.start);
  uint64_t len = r.end - r.start;
  return UnlockFileEx(h, 0, static_cast<DWORD>(len), static_cast<DWORD>(len >> 32), &ov) != 0;
}

int find_held(const zp_file* f, const range& r) {
  for (int i = 0; i < f->held_count; i++) {
    if (f->held[i].start == r.start && f->held[i].end == r.end) return i;
  }
  return -1;
}

// The first piece of [from, r.end) that no segment covers, or an empty range.
range next_uncovered(const zp_file* f, uint64_t from, uint64_t end) {
  for (;;) {
    if (from >= end) return {end, end};
    bool moved = false;
    for (int i = 0; i < f->segment_count; i++) {
      const range& s = f->segment[i];
      if (s.start <= from && from < s.end) {
        from = s.end;
        moved = true;
      }
    }
    if (!moved) break;
  }
  uint64_t stop = end;
  for (int i = 0; i < f->segment_count; i++) {
    const range& s = f->segment[i];
    if (s.start > from && s.start < stop) stop = s.start;
  }
  return {from, stop};
}

// Unlocks and forgets the segments from index first on.
void drop_segments_from(zp_file* f, int first) {
  while (f->segment_count > first) {
    f->segment_count--;
    system_unlock(f->h, f->segment[f->segment_count]);
  }
}

}  // namespace

int zp_open(const char* name, zp_share share, zp_file** out) {
  wchar_t wide[NAME_MAX_WIDE];
  if (!wide_name(name, wide, NAME_MAX_WIDE)) return ZP_FAILED;
  DWORD sharing = share == ZP_DENY_RW ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  bool read_only = false;
  HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION) return failed(static_cast<int32_t>(e), ZP_ACCESS_DENIED);
    if (!writing_refused(e)) return failed(static_cast<int32_t>(e), ZP_FAILED);
    // The reason reported is the read-write open's.
    DWORD read_sharing = share == ZP_DENY_RW ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    h = CreateFileW(wide, GENERIC_READ, read_sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return failed(static_cast<int32_t>(e), GetLastError() == ERROR_SHARING_VIOLATION ? ZP_ACCESS_DENIED : ZP_FAILED);
    }
    read_only = true;
    last_error = static_cast<int32_t>(e);
  }
  zp_file* f = static_cast<zp_file*>(zp_alloc(sizeof(zp_file)));
  if (!f) {
    CloseHandle(h);
    return failed(ERROR_NOT_ENOUGH_MEMORY, ZP_FAILED);
  }
  f->h = h;
  f->read_only = read_only;
  f->unsynced = false;
  f->held_count = 0;
  f->segment_count = 0;
  *out = f;
  return ZP_OK;
}

// Windows finds names without regard to case itself: the path is the name.
int zp_open_at(const char* name, zp_share share, zp_file** out, char* opened, size_t cap) {
  if (cap > 0) opened[0] = '\0';
  int r = zp_open(name, share, out);
  if (r == ZP_OK && std::strlen(name) < cap) std::strcpy(opened, name);
  return r;
}

int zp_open_found(const char* path, zp_share share, zp_file** out) {
  wchar_t wide[NAME_MAX_WIDE];
  if (wide_name(path, wide, NAME_MAX_WIDE) && GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES &&
      missing(GetLastError()))
    return ZP_NOT_THERE;
  return zp_open(path, share, out);
}

void zp_close(zp_file* f) {
  if (!f) return;
  drop_segments_from(f, 0);
  CloseHandle(f->h);
  zp_free(f);
}

bool zp_read_only(const zp_file* f) { return f->read_only; }

int32_t zp_error() { return last_error; }

void zp_clear_error() { last_error = 0; }

void zp_error_text(int32_t code, char* out, size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  const char* fixed = code == ZP_ERROR_AMBIGUOUS ? "more than one file matches the name without regard to letter case"
                      : code == ZP_ERROR_TOO_LONG ? "the name is too long"
                                                  : nullptr;
  if (fixed) {
    size_t n = 0;
    while (fixed[n] && n + 1 < cap) n++;
    for (size_t i = 0; i < n; i++) out[i] = fixed[i];
    out[n] = '\0';
    return;
  }
  wchar_t wide[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, wide, sizeof wide / sizeof wide[0], nullptr);
  // The system's messages end with a full stop and a line break.
  while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ' || wide[n - 1] == L'.')) n--;
  if (n == 0) {
    std::snprintf(out, cap, "system error %ld", static_cast<long>(code));
    return;
  }
  int got = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out, static_cast<int>(cap - 1), nullptr, nullptr);
  out[got > 0 ? got : 0] = '\0';
}

int zp_find(const char* name, char* out, size_t cap) {
  wchar_t wide[NAME_MAX_WIDE];
  size_t len = std::strlen(name);
  if (len + 1 > cap) return failed(ZP_ERROR_TOO_LONG, ZP_ERROR_TOO_LONG);
  if (!wide_name(name, wide, NAME_MAX_WIDE)) return last_error == ZP_ERROR_TOO_LONG ? ZP_ERROR_TOO_LONG : ZP_MISSING;
  std::memcpy(out, name, len + 1);
  // The system's names ignore letter case already.
  return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES ? ZP_FOUND : ZP_MISSING;
}

int zp_lock(zp_file* f, uint32_t offset, uint32_t length) {
  if (length == 0) return -1;
  range want = {offset, static_cast<uint64_t>(offset) + length};
  if (find_held(f, want) >= 0) return 0;
  if (f->held_count == MAX_HELD) return -1;
  int before = f->segment_count;
  uint64_t from = want.start;
  for (;;) {
    range piece = next_uncovered(f, from, want.end);
    if (piece.start >= piece.end) break;
    if (f->segment_count == MAX_SEGMENTS || !system_lock(f, piece)) {
      drop_segments_from(f, before);
      return -1;
    }
    f->segment[f->segment_count++] = piece;
    from = piece.end;
  }
  f->held[f->held_count++] = want;
  return 0;
}

int zp_unlock(zp_file* f, uint32_t offset, uint32_t length) {
  range r = {offset, static_cast<uint64_t>(offset) + length};
  int i = find_held(f, r);
  if (i < 0) return -1;
  f->held[i] = f->held[--f->held_count];
  int result = 0;
  for (int s = 0; s < f->segment_count;) {
    bool still_held = false;
    for (int k = 0; k < f->held_count; k++) {
      if (overlap(f->segment[s], f->held[k])) still_held = true;
    }
    if (still_held) {
      s++;
      continue;
    }
    if (!system_unlock(f->h, f->segment[s])) {
      result = -1;
      s++;
      continue;
    }
    f->segment[s] = f->segment[--f->segment_count];
  }
  return result;
}

int zp_set_size(zp_file* f, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return ZP_FAILED;
  f->unsynced = true;
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(f->h, FileEndOfFileInfo, &info, sizeof info)) return ZP_OK;
  last_error = static_cast<int32_t>(GetLastError());
  switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return ZP_ACCESS_DENIED;
    default:
      return ZP_FAILED;
  }
}

// Windows may give two writes in a row the same last-write time (it is
// kept lazily, and by some file systems at coarse steps): no stamp is exact.
int zp_file_stamp(zp_file* f, zp_stamp* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f->h, &info)) return failed(static_cast<int32_t>(GetLastError()), -1);
  *out = zp_stamp{};
  out->device = info.dwVolumeSerialNumber;
  out->file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  out->length = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  out->modified_s = info.ftLastWriteTime.dwHighDateTime;
  out->modified_ns = info.ftLastWriteTime.dwLowDateTime;
  out->exact = false;
  return 0;
}

int zp_file_system(zp_file* f, zp_fs_info* out) {
  *out = zp_fs_info{};
  wchar_t type[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(f->h, nullptr, 0, nullptr, nullptr, nullptr, type, MAX_PATH + 1))
    return failed(static_cast<int32_t>(GetLastError()), -1);
  for (size_t i = 0; i + 1 < sizeof out->type && type[i]; i++) out->type[i] = static_cast<char>(type[i] & 0x7F);
  // A volume of a remote computer: its file system is reported as the
  // server's (NTFS, say); the handle's remote flag tells.
  FILE_REMOTE_PROTOCOL_INFO remote = {};
  out->network = GetFileInformationByHandleEx(f->h, FileRemoteProtocolInfo, &remote, sizeof remote) != 0;
  return 0;
}

int64_t zp_length(zp_file* f) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f->h, &size)) return -1;
  return size.QuadPart;
}

int zp_delete(const char* name) {
  wchar_t wide[NAME_MAX_WIDE];
  if (!wide_name(name, wide, NAME_MAX_WIDE)) return -1;
  if (DeleteFileW(wide)) return 0;
  DWORD e = GetLastError();
  return missing(e) ? ZP_MISSING : failed(static_cast<int32_t>(e), -1);
}

// Renames go to the disk before MoveFileExW returns (write-through). The
// system refuses to rename a file that is open, or to replace one, unless
// every open of it shares deletion, which the library's opens do not:
// callers close both files first (ZP_RENAME_OPEN_FILES).
int zp_rename(const char* from, const char* to) {
  wchar_t wide_from[NAME_MAX_WIDE], wide_to[NAME_MAX_WIDE];
  if (!wide_name(from, wide_from, NAME_MAX_WIDE) || !wide_name(to, wide_to, NAME_MAX_WIDE)) return -1;
  return MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

// The folder is opened as a directory (backup semantics) and flushed like a
// file: its entries go to the disk with it.
int zp_sync_folder(const char* name) {
  wchar_t wide[NAME_MAX_WIDE];
  if (!wide_name(name, wide, NAME_MAX_WIDE)) return -1;
  wchar_t* cut = nullptr;
  for (wchar_t* p = wide; *p; p++) {
    if (*p == L'/' || *p == L'\\' || *p == L':') cut = p;
  }
  if (!cut) {
    wide[0] = L'.';
    wide[1] = L'\0';
  } else if (*cut == L':') {
    cut[1] = L'.';
    cut[2] = L'\0';
  } else if (cut == wide || cut[-1] == L':') {
    cut[1] = L'\0';  // the root: keep its separator
  } else {
    cut[0] = L'\0';
  }
  HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  bool ok = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok ? 0 : -1;
}

int64_t zp_file_length(const char* name) {
  wchar_t wide[NAME_MAX_WIDE];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!wide_name(name, wide, NAME_MAX_WIDE)) return -2;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? -1 : -2;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int64_t zp_file_length_as_given(const char* name) { return zp_file_length(name); }

int zp_sync(zp_file* f) {
  if (!f->unsynced) return 0;
  if (!FlushFileBuffers(f->h)) {
    last_error = static_cast<int32_t>(GetLastError());
    return -1;
  }
  f->unsynced = false;
  return 0;
}

int64_t zp_pread(zp_file* f, void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    DWORD want = n - done > CHUNK ? CHUNK : static_cast<DWORD>(n - done);
    OVERLAPPED ov = at(offset + done);
    DWORD got = 0;
    if (!ReadFile(f->h, static_cast<char*>(buf) + done, want, &got, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      last_error = static_cast<int32_t>(GetLastError());
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

int64_t zp_pwrite(zp_file* f, const void* buf, size_t n, uint64_t offset) {
  if (n > 0) f->unsynced = true;
  size_t done = 0;
  while (done < n) {
    DWORD want = n - done > CHUNK ? CHUNK : static_cast<DWORD>(n - done);
    OVERLAPPED ov = at(offset + done);
    DWORD put = 0;
    if (!WriteFile(f->h, static_cast<const char*>(buf) + done, want, &put, &ov) || put == 0) {
      last_error = put == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : static_cast<int32_t>(GetLastError());
      return done ? static_cast<int64_t>(done) : -1;
    }
    done += put;
  }
  return static_cast<int64_t>(done);
}

uint32_t zp_seconds() { return static_cast<uint32_t>(GetTickCount64() / 1000); }
