"""Message bases of bulletin-board programs, through the zfx library.

    import zfx

    zfx.create("GENERAL")                    # a new, empty base
    with zfx.open("GENERAL") as base:
        number = base.post("Sysop", "All", "Hello", b"The first message.\\n")
        for message in base:                 # index order, deleted ones too
            print(message.number, message.sender, message.subject)
        print(base[number].body)
        base.delete(number)
        print(base.status.message_count)

Every operation is one whole operation of the library on the base's own
handle, which takes the base's locks as zfxutil and every board program
does, so a running board and its rebuild stay safe: the status lock around
reading the status and around every change, a message header's lock around
reading or changing that header, and the maps held exclusively only while a
message's blocks are taken or given back. Locks and exclusive opens are
retried for `wait` seconds (10 unless open() is told otherwise); one held by
another program for longer gives LockTimeout, which names the lock and the
time waited. Every failure is a ZfxError (see zfx.errors) that names the
operation, the inner step that failed and the system's reason.

Several bases may be open at once, one base more than once too (each Base
locks against the others as another program would). Threads may share a
Base: its calls take turns, and a call that waits for a lock lets the other
threads run, on other bases at the same time.
"""
import codecs
import datetime
import os
import time
from typing import NamedTuple, Optional

from . import _zfx
from .errors import (BaseChanged, BaseExists, BaseNotFound, LockTimeout, MessageDeleted, MessageNotFound,
                     MessageTooLong, NotABase, ReadOnlyBase, UnreadableMessage, ZfxError, from_failure)

__all__ = ["open", "create", "Base", "Message", "Status", "Report", "Finding", "Packed", "Rebuilt", "Purged",
           "ZfxError", "LockTimeout", "BaseNotFound", "BaseExists", "NotABase", "ReadOnlyBase", "BaseChanged",
           "MessageNotFound", "MessageDeleted", "UnreadableMessage", "MessageTooLong", "MSG_DELETED",
           "STATUS_APPEND_ONLY"]

MSG_DELETED = _zfx.MSG_DELETED
STATUS_APPEND_ONLY = _zfx.STATUS_APPEND_ONLY

DEFAULT_WAIT = 10  # seconds, as zfxutil's --wait


class Message(NamedTuple):
    """One message as read: its header's texts and flags and its body.

    time is the header's index time, seconds since 1970 (UTC); flags its
    attribute bits (MSG_DELETED and others); body the message's data fields
    one after another; sender_number and recipient_number the user numbers
    (decimal text) when the header has them; position the index entry's
    position and offset the header's offset in the header file. A deleted
    message whose header block a later post took (iterating gives it until
    the next rebuild) has only what its index entry holds: its number, time,
    flags, position and offset, with empty texts and body.
    """
    number: int
    sender: str
    recipient: str
    subject: str
    time: int
    flags: int
    body: bytes
    sender_number: Optional[str] = None
    recipient_number: Optional[str] = None
    position: int = 0
    offset: int = 0

    @property
    def deleted(self) -> bool:
        return bool(self.flags & MSG_DELETED)

    @property
    def datetime(self) -> datetime.datetime:
        return datetime.datetime.fromtimestamp(self.time, datetime.timezone.utc)


class Finding(NamedTuple):
    """One thing the audit found (zfx_finding): a problem, or a note."""
    kind: int             # a ZFX_FINDING_ value
    name: str             # its name, "ZFX_FINDING_AT_RISK"
    file: Optional[str]   # the extension of the file concerned, or None
    problem: bool         # a problem (False: a note)
    repairable: bool      # a rebuild repairs it
    entry: Optional[int]  # the index entry concerned, or None
    number: int           # the message number concerned, or 0
    offset: int           # the file offset concerned
    block: int            # the first block concerned, and how many
    blocks: int
    text: str             # the line zfxutil check prints for it


class Report(NamedTuple):
    """What Base.check found."""
    status: "Status"
    entries: int
    live: int
    deleted: int
    repairable: int       # problems that a rebuild repairs
    findings: list        # every Finding, notes included, in the order found

    @property
    def problems(self) -> list:
        """The findings that are problems."""
        return [f for f in self.findings if f.problem]

    @property
    def clean(self) -> bool:
        return not self.problems


class Packed(NamedTuple):
    """What Base.pack did."""
    kept: int             # live messages kept, numbered 1 to kept
    deleted: int          # deleted headers left out
    unreadable: int       # header blocks left out where no readable header lies
    recovered: int        # what an earlier pack cut short left (ZFX_RECOVER_ values)
    mail: bool            # the new index carries a mail base's keys
    before: dict          # each replaced file's length, by extension, before and after
    after: dict

    @property
    def reclaimed(self) -> int:
        """Bytes the files take less (negative: more, as a small base may)."""
        return sum(self.before.values()) - sum(self.after.values())


class Rebuilt(NamedTuple):
    """What Base.rebuild did."""
    indexed: int     # live messages numbered 1 to indexed
    deleted: int     # deleted headers left out
    unreadable: int  # header positions where no header could be locked or read
    unwritten: int   # live headers whose rewrite failed: left out


class Purged(NamedTuple):
    """What Base.purge did (or, in a dry run, would do)."""
    live: int        # live messages before
    matched: int     # of them, those that matched
    purged: int      # marked deleted, their storage given back
    stayed: int      # matched but locked by another program (or not markable): they stay
    rebuilt: Optional[Rebuilt]  # the rebuild after it (None in a dry run)
    numbers: list    # the numbers, before the rebuild, of those that went (would go)


class Status(NamedTuple):
    """The base's status record."""
    last_number: int
    message_count: int
    headers_start: int
    setting_a: int
    setting_b: int
    setting_c: int
    attributes: int

    @property
    def append_only(self) -> bool:
        """The base keeps no block maps: headers and data go at the ends of their files."""
        return bool(self.attributes & STATUS_APPEND_ONLY)


def _base_name(path):
    name = os.fsencode(path)
    if not name or b"\0" in name or len(name) > _zfx.ZFX_NAME_MAX:
        raise ValueError("a base name is 1 to %d bytes without zero bytes, not %r" % (_zfx.ZFX_NAME_MAX, path))
    return name


def _check_wait(wait):
    if not isinstance(wait, int) or not 0 <= wait <= 32767:
        raise ValueError("wait is a whole number of seconds from 0 to 32767, not %r" % (wait,))
    return wait


def _handle(function, base, *args):
    try:
        return function(*args)
    except _zfx.Failure as failure:
        raise from_failure(failure, base) from None


def open(path, *, wait=DEFAULT_WAIT, encoding="utf-8"):  # noqa: A001 (zfx.open, as gzip.open)
    """Opens the message base `path` (the base name: a path without extension)
    and returns it as a Base over a handle of its own, to use in a with
    statement.

    Nothing is created: a missing header, data or index file gives
    BaseNotFound. Texts are decoded with `encoding` (bytes that do not
    decode are kept as surrogate escapes, so they are written back as they
    were) and encoded with it for post.
    """
    name = _base_name(path)
    wait = _check_wait(wait)
    encoding = codecs.lookup(encoding).name
    base = os.fsdecode(name)
    # Each file as the library's open finds it: a name that two entries of a
    # folder match equally well is there too (the open then fails and says so).
    for kind in (_zfx.ZFX_HEADER_FILE, _zfx.ZFX_DATA_FILE, _zfx.ZFX_INDEX_FILE):
        file = "%s.%s" % (base, _zfx.FILE_EXTENSIONS[kind])
        found, _ = _zfx.lookup(os.fsencode(file))
        if found not in (_zfx.ZFX_LOOKUP_FOUND, _zfx.ZFX_LOOKUP_AMBIGUOUS):
            raise BaseNotFound("no message base %s: %s does not exist" % (base, file), base=base)
    opened = Base(_handle(_zfx.open, base, name, wait, encoding), base, wait, encoding)
    try:
        opened.status  # a header file that holds no status is no base
    except BaseException:
        opened.close()
        raise
    return opened


def create(path, *, append_only=False, force=False, wait=DEFAULT_WAIT):
    """Makes `path` a new, empty message base, as zfxutil create does.

    A base that is there already gives BaseExists; force=True makes it
    empty instead, its messages lost (under its status lock, once no
    program allocates from its maps). append_only: a base without block
    maps.
    """
    name = _base_name(path)
    _handle(_zfx.create, os.fsdecode(name), name, bool(append_only), bool(force), _check_wait(wait), "utf-8").close()
def _text(value, encoding, what):
    if isinstance(value, str):
        value = value.encode(encoding, "surrogateescape")
    elif not isinstance(value, bytes):
        raise TypeError("%s is a str or bytes, not %s" % (what, type(value).__name__))
    if b"\0" in value:
        raise ValueError("%s holds a zero byte, which ends a text" % what)
    return value


def _user_number(value, what):
    if value is None:
        return b""
    if isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
    if isinstance(value, str) and value.isascii() and value.isdigit() and int(value) <= 0xFFFFFFFF:
        return value.encode("ascii")
    raise ValueError("%s is a user number (digits only, at most 4294967295), not %r" % (what, value))


class Base:
    """An open message base over a handle of its own; see zfx.open. Use it in
    a with statement, or call close(). Threads may share it: its calls take
    turns. Setting `wait` (seconds) opens the base anew with it, for the
    operations that begin afterwards."""

    def __init__(self, handle, name, wait, encoding):
        self._handle = handle
        self.name = name
        self._wait = wait
        self.encoding = encoding

    def __repr__(self):
        return "<zfx.Base %r%s>" % (self.name, " closed" if self.closed else "")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self):
        """Closes the base; further operations on it give ValueError."""
        handle, self._handle = self._handle, None
        if handle is not None:
            handle.close()

    @property
    def wait(self) -> int:
        """How long every lock and exclusive open is retried, in seconds."""
        return self._wait

    @wait.setter
    def wait(self, wait):
        wait = _check_wait(wait)
        if self._handle is None:
            raise ValueError("operation on a closed base")
        self._handle.set_wait(wait)
        self._wait = wait

    def _call(self, operation, *args):
        handle = self._handle
        if handle is None:
            raise ValueError("operation on a closed base")
        try:
            return getattr(handle, operation)(*args)
        except _zfx.Failure as failure:
            raise from_failure(failure, self.name) from None

    def _check_number(self, number):
        """TypeError for what is no message number, MessageNotFound for a number
        outside 1 to 4294967295, which no index entry holds."""
        if not isinstance(number, int) or isinstance(number, bool):
            raise TypeError("a message number is an int, not %s" % type(number).__name__)
        if not 1 <= number <= 0xFFFFFFFF:
            raise MessageNotFound("there is no message %d in the index of %s (numbers are 1 to 4294967295)"
                                  % (number, self.name), base=self.name, number=number)

    @property
    def status(self) -> Status:
        """The status record, read under the status lock."""
        return Status._make(self._call("status"))

    def __len__(self):
        """The entries in the index (deleted messages count until the next rebuild)."""
        return self.status.message_count

    def __getitem__(self, number) -> Message:
        """Message `number`, deleted or not; MessageNotFound (a KeyError) when the
        index has no such entry, MessageDeleted (one too) for a deleted message
        whose header a later post took."""
        self._check_number(number)
        return Message._make(self._call("read", number))

    def get(self, number, default=None):
        """Message `number`, or `default` when base[number] finds none."""
        try:
            return self[number]
        except MessageNotFound:
            return default

    def __contains__(self, number):
        """Whether base[number] finds a message."""
        return self.get(number) is not None

    def __iter__(self):
        return self.messages()

    def messages(self, *, deleted=True):
        """The messages in index order (ascending numbers); with deleted=False
        those marked deleted are passed over.

        They are read 64 at a time, each batch under the status lock; no
        lock is held between batches, so a slow loop keeps no program from
        adding messages. A message whose header cannot be read gives
        UnreadableMessage (or LockTimeout when another program holds its lock
        for the whole wait) when the iteration reaches it; a rebuild or a pack
        of the base meanwhile gives BaseChanged.
        """
        cursor = self._call("cursor", not deleted, Message)
        try:
            while True:
                if self._handle is None:
                    raise ValueError("operation on a closed base")
                messages, failure, ended = cursor.next_batch()
                yield from messages
                if failure is not None:
                    raise from_failure(failure, self.name)
                if ended:
                    return
        finally:
            cursor.close()

    def post(self, sender, recipient, subject, body=b"", *, sender_number=None, recipient_number=None, mail=False,
             time=None) -> int:
        """Adds a message and returns its number, once it is on the disk.

        The texts are str (encoded with the base's encoding) or bytes; body
        is bytes or any bytes-like object (a str is encoded too). The
        numbers are the users' numbers (int or decimal text), written as
        header fields when given. mail keys the index entry by the user
        numbers, as on a private mail base (reknit /M); without it by the
        names, as on a sub-board. time is the index time (seconds since
        1970, UTC, from 1; now when not given). A message that is refused
        changes nothing.
        """
        args = self._post_args(sender, recipient, subject, body, sender_number, recipient_number, time)
        return self._call("post", args, bool(mail))

    def _post_args(self, sender, recipient, subject, body=b"", sender_number=None, recipient_number=None, time=None):
        """The library's arguments for one message, checked as post checks them."""
        texts = [_text(v, self.encoding, what) for v, what in
                 ((sender, "sender"), (recipient, "recipient"), (subject, "subject"))]
        if isinstance(body, str):
            body = body.encode(self.encoding, "surrogateescape")
        if time is not None and (not isinstance(time, int) or isinstance(time, bool) or not 1 <= time <= 0xFFFFFFFF):
            raise ValueError("time is whole seconds since 1970 from 1 to 4294967295, not %r" % (time,))
        return (texts[0], _user_number(sender_number, "sender_number"), texts[1],
                _user_number(recipient_number, "recipient_number"), texts[2], body, time or 0)

    def post_many(self, messages, *, mail=False, batch=1000) -> list:
        """Adds every message of an iterable, in order, in batches of up to
        batch messages, and returns their numbers. Each message is a dict of
        post's arguments (sender, recipient, subject, and body, sender_number,
        recipient_number, time when wanted) or a tuple (sender, recipient,
        subject[, body]). A batch is added under one hold of the base's locks
        with one set of flushes, and leaves the same files as its messages
        posted one by one; each batch is on the disk when the next begins.

        A message that is refused or cannot be added ends the run there and
        raises the ZfxError of the library; the messages before it are in
        the base, it and the ones after it are not, and the exception's
        numbers attribute lists the numbers of those that went in.
        """
        if not isinstance(batch, int) or isinstance(batch, bool) or batch < 1:
            raise ValueError("batch is a whole number of messages from 1, not %r" % (batch,))
        numbers = []
        chunk = []

        def flush():
            got, failure = self._call("post_many", chunk, bool(mail))
            numbers.extend(n for n in got if n)
            chunk.clear()
            if failure is not None:
                error = from_failure(failure, self.name)
                error.numbers = list(numbers)
                raise error from None

        for message in messages:
            try:
                args = self._post_args(**message) if isinstance(message, dict) else self._post_args(*message)
            except (TypeError, ValueError) as error:
                if chunk:
                    flush()
                error.numbers = list(numbers)
                raise
            chunk.append(args)
            if len(chunk) >= batch:
                flush()
        if chunk:
            flush()
        return numbers

    def rebuild(self, *, mail=False, keep_order=False, number_map=None) -> Rebuilt:
        """Rebuilds the index, both maps and the numbers from the headers, as
        reknit (mail=True: as reknit /M) and zfxutil rebuild do: numbers 1, 2,
        3 in file order, or in the order of the old numbers with keep_order.
        number_map: a file to which the old and new number of every message
        kept go. A run that could not write everything raises ZfxError
        (ZFX_E_INCOMPLETE): run it again."""
        path = None if number_map is None else os.fsdecode(number_map)
        return Rebuilt._make(self._call("rebuild", bool(mail), bool(keep_order), path))

    def purge(self, *, older_than=None, before=None, keep_last=None, dry_run=False, keep_order=False,
              number_map=None, mail=False) -> Purged:
        """Deletes every live message that matches all that is given, gives its
        storage back and rebuilds, as zfxutil purge does: an index time more
        than older_than days ago or before `before` (a datetime, or seconds
        since 1970), and not among the newest keep_last by number. dry_run
        says what would go and changes nothing. A message locked by another
        program stays (ZfxError, ZFX_E_INCOMPLETE, after the purge)."""
        cut = None
        if older_than is not None:
            cut = max(0, int(time.time()) - int(older_than) * 86400)
        if before is not None:
            t = int(before.timestamp()) if isinstance(before, datetime.datetime) else int(before)
            cut = t if cut is None else max(cut, t)
        if cut is None and keep_last is None:
            raise ValueError("say what to purge: older_than, before or keep_last")
        path = None if number_map is None else os.fsdecode(number_map)
        live, matched, purged, stayed, rebuilt, numbers = self._call(
            "purge", None if cut is None else min(cut, 0xFFFFFFFF), keep_last, bool(dry_run), bool(mail),
            bool(keep_order), path)
        return Purged(live, matched, purged, stayed, None if dry_run else Rebuilt._make(rebuilt), numbers)

    def check(self, *, mail=None) -> Report:
        """Audits the base as zfxutil check does, writing nothing: every problem
        (and note) a Finding. mail=None takes either kind of index keys as
        right; True those of a mail base only, False those of a sub-board."""
        keys = _zfx.ZFX_KEYS_FOUND if mail is None else _zfx.ZFX_KEYS_OF_MAIL if mail else _zfx.ZFX_KEYS_OF_BOARD
        status, entries, live, deleted, problems, repairable, findings = self._call("check", keys)
        return Report(Status._make(status), entries, live, deleted, repairable, [Finding._make(f) for f in findings])

    def pack(self, *, number_map=None, mail=None) -> Packed:
        """Makes the files small again, as zfxutil pack does: needs the base to
        itself (LockTimeout while another program, or another Base, has a file
        of it open) and leaves the old base or the packed one whatever stops
        it. number_map: a file to which the old and new number of every
        message kept go, on the disk before the switch. mail=None keys the new
        index as the old one is keyed; True or False to say."""
        keys = _zfx.ZFX_KEYS_FOUND if mail is None else _zfx.ZFX_KEYS_OF_MAIL if mail else _zfx.ZFX_KEYS_OF_BOARD
        path = None if number_map is None else os.fsdecode(number_map)
        kept, deleted, unreadable, recovered, key_mode, before, after = self._call("pack", keys, path)
        return Packed(kept, deleted, unreadable, recovered, key_mode == 1, before, after)

    def delete(self, number, *, free=False) -> bool:
        """Marks message `number` deleted in its header and its index entry, as
        zfxutil delete does; it stays in the index until the next rebuild.
        free=True also gives its header and data blocks back to the maps
        (never twice). The change is on the disk when this returns. Returns
        whether anything was changed (False for a message deleted before,
        and freed before when free is given).
        """
        self._check_number(number)
        return self._call("delete", number, bool(free))
