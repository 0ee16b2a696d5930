"""The whole operations of a base from Python: the audit's report and the
pack, as zfxutil check and pack do them, through the same library calls."""
import pytest

import zfx
from conftest import held_open


def fill(base, n=6):
    for i in range(n):
        base.post("User %d" % i, "All", "Topic %d" % i, b"body %d\n" % i * (i + 1))


def test_a_clean_base_reports_no_problem(new_base, zfxutil):
    with zfx.open(new_base) as base:
        fill(base)
        report = base.check()
    assert report.clean and report.problems == [] and report.repairable == 0
    assert (report.entries, report.live, report.deleted) == (6, 6, 0)
    assert report.status.message_count == 6
    assert all(not f.problem for f in report.findings)  # notes only


def test_a_damaged_index_is_found_and_a_rebuild_would_repair_it(new_base, zfxutil, folder):
    with zfx.open(new_base) as base:
        fill(base)
        offset = base[3].offset
    # Entry 3 (message 3) points at message 4's header.
    with open(folder / "GENERAL.ZID", "r+b") as f:
        f.seek(2 * 20 + 8)
        f.write((offset + 256).to_bytes(4, "little"))
    with zfx.open(new_base) as base:
        report = base.check()
    assert not report.clean
    assert report.repairable == len(report.problems) > 0
    kinds = {f.name for f in report.problems}
    assert "ZFX_FINDING_ENTRY_OTHER" in kinds, kinds
    problem = next(f for f in report.problems if f.name == "ZFX_FINDING_ENTRY_OTHER")
    assert (problem.file, problem.entry, problem.number, problem.offset) == ("ZHD", 2, 3, offset + 256)
    # The same lines as zfxutil check's.
    out = zfxutil.run("check", new_base, check=False).stdout.decode()
    for f in report.findings:
        assert f.text in out


def test_a_pack_keeps_the_live_messages_and_writes_the_number_map(new_base, folder):
    with zfx.open(new_base) as base:
        fill(base)
        base.delete(2, free=True)
        base.delete(5)
        packed = base.pack(number_map="numbers.txt")
        assert (packed.kept, packed.deleted) == (4, 2)
        assert set(packed.before) >= {"ZHD", "ZDT", "ZID"}
        assert packed.reclaimed == sum(packed.before.values()) - sum(packed.after.values())
        # The handle goes on over the packed files.
        assert [m.subject for m in base] == ["Topic 0", "Topic 2", "Topic 3", "Topic 5"]
        assert base.check().clean
    assert (folder / "numbers.txt").read_text() == "old new\n1 1\n3 2\n4 3\n6 4\n"


def test_a_pack_needs_the_base_to_itself(new_base, folder):
    with zfx.open(new_base, wait=0) as base:
        fill(base, 2)
        with zfx.open(new_base):
            with pytest.raises(zfx.LockTimeout) as caught:
                base.pack()
        assert caught.value.operation == "pack"
        with held_open(folder / "GENERAL.ZHA"):
            with pytest.raises(zfx.LockTimeout):
                base.pack()
        assert len(base) == 2 and base.pack().kept == 2


def test_a_rebuild_renumbers_and_writes_the_number_map(new_base, folder):
    with zfx.open(new_base) as base:
        fill(base)
        base.delete(1)
        base.delete(4)
        rebuilt = base.rebuild(number_map="numbers.txt")
        assert rebuilt == zfx.Rebuilt(indexed=4, deleted=2, unreadable=0, unwritten=0)
        assert [m.subject for m in base] == ["Topic 1", "Topic 2", "Topic 4", "Topic 5"]
    assert (folder / "numbers.txt").read_text() == "old new\n2 1\n3 2\n5 3\n6 4\n"


def test_a_purge_removes_what_matches_and_rebuilds(new_base, folder):
    with zfx.open(new_base) as base:
        fill(base)
        dry = base.purge(keep_last=2, dry_run=True)
        assert (dry.live, dry.matched, dry.purged, dry.numbers, dry.rebuilt) == (6, 4, 0, [1, 2, 3, 4], None)
        assert len(base) == 6
        purged = base.purge(keep_last=2, number_map="numbers.txt")
        assert (purged.purged, purged.stayed, purged.rebuilt.indexed, purged.numbers) == (4, 0, 2, [1, 2, 3, 4])
        assert [m.subject for m in base] == ["Topic 4", "Topic 5"]
        with pytest.raises(ValueError):
            base.purge()
    assert (folder / "numbers.txt").read_text() == "old new\n5 1\n6 2\n"
