// zfx_test.h: what the tests share: a fresh directory per test, raw file
// bytes, byte builders for base files, other processes and the tool.
#ifndef ZFX_TEST_H
#define ZFX_TEST_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fileset.h"
#include "zfx.h"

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

// Little-endian pieces.
void put16(bytes& b, uint16_t v);
void put32(bytes& b, uint32_t v);
uint16_t get16(const bytes& b, size_t at);
uint32_t get32(const bytes& b, size_t at);
void append(bytes& b, const bytes& more);
void append(bytes& b, const std::string& text);

// The 32 bytes at the start of a header file.
bytes base_prefix(const base_status& st, uint16_t version = 0x0120);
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
  uint16_t version = 0x0120;
};
header_spec simple_header(uint32_t number, const std::string& from, const std::string& to,
                          const std::string& subject);
bytes header_bytes(const header_spec& h);

// A helper process: runs body in a child (with a file set of its own), then
// waits until released. start() returns once body has run.
struct holder {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};
holder start_holder(const std::function<void()>& body);
void release(holder& h);

// Forgets the inherited file set in a forked child without closing it.
void forget_fileset();

// Runs a forked child and returns its exit status (the low 8 bits).
int in_child(const std::function<int()>& body);

// Runs reknit with the arguments in the folder cwd (an argument that begins
// with "/" is an option, so bases are named relative to it); its standard
// output and exit status.
struct run_result {
  int status = -1;
  std::string out;
};
run_result run_reknit(const std::vector<std::string>& args, const std::string& cwd);

#endif
