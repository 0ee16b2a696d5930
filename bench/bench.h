// bench.h: what the benchmark's programs share.
#ifndef ZFX_BENCH_H
#define ZFX_BENCH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "zfx.h"

// The name of one file (a zfx_file_kind) of the base named base.
inline std::string file_of(const std::string& base, int kind) { return base + "." + zfx_fileext(kind); }

// A small, fast pseudo-random generator (xorshift64*).
struct rng {
  uint64_t s;
};

inline uint32_t next(rng& r) {
  r.s ^= r.s >> 12;
  r.s ^= r.s << 25;
  r.s ^= r.s >> 27;
  return static_cast<uint32_t>((r.s * 0x2545F4914F6CDD1DULL) >> 32);
}

inline uint32_t below(rng& r, uint32_t n) {
  return static_cast<uint32_t>((static_cast<uint64_t>(next(r)) * n) >> 32);
}
inline bool chance(rng& r, unsigned percent) { return below(r, 100) < percent; }

template <size_t N>
const char* pick(rng& r, const char* const (&list)[N]) {
  return list[below(r, N)];
}

// First and last names of the users.
inline const char* const FIRST[] = {"Anna", "Bert", "Carla", "Dirk", "Elke", "Frank", "Greta", "Hans",
                                    "Ilse", "Jan", "Karin", "Lukas", "Mona", "Niels", "Olga", "Pieter",
                                    "Rosa", "Sven", "Tilde", "Udo", "Vera", "Willem", "Xenia", "Yorick"};
inline const char* const LAST[] = {"Abels", "Brandt", "Claes", "Dekker", "Engel", "Falk", "Gerrits",
                                   "Hofman", "Ismail", "Jansen", "Kuiper", "Lammers", "Mertens", "Nolte",
                                   "Oosting", "Post", "Quist", "Roos", "Smit", "Teunissen", "Vos", "Wolters"};

#endif
