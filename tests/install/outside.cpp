// outside.cpp: a program that uses the installed library and nothing else:
// it creates a base in the folder it is given, adds a message and finds it
// again by its number.
#include <zfx.h>

#include <cstdio>
#include <cstring>

static int failed(const char* what) {
  std::fprintf(stderr, "outside: %s failed\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return failed("usage");
  std::snprintf(zfx_file, sizeof zfx_file, "%s/OUTSIDE", argv[1]);
  if (zfx_open(0) != 0) return failed("zfx_open");
  if (zfx_initbase(0, 0, 0, 0, 0) != 0) return failed("zfx_initbase");

  message m = {};
  std::memcpy(m.header.id, "ZHD\x1a", 4);
  m.header.version = 0x0120;
  if (zfx_addhfield(&m, 0x00, 6, "Sender") != 0 || zfx_addhfield(&m, 0x30, 3, "All") != 0 ||
      zfx_addhfield(&m, 0x60, 5, "hello") != 0)
    return failed("zfx_addhfield");
  base_status st;
  if (zfx_addmsg(&m, &st, STORE_FIRST_FIT, 0) != 0) return failed("zfx_addmsg");
  zfx_releasemsg(m);

  message r = {};
  r.header.number = 1;
  if (zfx_findidx(&r) != 0) return failed("zfx_findidx");
  if (zfx_getmsghdr(&r) != 0) return failed("zfx_getmsghdr");
  bool right = std::strcmp(r.subject, "hello") == 0 && r.header.number == 1 && st.message_count == 1;
  zfx_releasemsg(r);
  zfx_close();
  if (!right) return failed("reading the message back");
  std::puts("outside: ok");
  return 0;
}
