// memory.cpp: the heap, with a hook that makes a chosen allocation fail.
#include <cstdlib>

#include "platform.h"

namespace {
unsigned long fail_countdown = 0;  // 0: off; 1: the next allocation fails

bool should_fail() {
  if (fail_countdown == 0) return false;
  return --fail_countdown == 0;
}
}  // namespace

void zp_fail_alloc(unsigned long n) { fail_countdown = n; }

void* zp_alloc(size_t n) {
  if (should_fail()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void* zp_grow(void* p, size_t n) {
  if (should_fail()) return nullptr;
  return std::realloc(p, n == 0 ? 1 : n);
}

void zp_free(void* p) { std::free(p); }
