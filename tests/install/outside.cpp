// outside.cpp: the same board program in C++, against the same header: it
// creates a base in the folder it is given, posts a message, reads it back
// and deletes it, and opens a second base beside the first.
#include <zfx.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const std::string BODY = "Hello from C++.\n";

int failed(zfx_base* base) {
  char line[512];
  zfx_failure_text(zfx_last_failure(base), line, sizeof line);
  std::fprintf(stderr, "outside (C++): %s\n", line);
  zfx_base_close(base);
  return 1;
}

zfx_base* create(const std::string& name) {
  zfx_options options;
  zfx_options_default(&options);
  options.create = 1;
  zfx_base* base = nullptr;
  int16_t r = zfx_base_open(name.c_str(), &options, &base);
  if (r != ZFX_OK) std::fprintf(stderr, "outside (C++): %s: %s\n", name.c_str(), zfx_code_text(r));
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zfx_base* board = create(std::string(argv[1]) + "/OUTSIDE");
  zfx_base* mail = create(std::string(argv[1]) + "/MAIL");
  if (!board || !mail) return 1;

  zfx_post_fields post = {};
  post.from = "Sysop";
  post.to = "All";
  post.subject = "hello";
  post.body = BODY.data();
  post.body_length = static_cast<uint32_t>(BODY.size());
  uint32_t number = 0;
  if (zfx_post(board, &post, &number) != ZFX_OK) return failed(board);
  post.to = "Ann";
  uint32_t letter = 0;
  if (zfx_post(mail, &post, &letter) != ZFX_OK) return failed(mail);

  zfx_msg m;
  if (zfx_read(board, number, &m) != ZFX_OK) return failed(board);
  bool right = std::strcmp(m.record.to, "All") == 0 &&
               std::string(reinterpret_cast<const char*>(m.body), m.body_length) == BODY;
  zfx_msg_release(&m);
  if (zfx_read(mail, letter, &m) != ZFX_OK) return failed(mail);
  right = right && std::strcmp(m.record.to, "Ann") == 0;
  zfx_msg_release(&m);
  if (!right) {
    std::fprintf(stderr, "outside (C++): the messages did not read back as posted\n");
    return 1;
  }
  if (zfx_delete(board, number, 1) != ZFX_OK) return failed(board);
  zfx_base_close(mail);
  zfx_base_close(board);
  std::puts("outside (C++): ok");
  return 0;
}
