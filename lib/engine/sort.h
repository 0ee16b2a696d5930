// sort.h: a stable merge sort of an array, with scratch memory from
// zp_alloc, for the whole operations that order many records (the audit's
// headers by block, the pack's messages by number) without the C++ library.
#ifndef ZFX_ENGINE_SORT_H
#define ZFX_ENGINE_SORT_H

#include <cstddef>
#include <cstring>

#include "platform/platform.h"

// Sorts n records of a by less (a strict order), equal ones keeping their
// order: true, or false without memory for the scratch (a unchanged). T is
// copied as bytes.
template <typename T, typename Less>
bool zb_stable_sort(T* a, size_t n, Less less) {
  if (n < 2) return true;
  size_t sorted = 1;
  for (; sorted < n && !less(a[sorted], a[sorted - 1]); sorted++) {
  }
  if (sorted == n) return true;
  T* scratch = static_cast<T*>(zp_alloc(n * sizeof(T)));
  if (!scratch) return false;
  T* from = a;
  T* to = scratch;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = lo + width < n ? lo + width : n;
      size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    T* t = from;
    from = to;
    to = t;
  }
  if (from != a) std::memcpy(static_cast<void*>(a), from, n * sizeof(T));
  zp_free(scratch);
  return true;
}

#endif
