"""Locks held by other processes: every operation waits for the lock it
needs, gives LockTimeout naming the lock and the time waited, changes
nothing, and succeeds once the lock is free. Several processes that post at
once through the package and through zfxutil take turns."""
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
# the library's operation and its inner step that waited, the message
# concerned). A
# post that finds a map held is refused before it takes any block. The
# iterations are comprehensions: list() would ask len() first, which reads
# the status.
CASES = [
    ("open", status_region, reopen, "status lock", "open", "zfx_open", None),
    ("create", status_region, create, "status lock", "create", "zfx_open", None),
    ("status", status_region, lambda b: b.status, "status lock", "status", "zfx_lockzfxhdr", None),
    ("read under status", status_region, lambda b: b[2], "status lock", "read", "zfx_lockzfxhdr", 2),
    ("iterate under status", status_region, lambda b: [m for m in b], "status lock", "cursor", "zfx_lockzfxhdr", None),
    ("read", header_lock, lambda b: b[2], "header lock", "read", "zfx_lockmsghdr", 2),
    ("iterate", header_lock, lambda b: [m for m in b], "header lock", "cursor", "zfx_lockmsghdr", 2),
    ("post", status_region, post, "status lock", "post", "zfx_lockzfxhdr", None),
    ("post body", data_map, post, "data map", "post", "zfx_open_da", None),
    ("post header", header_map, post, "header map", "post", "zfx_open_ha", None),
    ("delete under status", status_region, lambda b: b.delete(2), "status lock", "delete", "zfx_lockzfxhdr", 2),
    ("delete", header_lock, lambda b: b.delete(2), "header lock", "delete", "zfx_lockmsghdr", 2),
    ("delete free", header_map, lambda b: b.delete(2, free=True), "header map", "delete", "zfx_open_ha", 2),
    ("delete free data", data_map, lambda b: b.delete(2, free=True), "data map", "delete", "zfx_open_da", 2),
]

# What each step's failure says after "(ZFX_E_... (code)": the step, what it
# returned, the file and the system's reason.
STEPS = {
    "zfx_open": "; zfx_open returned ZFX_OPEN_LOCKED (-1))",
    "zfx_lockzfxhdr": "; zfx_lockzfxhdr returned ZFX_LOCK_TIMEOUT (-1)): GENERAL.ZHD",
    "zfx_lockmsghdr": "; zfx_lockmsghdr returned ZFX_LOCK_TIMEOUT (-1)): GENERAL.ZHD",
    "zfx_open_da": "; zfx_open_da returned ZFX_EXCLUSIVE_IN_USE (-2)): GENERAL.ZDA: Resource temporarily unavailable",
    "zfx_open_ha": "; zfx_open_ha returned ZFX_EXCLUSIVE_IN_USE (-2)): GENERAL.ZHA: Resource temporarily unavailable",
}


def state():
    """What the operation must leave as it was: the files' bytes."""
    return {e: open("GENERAL." + e, "rb").read() for e in ("ZHD", "ZDT", "ZID", "ZDA", "ZHA")}


@pytest.mark.parametrize("case, lock, operation, name, library_operation, step, number", CASES,
                         ids=[c[0] for c in CASES])
def test_a_lock_held_elsewhere_gives_a_clear_exception(folder, case, lock, operation, name, library_operation, step,
                                                       number):
    zfx.create("GENERAL")
    with zfx.open("GENERAL") as base:
        for i in range(3):
            base.post("User %d" % i, "All", "Topic %d" % i, b"body %d\n" % i)
        assert base[2].offset == 0x120
    before = state()

    with zfx.open("GENERAL", wait=WAIT) as base, lock():
        with pytest.raises(zfx.LockTimeout) as caught:
            operation(base)
        assert state() == before
    e = caught.value
    assert e.lock == name
    assert 0 <= e.waited < WAIT + 5
    assert (e.base, e.number, e.operation, e.step) == ("GENERAL", number, library_operation, step)
    held = "ZFX_E_LOCKED (-207)" if name.endswith("lock") else "ZFX_E_IN_USE (-208)"
    what = "the base is locked by another program" if name.endswith("lock") else \
        "a file of the base is held by another program"
    assert str(e) == "%s: %s: %s (%s%s; gave up after waiting %.1f s" % (
        "GENERAL, message %d" % number if number else "GENERAL", library_operation, what, held, STEPS[step], e.waited)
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
