// zfx_test.h: what the tests share: a fresh directory per test, raw file
// bytes, byte builders for base files, other processes and the tool.
#ifndef ZFX_TEST_H
#define ZFX_TEST_H

#include <gtest/gtest.h>
#include <sys/types.h>
#ifdef _WIN32
#include <direct.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fileset.h"
#include "platform/platform.h"
#include "zfx.h"

#ifdef _WIN32
// The two-argument form the tests use; Windows folders have no mode.
inline int mkdir(const char* path, int) { return _mkdir(path); }
// Sizes of 4 GiB and more (the system's truncate takes 32 bits).
inline int truncate(const char* path, int64_t size) { return truncate64(path, size); }
#endif

using bytes = std::vector<uint8_t>;

// Every test gets a new empty directory; base() is the base name BASE in it,
// already in zfx_file. The file set is closed again after the test.
class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string base() const { return path("BASE"); }
  std::string file(const char* ext) const { return base() + "." + ext; }
  std::string dir_;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& content);
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// The extension of every file of a base ("ZHD" and so on), in the order of
// the file kinds.
const std::vector<std::string>& base_extensions();
// Every file of the base BASE in a folder: whether it exists, and its bytes.
using base_files = std::vector<std::pair<bool, bytes>>;
base_files read_base_files(const std::string& dir);
// Puts files back as the base BASE in a folder: each file that existed
// with its bytes, each that did not removed.
void write_base_files(const std::string& dir, const base_files& files);
// Copies the base BASE in folder from to folder to, file by file; a file
// that from lacks is removed in to.
void copy_base(const std::string& from, const std::string& to);
// The first difference between two bases ("ZHD differs at byte 40 (lengths
// 600 and 512)"), or "".
std::string first_difference(const base_files& a, const base_files& b);


// Little-endian pieces.
void put16(bytes& b, uint16_t v);
void put32(bytes& b, uint32_t v);
uint16_t get16(const bytes& b, size_t at);
uint32_t get32(const bytes& b, size_t at);
void append(bytes& b, const bytes& more);
void append(bytes& b, const std::string& text);
// The n bytes of b from at; none when b is shorter.
bytes slice(const bytes& b, size_t at, size_t n);

// The 32 bytes at the start of a header file.
bytes base_prefix(const base_status& st, uint16_t version = ZFX_FORMAT_VERSION);
base_status new_status(uint16_t attributes = 0);

// A message header as it lies on disk, zero-filled to a multiple of 256.
struct field_spec {
  uint16_t type;
  std::string data;
};
struct header_spec {
  uint32_t number = 1;
  uint16_t attr = 0;
  uint32_t index_time = 0;
  uint32_t data_offset = 0;
  std::vector<uint32_t> data_lengths;  // data fields laid back to back
  std::vector<field_spec> fields;      // header fields in order
  int length = -1;                     // header.length; -1: the true length
  uint16_t version = ZFX_FORMAT_VERSION;
};
header_spec simple_header(uint32_t number, const std::string& from, const std::string& to,
                          const std::string& subject);
bytes header_bytes(const header_spec& h);

// The index of the header field whose buffer a text pointer of m points at;
// -1 for a null pointer, -2 for one into no field's buffer.
int slot_of(const message& m, const char* p);
// Whether two header records hold the same header, fields and slots: "", or
// the first part that differs ("the fixed part", "header field 2").
std::string record_difference(const message& a, const message& b);

// A helper process that holds something (a lock, an open file) until it is
// released; release() waits for it to end.
struct holder {
#ifdef _WIN32
  void* process = nullptr;
  void* to_child = nullptr;
  void* from_child = nullptr;
#else
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
#endif
};
void release(holder& h);

// Forgets the inherited file set in a forked child without closing it.
void forget_fileset();

#ifndef _WIN32
// Runs body in a forked child (with a file set of its own), then waits until
// released. Returns once body has run.
holder start_holder(const std::function<void()>& body);

// Memory of n bytes, zeroed, that forked children share with this process
// (counters that outlive a child killed mid-run); and its release.
void* shared_with_children(size_t n);
void stop_sharing(void* memory, size_t n);

// Runs a forked child and returns its exit status (the low 8 bits).
int in_child(const std::function<int()>& body);

// Runs body in a forked child whose files cannot grow past limit bytes (a
// write beyond it fails with a short count; SIGXFSZ is ignored): body's
// result, which must lie in -128..127.
int16_t with_file_limit(uint64_t limit, const std::function<int16_t()>& body);
#endif

// Holders that work on every system: another process (a forked child, or
// the program zfx_test_helper where there is no fork) that
// - opens the base in zfx_file with zfx_open(0) and takes its status lock;
holder hold_status_elsewhere();
// - the same, and ends by itself after the given seconds, without release;
holder hold_status_elsewhere_for(int seconds);
// - opens the base with zfx_open(0) and locks the message header at offset;
holder hold_header_elsewhere(uint32_t header_offset);
// - the same, and ends by itself after the given seconds, without release;
holder hold_header_elsewhere_for(uint32_t header_offset, int seconds);
// - opens a file in a sharing mode;
holder hold_open_elsewhere(const std::string& path, zp_share share);
// - opens a file deny none and locks a range of it.
holder hold_lock_elsewhere(const std::string& path, uint32_t offset, uint32_t length);
// Waits for a process from hold_status_elsewhere_for or
// hold_header_elsewhere_for to end by itself.
void wait_ended(holder& h);

// One attempt in another process, which then ends: zp_open's result, or
// zp_lock's (after an open deny none that succeeded).
int open_elsewhere(const std::string& path, zp_share share);
int lock_elsewhere(const std::string& path, uint32_t offset, uint32_t length);
// Whether another process can open the base in zfx_file and take its
// status lock at once.
bool status_lock_free_elsewhere();

// Whether byte-range locks refuse the reads and writes of other opens, as
// they do on Windows (and in a build with ZFX_WINDOWS_LOCKS), rather than
// only other lock requests: asked of the system once, with two opens of a
// scratch file.
bool mandatory_locks();

#ifdef _WIN32
// The program zfx_test_helper (its commands are listed in its source).
// start_helper waits for the helper to say it holds what it took when
// wait_ready is set; signal_helper closes its standard input (the release,
// or the start with --go); end_helper does that, waits for the helper to end
// and gives its exit status; run_helper starts it with empty input and waits.
holder start_helper(const std::vector<std::string>& args, bool wait_ready);
void signal_helper(holder& h);
int end_helper(holder& h);
int run_helper(const std::vector<std::string>& args);
#endif

// The banner every run of reknit begins with.
inline const std::string BANNER = "\nREKNIT v1.20 \xFA Rebuild Orvalent Message Base\n";

// What another program or a child did: its exit status (128 + the signal
// when a signal ended it; -1 when it could not be run), its standard output
// and, where it was taken, its standard error.
struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs reknit with the arguments in the folder cwd (an argument that begins
// with "/" is an option, so bases are named relative to it); its standard
// output and exit status.
run_result run_reknit(const std::vector<std::string>& args, const std::string& cwd);

#ifndef _WIN32
// What a child reads, what is taken from it besides its standard output,
// and what it does first.
struct child_io {
  const std::string* input = nullptr;  // its standard input; null: this process's
  bool take_errors = false;            // its standard error into err; else this process's
  // Run in the child before anything else it does (run_program: before it
  // changes folder and starts the program): 0, or the exit status it ends
  // with at once.
  std::function<int()> before;
};

// Runs body in a forked child (with a file set of its own) whose standard
// output goes through a pipe: its exit status, its output, and what io
// asks for besides (its standard error).
run_result capture_child(const std::function<int()>& body, const child_io& io = {});
// Runs the whole rebuild (reknit_main) with the arguments in a forked child
// in the folder dir, after setup has run there (to replace system calls,
// say): its exit status and output.
run_result rebuild_in_child(const std::string& dir, const std::vector<std::string>& args,
                            const std::function<void()>& setup);
// Runs a program with the arguments in the folder cwd, its input and
// errors as io says (capture_child): its exit status, standard output and,
// where taken, standard error.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const child_io& io = {});
#endif

#endif
