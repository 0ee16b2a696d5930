// engine_test.h: what the tests of the handle's operations share.
#ifndef ZFX_ENGINE_TEST_H
#define ZFX_ENGINE_TEST_H

#include <string>
#include <utility>

#include "zfx.h"
#include "zfx_test.h"

// A post of three texts and a body; the body's bytes stay the caller's.
inline zfx_post_fields post_of(const char* from, const char* to, const char* subject, const std::string& body) {
  zfx_post_fields p = {};
  p.from = from;
  p.to = to;
  p.subject = subject;
  p.body = body.data();
  p.body_length = static_cast<uint32_t>(body.size());
  p.index_time = 1700000000;
  return p;
}

// A body that lives as long as the post that points at it.
inline zfx_post_fields post_of(const char* from, const char* to, const char* subject, std::string&&) = delete;

// The failure record of a handle as one line.
inline std::string failure_line(const zfx_base* b) {
  char text[512];
  zfx_failure_text(zfx_last_failure(b), text, sizeof text);
  return text;
}

// The body of a message read whole.
inline std::string body_of(const zfx_msg& m) {
  return std::string(reinterpret_cast<const char*>(m.body), m.body_length);
}

#endif
