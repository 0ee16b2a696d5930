// power_cut.cpp: the recording layer and what a disk holds after the cut
// (see power_cut.h).
#ifndef _WIN32
#include "power_cut.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "platform/posix/syscalls.h"
#include "zfx.h"

namespace {

// The unit in which a pending write reaches the disk or is lost. A write of 1,000 bytes at offset
// 100 touches sectors 0 to 2, as its last byte is at 1,099.
constexpr uint64_t SECTOR = 512;

// The vectors ids and length run parallel to trace.files: one index names the same file in all
// three, so an entry must be added to all of them together.
struct layer_state {
  power_options options;
  power_trace trace;
  std::map<int, uint32_t> fd_file;           // descriptors and the files they are open on
  std::vector<std::pair<dev_t, ino_t>> ids;  // per file; removed files get {0, 0}
  std::vector<uint64_t> length;              // its length in the cache
};
// Outlives power_off, so that the trace can still be read; the next power_on deletes it.
layer_state* state = nullptr;

// The layer's own calls go through this table, so they are neither counted nor recorded and still
// work after the cut.
const zp_posix_calls& real = zp_posix_defaults;

int fail_cut() {
  errno = EIO;
  return -1;
}

// Reads by offset, so the descriptor's own file position stays where it was.
std::string whole_of(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = real.pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// The file that the descriptor is open on (added when the layer has not
// seen it yet: it was opened before the layer went on).
uint32_t file_of(int fd) {
  // Looks by descriptor first, then by device and inode, so that two descriptors open on one file
  // share its index and its recorded length.
  auto it = state->fd_file.find(fd);
  if (it != state->fd_file.end()) return it->second;
  struct stat st;
  real.fstat(fd, &st);
  for (uint32_t i = 0; i < state->ids.size(); i++) {
    if (state->ids[i] == std::make_pair(st.st_dev, st.st_ino)) return state->fd_file[fd] = i;
  }
  // The path comes from the link under /proc/self/fd, since a descriptor that was open beforehand
  // brings no name with it. The length starts at the present size, which later writes are compared
  // with.
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  state->trace.files.push_back({target, false, false, {}});
  state->ids.push_back({st.st_dev, st.st_ino});
  state->length.push_back(static_cast<uint64_t>(st.st_size));
  return state->fd_file[fd] = static_cast<uint32_t>(state->trace.files.size() - 1);
}

// Before a file's first change, what it held.
void touch(uint32_t file, int fd) {
  // Must run before the real call, or the change would already be in the copy. A file created
  // under the layer keeps an empty copy, as it held nothing before.
  power_file& f = state->trace.files[file];
  if (f.changed) return;
  f.changed = true;
  if (!f.created) f.before = whole_of(fd);
}

// Counts a change; true when the power goes with it.
bool count_change() {
  // The caller still makes and records the change that this returns true for, and cuts afterwards.
  // With cut_at 3 the third change is in the trace and the fourth is refused; 0 matches no change.
  power_trace& t = state->trace;
  t.changes++;
  if (state->options.changes_seen) *state->options.changes_seen = t.changes;
  return state->options.cut_at != 0 && t.changes == state->options.cut_at;
}

void record(power_event e) {
  power_trace& t = state->trace;
  t.events.push_back(std::move(e));
}

// Gives the record's number and moves on, so the first is 0 and trace.journal equals the number of
// records made.
int64_t journal_record() { return state->trace.journal++; }

void cut_now() {
  // Set before the callback, so that calls the callback makes through the layer fail already.
  state->trace.cut = true;
  if (state->options.on_cut) state->options.on_cut();
}

int cut_open(const char* path, int flags, mode_t mode) {
  if (state->trace.cut) return fail_cut();
  struct stat st;
  // Asked before the open, because afterwards a file just created looks like one that was there.
  bool existed = real.lstat(path, &st) == 0;
  int fd = real.open(path, flags, mode);
  if (fd < 0) return fd;
  if (existed || !(flags & O_CREAT)) {
    file_of(fd);
    return fd;
  }
  real.fstat(fd, &st);
  char full[PATH_MAX];
  // Resolved after the open, since realpath needs the file to exist.
  if (!realpath(path, full)) std::snprintf(full, sizeof full, "%s", path);
  state->trace.files.push_back({full, true, true, {}});
  state->ids.push_back({st.st_dev, st.st_ino});
  state->length.push_back(0);
  uint32_t file = static_cast<uint32_t>(state->trace.files.size() - 1);
  state->fd_file[fd] = file;
  bool cut = count_change();
  power_event e;
  e.kind = power_event::CREATE;
  e.file = file;
  e.journal = journal_record();
  record(e);
  if (cut) {
    // The caller gets -1 and so cannot close the descriptor itself. The creation stays in the
    // trace, and its journal record decides later whether the file exists.
    cut_now();
    real.close(fd);
    state->fd_file.erase(fd);
    return fail_cut();
  }
  return fd;
}

int cut_close(int fd) {
  // Dropped because the system may give the same number to another file next. Closing also works
  // after the cut, so descriptors do not pile up.
  state->fd_file.erase(fd);
  return real.close(fd);
}

ssize_t cut_pread(int fd, void* buf, size_t n, off_t at) {
  if (state->trace.cut) return fail_cut();
  return real.pread(fd, buf, n, at);
}

ssize_t cut_pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (state->trace.cut) return fail_cut();
  uint32_t file = file_of(fd);
  touch(file, fd);
  bool cut = count_change();
  ssize_t r = real.pwrite(fd, buf, n, at);
  // Records the r bytes really written, which may be fewer than n.
  if (r > 0) {
    power_event e;
    e.kind = power_event::WRITE;
    e.file = file;
    e.offset = static_cast<uint64_t>(at);
    e.data.assign(static_cast<const char*>(buf), static_cast<size_t>(r));
    uint64_t end = e.offset + static_cast<uint64_t>(r);
    // Only a write that makes the file longer takes a journal record. With a length of 1,000, 100
    // bytes at 950 move it to 1,050 and take one; the same write at 200 changes contents alone and
    // takes none.
    if (end > state->length[file]) {
      state->length[file] = end;
      e.journal = journal_record();
    }
    e.size = state->length[file];
    record(std::move(e));
  }
  // The write that cuts has been made and recorded, yet the caller is told it failed, as it would
  // not learn the result.
  if (cut) {
    cut_now();
    return fail_cut();
  }
  return r;
}

int cut_ftruncate(int fd, off_t size) {
  if (state->trace.cut) return fail_cut();
  uint32_t file = file_of(fd);
  touch(file, fd);
  bool cut = count_change();
  int r = real.ftruncate(fd, size);
  if (r == 0) {
    power_event e;
    e.kind = power_event::SIZE;
    e.file = file;
    // The recorded length must follow a shortening too, or a later write that grows the file again
    // would go without its journal record.
    e.size = state->length[file] = static_cast<uint64_t>(size);
    e.journal = journal_record();
    record(e);
  }
  if (cut) {
    cut_now();
    return fail_cut();
  }
  return r;
}

int cut_fstat(int fd, struct stat* st) {
  if (state->trace.cut) return fail_cut();
  return real.fstat(fd, st);
}

int cut_lstat(const char* path, struct stat* st) {
  if (state->trace.cut) return fail_cut();
  return real.lstat(path, st);
}

int cut_sync(int fd) {
  if (state->trace.cut) return fail_cut();
  int r = real.sync(fd);
  // A flush that failed leaves no event, so nothing counts as flushed by it. Flushes are not
  // counted as changes and so cannot be the point of the cut.
  if (r == 0) {
    power_event e;
    e.kind = power_event::SYNC;
    e.file = file_of(fd);
    e.size = state->length[e.file];
    record(e);
  }
  return r;
}

// The file at path, added to the trace (with what it holds) when the layer
// has not seen it yet; -1 when there is none.
int64_t tracked_at(const char* path) {
  struct stat st;
  if (real.lstat(path, &st) != 0) return -1;
  // Opened for a moment only to identify the file and copy its contents while the path still leads
  // to it. The descriptor's entry goes again with the close, as its number will be reused.
  int fd = real.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  uint32_t file = file_of(fd);
  touch(file, fd);
  real.close(fd);
  state->fd_file.erase(fd);
  return file;
}

// The removed or replaced file gone: its number may be another file's
// later, and no descriptor is open on it any more.
void forget_file(uint32_t file) {
  state->ids[file] = {0, 0};
  for (auto it = state->fd_file.begin(); it != state->fd_file.end();) {
    if (it->second == file) it = state->fd_file.erase(it);
    else ++it;
  }
}

int cut_unlink(const char* path) {
  if (state->trace.cut) return fail_cut();
  int64_t gone = tracked_at(path);
  // With no file to be had at the path, the call passes through uncounted, and its own error
  // reaches the caller.
  if (gone < 0) return real.unlink(path);
  bool cut = count_change();
  int r = real.unlink(path);
  if (r == 0) {
    power_event e;
    e.kind = power_event::REMOVE;
    e.file = static_cast<uint32_t>(gone);
    e.journal = journal_record();
    record(e);
    forget_file(e.file);
  }
  if (cut) {
    cut_now();
    return fail_cut();
  }
  return r;
}

int cut_rename(const char* from, const char* to) {
  if (state->trace.cut) return fail_cut();
  int64_t moved = tracked_at(from);
  if (moved < 0) return real.rename(from, to);
  // The file about to be replaced is copied as well: if the rename's journal record is lost, that
  // file is still there after the cut, with its old contents.
  int64_t replaced = tracked_at(to);
  bool cut = count_change();
  int r = real.rename(from, to);
  if (r == 0) {
    power_event e;
    e.kind = power_event::RENAME;
    e.file = static_cast<uint32_t>(moved);
    char full[PATH_MAX];
    // Resolved after the rename, when the target exists, so that it has the same form as the paths
    // in trace.files, which power_cut_apply compares it with.
    e.data = realpath(to, full) ? full : to;
    e.journal = journal_record();
    record(e);
    // Renaming a file onto itself gives the same index twice, and that file must stay known.
    if (replaced >= 0 && replaced != moved) forget_file(static_cast<uint32_t>(replaced));
  }
  if (cut) {
    cut_now();
    return fail_cut();
  }
  return r;
}

int cut_setlk(int fd, struct flock* fl) {
  if (state->trace.cut) return fail_cut();
  return real.setlk(fd, fl);
}

int cut_getlk(int fd, struct flock* fl) {
  if (state->trace.cut) return fail_cut();
  return real.getlk(fd, fl);
}

// --- the trace as a file

void put_u64(std::FILE* f, uint64_t v) { std::fwrite(&v, sizeof v, 1, f); }
// The length goes ahead of the bytes, so texts may hold zero bytes. Numbers are written in the
// machine's own byte order, so the trace must be read on a machine with the same one.
void put_text(std::FILE* f, const std::string& s) {
  put_u64(f, s.size());
  std::fwrite(s.data(), 1, s.size(), f);
}
bool get_u64(std::FILE* f, uint64_t* v) { return std::fread(v, sizeof *v, 1, f) == 1; }
bool get_text(std::FILE* f, std::string* s) {
  uint64_t n;
  // Refuses a length above 4 GiB before the resize, so that a damaged count does not ask for any
  // amount of memory.
  if (!get_u64(f, &n) || n > (UINT64_C(1) << 32)) return false;
  s->resize(static_cast<size_t>(n));
  return std::fread(s->data(), 1, s->size(), f) == s->size();
}

// --- after the cut

using rng = std::mt19937_64;

// The draw lies from 0 up to but not including 1, so a share of 0 keeps nothing and a share of 1
// keeps everything.
bool chance(rng& r, double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(r) < p; }

// One file after the cut.
struct file_plan {
  std::string image;      // what the cache held at the last flush
  size_t first = 0;       // events after it begin here
  bool exists = true;
  uint64_t length = 0;    // after the cut
};

// A write past the end fills the gap with zero bytes, as a file does. Events of other kinds leave
// the image as it is.
void apply(std::string* image, const power_event& e) {
  if (e.kind == power_event::WRITE) {
    uint64_t end = e.offset + e.data.size();
    if (image->size() < end) image->resize(static_cast<size_t>(end), '\0');
    std::memcpy(image->data() + e.offset, e.data.data(), e.data.size());
  } else if (e.kind == power_event::SIZE) {
    image->resize(static_cast<size_t>(e.size), '\0');
  }
}

// A full sector whatever the image's length: with 700 bytes, sector 1 is the last 188 bytes
// followed by 324 zeros, and a sector past the end is all zeros.
std::string sector_of(const std::string& image, uint64_t s) {
  std::string out(SECTOR, '\0');
  uint64_t from = s * SECTOR;
  if (from < image.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(SECTOR, image.size() - from));
    std::memcpy(out.data(), image.data() + from, n);
  }
  return out;
}

bool write_path(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose stands first so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

void power_on(const power_options& options) {
  // Ends any earlier trace, so a reference from power_now must not be used past this point.
  delete state;
  state = new layer_state;
  state->options = options;
  zp_posix.open = cut_open;
  zp_posix.close = cut_close;
  zp_posix.pread = cut_pread;
  zp_posix.pwrite = cut_pwrite;
  zp_posix.ftruncate = cut_ftruncate;
  zp_posix.fstat = cut_fstat;
  zp_posix.lstat = cut_lstat;
  zp_posix.sync = cut_sync;
  zp_posix.unlink = cut_unlink;
  zp_posix.rename = cut_rename;
  zp_posix.setlk = cut_setlk;
  zp_posix.getlk = cut_getlk;
}

void power_off() { zp_posix = zp_posix_defaults; }

const power_trace& power_now() {
  static const power_trace none;
  return state ? state->trace : none;
}

power_trace power_run(long cut_at, const std::function<void()>& body) {
  power_options o;
  o.cut_at = cut_at;
  power_on(o);
  body();
  // Closed while the layer is still on, so that changes made by the closes are counted and can be
  // cut too.
  zfx_close();
  zfx_close_da();
  zfx_close_ha();
  power_off();
  return power_now();
}

bool power_save(const power_trace& t, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // The order of the fields must match power_load, as the file carries no names or version.
  put_u64(f, t.files.size());
  for (const power_file& pf : t.files) {
    put_text(f, pf.path);
    put_u64(f, pf.created);
    put_u64(f, pf.changed);
    put_text(f, pf.before);
  }
  put_u64(f, t.events.size());
  for (const power_event& e : t.events) {
    put_u64(f, e.kind);
    put_u64(f, e.file);
    put_u64(f, e.offset);
    put_u64(f, e.size);
    put_u64(f, static_cast<uint64_t>(e.journal));
    put_text(f, e.data);
  }
  put_u64(f, static_cast<uint64_t>(t.journal));
  put_u64(f, t.cut);
  put_u64(f, static_cast<uint64_t>(t.changes));
  return std::fclose(f) == 0;
}

bool power_load(const std::string& path, power_trace* t) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  *t = power_trace{};
  uint64_t n = 0, v = 0;
  // Once a read fails, ok stops the loops and the later reads, but what was read so far stays in
  // t, so t is to be used only when this returns true.
  bool ok = get_u64(f, &n);
  for (uint64_t i = 0; ok && i < n; i++) {
    power_file pf;
    uint64_t changed = 0;
    ok = get_text(f, &pf.path) && get_u64(f, &v) && get_u64(f, &changed) && get_text(f, &pf.before);
    pf.created = v != 0;
    pf.changed = changed != 0;
    t->files.push_back(std::move(pf));
  }
  ok = ok && get_u64(f, &n);
  for (uint64_t i = 0; ok && i < n; i++) {
    power_event e;
    uint64_t kind = 0, file = 0, journal = 0;
    ok = get_u64(f, &kind) && get_u64(f, &file) && get_u64(f, &e.offset) && get_u64(f, &e.size) &&
         get_u64(f, &journal) && get_text(f, &e.data);
    e.kind = static_cast<power_event::kind_t>(kind);
    e.file = static_cast<uint32_t>(file);
    e.journal = static_cast<int64_t>(journal);
    t->events.push_back(std::move(e));
  }
  ok = ok && get_u64(f, &v);
  t->journal = static_cast<int64_t>(v);
  ok = ok && get_u64(f, &v);
  t->cut = v != 0;
  ok = ok && get_u64(f, &v);
  t->changes = static_cast<long>(v);
  std::fclose(f);
  return ok;
}

power_outcome power_cut_apply(const power_trace& t, unsigned subset, uint64_t seed) {
  // Everything random below comes from this one generator, so the same trace, subset and seed give
  // the same disk again. The order of the draws is part of that.
  rng r(seed * 1000003u + subset);
  power_outcome out;
  const size_t nfiles = t.files.size();

  // The journal: kept at least up to the last flush of any file.
  int64_t flushed_journal = 0;
  {
    // A flush of any one file also commits the journal records of all files made before it. With
    // records 0 and 1, a flush, then record 2, flushed_journal is 2 and t.journal is 3, so 2 or 3
    // records are kept.
    int64_t made = 0;
    for (const power_event& e : t.events) {
      if (e.journal >= 0) made = e.journal + 1;
      if (e.kind == power_event::SYNC) flushed_journal = made;
    }
  }
  int64_t kept_journal = t.journal;
  double keep_share = 1.0;
  // Subset 0 keeps just what was flushed. Subset 1 takes neither branch and keeps everything.
  // Higher ones draw the journal's end and take their share by remainder: 2 gives 0.9, 3 gives 0.1
  // and 4 gives 0.5.
  if (subset == 0) {
    kept_journal = flushed_journal;
    keep_share = 0.0;
  } else if (subset > 1) {
    kept_journal = std::uniform_int_distribution<int64_t>(flushed_journal, t.journal)(r);
    const double shares[] = {0.1, 0.5, 0.9};
    keep_share = shares[subset % 3];
  }
  out.journal_kept = kept_journal;
  out.journal_made = t.journal;
  // The journal survives as an unbroken run from its start, so a later record is not kept without
  // the earlier ones.
  auto committed = [&](const power_event& e) { return e.journal >= 0 && e.journal < kept_journal; };

  // Each file's image at its last flush, its existence and its length.
  std::vector<file_plan> plans(nfiles);
  std::vector<std::string> where(nfiles);  // each file's path after the cut
  // SIZE_MAX marks a file that was not flushed; its image then stays at what it held before, and
  // all its events are pending.
  std::vector<size_t> last_sync(nfiles, SIZE_MAX);
  for (size_t i = 0; i < t.events.size(); i++) {
    if (t.events[i].kind == power_event::SYNC) last_sync[t.events[i].file] = i;
  }
  for (size_t f = 0; f < nfiles; f++) {
    file_plan& p = plans[f];
    p.image = t.files[f].before;
    p.length = p.image.size();
    p.exists = !t.files[f].created;
    p.first = last_sync[f] == SIZE_MAX ? 0 : last_sync[f] + 1;
    where[f] = t.files[f].path;
  }
  for (size_t i = 0; i < t.events.size(); i++) {
    const power_event& e = t.events[i];
    file_plan& p = plans[e.file];
    // Contents follow the file's own last flush, while existence, length and path below follow the
    // journal, so a file may get its new length without its new data.
    if (last_sync[e.file] != SIZE_MAX && i < last_sync[e.file]) apply(&p.image, e);
    if (committed(e)) {
      if (e.kind == power_event::CREATE) p.exists = true;
      if (e.kind == power_event::REMOVE) p.exists = false;
      if (e.kind == power_event::WRITE || e.kind == power_event::SIZE) p.length = e.size;
      if (e.kind == power_event::RENAME) {
        for (size_t g = 0; g < nfiles; g++) {
          // Compares with where the files are by now, not with their first paths, since an earlier
          // rename may have moved one. This needs the events taken in order.
          if (g != e.file && plans[g].exists && where[g] == e.data) plans[g].exists = false;  // replaced
        }
        where[e.file] = e.data;
      }
    }
  }

  // Sector by sector: the contents after the last kept event that touched it.
  std::vector<std::string> content(nfiles);
  for (size_t f = 0; f < nfiles; f++) {
    file_plan& p = plans[f];
    // The cache takes in all events, kept or not, while chosen holds what the disk has for each
    // touched sector.
    std::string cache = p.image;
    std::map<uint64_t, std::string> chosen;  // sectors touched since the flush
    std::map<uint64_t, bool> frozen;         // cut by a size change that was not kept
    for (size_t i = p.first; i < t.events.size(); i++) {
      const power_event& e = t.events[i];
      if (e.file != f) continue;
      if (e.kind == power_event::WRITE) {
        uint64_t first = e.offset / SECTOR, last = (e.offset + e.data.size() - 1) / SECTOR;
        for (uint64_t s = first; s <= last; s++) {
          // Before the first pending write to a sector, the cache still holds its flushed contents
          // there, which the disk keeps if no write gets through.
          if (!chosen.count(s)) chosen[s] = sector_of(cache, s);
        }
        apply(&cache, e);
        out.writes_pending++;
        bool kept = chance(r, keep_share);
        // Only a write over more than one sector can be torn, as a sector is written whole or not
        // at all.
        bool torn = kept && last > first && subset > 1 && chance(r, 0.5);
        if (kept && !torn) out.writes_kept++;
        if (torn) out.writes_torn++;
        for (uint64_t s = first; s <= last; s++) {
          // The shortening was lost, so the file still has its old blocks here, and writes made
          // after it do not show in them.
          if (frozen[s]) continue;
          // Takes the sector as the cache has it, with earlier writes to it included. If bytes 0
          // to 99 were dropped and 100 to 199 of the same sector are kept, both arrive.
          if (kept && (!torn || chance(r, 0.5))) chosen[s] = sector_of(cache, s);
        }
      } else if (e.kind == power_event::SIZE) {
        // A sector that the new length cuts into keeps whichever contents
        // the disk has for it, less what lies past the cut; one wholly past
        // it loses its blocks.
        uint64_t part = e.size / SECTOR, whole = (e.size + SECTOR - 1) / SECTOR;
        // For a cache of 3,000 bytes cut to 1,300, part is 2, whole is 3 and to is 6: sector 2 is
        // cleared from its byte 276, and sectors 3 to 5 lie wholly past the end.
        uint64_t to = (cache.size() + SECTOR - 1) / SECTOR;
        for (uint64_t s = part; s < to; s++) {
          // Must be saved before the size change is applied, which takes these bytes out of the
          // cache.
          if (!chosen.count(s)) chosen[s] = sector_of(cache, s);
        }
        apply(&cache, e);
        // When the new length is a multiple of 512, part equals whole and no sector is cut into.
        if (part < whole && part < to && committed(e) && !frozen[part]) {
          size_t keep = static_cast<size_t>(e.size % SECTOR);
          std::memset(chosen[part].data() + keep, 0, SECTOR - keep);
        }
        for (uint64_t s = whole; s < to; s++) {
          if (frozen[s]) continue;
          if (committed(e)) chosen[s] = sector_of(cache, s);
          else frozen[s] = true;
        }
      }
    }
    std::string& c = content[f];
    // The length comes from the journal alone, so space whose data did not arrive reads as zeros.
    c.assign(static_cast<size_t>(p.length), '\0');
    for (uint64_t s = 0; s * SECTOR < p.length; s++) {
      auto it = chosen.find(s);
      // A sector without a pending event comes from the flushed image.
      std::string sector = it != chosen.end() ? it->second : sector_of(p.image, s);
      size_t n = static_cast<size_t>(std::min<uint64_t>(SECTOR, p.length - s * SECTOR));
      std::memcpy(c.data() + s * SECTOR, sector.data(), n);
    }
  }

  // Onto the disk: every path that a changed file had, or that a rename
  // gave one, holds the file that exists there after the cut, if any.
  std::map<std::string, int64_t> owner;
  // All paths start at -1, and the surviving files then claim theirs. A path left at -1 is removed
  // from the disk, for instance the old name after a kept rename. Unchanged files are not listed
  // and stay as they are.
  for (size_t f = 0; f < nfiles; f++) {
    if (t.files[f].changed) owner.emplace(t.files[f].path, -1);
  }
  for (const power_event& e : t.events) {
    if (e.kind == power_event::RENAME) owner.emplace(e.data, -1);
  }
  for (size_t f = 0; f < nfiles; f++) {
    if (t.files[f].changed && plans[f].exists) owner[where[f]] = static_cast<int64_t>(f);
  }
  for (const auto& [path, f] : owner) {
    if (f >= 0) {
      if (!write_path(path, content[static_cast<size_t>(f)]))
        std::fprintf(stderr, "power_cut_apply: cannot write %s\n", path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  return out;
}

std::string power_describe(const power_outcome& o, unsigned subset, uint64_t seed) {
  char text[256];
  std::snprintf(text, sizeof text,
                "subset %u (seed %llu): of %u writes not flushed, %u kept whole, %u torn; journal %lld of %lld kept",
                subset, static_cast<unsigned long long>(seed), o.writes_pending, o.writes_kept, o.writes_torn,
                static_cast<long long>(o.journal_kept), static_cast<long long>(o.journal_made));
  return text;
}
std::set<long> choose_points(long changes, const point_choice& c) {
  std::set<long> points;
  for (long n = 1; n <= c.first && n <= changes; n++) points.insert(n);
  // The lower bound of 1 holds when fewer changes were made than are asked for: the last 5 of 3
  // changes are 1 to 3. Overlaps with the other ranges fall together in the set.
  for (long n = std::max(1L, changes - c.last + 1); n <= changes; n++) points.insert(n);
  if (c.step_share > 0) {
    // With 100 changes and a share of 8 the step is 12, giving 1, 13 and so on to 97, which is
    // nine points.
    long step = std::max(1L, changes / c.step_share);
    for (long n = 1; n <= changes; n += step) points.insert(n);
  }
  // Spaced evenly with both ends taken: a spread of 5 over 101 changes gives 1, 26, 51, 76 and
  // 101.
  for (long i = 0; i < c.spread; i++) points.insert(1 + i * (changes - 1) / (c.spread - 1));
  return points;
}
#endif
