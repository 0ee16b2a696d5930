// iofloor.cpp: the least that moving a rebuild's bytes costs.
//
//   iofloor <base name> <index entries>
//
// Reads the header file from start to end in large chunks and writes each
// chunk back in place, then writes an index of the given number of entries
// and both maps at the lengths a rebuild gives them (one 2-byte entry per
// started block of the data file, one byte per started block of the header
// file), all with large sequential writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.h"
#include "zfx.h"

namespace {

constexpr size_t CHUNK = 1 << 20;

bool write_zeros(const std::string& name, uint64_t length, const std::vector<unsigned char>& zeros) {
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || ftruncate(fd, 0) != 0) return false;
  for (uint64_t done = 0; done < length;) {
    size_t n = length - done < CHUNK ? static_cast<size_t>(length - done) : CHUNK;
    if (write(fd, zeros.data(), n) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: iofloor <base name> <index entries>\n");
    return 2;
  }
  std::string base = argv[1];
  uint64_t entries = std::strtoull(argv[2], nullptr, 10);
  int hdr = open(file_of(base, ZFX_HEADER_FILE).c_str(), O_RDWR | O_CLOEXEC);
  int dat = open(file_of(base, ZFX_DATA_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat hs, ds;
  if (hdr < 0 || dat < 0 || fstat(hdr, &hs) != 0 || fstat(dat, &ds) != 0) {
    std::perror(base.c_str());
    return 1;
  }
  std::vector<unsigned char> buf(CHUNK);
  off_t at = 0;
  for (;;) {
    ssize_t got = read(hdr, buf.data(), CHUNK);
    if (got < 0) return 1;
    if (got == 0) break;
    if (pwrite(hdr, buf.data(), static_cast<size_t>(got), at) != got) return 1;
    at += got;
  }
  close(hdr);
  close(dat);
  std::vector<unsigned char> zeros(CHUNK, 0);
  uint64_t header_blocks = zfx_blockround(static_cast<uint64_t>(hs.st_size)) / HEADER_BLOCK_LEN;
  uint64_t data_blocks = zfx_blockround(static_cast<uint64_t>(ds.st_size)) / DATA_BLOCK_LEN;
  if (!write_zeros(file_of(base, ZFX_INDEX_FILE), entries * ZFX_INDEX_ENTRY_LEN, zeros) ||
      !write_zeros(file_of(base, ZFX_DATA_MAP), data_blocks * ZFX_DATA_MAP_ENTRY_LEN, zeros) ||
      !write_zeros(file_of(base, ZFX_HEADER_MAP), header_blocks * ZFX_HEADER_MAP_ENTRY_LEN, zeros))
    return 1;
  return 0;
}
