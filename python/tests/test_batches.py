"""Posting many messages at once: Base.post_many gives the numbers and the
files that posts one by one give, and a refused message ends the run there,
saying which messages went in."""
import pytest

import zfx

EXTS = ("ZHD", "ZDT", "ZID", "ZDA", "ZHA")


def messages(n):
    for i in range(n):
        body = b"" if i % 4 == 3 else b"line %d\n" % i * (i * 7 % 60)
        yield {"sender": "User %d" % (i % 5) + "x" * (i * 31 % 300), "recipient": "All",
               "subject": "Topic %d" % i, "body": body, "time": 1700000000 + i}


def files(name, folder):
    return [(folder / ("%s.%s" % (name, ext))).read_bytes() if (folder / ("%s.%s" % (name, ext))).exists() else None
            for ext in EXTS]


@pytest.mark.parametrize("batch", [1, 7, 1000])
def test_post_many_leaves_the_files_of_posts_one_by_one(folder, base_kind, batch):
    for name in ("ONE", "MANY"):
        zfx.create(name, append_only=base_kind == "append-only")
    with zfx.open("ONE") as one, zfx.open("MANY") as many:
        singles = [one.post(**m) for m in messages(40)]
        many_numbers = many.post_many(messages(40), batch=batch)
        # Deletions that free blocks, so that both take them again.
        for n in (5, 6, 17):
            one.delete(n, free=True)
            many.delete(n, free=True)
        singles += [one.post(**m) for m in messages(10)]
        many_numbers += many.post_many(messages(10), batch=batch)
        assert many_numbers == singles == list(range(1, 51))
    assert files("MANY", folder) == files("ONE", folder)


def test_post_many_takes_dicts_and_gives_numbers_in_order(new_base):
    with zfx.open(new_base) as base:
        assert base.post_many([]) == []
        got = base.post_many(messages(5), batch=2)
        assert got == [1, 2, 3, 4, 5]
        assert base.post_many([("Ann", "All", "a tuple"), ("Bob", "Ann", "with a body", b"hi")]) == [6, 7]
        assert (base[7].sender, base[7].subject, base[7].body) == ("Bob", "with a body", b"hi")
        assert [m.subject for m in base][:5] == ["Topic %d" % i for i in range(5)]
        assert base[3].body == b"line 2\n" * 14


def test_a_refused_message_ends_the_run_and_says_which_went_in(new_base):
    def run():
        yield from messages(3)
        yield {"sender": "Ann", "recipient": "All", "subject": "s" * 70000}
        yield from messages(2)

    with zfx.open(new_base) as base:
        with pytest.raises(zfx.ZfxError) as caught:
            base.post_many(run(), batch=2)
        assert caught.value.numbers == [1, 2, 3]
        assert len(base) == 3
        with pytest.raises(TypeError) as caught:
            base.post_many([("Ann", "All", "fine"), ("Ann",)])
        assert caught.value.numbers == [4]
        assert len(base) == 4
        with pytest.raises(ValueError):
            base.post_many(messages(1), batch=0)
