// sample_base.h: a base of many messages, filled through the library and
// then damaged the way a long-used base is, for the robustness tests and the
// fuzz corpus.
//
// Messages are posted with post_message (bodies of varying length, some
// headers of two blocks). Then, by editing the files: every n-th message is
// marked deleted, every m-th header loses its first block, the headers carry
// old numbers, and index, maps and status counts are stale. What a rebuild
// keeps is listed in file order.
#ifndef ZFX_SAMPLE_BASE_H
#define ZFX_SAMPLE_BASE_H

#include <cstdint>
#include <string>
#include <vector>

struct sample_options {
  unsigned messages = 100;
  uint32_t seed = 1;
  unsigned deleted_every = 9;  // 0: none deleted
  unsigned broken_every = 0;   // 0: no header broken
  bool stale = true;           // old numbers, stale index, maps and counts
  bool mail_mode = false;
  uint16_t attributes = 0;     // the status attributes of the new base
  unsigned longest_body = 1500;
};

struct sample_base {
  bool made = false;
  std::string error;
  std::vector<std::string> live;  // subjects of the messages a rebuild keeps
  unsigned deleted = 0;
  unsigned broken = 0;
};

// Creates the base named in zfx_file (no file set may be open) and fills it.
sample_base make_sample_base(const sample_options& options);

// The body of the message with this subject: its text follows from the
// subject, so that it can be checked in the data file.
std::string sample_body(const std::string& subject, size_t length);

#endif
