"""The package and the built zfxutil and reknit, each a process of its own,
on one base: what one writes the other reads, zfxutil check finds the base
sound, and a rebuild while the package iterates stops the iteration."""
import subprocess
import time

import pytest

import zfx
from conftest import built_program

# (sender, recipient, subject, body, numbers): the numbers key a mail base.
SHAPES = [
    ("Sysop", "All", "Hello", b"The first message.\n", None),
    ("Nobody", "All", "No body", b"", None),
    ("Binary", "All", "Every byte", bytes(range(256)) * 40, None),
    ("Bo", "Anna", "Re: Re: mail", b"to you\n", ("12", "7")),
]


@pytest.mark.parametrize("mail", [False, True], ids=["board", "mail"])
def test_posted_from_python_read_by_zfxutil(folder, base_kind, zfxutil, mail):
    zfxutil.run("create", "GENERAL", *(["--append-only"] if base_kind == "append-only" else []))
    before = int(time.time())
    with zfx.open("GENERAL") as base:
        for sender, recipient, subject, body, numbers in SHAPES:
            extra = {"sender_number": numbers[0], "recipient_number": numbers[1]} if numbers else {}
            base.post(sender, recipient, subject, body, mail=mail, **extra)
    after = int(time.time())

    listing = zfxutil.listing("GENERAL")
    assert [(e["number"], e["from"], e["to"], e["subject"], e["deleted"]) for e in listing] == [
        (i + 1, s[0], s[1], s[2], False) for i, s in enumerate(SHAPES)]
    assert all(before <= e["time"] <= after for e in listing)
    for number, (sender, recipient, subject, body, numbers) in enumerate(SHAPES, 1):
        fields, read_body = zfxutil.read("GENERAL", number)
        assert read_body == body
        assert (fields["From"], fields["To"], fields["Subject"]) == (sender, recipient, subject)
        assert fields["Body"] == "%d bytes" % len(body)
        assert (fields.get("From number"), fields.get("To number")) == (numbers or (None, None))
    # The keys are those a rebuild forms (check compares every entry's keys
    # with its header's), and the maps count exactly the blocks in use.
    zfxutil.run("check", "GENERAL", "--mail" if mail else "--board")

    with zfx.open("GENERAL") as base:
        base.delete(1)
        base.delete(3, free=True)
    assert [e["deleted"] for e in zfxutil.listing("GENERAL")] == [True, False, True, False]
    assert zfxutil.read("GENERAL", 1)[0]["Flags"] == "0x%04X deleted" % zfx.MSG_DELETED
    zfxutil.run("check", "GENERAL", "--mail" if mail else "--board")


def test_posted_by_zfxutil_read_from_python(folder, base_kind, zfxutil):
    zfxutil.run("create", "GENERAL", *(["--append-only"] if base_kind == "append-only" else []))
    before = int(time.time())
    for sender, recipient, subject, body, numbers in SHAPES:
        extra = ["--from-number", numbers[0], "--to-number", numbers[1], "--mail"] if numbers else []
        r = zfxutil.run("post", "GENERAL", "--from", sender, "--to", recipient, "--subject", subject, *extra,
                        input=body)
        assert r.stdout.strip().isdigit()
    zfxutil.run("delete", "GENERAL", "2")
    after = int(time.time())

    with zfx.open("GENERAL") as base:
        assert base.status.message_count == len(SHAPES)
        assert base.status.append_only == (base_kind == "append-only")
        messages = list(base)
        assert [m.number for m in messages] == [1, 2, 3, 4]
        for m, (sender, recipient, subject, body, numbers) in zip(messages, SHAPES):
            assert (m.sender, m.recipient, m.subject, m.body) == (sender, recipient, subject, body)
            assert (m.sender_number, m.recipient_number) == (numbers or (None, None))
            assert before <= m.time <= after
            assert m == base[m.number]
        assert [m.deleted for m in messages] == [False, True, False, False]
        # Posted after zfxutil's messages: the next number, in the blocks the maps give.
        assert base.post("Python", "All", "After zfxutil", b"p\n") == len(SHAPES) + 1
    assert zfxutil.read("GENERAL", len(SHAPES) + 1)[1] == b"p\n"
    zfxutil.run("check", "GENERAL")


@pytest.mark.parametrize("deleted", [True, False], ids=["all", "live"])
def test_a_rebuild_while_iterating_stops_the_iteration(folder, deleted):
    # 140 messages, the third deleted; the iteration has read its first
    # batch when reknit removes the deleted entry and renumbers the rest, so
    # every message after it moves one entry down. Going on from where it
    # was would pass over a message without a word (the numbers, renumbered,
    # would even look complete): the iteration stops with BaseChanged.
    zfx.create("GENERAL")
    subjects = ["Topic %d" % i for i in range(140)]
    with zfx.open("GENERAL") as base:
        for i, subject in enumerate(subjects):
            base.post("User %d" % i, "All", subject, b"body %d\n" % i)
        base.delete(3)
        expected = subjects if deleted else subjects[:2] + subjects[3:]
        seen = []
        stopped = None
        try:
            for m in base.messages(deleted=deleted):
                seen.append(m.subject)
                if len(seen) == 5:
                    r = subprocess.run([built_program("reknit"), "GENERAL"], cwd=folder, capture_output=True,
                                       timeout=60)
                    assert r.returncode == 0, r.stdout
        except zfx.ZfxError as e:
            stopped = e
        missing = [s for s in expected if s not in seen]
        assert stopped is not None, "the iteration ended normally without %s" % missing
        assert isinstance(stopped, zfx.BaseChanged), repr(stopped)
        # What was given before is what the base held then, in order.
        assert 5 <= len(seen) < len(expected) and seen == expected[:len(seen)]
        e = stopped
        assert (e.base, e.operation, e.code_name) == ("GENERAL", "cursor", "ZFX_E_CHANGED")
        assert str(e).startswith("GENERAL: cursor: the base was rebuilt or packed meanwhile (ZFX_E_CHANGED (-218))")
        # Iterated anew, the rebuilt base: every live message, renumbered.
        rebuilt = list(base)
        assert [m.subject for m in rebuilt] == subjects[:2] + subjects[3:]
        assert [m.number for m in rebuilt] == list(range(1, 140))
