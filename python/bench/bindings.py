"""How fast each way of calling the library from Python runs, on one workload.

    python3 python/bench/bindings.py [--messages N] [--posts M] [--runs R] [--library PATH]

The candidates:

- extension: the zfx package as installed (its extension module, built from
  the library's sources, calls each of the library's whole operations on a
  handle in C);
- ctypes: the standard library's ctypes over libzfx.so, each reading
  step called from Python;
- cffi: Debian's python3-cffi in its ABI mode over libzfx.so, likewise
  (left out when cffi is not installed).

The workload, on a base of N messages with 700-byte bodies (made with the
package first): read every message in index order, 64 under each status
lock (iterate); read each by its number (lookup). Every candidate takes the
same locks in the same order and builds the same Python values (ints, str,
bytes). Then M messages are posted through the package's Base.post, each on
the disk before the next, into a fresh copy of the base: a post is one call
of the library whoever makes it, bound by the disk's flushes. Times are the
best of R runs, in microseconds per message.

libzfx.so comes from the CMake build (build/libzfx.so.1, or --library). The
ctypes and cffi declarations below restate what they use of include/zfx.h,
for this measurement only; the package itself takes every fact from the
header.
"""
import argparse
import ctypes
import os
import shutil
import sys
import tempfile
import time

import zfx

EXTENSIONS = ("ZHD", "ZDT", "ZID", "ZDA", "ZHA")
BATCH = 64
WAIT = 10
BODY = (b"A line of a message body, as boards keep them.\n" * 15)[:700]


# ---------------------------------------------------------------------------
# ctypes

class IndexEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("to_key", ctypes.c_uint16), ("from_key", ctypes.c_uint16), ("subject_key", ctypes.c_uint16),
                ("attr", ctypes.c_uint16), ("header_offset", ctypes.c_uint32), ("number", ctypes.c_uint32),
                ("time", ctypes.c_uint32)]


class MsgHeader(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("id", ctypes.c_char * 4), ("reserved_4", ctypes.c_uint8 * 2), ("version", ctypes.c_uint16),
                ("length", ctypes.c_uint16), ("attr", ctypes.c_uint16), ("reserved_12", ctypes.c_uint8 * 14),
                ("index_time", ctypes.c_uint32), ("reserved_30", ctypes.c_uint8 * 2), ("number", ctypes.c_uint32),
                ("reserved_36", ctypes.c_uint8 * 28), ("data_offset", ctypes.c_uint32),
                ("data_field_count", ctypes.c_uint16)]


class BaseStatus(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("last_number", ctypes.c_uint32), ("message_count", ctypes.c_uint32),
                ("headers_start", ctypes.c_uint32), ("setting_a", ctypes.c_uint32), ("setting_b", ctypes.c_uint32),
                ("setting_c", ctypes.c_uint16), ("attributes", ctypes.c_uint16)]


class DataField(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", ctypes.c_uint16), ("offset", ctypes.c_uint32), ("length", ctypes.c_uint32)]


class Route(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint16), ("data", ctypes.c_char_p)]


class Message(ctypes.Structure):
    _fields_ = [("index", IndexEntry), ("header", MsgHeader), ("to", ctypes.c_char_p),
                ("to_number", ctypes.c_char_p), ("from_", ctypes.c_char_p), ("from_number", ctypes.c_char_p),
                ("alt", ctypes.c_char_p), ("alt_number", ctypes.c_char_p), ("subject", ctypes.c_char_p),
                ("to_code", ctypes.c_uint16), ("from_code", ctypes.c_uint16), ("alt_code", ctypes.c_uint16),
                ("to_route", Route), ("from_route", Route), ("alt_route", Route),
                ("header_field_count", ctypes.c_uint16), ("header_fields", ctypes.c_void_p),
                ("header_field_data", ctypes.c_void_p), ("data_fields", ctypes.POINTER(DataField)),
                ("index_position", ctypes.c_uint32)]


def load_ctypes(path):
    lib = ctypes.CDLL(path)
    i16, u16, u32, p = ctypes.c_int16, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_void_p
    for name, restype, argtypes in [
            ("zfx_open", i16, [i16]), ("zfx_close", None, []), ("zfx_lockzfxhdr", i16, [i16]),
            ("zfx_unlockzfxhdr", i16, []), ("zfx_getstatus", i16, [p]), ("zfx_findidx", i16, [p]),
            ("zfx_lockmsghdr", i16, [p, i16]), ("zfx_unlockmsghdr", i16, [p]), ("zfx_getmsghdr", i16, [p]),
            ("zfx_releasemsg", None, [p]), ("zfx_readdata", i16, [p, u16, u32, p, u32, p])]:
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    return lib


class CtypesBase:
    def __init__(self, lib, name):
        self.lib = lib
        (ctypes.c_char * 128).in_dll(lib, "zfx_file").value = name.encode()
        if lib.zfx_open(WAIT) != 0:
            raise RuntimeError("zfx_open failed")

    def close(self):
        self.lib.zfx_close()

    def _lock_status(self):
        st = BaseStatus()
        if self.lib.zfx_lockzfxhdr(WAIT) != 0 or self.lib.zfx_getstatus(ctypes.byref(st)) != 0:
            raise RuntimeError("status")
        return st

    def _entry(self, m):
        lib, ref = self.lib, ctypes.byref(m)
        if lib.zfx_lockmsghdr(ref, WAIT) != 0:
            raise RuntimeError("header lock")
        r = lib.zfx_getmsghdr(ref)
        lib.zfx_unlockmsghdr(ref)
        if r != 0:
            raise RuntimeError("zfx_getmsghdr returned %d" % r)
        parts = []
        for i in range(m.header.data_field_count):
            length = m.data_fields[i].length
            buf = ctypes.create_string_buffer(length)
            if lib.zfx_readdata(ref, i, 0, buf, length, None) != 0:
                raise RuntimeError("body")
            parts.append(buf.raw)

        def text(b):
            return None if b is None else b.decode("utf-8", "surrogateescape")
        out = (m.header.number, text(m.from_), text(m.to), text(m.subject), m.header.index_time, m.header.attr,
               b"".join(parts), text(m.from_number), text(m.to_number), m.index_position, m.index.header_offset)
        lib.zfx_releasemsg(ref)
        return out

    def iterate(self):
        position = 0
        while True:
            self._lock_status()
            batch = []
            for k in range(position, position + BATCH):
                m = Message()
                m.index_position = k
                if self.lib.zfx_findidx(ctypes.byref(m)) != 0:
                    break
                batch.append(self._entry(m))
            self.lib.zfx_unlockzfxhdr()
            yield from batch
            if len(batch) < BATCH:
                return
            position += BATCH

    def lookup(self, number):
        self._lock_status()
        m = Message()
        m.header.number = number
        try:
            if self.lib.zfx_findidx(ctypes.byref(m)) != 0:
                raise KeyError(number)
            return self._entry(m)
        finally:
            self.lib.zfx_unlockzfxhdr()


# ---------------------------------------------------------------------------
# cffi (ABI mode)

CDEF_RECORDS = """
typedef struct { uint16_t to_key, from_key, subject_key, attr; uint32_t header_offset, number, time; } index_entry;
typedef struct { char id[4]; uint8_t reserved_4[2]; uint16_t version, length, attr; uint8_t reserved_12[14];
                 uint32_t index_time; uint8_t reserved_30[2]; uint32_t number; uint8_t reserved_36[28];
                 uint32_t data_offset; uint16_t data_field_count; } msg_header;
typedef struct { uint32_t last_number, message_count, headers_start, setting_a, setting_b;
                 uint16_t setting_c, attributes; } base_status;
typedef struct { uint16_t type; uint32_t offset; uint32_t length; } data_field;
typedef struct { uint16_t type; uint16_t length; } header_field;
"""
CDEF_REST = """
typedef struct { uint16_t kind; char* data; } route;
typedef struct { index_entry index; msg_header header; char *to, *to_number, *from, *from_number, *alt,
                 *alt_number, *subject; uint16_t to_code, from_code, alt_code; route to_route, from_route, alt_route;
                 uint16_t header_field_count; header_field* header_fields; char** header_field_data;
                 data_field* data_fields; uint32_t index_position; } message;
extern char zfx_file[128];
int16_t zfx_open(int16_t); void zfx_close(void); int16_t zfx_lockzfxhdr(int16_t); int16_t zfx_unlockzfxhdr(void);
int16_t zfx_getstatus(base_status*); int16_t zfx_findidx(message*); int16_t zfx_lockmsghdr(const message*, int16_t);
int16_t zfx_unlockmsghdr(const message*); int16_t zfx_getmsghdr(message*); void zfx_releasemsg(const message*);
int16_t zfx_readdata(const message*, uint16_t, uint32_t, void*, uint32_t, uint32_t*);
"""


def load_cffi(path):
    import cffi
    ffi = cffi.FFI()
    ffi.cdef(CDEF_RECORDS, packed=True)
    ffi.cdef(CDEF_REST)
    return ffi, ffi.dlopen(path)


class CffiBase:
    def __init__(self, loaded, name):
        self.ffi, self.lib = loaded
        self.ffi.memmove(self.lib.zfx_file, name.encode() + b"\0", len(name) + 1)
        if self.lib.zfx_open(WAIT) != 0:
            raise RuntimeError("zfx_open failed")

    def close(self):
        self.lib.zfx_close()

    def _lock_status(self):
        st = self.ffi.new("base_status*")
        if self.lib.zfx_lockzfxhdr(WAIT) != 0 or self.lib.zfx_getstatus(st) != 0:
            raise RuntimeError("status")
        return st

    def _entry(self, m):
        ffi, lib = self.ffi, self.lib
        if lib.zfx_lockmsghdr(m, WAIT) != 0:
            raise RuntimeError("header lock")
        r = lib.zfx_getmsghdr(m)
        lib.zfx_unlockmsghdr(m)
        if r != 0:
            raise RuntimeError("zfx_getmsghdr returned %d" % r)
        parts = []
        for i in range(m.header.data_field_count):
            length = m.data_fields[i].length
            buf = ffi.new("char[]", length)
            if lib.zfx_readdata(m, i, 0, buf, length, ffi.NULL) != 0:
                raise RuntimeError("body")
            parts.append(ffi.buffer(buf, length)[:])

        def text(p):
            return None if p == ffi.NULL else ffi.string(p).decode("utf-8", "surrogateescape")
        out = (m.header.number, text(getattr(m, "from")), text(m.to), text(m.subject), m.header.index_time,
               m.header.attr, b"".join(parts), text(m.from_number), text(m.to_number), m.index_position,
               m.index.header_offset)
        lib.zfx_releasemsg(m)
        return out

    def iterate(self):
        position = 0
        while True:
            self._lock_status()
            batch = []
            for k in range(position, position + BATCH):
                m = self.ffi.new("message*")
                m.index_position = k
                if self.lib.zfx_findidx(m) != 0:
                    break
                batch.append(self._entry(m))
            self.lib.zfx_unlockzfxhdr()
            yield from batch
            if len(batch) < BATCH:
                return
            position += BATCH

    def lookup(self, number):
        self._lock_status()
        m = self.ffi.new("message*")
        m.header.number = number
        try:
            if self.lib.zfx_findidx(m) != 0:
                raise KeyError(number)
            return self._entry(m)
        finally:
            self.lib.zfx_unlockzfxhdr()


# ---------------------------------------------------------------------------
# The package

class ExtensionBase:
    def __init__(self, name):
        self.base = zfx.open(name)

    def close(self):
        self.base.close()

    def iterate(self):
        return iter(self.base)

    def lookup(self, number):
        return self.base[number]


# ---------------------------------------------------------------------------

def copy_base(source, target):
    for e in EXTENSIONS:
        shutil.copyfile("%s.%s" % (source, e), "%s.%s" % (target, e))


def best(runs, measure):
    return min(measure() for _ in range(runs))


def measure(name, opener, folder, n, runs):
    os.chdir(folder)
    base = opener("BENCH")
    try:
        def iterate():
            started = time.perf_counter()
            count = sum(1 for _ in base.iterate())
            took = time.perf_counter() - started
            assert count == n, (name, count)
            return took / n * 1e6

        def lookup():
            started = time.perf_counter()
            for number in range(1, n + 1):
                base.lookup(number)
            return (time.perf_counter() - started) / n * 1e6

        figures = [best(runs, iterate), best(runs, lookup)]
        # Each candidate's messages read back alike.
        sample = base.lookup(n // 2)
    finally:
        base.close()
    return figures, tuple(sample)[:11]


def measure_posts(folder, posts):
    """Microseconds per post through the package's Base.post, into a fresh
    copy of the base."""
    os.chdir(folder)
    copy_base("BENCH", "POSTED")
    with zfx.open("POSTED") as posted:
        started = time.perf_counter()
        for i in range(posts):
            posted.post("Bench %d" % i, "All", "Posted through Base.post", BODY)
        return (time.perf_counter() - started) / posts * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--posts", type=int, default=500)
    parser.add_argument("--runs", type=int, default=5)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--library", default=os.path.join(here, "..", "..", "build", "libzfx.so.1"))
    a = parser.parse_args()

    candidates = [("extension", ExtensionBase)]
    lib = load_ctypes(os.path.abspath(a.library))
    candidates.append(("ctypes", lambda name: CtypesBase(lib, name)))
    try:
        loaded = load_cffi(os.path.abspath(a.library))
        candidates.append(("cffi (ABI)", lambda name: CffiBase(loaded, name)))
    except ImportError:
        print("cffi is not installed (Debian: python3-cffi): left out", file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="zfx-bindings-") as folder:
        os.chdir(folder)
        zfx.create("BENCH")
        with zfx.open("BENCH") as base:
            for i in range(a.messages):
                base.post("User %d" % (i % 97), "All", "Topic number %d" % i, BODY)
        print("Python %s; a base of %d messages with %d-byte bodies; best of %d runs; %d posts"
              % (sys.version.split()[0], a.messages, len(BODY), a.runs, a.posts))
        print("%-12s %12s %12s" % ("candidate", "iterate_us", "lookup_us"))
        samples = {}
        for name, opener in candidates:
            figures, samples[name] = measure(name, opener, folder, a.messages, a.runs)
            print("%-12s %12.2f %12.2f" % (name, *figures), flush=True)
        first = samples["extension"]
        assert all(s == first for s in samples.values()), samples
        print("post through Base.post: %.1f us" % measure_posts(folder, a.posts))


if __name__ == "__main__":
    main()
