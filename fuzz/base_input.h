// base_input.h: the six files of a base packed into one fuzz input, and the
// small run-time the fuzz targets share.
//
// An input is:
//   byte 0       options: bit 0 rebuilds with /M (mail keys); bits 1 to 3,
//                k: the rebuild's runs are 256 << (k - 1) bytes long, or of
//                the usual length for k = 0
//   bytes 1, 2   u16, of which the low 12 bits count: the data file is
//                extended to at least this many 256-byte blocks (with a
//                hole: the rebuild never reads it)
//   then for the data file, the index file, the data map, the header map
//   and the history file, in this order: a u16 length and that many bytes
//   (length 0: the file does not exist)
//   the rest     the header file
// A short input leaves the later files empty.
#ifndef ZFX_FUZZ_BASE_INPUT_H
#define ZFX_FUZZ_BASE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { IN_ZDT, IN_ZID, IN_ZDA, IN_ZHA, IN_ZCH, IN_ZHD, IN_FILES };

extern const char* const BASE_EXTENSIONS[IN_FILES];

struct base_input {
  bool mail_mode = false;
  uint32_t run_bytes = 0;  // the rebuild's runs
  uint32_t data_blocks = 0;
  std::string files[IN_FILES];
  bool present[IN_FILES] = {};
};

base_input split_input(const uint8_t* data, size_t size);
// The input that split_input turns into b (files longer than 65,535 bytes
// other than the header file are cut).
std::vector<uint8_t> join_input(const base_input& b);

// Writes the files of the base in the scratch folder, removing those that
// are not present. False when a file could not be written.
bool write_base(const base_input& b);
// Reads every file of that base (absent ones as not present).
base_input read_base();
// The first difference between two sets of files, or "".
std::string compare_bases(const base_input& a, const base_input& b);

// Makes a scratch folder for this process, on /dev/shm when there is one,
// reached through a link in the current folder whose name has no lower-case
// letters (so that the tool, which upper-cases the base name, finds it as
// given, and the name does not begin with "/", which would make it an
// option). Both are removed when the process ends. The current folder stays
// (the fuzzer writes its findings there). Standard output goes to /dev/null
// (the tool's listing); reports go to standard error.
void enter_scratch_folder(const char* name);
// A file in the scratch folder, and the base name of the base there.
std::string scratch_file(const char* name);
const char* scratch_base();

// Closes whatever file set and maps a run left open, as the end of the
// tool's process would.
void close_everything();

// The whole rebuild of the scratch base in this process, as reknit [/M].
// Besides its exit status: whether the run made readable a header that it
// could not read (its listing names every position where zfx_getmsghdr
// failed; each is read again afterwards). That happens only where headers
// overlap: an unreadable header whose fields run through a later header,
// whose number or zero fill the run rewrote. The next run then reads it and
// steps over what lies inside it, so such a base is not rebuilt to itself.
struct scratch_rebuild {
  int status = 0;
  std::string listing;      // what the run wrote on standard output
  unsigned unreadable = 0;  // positions where the read failed
  bool made_readable = false;
  uint32_t readable_at = 0;       // the first such header
  uint64_t readable_length = 0;   // and its length
};
// run_bytes: the rebuild's runs (0: one header at a time).
scratch_rebuild rebuild_here(bool mail_mode, uint32_t run_bytes);

// Reports a broken rule with the input's files and stops the process, so
// that the fuzzer keeps the input.
[[noreturn]] void broken(const char* target, const std::string& what);

#endif
