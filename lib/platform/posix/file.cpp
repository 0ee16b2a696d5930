// file.cpp: handles, sharing modes and byte-range locks on POSIX systems.
//
// Every lock is an open-file-description lock (F_OFD_SETLK, never the
// waiting form), so it belongs to the open file, not to the process, and it
// conflicts with classic record locks that other programs take on the same
// bytes. The sharing mode of an open is a lock on the single byte at
// SHARE_BYTE, far beyond every 32-bit offset: deny none holds a read lock
// there, deny read and write a write lock.
//
// A file that the system lets us read but not write (EACCES, EPERM, EROFS
// for the read-write open) is opened for reading only. The system takes no
// write lock through such a descriptor, so its locks are read locks: a
// shared lock on a region still keeps out every program that takes the
// region's write lock to change what lies there, and a read lock on the
// sharing byte, asked for deny read and write, keeps out every exclusive
// opener (a deny-write open) while other readers share it.
//
// Built with ZFX_WINDOWS_LOCKS (for tests only), a read or write of bytes
// that another open file holds locked fails, as it does on Windows, where
// only the holder of a locked range may read and write it: before each
// transfer the layer asks with F_OFD_GETLK whether another open file (in
// this process or another, with an open-file-description lock or a classic
// record lock) holds a lock that the transfer would break. A read is
// refused by a write lock elsewhere, a write by any lock elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "../platform.h"
#include "lookup.h"
#include "syscalls.h"

namespace {

int sys_open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int sys_setlk(int fd, struct flock* fl) { return fcntl(fd, F_OFD_SETLK, fl); }
int sys_getlk(int fd, struct flock* fl) { return fcntl(fd, F_OFD_GETLK, fl); }
int sys_fstat(int fd, struct stat* st) { return fstat(fd, st); }
int sys_stat(const char* path, struct stat* st) { return stat(path, st); }

long sys_fs_type(int fd) {
#ifdef __linux__
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return -1;
  return static_cast<long>(fs.f_type);
#else
  (void)fd;
  return -1;
#endif
}
int sys_lstat(const char* path, struct stat* st) { return lstat(path, st); }

// Data and the length needed to read it back; the file's times need not
// reach the disk with them.
int sys_sync(int fd) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  return fdatasync(fd);
#else
  return fsync(fd);
#endif
}

}  // namespace

const zp_posix_calls zp_posix_defaults = {
    .open = sys_open,
    .close = close,
    .pread = pread,
    .pwrite = pwrite,
    .ftruncate = ftruncate,
    .fstat = sys_fstat,
    .fs_type = sys_fs_type,
    .stat = sys_stat,
    .lstat = sys_lstat,
    .sync = sys_sync,
    .unlink = unlink,
    .rename = rename,
    .setlk = sys_setlk,
    .getlk = sys_getlk,
};
zp_posix_calls zp_posix = zp_posix_defaults;

namespace {

constexpr off_t SHARE_BYTE = 0x4000000000000000LL;
constexpr int MAX_HELD = 8;

struct held_range {
  uint32_t offset;
  uint32_t length;
};

}  // namespace

struct zp_file {
  int fd;
  bool read_only;
  bool unsynced;  // written or resized since the last zp_sync
  int held_count;
  held_range held[MAX_HELD];  // ranges locked through this handle
  int exact;                  // zp_stamp.exact of the file, -1 until asked
};

namespace {

thread_local int32_t last_error = 0;  // zp_error, for each thread

// Records the reason of a failure and passes the result on.
int failed(int32_t reason, int result) {
  last_error = reason;
  return result;
}

// The read-write open was refused for want of the right to write, not
// because the file cannot be had at all.
bool writing_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

int open_path(const char* path, int flags) {
  int fd;
  do {
    fd = zp_posix.open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int sync_fd(int fd) {
  int r;
  do {
    r = zp_posix.sync(fd);
  } while (r < 0 && errno == EINTR);
  return r;
}

int ofd_lock(int fd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do {
    r = zp_posix.setlk(fd, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool refused(int err) { return err == EAGAIN || err == EACCES; }

#ifdef ZFX_WINDOWS_LOCKS
// Whether another open file holds a lock that a transfer of n bytes at
// offset breaks: probe is F_RDLCK for a read, F_WRLCK for a write.
bool locked_elsewhere(int fd, uint64_t offset, size_t n, short probe) {
  if (n == 0) return false;
  struct flock fl = {};
  fl.l_type = probe;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(n);
  if (zp_posix.getlk(fd, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}
#endif

int find_held(const zp_file* f, uint32_t offset, uint32_t length) {
  for (int i = 0; i < f->held_count; i++) {
    if (f->held[i].offset == offset && f->held[i].length == length) return i;
  }
  return -1;
}

}  // namespace

namespace {

// zp_open of a path found: created when missing if create, else
// ZP_NOT_THERE.
int open_found(const char* path, zp_share share, zp_file** out, bool create) {
  bool read_only = false;
  int fd = open_path(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0));
  if (fd < 0 && !create && errno == ENOENT) return ZP_NOT_THERE;
  if (fd < 0) {
    int err = errno;
    // The reason reported is the read-write open's: a file missing from a
    // folder we may not write is one that could not be created.
    if (!writing_refused(err)) return failed(err, ZP_FAILED);
    fd = open_path(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(err, ZP_FAILED);
    read_only = true;
    last_error = err;
  }
  // Read only, deny read and write is a read lock too (deny write).
  short type = share == ZP_DENY_RW && !read_only ? F_WRLCK : F_RDLCK;
  if (ofd_lock(fd, type, SHARE_BYTE, 1) != 0) {
    int err = errno;
    zp_posix.close(fd);
    return failed(err, refused(err) ? ZP_ACCESS_DENIED : ZP_FAILED);
  }
  zp_file* f = static_cast<zp_file*>(zp_alloc(sizeof(zp_file)));
  if (!f) {
    zp_posix.close(fd);
    return failed(ENOMEM, ZP_FAILED);
  }
  f->fd = fd;
  f->read_only = read_only;
  f->unsynced = false;
  f->held_count = 0;
  f->exact = -1;
  *out = f;
  return ZP_OK;
}

}  // namespace

int zp_open_found(const char* path, zp_share share, zp_file** out) { return open_found(path, share, out, false); }

int zp_open_at(const char* name, zp_share share, zp_file** out, char* opened, size_t cap) {
  char path[PATH_MAX];
  if (cap > 0) opened[0] = '\0';
  int found = zp_lookup(name, path, sizeof path);
  if (found != 0) return failed(found, ZP_FAILED);
  int r = open_found(path, share, out, true);
  if (r == ZP_OK && std::strlen(path) < cap) std::strcpy(opened, path);
  return r;
}

int zp_open(const char* name, zp_share share, zp_file** out) { return zp_open_at(name, share, out, nullptr, 0); }

bool zp_read_only(const zp_file* f) { return f->read_only; }

int32_t zp_error() { return last_error; }

void zp_clear_error() { last_error = 0; }

void zp_error_text(int32_t code, char* out, size_t cap) {
  if (cap == 0) return;
  const char* text = code == ZP_ERROR_AMBIGUOUS ? "more than one file matches the name without regard to letter case"
                     : code == ZP_ERROR_TOO_LONG ? "the name is too long"
                                                 : std::strerror(code);
  std::strncpy(out, text, cap - 1);
  out[cap - 1] = '\0';
}

int zp_find(const char* name, char* out, size_t cap) {
  int found = zp_lookup(name, out, cap);
  if (found != 0) return failed(found, found);
  struct stat st;
  if (zp_posix.lstat(out, &st) == 0) return ZP_FOUND;
  return ZP_MISSING;
}

void zp_close(zp_file* f) {
  if (!f) return;
  zp_posix.close(f->fd);  // gives up every lock taken through this open file
  zp_free(f);
}

int zp_lock(zp_file* f, uint32_t offset, uint32_t length) {
  if (length == 0) return -1;
  if (find_held(f, offset, length) >= 0) return 0;
  if (f->held_count == MAX_HELD) return -1;
  if (ofd_lock(f->fd, f->read_only ? F_RDLCK : F_WRLCK, offset, length) != 0) return -1;
  f->held[f->held_count++] = {offset, length};
  return 0;
}

int zp_unlock(zp_file* f, uint32_t offset, uint32_t length) {
  int i = find_held(f, offset, length);
  if (i < 0) return -1;
  if (ofd_lock(f->fd, F_UNLCK, offset, length) != 0) return -1;
  f->held[i] = f->held[--f->held_count];
  return 0;
}

int zp_set_size(zp_file* f, uint64_t size) {
  if (size > static_cast<uint64_t>(LLONG_MAX)) return ZP_FAILED;
  f->unsynced = true;
  int r;
  do {
    r = zp_posix.ftruncate(f->fd, static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ZP_OK;
  last_error = errno;
  return (errno == EACCES || errno == EPERM || errno == ETXTBSY) ? ZP_ACCESS_DENIED
                                                                  : ZP_FAILED;
}

namespace {

// Linux gives the first change of a file after its times were read a time
// of its own, later than every time handed out before, on these file
// systems from version 6.13 on (their multigrain timestamps). Elsewhere
// two changes within one tick of the coarse clock (a few milliseconds) may
// get the same time, so that a stamp cannot prove a file unchanged.
bool exact_times(long fs_type) {
#ifdef __linux__
  constexpr long EXT4 = 0xEF53, XFS = 0x58465342, BTRFS = 0x9123683E, TMPFS = 0x01021994;
  if (fs_type != EXT4 && fs_type != XFS && fs_type != BTRFS && fs_type != TMPFS) return false;
  static std::atomic<int> kernel_ok{-1};  // read once; a race only reads it twice
  int ok = kernel_ok.load(std::memory_order_relaxed);
  if (ok < 0) {
    struct utsname u;
    int major = 0, minor = 0;
    ok = uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 13));
    kernel_ok.store(ok, std::memory_order_relaxed);
  }
  return ok == 1;
#else
  (void)fs_type;
  return false;
#endif
}

}  // namespace

int zp_file_stamp(zp_file* f, zp_stamp* out) {
  struct stat st;
  if (zp_posix.fstat(f->fd, &st) != 0) return failed(errno, -1);
  *out = zp_stamp{};
  out->device = static_cast<uint64_t>(st.st_dev);
  out->file = static_cast<uint64_t>(st.st_ino);
  out->length = static_cast<uint64_t>(st.st_size);
#ifdef __APPLE__
  out->modified_s = st.st_mtimespec.tv_sec;
  out->modified_ns = st.st_mtimespec.tv_nsec;
  out->changed_s = st.st_ctimespec.tv_sec;
  out->changed_ns = st.st_ctimespec.tv_nsec;
#else
  out->modified_s = st.st_mtim.tv_sec;
  out->modified_ns = st.st_mtim.tv_nsec;
  out->changed_s = st.st_ctim.tv_sec;
  out->changed_ns = st.st_ctim.tv_nsec;
#endif
  if (f->exact < 0) f->exact = exact_times(zp_posix.fs_type(f->fd));  // the file system stays
  out->exact = f->exact == 1;
  return 0;
}

int zp_file_system(zp_file* f, zp_fs_info* out) {
  *out = zp_fs_info{};
  struct stat st;
  if (zp_posix.fstat(f->fd, &st) != 0) return failed(errno, -1);
#ifdef __linux__
  // The mount table names each mount's device (major:minor, the fourth
  // field) and, after " - ", its type.
  std::FILE* table = std::fopen("/proc/self/mountinfo", "r");
  if (!table) return 0;
  char line[4096];
  unsigned want_major = major(st.st_dev), want_minor = minor(st.st_dev);
  while (std::fgets(line, sizeof line, table)) {
    unsigned id, parent, maj, min;
    if (std::sscanf(line, "%u %u %u:%u", &id, &parent, &maj, &min) != 4) continue;
    if (maj != want_major || min != want_minor) continue;
    const char* dash = std::strstr(line, " - ");
    if (!dash) continue;
    char type[sizeof out->type];
    if (std::sscanf(dash + 3, "%47s", type) != 1) continue;
    std::memcpy(out->type, type, sizeof type);
    out->network = zp_network_type(type);
  }
  std::fclose(table);
#endif
  return 0;
}

int64_t zp_length(zp_file* f) {
  struct stat st;
  if (zp_posix.fstat(f->fd, &st) != 0) return -1;
  return st.st_size;
}

int zp_delete(const char* name) {
  char path[PATH_MAX];
  int found = zp_lookup(name, path, sizeof path);
  if (found != 0) return failed(found, -1);
  if (zp_posix.unlink(path) == 0) return 0;
  if (errno == ENOENT) return ZP_MISSING;
  return failed(errno, -1);
}

int zp_sync(zp_file* f) {
  if (!f->unsynced) return 0;
  if (sync_fd(f->fd) != 0) return failed(errno, -1);
  f->unsynced = false;
  return 0;
}

int zp_rename(const char* from, const char* to) {
  char from_path[PATH_MAX], to_path[PATH_MAX];
  if (zp_lookup(from, from_path, sizeof from_path) != 0 || zp_lookup(to, to_path, sizeof to_path) != 0) return -1;
  return zp_posix.rename(from_path, to_path) == 0 ? 0 : -1;
}

// A folder's entries reach the disk when the folder itself is flushed: a
// flush of a file puts its bytes there, not the name that leads to it.
// Only the folder is looked up: the file itself may be gone, or have
// another spelling beside it.
int zp_sync_folder(const char* name) {
  char folder[PATH_MAX], path[PATH_MAX];
  const char* slash = std::strrchr(name, '/');
  if (!slash) {
    std::snprintf(path, sizeof path, ".");
  } else {
    size_t n = slash == name ? 1 : static_cast<size_t>(slash - name);
    if (n + 1 > sizeof folder) return -1;
    std::memcpy(folder, name, n);
    folder[n] = '\0';
    if (zp_lookup(folder, path, sizeof path) != 0) return -1;
  }
  int fd = open_path(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = sync_fd(fd);
  zp_posix.close(fd);
  return r == 0 ? 0 : -1;
}

int64_t zp_file_length_as_given(const char* name) {
  struct stat st;
  if (zp_posix.stat(name, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
  return S_ISREG(st.st_mode) ? st.st_size : -2;
}

int64_t zp_file_length(const char* name) {
  char path[PATH_MAX];
  if (zp_lookup(name, path, sizeof path) != 0) return -2;
  return zp_file_length_as_given(path);
}

int64_t zp_pread(zp_file* f, void* buf, size_t n, uint64_t offset) {
#ifdef ZFX_WINDOWS_LOCKS
  if (locked_elsewhere(f->fd, offset, n, F_RDLCK)) {
    errno = EACCES;
    return -1;
  }
#endif
  size_t done = 0;
  while (done < n) {
    ssize_t r = zp_posix.pread(f->fd, static_cast<char*>(buf) + done, n - done,
                      static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      last_error = errno;
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t zp_pwrite(zp_file* f, const void* buf, size_t n, uint64_t offset) {
#ifdef ZFX_WINDOWS_LOCKS
  if (locked_elsewhere(f->fd, offset, n, F_WRLCK)) {
    errno = EACCES;
    return -1;
  }
#endif
  if (n > 0) f->unsynced = true;
  size_t done = 0;
  while (done < n) {
    ssize_t r = zp_posix.pwrite(f->fd, static_cast<const char*>(buf) + done, n - done,
                       static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      last_error = r < 0 ? errno : ENOSPC;
      return done ? static_cast<int64_t>(done) : -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

uint32_t zp_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}
