// bench.h: what the benchmark's programs share.
#ifndef ZFX_BENCH_H
#define ZFX_BENCH_H

#include <string>

#include "zfx.h"

// The name of one file (a zfx_file_kind) of the base named base.
inline std::string file_of(const std::string& base, int kind) { return base + "." + zfx_fileext(kind); }

#endif
