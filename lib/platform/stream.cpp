// stream.cpp: buffered binary streams over a handle.
//
// The buffer is a window on the file: bytes [base, base + len) of the file
// are in buf, of which buf[dlo, dhi) are pending output not yet handed to the
// system. A read serves from the window and refills it at the position when
// it runs out; a write goes into the window while it stays contiguous with
// what the window holds and fits in it. Buffering can be switched while the
// stream is open, which is why the C library's streams are not used.
//
// A seek writes out pending output and forgets the window, so a read after a
// seek takes the file's current bytes, which other processes may have
// changed. A lazy stream (a file opened deny read and write, which nobody
// else can look at) keeps its window, pending output included, across seeks
// that stay inside it, and a write that lands in the buffer past the window
// first brings the window up to it from the file.
//
// Every transfer is a positioned read or write at the stream's position: a
// seek itself costs no system call. A read of at least a buffer's length
// that the window cannot serve goes straight to the caller's memory, and
// so does one whose filling of the buffer failed (the buffer reaches past
// it, perhaps into bytes another process holds locked).
#include <cstdlib>
#include <atomic>
#include <cstring>

#include "platform.h"

struct zp_stream {
  zp_file* f;
  unsigned char* buf;
  size_t cap;
  void* kept;  // buffer freed at close
  bool unbuffered;
  bool lazy;
  bool eof;
  bool err;
  bool lost;  // some pending output could not be written: close reports it
  uint64_t pos;
  uint64_t base;
  size_t len;
  size_t dlo;
  size_t dhi;
  uint64_t written;  // zp_stream_written
  zp_stream* prev;
  zp_stream* next;
  unsigned char own[ZP_STREAM_BUFFER];
};

namespace {

// Every open stream, so that the end of the process writes out what they
// hold. Handles of different bases may open and close streams from
// different threads at once: the list is changed while holding a spin
// lock (a few pointer moves; a spin lock needs nothing of the C++ run-time
// library, which C programs linking the static library do not have).
zp_stream* open_streams = nullptr;
bool exit_hook_set = false;
std::atomic_flag open_streams_busy = ATOMIC_FLAG_INIT;

void hold_list() {
  while (open_streams_busy.test_and_set(std::memory_order_acquire)) {
  }
}

void release_list() { open_streams_busy.clear(std::memory_order_release); }

void close_all_at_exit() {
  for (;;) {
    hold_list();
    zp_stream* s = open_streams;
    release_list();
    if (!s) return;
    zp_stream_close(s);
  }
}

void link_stream(zp_stream* s) {
  hold_list();
  s->next = open_streams;
  if (open_streams) open_streams->prev = s;
  open_streams = s;
  if (!exit_hook_set) {
    std::atexit(close_all_at_exit);
    exit_hook_set = true;
  }
  release_list();
}

void unlink_stream(zp_stream* s) {
  hold_list();
  if (s->prev) s->prev->next = s->next;
  else open_streams = s->next;
  if (s->next) s->next->prev = s->prev;
  release_list();
}

bool dirty(const zp_stream* s) { return s->dhi > s->dlo; }

// Hands pending output to the system; the window stays. 0 or -1.
int write_out(zp_stream* s) {
  if (!dirty(s)) return 0;
  size_t n = s->dhi - s->dlo;
  int64_t w = zp_pwrite(s->f, s->buf + s->dlo, n, s->base + s->dlo);
  s->dlo = s->dhi = 0;
  if (w != static_cast<int64_t>(n)) {
    s->err = true;
    s->lost = true;
    s->len = 0;  // what the window holds is no longer what the file holds
    return -1;
  }
  return 0;
}

int forget_window(zp_stream* s) {
  int r = write_out(s);
  s->len = 0;
  s->base = s->pos;
  return r;
}

bool in_window(const zp_stream* s, uint64_t p) { return p >= s->base && p < s->base + s->len; }

// Bytes buf[lo, hi) have just been written: they join the pending output
// (which stays one range) and the window.
void mark_pending(zp_stream* s, size_t lo, size_t hi) {
  if (dirty(s)) {
    if (lo < s->dlo) s->dlo = lo;
    if (hi > s->dhi) s->dhi = hi;
  } else {
    s->dlo = lo;
    s->dhi = hi;
  }
  if (hi > s->len) s->len = hi;
}

// A lazy stream's write that lands inside the buffer but past what the
// window holds: the window takes the file's bytes up to there, so that the
// write joins the pending output instead of writing it out. Nobody else can
// change the file, and all of this stream's own output outside the window
// has been handed to the system, so those bytes are the file's. Past the
// file's end the window holds zeros, as the file will once the write lands.
// False when the write does not land there or the file cannot be read.
bool fill_gap(zp_stream* s) {
  if (s->pos <= s->base + s->len || s->pos >= s->base + s->cap) return false;
  int64_t r = zp_pread(s->f, s->buf + s->len, s->cap - s->len, s->base + s->len);
  if (r < 0) return false;
  size_t have = s->len + static_cast<size_t>(r);
  size_t need = static_cast<size_t>(s->pos - s->base);
  if (have < need) {
    std::memset(s->buf + have, 0, need - have);
    have = need;
  }
  s->len = have;
  return true;
}

// Reads n bytes at the stream's position straight into dst, past the
// buffer, and moves the position on: how many came (a failure is marked
// and counts as none).
size_t read_direct(zp_stream* s, unsigned char* dst, size_t n) {
  int64_t r = zp_pread(s->f, dst, n, s->pos);
  if (r < 0) {
    s->err = true;
    r = 0;
  }
  s->pos += static_cast<uint64_t>(r);
  return static_cast<size_t>(r);
}

}  // namespace

zp_stream* zp_stream_attach(zp_file* f) {
  if (!f) return nullptr;
  zp_stream* s = static_cast<zp_stream*>(zp_alloc(sizeof(zp_stream)));
  if (!s) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->f = f;
  s->buf = s->own;
  s->cap = ZP_STREAM_BUFFER;
  link_stream(s);
  return s;
}

int zp_stream_close(zp_stream* s) {
  if (!s) return -1;
  int r = write_out(s);
  if (s->lost) r = -1;
  unlink_stream(s);
  zp_close(s->f);
  zp_free(s->kept);
  zp_free(s);
  return r;
}

int zp_stream_setbuf(zp_stream* s, void* buf, zp_buffering mode, size_t size) {
  int r = forget_window(s);
  s->unbuffered = mode == ZP_UNBUFFERED;
  if (buf && size > 0) {
    s->buf = static_cast<unsigned char*>(buf);
    s->cap = size;
  } else {
    s->buf = s->own;
    s->cap = ZP_STREAM_BUFFER;
  }
  return r;
}

void zp_stream_keep_buffer(zp_stream* s, void* buf) {
  if (s->kept != buf) zp_free(s->kept);
  s->kept = buf;
}

void* zp_stream_kept_buffer(zp_stream* s) { return s->kept; }

void zp_stream_set_lazy(zp_stream* s, bool lazy) { s->lazy = lazy; }

int zp_stream_seek(zp_stream* s, int64_t offset, zp_whence whence) {
  int64_t from = 0;
  if (whence == ZP_SEEK_CUR) {
    from = static_cast<int64_t>(s->pos);
  } else if (whence == ZP_SEEK_END) {
    if (write_out(s) != 0) return -1;
    from = zp_length(s->f);
    if (from < 0) return -1;
  }
  if ((offset < 0 && from + offset < 0) || (offset > 0 && from > INT64_MAX - offset)) return -1;
  uint64_t target = static_cast<uint64_t>(from + offset);
  int r = 0;
  if (!s->lazy) {
    r = write_out(s);
    s->len = 0;
    s->base = target;
  } else if (target < s->base || target >= s->base + s->cap) {
    r = write_out(s);
  }
  s->pos = target;
  s->eof = false;
  return r;
}

int64_t zp_stream_tell(zp_stream* s) { return static_cast<int64_t>(s->pos); }

size_t zp_stream_buffered(zp_stream* s) {
  if (s->unbuffered || (!s->lazy && dirty(s)) || !in_window(s, s->pos)) return 0;
  return static_cast<size_t>(s->base + s->len - s->pos);
}

void zp_stream_rewind(zp_stream* s) {
  zp_stream_seek(s, 0, ZP_SEEK_SET);
  s->eof = false;
  s->err = false;
}

size_t zp_stream_read(zp_stream* s, void* out, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  size_t total = size * count;
  size_t done = 0;
  unsigned char* dst = static_cast<unsigned char*>(out);
  if (!s->unbuffered && (s->lazy || !dirty(s)) && s->pos >= s->base) {
    // All of it in the window (the common case): one copy.
    size_t off = static_cast<size_t>(s->pos - s->base);
    if (off <= s->len && total <= s->len - off) {
      std::memcpy(dst, s->buf + off, total);
      s->pos += total;
      return count;
    }
  }
  if (s->unbuffered) {
    done = read_direct(s, dst, total);
  } else {
    if (!s->lazy && write_out(s) != 0) return 0;
    while (done < total) {
      if (in_window(s, s->pos)) {
        size_t off = static_cast<size_t>(s->pos - s->base);
        size_t n = s->len - off;
        if (n > total - done) n = total - done;
        std::memcpy(dst + done, s->buf + off, n);
        done += n;
        s->pos += n;
        continue;
      }
      if (write_out(s) != 0) break;
      if (total - done >= s->cap) {
        // What is left fills the buffer or more: it goes straight to the
        // caller, in one read, and the window stays as it was.
        done += read_direct(s, dst + done, total - done);
        break;
      }
      s->base = s->pos;
      int64_t r = zp_pread(s->f, s->buf, s->cap, s->pos);
      if (r < 0) {
        // The buffer reaches past what was asked for, maybe into bytes that
        // another process holds locked, which Windows refuses to read: what
        // was asked for is read by itself.
        s->len = 0;
        done += read_direct(s, dst + done, total - done);
        break;
      }
      s->len = static_cast<size_t>(r);
      if (s->len == 0) break;
    }
  }
  if (done < total) s->eof = true;
  return done / size;
}

size_t zp_stream_write(zp_stream* s, const void* in, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  size_t total = size * count;
  s->written += total;
  const unsigned char* src = static_cast<const unsigned char*>(in);
  if (!s->unbuffered && s->pos >= s->base && s->pos <= s->base + s->len) {
    // All of it joins the window (the common case): one copy.
    size_t off = static_cast<size_t>(s->pos - s->base);
    if (total <= s->cap - off) {
      std::memcpy(s->buf + off, src, total);
      mark_pending(s, off, off + total);
      s->pos += total;
      return count;
    }
  }
  bool direct = s->unbuffered || (!s->lazy && total >= s->cap);
  if (direct) {
    // Unbuffered, or as much as the buffer holds or more on a shared file:
    // pending output first, then the bytes go to the system in one write.
    if (!s->unbuffered) {
      if (write_out(s) != 0) return 0;
      s->len = 0;
    }
    int64_t w = zp_pwrite(s->f, src, total, s->pos);
    if (w < 0) w = 0;
    if (static_cast<size_t>(w) < total) s->err = true;
    s->pos += static_cast<uint64_t>(w);
    s->base = s->pos;
    return static_cast<size_t>(w) / size;
  }
  size_t done = 0;
  while (done < total) {
    bool fits = s->pos >= s->base && s->pos <= s->base + s->len && s->pos < s->base + s->cap;
    if (!fits) {
      if (s->lazy && fill_gap(s)) continue;
      if (write_out(s) != 0) break;
      s->base = s->pos;
      s->len = 0;
      continue;
    }
    size_t off = static_cast<size_t>(s->pos - s->base);
    size_t n = s->cap - off;
    if (n > total - done) n = total - done;
    std::memcpy(s->buf + off, src + done, n);
    mark_pending(s, off, off + n);
    done += n;
    s->pos += n;
  }
  return done / size;
}

int zp_stream_putc(zp_stream* s, int byte) {
  unsigned char b = static_cast<unsigned char>(byte);
  return zp_stream_write(s, &b, 1, 1) == 1 ? b : -1;
}

int zp_stream_flush(zp_stream* s) {
  int r = write_out(s);
  if (!s->lazy) {
    s->len = 0;
    s->base = s->pos;
  }
  return r;
}

int zp_stream_sync(zp_stream* s) {
  int r = zp_stream_flush(s);
  if (zp_sync(s->f) != 0) r = -1;
  return r;
}

bool zp_stream_eof(zp_stream* s) { return s->eof; }
bool zp_stream_error(zp_stream* s) { return s->err; }

void zp_stream_clearerr(zp_stream* s) {
  s->eof = false;
  s->err = false;
}

uint64_t zp_stream_written(const zp_stream* s) { return s->written; }

bool zp_same_stamp(const zp_stamp& a, const zp_stamp& b) {
  return a.exact && b.exact && a.device == b.device && a.file == b.file && a.length == b.length &&
         a.modified_s == b.modified_s && a.modified_ns == b.modified_ns && a.changed_s == b.changed_s &&
         a.changed_ns == b.changed_ns;
}

int zp_stream_stamp(zp_stream* s, zp_stamp* out) {
  if (write_out(s) != 0) return -1;
  return zp_file_stamp(s->f, out);
}

int zp_stream_file_system(zp_stream* s, zp_fs_info* out) { return zp_file_system(s->f, out); }

bool zp_network_type(const char* type) {
  // A file system in user space (fuse.*) counts among them unless known to
  // be local: what it serves may come from anywhere.
  static const char* const NETWORK[] = {"nfs",   "nfs4",  "cifs",  "smb3",  "smbfs",  "ceph",     "glusterfs",
                                        "9p",    "afs",   "lustre", "gpfs", "ocfs2",  "gfs2",     "beegfs",
                                        "orangefs", "coda", "davfs", "ncpfs", "virtiofs"};
  static const char* const LOCAL_FUSE[] = {"fuse.fuse-overlayfs", "fuse.bindfs", "fuse.ntfs-3g", "fuseblk"};
  for (const char* t : NETWORK) {
    if (std::strcmp(type, t) == 0) return true;
  }
  if (std::strncmp(type, "fuse", 4) != 0) return false;
  for (const char* t : LOCAL_FUSE) {
    if (std::strcmp(type, t) == 0) return false;
  }
  return true;
}

int zp_stream_set_size(zp_stream* s, uint64_t size) {
  s->written += 1;
  if (forget_window(s) != 0) return ZP_FAILED;
  return zp_set_size(s->f, size);
}

int64_t zp_stream_length(zp_stream* s) {
  if (write_out(s) != 0) return -1;
  return zp_length(s->f);
}

int zp_stream_lock(zp_stream* s, uint32_t offset, uint32_t length) {
  if (write_out(s) != 0) return -1;
  return zp_lock(s->f, offset, length);
}

int zp_stream_unlock(zp_stream* s, uint32_t offset, uint32_t length) {
  if (write_out(s) != 0) return -1;
  return zp_unlock(s->f, offset, length);
}

bool zp_stream_read_only(const zp_stream* s) { return zp_read_only(s->f); }
