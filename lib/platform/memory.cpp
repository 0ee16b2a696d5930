// memory.cpp: the heap, with a hook that makes a chosen allocation fail.
#include <atomic>
#include <cstdlib>

#include "platform.h"

namespace {
// 0: off; 1: the next allocation fails. Atomic: handles on other threads
// allocate meanwhile (the hook itself is process-wide).
std::atomic<unsigned long> fail_countdown{0};

bool should_fail() {
  unsigned long n = fail_countdown.load(std::memory_order_relaxed);
  while (n != 0) {
    if (fail_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return false;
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
