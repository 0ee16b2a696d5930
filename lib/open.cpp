// open.cpp: opening and closing the file set and the two maps.
#include <cstring>

#include "fileset.h"

namespace {

constexpr char BASE_ID[4] = {'Z', 'F', 'X', '\x1a'};
constexpr uint16_t OLDEST_VERSION = 0x0110;

// Opens "%s.<ext>" deny none with a stream: the stream, or null.
zp_stream* open_shared(const char* ext) {
  char name[128];
  if (!zfx_filename(name, ext)) return nullptr;
  zp_file* f = nullptr;
  if (zp_open(name, ZP_DENY_NONE, &f) != ZP_OK) return nullptr;
  zp_stream* s = zp_stream_attach(f);
  if (!s) zp_close(f);
  return s;
}

void close_stream(zp_stream** s) {
  if (*s) zp_stream_close(*s);
  *s = nullptr;
}

// Checks the base header under the status lock: 0, -1, -2 or -3.
int16_t check_base_header(int16_t retry_time, void* hdr_buffer) {
  zp_stream_setbuf(zfx_set.hdr, hdr_buffer, ZP_UNBUFFERED, ZFX_HDR_BUFFER);
  if (zfx_lockzfxhdr(retry_time) != 0) return -1;
  base_header bh;
  std::memset(&bh, 0, sizeof bh);
  zp_stream_rewind(zfx_set.hdr);
  zp_stream_read(zfx_set.hdr, &bh, 1, sizeof bh);
  if (std::memcmp(bh.id, BASE_ID, 4) != 0) return -2;
  if (bh.version < OLDEST_VERSION) return -3;
  zfx_unlockzfxhdr();
  zp_stream_rewind(zfx_set.hdr);
  return 0;
}

int16_t open_map(const char* ext, int16_t retry_time, zp_stream** slot) {
  zp_file* f = nullptr;
  int16_t r = zfx_open_exclusive(ext, retry_time, &f);
  if (r != 0) return r;
  zp_stream* s = zp_stream_attach(f);
  if (!s) {
    zp_close(f);
    return -3;
  }
  zp_stream_set_lazy(s, true);
  *slot = s;
  return 0;
}

int16_t close_map(zp_stream** slot) {
  if (!*slot) return 0;
  int r = zp_stream_close(*slot);
  *slot = nullptr;
  return r == 0 ? 0 : 1;
}

}  // namespace

int16_t zfx_open(int16_t retry_time) {
  zfx_set.hdr = zfx_set.dat = zfx_set.idx = nullptr;
  zfx_set.hdr = open_shared("ZHD");
  if (!zfx_set.hdr) return 2;
  void* hdr_buffer = zp_alloc(ZFX_HDR_BUFFER);
  if (!hdr_buffer) {
    close_stream(&zfx_set.hdr);
    return 2;
  }
  zp_stream_keep_buffer(zfx_set.hdr, hdr_buffer);

  int64_t length = zp_stream_length(zfx_set.hdr);
  if (length >= static_cast<int64_t>(sizeof(base_header))) {
    int16_t r = check_base_header(retry_time, hdr_buffer);
    if (r != 0) {
      close_stream(&zfx_set.hdr);
      return r;
    }
  }
  zp_stream_setbuf(zfx_set.hdr, hdr_buffer, ZP_FULL, ZFX_HDR_BUFFER);

  zfx_set.dat = open_shared("ZDT");
  if (!zfx_set.dat) {
    close_stream(&zfx_set.hdr);
    return 1;
  }
  zfx_set.idx = open_shared("ZID");
  if (!zfx_set.idx) {
    close_stream(&zfx_set.dat);
    close_stream(&zfx_set.hdr);
    return 3;
  }
  return 0;
}

void zfx_close() {
  close_stream(&zfx_set.idx);
  close_stream(&zfx_set.hdr);
  close_stream(&zfx_set.dat);
}

int16_t zfx_open_da(int16_t retry_time) { return open_map("ZDA", retry_time, &zfx_set.da); }
int16_t zfx_open_ha(int16_t retry_time) { return open_map("ZHA", retry_time, &zfx_set.ha); }
int16_t zfx_close_da() { return close_map(&zfx_set.da); }
int16_t zfx_close_ha() { return close_map(&zfx_set.ha); }
