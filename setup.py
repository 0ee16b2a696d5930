"""Builds the zfx package's extension module, zfx._zfx.

The library's own sources (lib/, C++20) are compiled into a static library
first, then linked into the module (python/zfx/_zfx.c, C11 over
include/zfx.h), which exports nothing else: installing needs a C and C++
compiler and Python's headers, nothing more. The version is the library's,
from CMakeLists.txt. POSIX systems only: the Windows build of the library
is a cross-build with mingw-w64 (scripts/windows.sh).
"""
import glob
import os
import re
import sys

from setuptools import Extension, setup
from setuptools.command.build_clib import build_clib

if sys.platform == "win32":
    sys.exit("the zfx package builds on POSIX systems only")

here = os.path.dirname(os.path.abspath(__file__))


def library_version():
    with open(os.path.join(here, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"set\(ZFX_VERSION ([0-9.]+)\)", f.read()).group(1)


def sources(*patterns):
    # Relative to this folder, as setuptools wants them, in a fixed order.
    return sorted(os.path.relpath(p, here) for pattern in patterns for p in glob.glob(os.path.join(here, pattern)))


class build_library(build_clib):
    """Compiles the library's sources every time: setuptools keeps an object
    that is newer than its source, though a header or the flags (the
    sanitizers') may have changed since."""

    def build_libraries(self, libraries):
        for _, info in libraries:
            for stale in self.compiler.object_filenames(info["sources"], output_dir=self.build_temp):
                if os.path.exists(stale):
                    os.remove(stale)
        super().build_libraries(libraries)


library = ("zfx", {
    "sources": sources("lib/*.cpp", "lib/engine/*.cpp", "lib/engine/*/*.cpp", "lib/platform/*.cpp",
                       "lib/platform/posix/*.cpp"),
    "include_dirs": ["include", "lib"],
    "cflags": ["-std=c++20", "-fvisibility=hidden", "-Wall", "-Wextra"],
})

module = Extension(
    "zfx._zfx",
    sources=["python/zfx/_zfx.c"],
    include_dirs=["include"],
    extra_compile_args=["-std=c11", "-Wall", "-Wextra"],
    # The library's symbols stay inside the module.
    extra_link_args=["-Wl,--exclude-libs,ALL"],
    language="c++",
)

setup(
    version=library_version(),
    libraries=[library],
    ext_modules=[module],
    cmdclass={"build_clib": build_library},
    # CMake's build folder is build/: setuptools builds beside it, and the
    # module always anew (force), for the same reason as the library.
    options={"build": {"build_base": "build-python/setuptools", "force": True}},
)
