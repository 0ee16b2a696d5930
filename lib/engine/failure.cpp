// failure.cpp: the failure record of a handle, and one line for it.
#include <cstdio>
#include <cstring>

#include "engine.h"

zb_step zb_step_of(const zfx_base* b, int16_t op, int16_t code, int file) {
  int32_t reason = file >= 0 && file < ZFX_FILE_KINDS ? b->reasons[file] : 0;
  if (reason == 0) reason = zp_error();
  return {op, code, static_cast<int16_t>(file), reason};
}

int16_t zb_fail(zfx_base* b, int16_t op, int16_t code, const zb_step& step) {
  zfx_failure& f = b->failure;
  f = zfx_failure{};
  f.operation = op;
  f.code = code;
  f.step = step.op;
  f.step_code = step.code;
  f.file = step.file;
  f.os_error = step.os_error;
  if (step.os_error != 0) zp_error_text(step.os_error, f.os_text, sizeof f.os_text);
  if (step.file >= 0 && !zb_filename(b, f.path, step.file)) f.path[0] = '\0';
  return code;
}

namespace {

// The last failed open or create of this thread, which left no handle.
thread_local zfx_failure thread_failure = {};

}  // namespace

void zb_keep_failure(const zfx_failure& failure) { thread_failure = failure; }

int16_t zb_refuse(int16_t op, int16_t code) {
  thread_failure = zfx_failure{};
  thread_failure.operation = op;
  thread_failure.code = code;
  thread_failure.file = -1;
  return code;
}

const zfx_failure* zfx_last_failure(const zfx_base* base) { return base ? &base->failure : &thread_failure; }

namespace {

// Appends text to out at *n, as snprintf would (the length counts on past cap).
void append(char* out, size_t cap, size_t* n, const char* text) {
  size_t len = std::strlen(text);
  if (*n < cap) {
    size_t room = cap - *n - 1;
    std::memcpy(out + *n, text, len < room ? len : room);
    out[*n + (len < room ? len : room)] = '\0';
  }
  *n += len;
}

void append_code(char* out, size_t cap, size_t* n, int operation, int code) {
  char text[160];
  const char* name = zfx_code_name(operation, code);
  if (name) std::snprintf(text, sizeof text, "%s (%d)", name, code);
  else std::snprintf(text, sizeof text, "%d", code);
  append(out, cap, n, text);
}

}  // namespace

size_t zfx_failure_text(const zfx_failure* f, char* out, size_t cap) {
  static const zfx_failure none = {};
  if (!f) f = &none;
  if (cap > 0) out[0] = '\0';
  size_t n = 0;
  if (f->operation == ZFX_OP_NONE) {
    append(out, cap, &n, "no failure");
    return n;
  }
  // "post: no header or data space below 4 GiB (ZFX_E_NO_SPACE; zfx_addmsg
  // returned ZFX_ADD_NO_SPACE (-1)): BASE.ZHA: No space left on device"
  append(out, cap, &n, zfx_op_name(f->operation));
  append(out, cap, &n, ": ");
  append(out, cap, &n, zfx_code_text(f->code));
  append(out, cap, &n, " (");
  append_code(out, cap, &n, f->operation, f->code);
  if (f->step != ZFX_OP_NONE) {
    append(out, cap, &n, "; ");
    append(out, cap, &n, zfx_op_name(f->step));
    append(out, cap, &n, " returned ");
    append_code(out, cap, &n, f->step, f->step_code);
  }
  append(out, cap, &n, ")");
  if (f->path[0]) {
    append(out, cap, &n, ": ");
    append(out, cap, &n, f->path);
  }
  if (f->os_text[0]) {
    append(out, cap, &n, ": ");
    append(out, cap, &n, f->os_text);
  }
  return n;
}
