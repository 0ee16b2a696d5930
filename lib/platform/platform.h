// platform.h: the file services the library rests on.
//
// Each target system provides the handle services (lib/platform/<system>/);
// the buffered streams (stream.cpp) and the heap (memory.cpp) are built on
// them and are the same everywhere. Nothing above this layer calls the
// operating system directly.
#ifndef ZFX_PLATFORM_H
#define ZFX_PLATFORM_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Handles

struct zp_file;  // an open file, system specific

enum zp_share { ZP_DENY_NONE, ZP_DENY_RW };

// Results of zp_open.
constexpr int ZP_OK = 0;
constexpr int ZP_FAILED = -1;
constexpr int ZP_ACCESS_DENIED = -2;

// Opens a file for reading and writing, binary, creating it empty when
// missing, in a sharing mode. A name that does not exist as given is looked
// up without regard to letter case. Where the system refuses writing (a
// read-only file, another user's, a read-only file system) but lets the
// file be read, it is opened for reading only (zp_read_only; zp_error then
// gives the system's reason for refusing the writing), and deny read and
// write becomes deny write: such a handle cannot keep readers out, but it
// keeps out every opener that asks for deny read and write. Returns ZP_OK
// and sets *out, or ZP_ACCESS_DENIED when another opener's sharing mode
// excludes this one, or ZP_FAILED for every other failure (zp_error says
// why).
int zp_open(const char* name, zp_share share, zp_file** out);
// zp_open, telling where: the path that the name was found at (or created
// under) goes into opened (cap bytes; "" when it does not fit), so that the
// next open of that file can go there with zp_open_found without looking
// for the name again (no system call but the open and its sharing lock).
int zp_open_at(const char* name, zp_share share, zp_file** out, char* opened, size_t cap);
// Opens a path that zp_open_at gave, exactly as given, as zp_open does,
// but only when the file is there: ZP_NOT_THERE when it is not (nothing is
// created; the name must then be looked for again).
constexpr int ZP_NOT_THERE = -3;
int zp_open_found(const char* path, zp_share share, zp_file** out);
void zp_close(zp_file* f);
// Whether the handle was opened for reading only.
bool zp_read_only(const zp_file* f);

// Non-blocking byte-range lock and unlock: exclusive, or shared on a handle
// opened for reading only (the system takes no exclusive lock through it).
// A shared lock keeps out every other lock request but shared ones. A range
// this handle already holds is granted again; unlocking a range not held
// through this handle gives -1. Closing the handle gives up its locks.
int zp_lock(zp_file* f, uint32_t offset, uint32_t length);
int zp_unlock(zp_file* f, uint32_t offset, uint32_t length);

// The system's reason for the last failed zp_open, zp_delete or zp_find
// (and, after a zp_open that fell back to reading only, for refusing the
// writing), or the last failed read, write, flush or size change of a
// handle, in this thread: the system's error number (errno; GetLastError's
// code on Windows), or one of these, which no system call gave.
constexpr int32_t ZP_ERROR_AMBIGUOUS = -1;  // two entries of a folder match the name equally well
constexpr int32_t ZP_ERROR_TOO_LONG = -2;   // the name or the path found for it is too long
int32_t zp_error();
// Forgets the last reason (zp_error gives 0 until the next failure), so that
// a reason read after a step is that step's.
void zp_clear_error();
// The system's message for such a code, in UTF-8, into out (cap bytes, cut
// to fit, always ended with a zero byte when cap is not 0).
void zp_error_text(int32_t code, char* out, size_t cap);

// Finds a file as zp_open does, without opening it: the path to open into
// out (cap bytes). ZP_FOUND, ZP_MISSING (out holds where zp_open would
// create it), or ZP_ERROR_AMBIGUOUS or ZP_ERROR_TOO_LONG.
constexpr int ZP_FOUND = 0;
constexpr int ZP_MISSING = 1;
int zp_find(const char* name, char* out, size_t cap);

// Cuts or extends the file. 0, ZP_ACCESS_DENIED or ZP_FAILED.
int zp_set_size(zp_file* f, uint64_t size);
// The file's length in bytes, or -1.
int64_t zp_length(zp_file* f);
// Removes a file by name (looked up as zp_open does): 0, ZP_MISSING when
// there is no such file (nothing to remove), or -1 (zp_error says why).
int zp_delete(const char* name);
// The length of the file of that name (looked up as zp_open does); -1 when
// there is no such file, -2 when that cannot be told (the name matches two
// files equally well, is not a file, or the system cannot say).
int64_t zp_file_length(const char* name);
// The same for the name exactly as given, without looking for another
// spelling (where the system's names ignore letter case, zp_file_length).
int64_t zp_file_length_as_given(const char* name);
// Gives the file `from` the name `to` in one step, replacing the file of
// that name if there is one (both looked up as zp_open does; a missing `to`
// keeps the spelling given). Both must lie in one folder. 0 or -1. Where
// ZP_RENAME_OPEN_FILES is false (Windows), neither file may be open, in
// this program or any other; on POSIX systems open files are renamed and
// replaced as any others, and whoever holds them open keeps them.
int zp_rename(const char* from, const char* to);
#ifdef _WIN32
constexpr bool ZP_RENAME_OPEN_FILES = false;
#else
constexpr bool ZP_RENAME_OPEN_FILES = true;
#endif
// Asks the system to put on the disk the entries of the folder that holds
// the file `name` (its creations, renames and removals so far) and waits
// until they are there: 0, or -1 when it could not be done. A rename or a
// removal survives a power cut only once its folder has been flushed.
int zp_sync_folder(const char* name);
// Asks the system to put on the disk what was written through the handle,
// with the length needed to read it back (fdatasync; FlushFileBuffers on
// Windows), and waits until it is there: 0, or -1 when it could not be done.
// A handle that wrote nothing since its last zp_sync makes no system call.
// This is what survives a power cut; a write alone survives only the end
// of the process.
int zp_sync(zp_file* f);

// What a file's metadata says of its contents, to tell whether the file was
// changed since it was last looked at: the file's identity, its length and
// its change times. Every write, cut or replacement changes the length or
// the times, except that a system may stamp two writes in a row with the
// same time; exact says that this system does not: each change made after
// the stamp was taken gives a later time (file systems that hand out a
// finer time to the first change after the times were read).
struct zp_stamp {
  uint64_t device;
  uint64_t file;
  uint64_t length;
  int64_t modified_s;
  int64_t modified_ns;
  int64_t changed_s;
  int64_t changed_ns;
  bool exact;
};
// The stamp of an open file: 0, or -1 (zp_error says why).
int zp_file_stamp(zp_file* f, zp_stamp* out);
// Whether two stamps describe the same contents of the same file: true
// only when both are exact and alike in every part.
bool zp_same_stamp(const zp_stamp& a, const zp_stamp& b);

// The file system a file lies on: its type as the system names it ("ext4",
// "nfs4", "fuse.glusterfs", "NTFS"; "" when it cannot be told) and whether
// it is served to this machine over a network, so that other machines may
// share the file and what they see of it depends on that file system's
// own guarantees. 0, or -1 when nothing could be asked.
struct zp_fs_info {
  char type[48];
  bool network;
};
int zp_file_system(zp_file* f, zp_fs_info* out);
// Whether a file system of that type (as the mount table names it) serves
// files over a network.
bool zp_network_type(const char* type);

// Positioned raw access; each returns the bytes moved or -1.
int64_t zp_pread(zp_file* f, void* buf, size_t n, uint64_t offset);
int64_t zp_pwrite(zp_file* f, const void* buf, size_t n, uint64_t offset);

// Whole seconds of a monotonic clock.
uint32_t zp_seconds();

// ---------------------------------------------------------------------------
// Heap. zp_fail_alloc(n) makes the n-th allocation from now on fail (1 is
// the next one); 0 turns the hook off. For tests only.

void* zp_alloc(size_t n);
void* zp_grow(void* p, size_t n);  // keeps the contents; p is kept on failure
void zp_free(void* p);
void zp_fail_alloc(unsigned long n);

// ---------------------------------------------------------------------------
// Buffered streams over a handle ("r+b")

struct zp_stream;

constexpr size_t ZP_STREAM_BUFFER = 2048;

enum zp_buffering { ZP_UNBUFFERED, ZP_FULL };
enum zp_whence { ZP_SEEK_SET, ZP_SEEK_CUR, ZP_SEEK_END };

// Attaches a stream to a handle; closing the stream closes the handle.
// Returns null on failure (the handle is then still open). A new stream is
// fully buffered with its own 2048 bytes.
zp_stream* zp_stream_attach(zp_file* f);
// Writes out pending output and closes stream and handle: 0, or -1 when the
// pending output could not be written, now or at any earlier write-out (at
// a seek, a flush or a full buffer, where a caller may not have looked). A
// buffer handed over with zp_stream_keep_buffer is freed then.
int zp_stream_close(zp_stream* s);

// Switches buffering while the stream is open. buf null: the stream's own
// 2048 bytes; otherwise a buffer of size bytes that the caller keeps valid.
// Pending output is written out first. 0, or -1 on a failed write.
int zp_stream_setbuf(zp_stream* s, void* buf, zp_buffering mode, size_t size);
// The stream takes ownership of a buffer allocated with zp_alloc.
void zp_stream_keep_buffer(zp_stream* s, void* buf);
// The buffer handed over with zp_stream_keep_buffer, or null.
void* zp_stream_kept_buffer(zp_stream* s);

// Keeps pending output across seeks that stay inside the buffer's window
// (for files opened deny read and write, which nobody else can look at).
void zp_stream_set_lazy(zp_stream* s, bool lazy);

// How many bytes from the stream's position a read can take from the buffer
// without any system call: 0 when the position lies outside what the
// buffer holds, or when a read would first write out pending output.
size_t zp_stream_buffered(zp_stream* s);

int zp_stream_seek(zp_stream* s, int64_t offset, zp_whence whence);  // 0 / -1
int64_t zp_stream_tell(zp_stream* s);
void zp_stream_rewind(zp_stream* s);  // to 0, indicators cleared
// Whole items moved; a read that cannot deliver every item sets end of file.
size_t zp_stream_read(zp_stream* s, void* buf, size_t size, size_t count);
size_t zp_stream_write(zp_stream* s, const void* buf, size_t size, size_t count);
int zp_stream_putc(zp_stream* s, int byte);  // the byte, or -1
int zp_stream_flush(zp_stream* s);           // 0, or -1 when a write failed
// zp_stream_flush, then zp_sync of the handle: everything written through
// the stream is on the disk. 0, or -1 when the flush's write-out or the
// sync failed (output lost at an earlier write-out is reported at close).
int zp_stream_sync(zp_stream* s);
bool zp_stream_eof(zp_stream* s);
bool zp_stream_error(zp_stream* s);
void zp_stream_clearerr(zp_stream* s);

// Bytes written through the stream since it was attached, counted when they
// are handed to it (a size change counts as one byte), whether or not they
// have reached the file yet.
uint64_t zp_stream_written(const zp_stream* s);

// Operations on the handle under a stream; pending output is written first.
int zp_stream_set_size(zp_stream* s, uint64_t size);
int64_t zp_stream_length(zp_stream* s);
int zp_stream_stamp(zp_stream* s, zp_stamp* out);
int zp_stream_file_system(zp_stream* s, zp_fs_info* out);
int zp_stream_lock(zp_stream* s, uint32_t offset, uint32_t length);
int zp_stream_unlock(zp_stream* s, uint32_t offset, uint32_t length);
// Whether the stream's handle was opened for reading only.
bool zp_stream_read_only(const zp_stream* s);

#endif  // ZFX_PLATFORM_H
