"""Several bases open at once in one process, each a handle of its own, and
threads that use them at the same time: on different bases they run at
once, on one base they take turns."""
import threading

import pytest

import zfx

from test_roundtrip import MESSAGES, expect, post_all


def test_messages_copied_from_one_base_to_another(folder, zfxutil):
    zfx.create("BOARD")
    zfx.create("ARCHIVE", append_only=True)
    with zfx.open("BOARD") as board, zfx.open("ARCHIVE") as archive:
        post_all(board)
        board.delete(2)
        for m in board.messages(deleted=False):
            archive.post(m.sender, m.recipient, m.subject, m.body, sender_number=m.sender_number,
                         recipient_number=m.recipient_number, mail=m.recipient_number is not None, time=m.time)
        copied = list(archive)
        # Each handle keeps its own base: the board is as it was.
        assert [m.number for m in board if m.deleted] == [2]
        assert len(board) == len(MESSAGES)
    kept = [shape for k, shape in enumerate(MESSAGES) if k != 1]
    assert [m.number for m in copied] == list(range(1, len(kept) + 1))
    for message, number, shape in zip(copied, range(1, len(kept) + 1), kept):
        expect(message, number, shape)
    zfxutil.run("check", "BOARD")
    zfxutil.run("check", "ARCHIVE")


def test_threads_posting_to_four_bases_at_once(folder, zfxutil):
    names = ["BASE%d" % k for k in range(4)]
    for k, name in enumerate(names):
        zfx.create(name, append_only=k % 2 == 1)
    bases = [zfx.open(name) for name in names]
    start = threading.Barrier(len(bases))
    failures = []

    def poster(k):
        try:
            start.wait()
            for i in range(40):
                bases[k].post("Thread %d" % k, "All", "Post %d" % i, b"body %d/%d\n" % (k, i) * (i % 5 + 1))
        except BaseException as e:  # noqa: B902 (reported below)
            failures.append((k, e))

    threads = [threading.Thread(target=poster, args=(k,)) for k in range(len(bases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for k, base in enumerate(bases):
        messages = list(base)
        assert [(m.number, m.sender, m.subject) for m in messages] == [
            (i + 1, "Thread %d" % k, "Post %d" % i) for i in range(40)]
        assert [m.body for m in messages] == [b"body %d/%d\n" % (k, i) * (i % 5 + 1) for i in range(40)]
        base.close()
    for name in names:
        zfxutil.run("check", name)


def test_threads_sharing_one_base_take_turns(folder, base_kind, zfxutil):
    # One handle serves one thread at a time: four threads post, read back
    # what they posted and iterate, all through the one Base.
    zfx.create("GENERAL", append_only=base_kind == "append-only")
    failures = []
    with zfx.open("GENERAL") as base:
        start = threading.Barrier(4)

        def user(k):
            try:
                start.wait()
                for i in range(25):
                    number = base.post("Thread %d" % k, "All", "Post %d" % i, b"body %d/%d\n" % (k, i))
                    assert (base[number].sender, base[number].body) == ("Thread %d" % k, b"body %d/%d\n" % (k, i))
                    if i % 10 == 0:
                        numbers = [m.number for m in base]
                        assert numbers == list(range(1, len(numbers) + 1))
            except BaseException as e:  # noqa: B902 (reported below)
                failures.append((k, e))

        threads = [threading.Thread(target=user, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        messages = list(base)
    assert [m.number for m in messages] == list(range(1, 101))
    assert sorted((m.sender, m.subject) for m in messages) == sorted(
        ("Thread %d" % k, "Post %d" % i) for k in range(4) for i in range(25))
    zfxutil.run("check", "GENERAL")


def test_each_base_keeps_its_own_wait(folder):
    # The wait of one base, changed, is not the other's; a lock held on the
    # first keeps no operation on the second waiting.
    from conftest import held
    zfx.create("ONE")
    zfx.create("TWO")
    with zfx.open("ONE", wait=10) as one, zfx.open("TWO", wait=10) as two:
        one.wait = 1
        assert (one.wait, two.wait) == (1, 10)
        with held("ONE.ZHD", 0, 32):
            with pytest.raises(zfx.LockTimeout) as caught:
                one.status
            assert two.post("Sysop", "All", "Not kept waiting", b"") == 1
        assert caught.value.waited < 10
        assert one.post("Sysop", "All", "Free again", b"") == 1
