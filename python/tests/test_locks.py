"""Locks held by other processes: every operation waits for the lock it
needs, gives LockTimeout naming the lock and the time waited, changes
nothing, and succeeds once the lock is free. Several processes that post at
once through the package and through zfxutil take turns."""
import re
import subprocess
import sys
import threading
import time

import pytest

import zfx
from conftest import held, held_open

WAIT = 1  # seconds: each case waits about this long


def status_region():
    return held("GENERAL.ZHD", 0, 32)


def header_lock():
    return held("GENERAL.ZHD", 0x120, 70)  # message 2's header: header block 1, after message 1's


def data_map():
    return held_open("GENERAL.ZDA")


def header_map():
    return held_open("GENERAL.ZHA")


def post(base):
    return base.post("Late", "All", "Waited", b"a body\n")


def reopen(base):
    base.close()
    zfx.open("GENERAL", wait=WAIT).close()


def create(base):
    base.close()
    zfx.create("GENERAL", force=True, wait=WAIT)


# (case, the lock held, the operation on the open base, the lock's name,
# what the message names). A post that finds the header map held has stored
# its body by then: as with zfxutil post, its data blocks stay taken until
# the next rebuild.
CASES = [
    ("open", status_region, reopen, "status lock", r"the status lock of GENERAL \(bytes 0-31 of GENERAL\.ZHD\)"),
    ("create", status_region, create, "status lock", "the status lock of GENERAL"),
    ("status", status_region, lambda b: b.status, "status lock", "the status lock of GENERAL"),
    ("read under status", status_region, lambda b: b[2], "status lock", "the status lock of GENERAL"),
    ("iterate under status", status_region, lambda b: list(b), "status lock", "the status lock of GENERAL"),
    ("read", header_lock, lambda b: b[2], "header lock",
     r"the header lock of message 2 \(70 bytes at offset 0x000120 of GENERAL\.ZHD\)"),
    ("iterate", header_lock, lambda b: list(b), "header lock", "the header lock of message 2"),
    ("post", status_region, post, "status lock", "the status lock of GENERAL"),
    ("post body", data_map, post, "data map", r"the data map GENERAL\.ZDA \(opened by one program at a time\)"),
    ("post header", header_map, post, "header map",
     r"the header map GENERAL\.ZHA .* s; any blocks taken for the body stay taken until reknit runs$"),
    ("delete under status", status_region, lambda b: b.delete(2), "status lock", "the status lock of GENERAL"),
    ("delete", header_lock, lambda b: b.delete(2), "header lock", "the header lock of message 2"),
    ("delete free", header_map, lambda b: b.delete(2, free=True), "header map", r"the header map GENERAL\.ZHA"),
    ("delete free data", data_map, lambda b: b.delete(2, free=True), "data map", r"the data map GENERAL\.ZDA"),
]


def state(case):
    """What the operation must leave as it was: the files' bytes."""
    files = ("ZHD", "ZID", "ZHA") if case == "post header" else ("ZHD", "ZDT", "ZID", "ZDA", "ZHA")
    return {e: open("GENERAL." + e, "rb").read() for e in files}


@pytest.mark.parametrize("case, lock, operation, name, named", CASES, ids=[c[0] for c in CASES])
def test_a_lock_held_elsewhere_gives_a_clear_exception(folder, case, lock, operation, name, named):
    zfx.create("GENERAL")
    with zfx.open("GENERAL") as base:
        for i in range(3):
            base.post("User %d" % i, "All", "Topic %d" % i, b"body %d\n" % i)
        assert base[2].offset == 0x120
    before = state(case)

    with zfx.open("GENERAL", wait=WAIT) as base, lock():
        with pytest.raises(zfx.LockTimeout) as caught:
            operation(base)
        assert state(case) == before
    e = caught.value
    assert e.lock == name
    assert 0 <= e.waited < WAIT + 5
    assert e.base == "GENERAL"
    assert re.match(named, str(e)), str(e)
    assert re.search(r" is held by another program: gave up after waiting \d+\.\d s", str(e)), str(e)
    # The lock is free again, and nothing was left held.
    with zfx.open("GENERAL", wait=WAIT) as base:
        operation(base)


def test_the_time_waited_is_the_wait_asked_for(folder):
    # Locks are retried until `wait` whole seconds of a monotonic clock have
    # passed: with 2, more than one second.
    zfx.create("GENERAL")
    with zfx.open("GENERAL", wait=2) as base, status_region():
        started = time.monotonic()
        with pytest.raises(zfx.LockTimeout) as caught:
            base.status
        took = time.monotonic() - started
    assert 1.0 <= caught.value.waited <= took
    assert "gave up after waiting %.1f s" % caught.value.waited in str(caught.value)


def test_other_threads_run_while_one_waits_for_a_lock(folder):
    zfx.create("GENERAL")
    with zfx.open("GENERAL", wait=2) as base, status_region():
        outcome = []
        waiter = threading.Thread(target=lambda: outcome.append(pytest.raises(zfx.LockTimeout, lambda: base.status)))
        ticks = []
        waiter.start()
        while waiter.is_alive():
            ticks.append(time.monotonic())
            time.sleep(0.01)
        waiter.join()
    assert len(outcome) == 1
    # The wait lasted more than a second, and the waiting call gave up the
    # interpreter all the while: this thread went on ticking (a call that
    # kept it would have left one or two ticks).
    assert ticks[-1] - ticks[0] >= 1.0
    assert len(ticks) >= 20


POSTER = r"""
import sys, zfx
child, count = sys.argv[1], int(sys.argv[2])
with zfx.open("GENERAL", wait=60) as base:
    for i in range(count):
        base.post("python %s" % child, "All", "post %d" % i, ("body of %s/%d\n" % (child, i)).encode() * (i % 7 + 1))
"""


def test_processes_posting_at_once_take_turns(folder, base_kind, zfxutil):
    # Three processes post through the package and one through zfxutil, all
    # at once; a reader iterates meanwhile. Every message is there once,
    # numbered 1..n, with its own body, and the base is sound.
    zfx.create("GENERAL", append_only=base_kind == "append-only")
    posters = [subprocess.Popen([sys.executable, "-c", POSTER, str(c), "25"]) for c in range(3)]
    for i in range(10):
        zfxutil.run("post", "GENERAL", "--wait", "60", "--from", "zfxutil", "--to", "All", "--subject", "post %d" % i,
                    input=b"body of zfxutil/%d\n" % i)
        with zfx.open("GENERAL", wait=60) as base:
            numbers = [m.number for m in base]
            assert numbers == list(range(1, len(numbers) + 1))
    assert [p.wait(timeout=120) for p in posters] == [0, 0, 0]

    with zfx.open("GENERAL") as base:
        messages = list(base)
    assert [m.number for m in messages] == list(range(1, 86))
    posted = {(m.sender, m.subject): m.body for m in messages}
    assert len(posted) == 85
    for c in range(3):
        for i in range(25):
            assert posted["python %d" % c, "post %d" % i] == ("body of %d/%d\n" % (c, i)).encode() * (i % 7 + 1)
    for i in range(10):
        assert posted["zfxutil", "post %d" % i] == b"body of zfxutil/%d\n" % i
    zfxutil.run("check", "GENERAL")
