// protofloor.cpp: the least that the locking protocol of a rebuild costs.
//
//   protofloor <base name>
//
// For every header position that a rebuild visits, exactly what the
// protocol demands and nothing else: lock the header's 70-byte region
// (F_OFD_SETLK, as the library does), read the header (its first block, and
// the rest of a longer header in one more read), unlock; for a live header
// write it back with a new number and write its index entry, each with one
// positioned write. No maps, no keys, no listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench.h"
#include "zfx.h"

namespace {

int region(int fd, short type, off_t start) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = sizeof(msg_header);
  int r;
  do {
    r = fcntl(fd, F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

int open_rw(const std::string& name) {
  int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) std::perror(name.c_str());
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: protofloor <base name>\n");
    return 2;
  }
  std::string base = argv[1];
  int hdr = open_rw(file_of(base, ZFX_HEADER_FILE));
  int idx = open_rw(file_of(base, ZFX_INDEX_FILE));
  if (hdr < 0 || idx < 0) return 1;
  base_status st;
  struct stat sb;
  if (pread(hdr, &st, sizeof st, ZFX_STATUS_OFFSET) != sizeof st || fstat(hdr, &sb) != 0) return 1;
  if (ftruncate(idx, 0) != 0) return 1;

  const uint64_t limit = static_cast<uint64_t>(sb.st_size);
  static unsigned char buf[ZFX_HEADER_MAX + HEADER_BLOCK_LEN];
  uint32_t next_number = 1;
  uint64_t offset = st.headers_start;
  while (offset < limit) {
    uint64_t step = HEADER_BLOCK_LEN;
    if (region(hdr, F_WRLCK, static_cast<off_t>(offset)) != 0) {
      offset += step;
      continue;
    }
    ssize_t got = pread(hdr, buf, HEADER_BLOCK_LEN, static_cast<off_t>(offset));
    msg_header h;
    bool header = got >= static_cast<ssize_t>(sizeof h);
    if (header) {
      std::memcpy(&h, buf, sizeof h);
      header = std::memcmp(h.id, ZFX_HEADER_ID, ZFX_ID_LEN) == 0 && h.version >= ZFX_OLDEST_VERSION;
    }
    uint64_t blocks = header ? zfx_blockround(h.length) / HEADER_BLOCK_LEN : 1;
    if (header && blocks > 1) {
      ssize_t rest = static_cast<ssize_t>((blocks - 1) * HEADER_BLOCK_LEN);
      header = pread(hdr, buf + HEADER_BLOCK_LEN, static_cast<size_t>(rest), static_cast<off_t>(offset + HEADER_BLOCK_LEN)) == rest;
    }
    region(hdr, F_UNLCK, static_cast<off_t>(offset));
    if (header) {
      step = blocks * HEADER_BLOCK_LEN;
      if ((h.attr & MSG_DELETED) == 0) {
        h.number = next_number;
        std::memcpy(buf, &h, sizeof h);
        index_entry e = {0, 0, 0, h.attr, static_cast<uint32_t>(offset), next_number, h.index_time};
        if (pwrite(hdr, buf, blocks * HEADER_BLOCK_LEN, static_cast<off_t>(offset)) == static_cast<ssize_t>(blocks * HEADER_BLOCK_LEN) &&
            pwrite(idx, &e, sizeof e, static_cast<off_t>(next_number - 1) * ZFX_INDEX_ENTRY_LEN) == sizeof e)
          next_number++;
      }
    }
    offset += step;
  }
  close(idx);
  close(hdr);
  std::printf("%u\n", next_number - 1);
  return 0;
}
