// outside.cpp: a C++ program that uses the library and nothing else: it
// creates a base in the folder it is given, posts a message with a body and
// reads it back by its number. C++ callers pass records that an operation
// only reads by reference.
#include <zfx.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const std::string BODY = "Hello from C++.\n";

int failed(const char* what, int code) {
  std::fprintf(stderr, "outside (C++): %s failed (%d)\n", what, code);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failed("usage", 0);
  std::snprintf(zfx_file, sizeof zfx_file, "%s/OUTSIDE", argv[1]);
  int r;
  if ((r = zfx_open(0)) != ZFX_OPEN_OK) return failed("zfx_open", r);
  if ((r = zfx_initbase(0, 0, 0, 0, 0)) != ZFX_INIT_OK) return failed("zfx_initbase", r);

  std::string from = "Sysop", to = "All", subject = "hello";
  message m;
  zfx_newmsg(&m, 1700000000u);
  if (zfx_addhfield(&m, HF_FROM, 5, from.data()) != ZFX_HFIELD_OK ||
      zfx_addhfield(&m, HF_TO, 3, to.data()) != ZFX_HFIELD_OK ||
      zfx_addhfield(&m, HF_SUBJECT, 5, subject.data()) != ZFX_HFIELD_OK ||
      zfx_adddfield(&m, 0, static_cast<uint32_t>(BODY.size())) != ZFX_DFIELD_OK)
    return failed("composing", 0);
  m.from = from.data();
  m.to = to.data();
  m.subject = subject.data();
  zfx_indexkeys(&m, ZFX_KEYS_BOARD);

  base_status st;
  if ((r = zfx_lockzfxhdr(10)) != ZFX_LOCK_OK) return failed("zfx_lockzfxhdr", r);
  if ((r = zfx_open_da(10)) != ZFX_EXCLUSIVE_OK) return failed("zfx_open_da", r);
  int32_t at = zfx_allocdata(zfx_msgdatlen(m), 1);
  if (zfx_close_da() != ZFX_CLOSE_OK || at == ZFX_NO_OFFSET) return failed("zfx_allocdata", at);
  m.header.data_offset = static_cast<uint32_t>(at);
  if ((r = zfx_writedata(m, 0, 0, BODY.data(), static_cast<uint32_t>(BODY.size()))) != ZFX_DATA_OK)
    return failed("zfx_writedata", r);
  if ((r = zfx_addmsg(&m, &st, STORE_FIRST_FIT, 10)) != ZFX_ADD_OK) return failed("zfx_addmsg", r);
  zfx_releasemsg(m);

  message back = {};
  back.header.number = 1;
  if ((r = zfx_findidx(&back)) != ZFX_FIND_OK) return failed("zfx_findidx", r);
  if ((r = zfx_getmsghdr(&back)) != ZFX_READ_OK) return failed("zfx_getmsghdr", r);
  std::string body(zfx_msgdatlen(back), '\0');
  r = zfx_readdata(back, 0, 0, body.data(), static_cast<uint32_t>(body.size()), nullptr);
  bool right = r == ZFX_DATA_OK && body == BODY && std::strcmp(back.subject, "hello") == 0 &&
               back.header.number == 1 && st.message_count == 1 && back.index.subject_key == zfx_crc16("hello");
  zfx_releasemsg(back);
  zfx_close();
  if (!right) return failed("reading the message back", r);
  std::puts("outside (C++): ok");
  return 0;
}
