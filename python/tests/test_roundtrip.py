"""Posting, reading, iterating and deleting through the package alone, on
both kinds of base, and what each failure raises."""
import os

import pytest

import zfx

# (sender, recipient, subject, body, options): messages of every shape.
MESSAGES = [
    ("Sysop", "All", "Hello", b"The first message.\n", {}),
    ("Nobody", "All", "No body at all", b"", {}),
    ("Binary", "All", "Zero bytes and high ones", bytes(range(256)) * 3 + b"\0\0", {}),
    ("Long", "All", "Many blocks", b"".join(b"line %05d\n" % i for i in range(2000)), {}),
    ("J\u00fcrgen", "Ren\u00e9e", "Gr\u00fc\u00dfe \u2014 UTF-8", "K\u00e4se\n".encode(), {}),
    ("Bo", "Anna", "Re: numbers", b"mail\n", {"sender_number": 12, "recipient_number": "7", "mail": True}),
    ("Old", "All", "An old time", b"1990\n", {"time": 631152000}),
]


def post_all(base):
    return [base.post(s, r, subj, body, **opts) for s, r, subj, body, opts in MESSAGES]


def expect(message, number, shape):
    sender, recipient, subject, body, opts = shape
    assert (message.number, message.sender, message.recipient, message.subject, message.body) == (
        number, sender, recipient, subject, body)
    assert message.sender_number == (str(opts["sender_number"]) if "sender_number" in opts else None)
    assert message.recipient_number == opts.get("recipient_number")
    assert not message.deleted and message.flags == 0
    if "time" in opts:
        assert message.time == opts["time"]
        assert message.datetime.year == 1990


def test_messages_read_back_by_number_and_in_order(new_base, base_kind):
    with zfx.open(new_base) as base:
        assert base.status.append_only == (base_kind == "append-only")
        numbers = post_all(base)
        assert numbers == list(range(1, len(MESSAGES) + 1))
        status = base.status
        assert (status.last_number, status.message_count, len(base)) == (len(MESSAGES),) * 3
        for number, shape in zip(numbers, MESSAGES):
            expect(base[number], number, shape)
        listed = list(base)
        assert [m.position for m in listed] == list(range(len(MESSAGES)))
        for message, number, shape in zip(listed, numbers, MESSAGES):
            expect(message, number, shape)
            assert message == base[number]
    # Closed and opened again: the same messages.
    with zfx.open(new_base) as base:
        assert [m.body for m in base] == [shape[3] for shape in MESSAGES]


def test_iterated_messages_are_messages_as_reading_by_number_gives_them(new_base):
    # The extension makes each message of a walk itself: it is a Message in
    # every way, hashing, comparing and converting as one read by number.
    with zfx.open(new_base) as base:
        post_all(base)
        for message in base:
            read = base[message.number]
            assert type(message) is zfx.Message
            assert (message, hash(message), message._asdict()) == (read, hash(read), read._asdict())
            assert message._replace(subject="x") == read._replace(subject="x") != read
            assert tuple(message) == tuple(read) and len(message) == len(zfx.Message._fields)


def test_iteration_spans_batches_and_reads_under_no_lock_between_them(new_base):
    # More messages than one batch: the iteration goes on where the last
    # batch ended, and a post between batches is seen at the end.
    with zfx.open(new_base) as base:
        for i in range(150):
            base.post("User %d" % i, "All", "Topic %d" % i, b"body %d\n" % i)
        seen = []
        for message in base:
            seen.append(message.number)
            if message.number == 10:
                base.post("Late", "All", "Posted while iterating", b"late\n")
        assert seen == list(range(1, 152))


def test_delete_marks_the_message_and_frees_its_storage_once(new_base, base_kind, zfxutil):
    with zfx.open(new_base) as base:
        post_all(base)
        assert base.delete(2) is True
        assert base.delete(2) is False  # deleted before: nothing changes
        assert base[2].deleted and base[2].body == b""
        assert base.delete(4, free=True) is True
        # Freed once: a second free would hand out blocks that others may hold.
        assert base.delete(4, free=True) is False
        assert base.delete(2, free=True) is (base_kind == "maps")  # deleted before, its storage not yet freed
        assert [m.number for m in base.messages(deleted=False)] == [1, 3, 5, 6, 7]
        assert [m.number for m in base if m.deleted] == [2, 4]
        assert base.status.message_count == len(MESSAGES)  # entries stay until the next rebuild
        # Blocks given back are taken again by the next post.
        assert base.post("After", "All", "Into freed blocks", b"x" * 5000) == len(MESSAGES) + 1
    zfxutil.run("check", new_base)


def test_a_deleted_message_whose_header_block_a_later_post_took(folder, zfxutil):
    # Message 2 deleted with its storage freed: the next post takes its
    # header block, and 2's index entry, marked deleted, points at the
    # header of message 4 until the next rebuild. That entry is a deleted
    # message, gone: iterating passes it over or gives it from its index
    # entry alone, and looking it up finds no message.
    zfx.create("GENERAL")
    with zfx.open("GENERAL") as base:
        for i in range(3):
            base.post("User %d" % i, "All", "Topic %d" % i, b"body %d\n" % i)
        freed = base[2]
        assert base.delete(2, free=True) is True
        assert base.post("Later", "All", "Into the freed block", b"later\n") == 4
        assert base[4].offset == freed.offset
        assert [m.number for m in base.messages(deleted=False)] == [1, 3, 4]
        listed = list(base)
        assert [(m.number, m.deleted) for m in listed] == [(1, False), (2, True), (3, False), (4, False)]
        gone = listed[1]
        assert (gone.sender, gone.recipient, gone.subject, gone.body, gone.sender_number) == ("", "", "", b"", None)
        assert (gone.time, gone.position, gone.offset) == (freed.time, 1, freed.offset)
        assert 2 not in base
        assert base.get(2, "gone") == "gone"
        with pytest.raises(zfx.MessageDeleted, match=r"^GENERAL, message 2: read: the message is deleted") as caught:
            base[2]
        assert isinstance(caught.value, zfx.MessageNotFound) and caught.value.number == 2
        assert base.delete(2) is False and base.delete(2, free=True) is False
        assert (base[4].subject, base[4].body) == ("Into the freed block", b"later\n")
    zfxutil.run("check", "GENERAL")


def test_lookups_of_numbers_the_index_lacks(new_base):
    with zfx.open(new_base) as base:
        base.post("Sysop", "All", "Hello", b"hi\n")
        for number in (0, 2, 0xFFFFFFFF, 2 ** 40):
            with pytest.raises(zfx.MessageNotFound) as caught:
                base[number]
            assert isinstance(caught.value, KeyError)
            assert number not in base
            assert base.get(number, "none") == "none"
        assert str(caught.value).startswith("there is no message ")
        for lookup, operation in ((lambda: base[5], "read"), (lambda: base.delete(5), "delete")):
            with pytest.raises(zfx.MessageNotFound) as caught:
                lookup()
            assert str(caught.value) == ("GENERAL, message 5: %s: no message of that number (ZFX_E_NO_MESSAGE (-213); "
                                         "zfx_findidx returned ZFX_FIND_NONE (1)): GENERAL.ZID" % operation)
            e = caught.value
            assert (e.base, e.number, e.operation, e.code, e.code_name) == (
                "GENERAL", 5, operation, -213, "ZFX_E_NO_MESSAGE")
            assert (e.step, e.step_code, e.step_code_name, e.path) == ("zfx_findidx", 1, "ZFX_FIND_NONE", "GENERAL.ZID")
        assert 1 in base


@pytest.mark.parametrize("sender, subject, body, raised", [
    ("A\0B", "Hi", b"", ValueError),
    ("Sysop", 42, b"", TypeError),
    ("x" * 40000, "Hi", b"", zfx.MessageTooLong),
    ("x" * 16000, "y" * 16800, b"", zfx.MessageTooLong),
])
def test_a_message_that_cannot_be_posted_leaves_the_base_untouched(new_base, sender, subject, body, raised):
    with zfx.open(new_base) as base:
        before = base.status
        sizes = {e: os.path.getsize("GENERAL." + e) for e in ("ZHD", "ZDT", "ZID")}
        with pytest.raises(raised):
            base.post(sender, "All", subject, body)
        assert base.status == before
        assert {e: os.path.getsize("GENERAL." + e) for e in sizes} == sizes


@pytest.mark.parametrize("option, value", [
    ("sender_number", "12a"), ("sender_number", -1), ("recipient_number", 2 ** 32), ("time", -5), ("time", 2 ** 32),
])
def test_numbers_and_times_out_of_range_are_refused(new_base, option, value):
    with zfx.open(new_base) as base, pytest.raises(ValueError):
        base.post("Sysop", "All", "Hi", b"", **{option: value})


def test_texts_in_another_encoding_and_bytes_that_do_not_decode(new_base):
    with zfx.open(new_base, encoding="cp437") as base:
        base.post(b"\x8eRGER", "\u00c4rger", "\u2591\u2592\u2593", b"")
        m = base[1]
        assert (m.sender, m.recipient, m.subject) == ("\u00c4RGER", "\u00c4rger", "\u2591\u2592\u2593")
    with zfx.open(new_base) as base:
        # Not UTF-8: kept as surrogate escapes, which post writes back as the same bytes.
        m = base[1]
        assert m.sender == "\udc8eRGER"
        base.post(m.sender, m.recipient, m.subject, m.body)
        with pytest.raises(UnicodeEncodeError):
            m.sender.encode()
    with zfx.open(new_base, encoding="cp437") as base:
        assert base[2].sender == "\u00c4RGER"


def test_what_opening_refuses(folder):
    with pytest.raises(zfx.BaseNotFound, match=r"no message base NOSUCH: NOSUCH\.ZHD does not exist") as caught:
        zfx.open("NOSUCH")
    assert isinstance(caught.value, FileNotFoundError)
    assert os.listdir(folder) == []  # opening creates nothing
    # A header file without a status opens, but its status cannot be read;
    # one that begins with another id does not open.
    for name, content, says in (
            ("EMPTY", b"", "EMPTY: status: the base's status cannot be read (ZFX_E_DAMAGED (-220); zfx_getstatus "
                           "returned ZFX_STATUS_FAILED (1)): EMPTY.ZHD"),
            ("WRONG", b"NOT A BASE, JUST BYTES" * 4,
             "WRONG: open: the header file is not a message base's (ZFX_E_NOT_A_BASE (-204); zfx_open returned "
             "ZFX_OPEN_NOT_A_BASE (-2))")):
        for ext in ("ZHD", "ZDT", "ZID"):
            (folder / ("%s.%s" % (name, ext))).write_bytes(content if ext == "ZHD" else b"")
        with pytest.raises(zfx.NotABase) as caught:
            zfx.open(name)
        assert str(caught.value) == says
    with pytest.raises(ValueError):
        zfx.open("x" * 124)
    with pytest.raises(ValueError):
        zfx.open("GENERAL", wait=-1)


def test_files_are_found_without_regard_to_case(folder):
    zfx.create("general")
    for ext in ("ZHD", "ZDT", "ZID"):
        os.rename("general." + ext, "general." + ext.lower())
    with zfx.open("GENERAL") as base:
        base.post("Sysop", "All", "Hello", b"hi\n")
    with zfx.open("general") as base:
        assert base[1].body == b"hi\n"


def test_folders_are_found_without_regard_to_case(folder, zfxutil):
    os.mkdir("Sub")
    zfx.create("Sub/GENERAL")
    with zfx.open("sub/GENERAL") as base:
        base.post("Sysop", "All", "Hello", b"hi\n")
    assert [m["number"] for m in zfxutil.listing("sub/GENERAL")] == [1]
    with pytest.raises(zfx.BaseNotFound):
        zfx.open("other/GENERAL")


def test_a_closed_base_refuses_every_operation(folder):
    zfx.create("ONE")
    base = zfx.open("ONE")
    for i in range(100):
        base.post("Sysop", "All", "Hello %d" % i, b"hi\n")
    begun = iter(base)
    assert next(begun).number == 1
    base.close()
    assert base.closed
    for use in (lambda: base.status, lambda: base[1], lambda: list(base), lambda: base.post("a", "b", "c"),
                lambda: base.delete(1), lambda: setattr(base, "wait", 1)):
        with pytest.raises(ValueError, match="closed base"):
            use()
    # An iteration begun before: the messages it had read, then the refusal.
    with pytest.raises(ValueError, match="closed base"):
        for m in begun:
            assert m.number <= 64
    base.close()  # closed once, closed for good
    with zfx.open("ONE") as again:
        assert len(again) == 100


def test_create_wipes_a_base_only_when_forced(new_base, base_kind):
    with zfx.open(new_base) as base:
        base.post("Sysop", "All", "Hello", b"hi\n")
    with pytest.raises(zfx.BaseExists) as caught:
        zfx.create(new_base)
    assert isinstance(caught.value, FileExistsError)
    assert str(caught.value) == ("GENERAL: create: a base of that name is there already (ZFX_E_EXISTS (-203)): "
                                 "GENERAL.ZHD")
    assert (caught.value.operation, caught.value.code_name) == ("create", "ZFX_E_EXISTS")
    with zfx.open(new_base) as base:
        assert len(base) == 1
    zfx.create(new_base, force=True, append_only=base_kind == "maps")
    with zfx.open(new_base) as base:
        assert len(base) == 0 and base.status.append_only == (base_kind == "maps")


def damage(file, at, data):
    with open(file, "r+b") as f:
        f.seek(at)
        f.write(data)


# (what is damaged, how, what the exception says after the operation,
# whether the iteration knows the message): message 2 of three.
UNREADABLE = "the message's header or body cannot be read, or is another message's (ZFX_E_UNREADABLE (-214)"
DAMAGES = [
    ("header id", lambda m: damage("GENERAL.ZHD", m.offset, b"XXXX"),
     UNREADABLE + "; zfx_getmsghdr returned ZFX_READ_NOT_A_HEADER (-2)): GENERAL.ZHD", True),
    # A body past the end of the data file is not read at all.
    ("body length", lambda m: damage("GENERAL.ZHD", m.offset + 76, (0xFFFFFF00).to_bytes(4, "little")),
     UNREADABLE + "; zfx_readdata returned ZFX_DATA_FAILED (3)): GENERAL.ZDT", True),
    # The entry points at message 3's header, which reads well.
    ("index entry", lambda m: damage("GENERAL.ZID", 20 + 8, (m.offset + 256).to_bytes(4, "little")),
     UNREADABLE + "): GENERAL.ZHD", True),
]


@pytest.mark.parametrize("what, how, says, numbered", DAMAGES, ids=[d[0] for d in DAMAGES])
def test_a_damaged_message_is_named_when_read(new_base, what, how, says, numbered):
    with zfx.open(new_base) as base:
        for i in range(3):
            base.post("User %d" % i, "All", "Topic", b"body %d\n" % i)
        how(base[2])
        with pytest.raises(zfx.UnreadableMessage) as caught:
            base[2]
        assert str(caught.value) == "GENERAL, message 2: read: " + says
        assert caught.value.number == 2
        seen = []
        with pytest.raises(zfx.UnreadableMessage) as caught:
            for m in base:
                seen.append(m.number)
        assert str(caught.value) == ("GENERAL, message 2" if numbered else "GENERAL") + ": cursor: " + says
        assert caught.value.number == (2 if numbered else None)
        assert seen == [1]
        assert base[3].sender == "User 2"
