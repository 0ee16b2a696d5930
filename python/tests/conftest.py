"""What the zfx package's tests share: a fresh base, the built zfxutil run
as a process, and other processes that hold a base's locks.

ZFXUTIL names the zfxutil program (scripts/test.sh sets it); without it the
tests look for it in the repository's CMake build folder, build/. The
rebuild tool reknit is taken from beside it, and the build's helper program
zfx_test_helper, which holds a file open through the library, from the same
build's tests/ folder.
"""
import contextlib
import json
import os
import subprocess
import sys

import pytest

import zfx

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def built_program(name):
    """A program of the build that the tests run against: zfxutil, reknit
    beside it, or zfx_test_helper in the tests/ folder beside them."""
    zfxutil = os.environ.get("ZFXUTIL") or os.path.join(REPOSITORY, "build", "zfxutil")
    folder = os.path.dirname(zfxutil)
    program = {"zfxutil": zfxutil, "reknit": os.path.join(folder, "reknit")}.get(name) or os.path.join(
        folder, "tests", name)
    if not os.access(program, os.X_OK):
        pytest.fail("%s is not built at %s: build it (cmake -S . -B build && cmake --build build) "
                    "or name zfxutil in ZFXUTIL" % (name, program))
    return program


@pytest.fixture(scope="session")
def zfxutil_program():
    return built_program("zfxutil")


class Zfxutil:
    """zfxutil, run as its own process in the tests' folder."""

    def __init__(self, program, folder):
        self.program = program
        self.folder = folder

    def run(self, *args, input=b"", check=True):
        r = subprocess.run([self.program, *args], input=input, cwd=self.folder, capture_output=True, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("zfxutil %s exited %d: %s" % (" ".join(args), r.returncode,
                                                               r.stderr.decode(errors="replace")))
        return r

    def listing(self, base):
        """zfxutil list --json, as a list of dicts."""
        return json.loads(self.run("list", base, "--json").stdout)

    def read(self, base, number):
        """zfxutil read: the header's lines (name: value) and the body."""
        out = self.run("read", base, str(number)).stdout
        head, body = out.split(b"\n\n", 1)
        fields = {}
        for line in head.decode().splitlines():
            name, value = line.split(":", 1)
            fields[name] = value.strip()
        return fields, body


@pytest.fixture
def zfxutil(zfxutil_program, tmp_path):
    return Zfxutil(zfxutil_program, str(tmp_path))


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The tests' folder, also the current one, so that base names are short."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(params=["maps", "append-only"])
def base_kind(request):
    """Both kinds of base: one that keeps its block maps, one that does not."""
    return request.param


@pytest.fixture
def new_base(folder, base_kind):
    """The name of a new, empty base in the tests' folder, of either kind."""
    zfx.create("GENERAL", append_only=base_kind == "append-only")
    return "GENERAL"


# Another program that holds a lock: a process of its own that takes a
# classic fcntl record lock, which the library's open-file-description
# locks conflict with, as with any other program sharing the base.
HOLDER = r"""
import fcntl, os, sys
path, start, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, length, start, os.SEEK_SET)
sys.stdout.write("held\n")
sys.stdout.flush()
sys.stdin.read()
"""


@contextlib.contextmanager
def holding(command, ready, what):
    """The process of command holds something from the moment it writes ready
    until the block ends, when its standard input is closed."""
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.read(len(ready)) == ready, "the holder could not take %s" % what
        yield
    finally:
        child.stdin.close()
        child.wait(timeout=30)


def held(path, start, length):
    """Another process holds a write lock on length bytes at start of the file
    until the block ends."""
    return holding([sys.executable, "-c", HOLDER, str(path), str(start), str(length)], b"held\n",
                   "its lock on %s" % path)


def held_open(path):
    """Another process holds the file open to itself, as a map's user does: the
    build's helper program opens it through the library, denying others
    reading and writing."""
    return holding([built_program("zfx_test_helper"), "open", str(path), "rw"], b"r", "%s to itself" % path)
