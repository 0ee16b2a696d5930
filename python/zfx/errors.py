"""The exceptions of the zfx package, and how a failed step becomes one.

Every exception is a ZfxError and says in words what failed, in which base,
and, where the library reported it, the operation and its result code
("zfx_getmsghdr returned -2 (ZFX_READ_NOT_A_HEADER)"); the same facts are
attributes for programs.
"""
from . import _zfx


class ZfxError(Exception):
    """An operation on a message base failed.

    base: the base name; operation, code: the library operation whose
    result code told of the failure and that code (None when none did);
    number: the message concerned, or None.
    """

    def __init__(self, message, *, base=None, operation=None, code=None, number=None):
        super().__init__(message)
        self.base = base
        self.operation = operation
        self.code = code
        self.number = number

    def __str__(self):
        return self.args[0]


class LockTimeout(ZfxError):
    """Another program held a lock, or a map open, for the whole wait.

    lock: "status lock", "header lock", "data map" or "header map";
    waited: the seconds waited for it.
    """

    def __init__(self, message, *, lock, waited, **facts):
        super().__init__(message, **facts)
        self.lock = lock
        self.waited = waited


class BaseNotFound(ZfxError, FileNotFoundError):
    """The base's header, data or index file does not exist."""


class NotABase(ZfxError):
    """The files are not a message base this library reads."""


class MessageNotFound(ZfxError, KeyError):
    """No entry of the index has the number."""


class UnreadableMessage(ZfxError):
    """The message's header or body cannot be read as it stands; reknit repairs
    what can be repaired."""


class MessageTooLong(ZfxError, ValueError):
    """The texts would make the message's header longer than a header can be."""


def _file(base, kind):
    return "%s.%s" % (base, _zfx.FILE_EXTENSIONS[kind])


def _returned(operation, code):
    name = _zfx.CODE_NAMES.get(operation, {}).get(code)
    return "%s returned %d%s" % (operation, code, " (%s)" % name if name else "")


def _lock_timeout(base, lock, waited, what, operation, code, number=None, after=""):
    return LockTimeout("%s is held by another program: gave up after waiting %.1f s%s" % (what, waited, after),
                       lock=lock, waited=waited, base=base, operation=operation, code=code, number=number)


def from_failure(failure, base):
    """The exception for a failed step (a _zfx.Failure) on the base `base`."""
    step, operation, code, waited, number, offset = failure.args
    facts = {"base": base, "operation": operation, "code": code if operation else None, "number": number or None}
    returned = _returned(operation, code) if operation else None
    header_file = _file(base, _zfx.ZFX_HEADER_FILE)

    def status_lock():
        what = "the status lock of %s (bytes 0-%d of %s)" % (base, _zfx.ZFX_STATUS_REGION_LEN - 1, header_file)
        return _lock_timeout(base, "status lock", waited, what, operation, code)

    def map_held(kind, name):
        if code == _zfx.ZFX_EXCLUSIVE_IN_USE:
            what = "the %s %s (opened by one program at a time)" % (name, _file(base, kind))
            # zfx_addmsg opens the header map after the body is stored.
            after = "; any blocks taken for the body stay taken until reknit runs" if operation == "zfx_addmsg" else ""
            return _lock_timeout(base, name, waited, what, operation, code, after=after)
        return ZfxError("cannot open the %s %s: %s" % (name, _file(base, kind), returned), **facts)

    if step == _zfx.STEP_ALREADY_OPEN:
        return ZfxError("another base is open in this process: the library keeps one current base; "
                        "close it first", base=base)
    if step == _zfx.STEP_NOT_OPEN:
        return ValueError("operation on a closed base")
    if step == _zfx.STEP_CREATE:
        if code == _zfx.ZFX_INIT_LOCKED:
            return status_lock()
        return ZfxError("the new base %s could not be written whole: %s" % (base, returned), **facts)
    if step == _zfx.STEP_OPEN:
        if code == _zfx.ZFX_OPEN_LOCKED:
            return status_lock()
        if code == _zfx.ZFX_OPEN_NOT_A_BASE:
            return NotABase("%s is not a message base: %s" % (header_file, returned), **facts)
        if code == _zfx.ZFX_OPEN_TOO_OLD:
            version = _zfx.ZFX_OLDEST_VERSION
            return NotABase("%s is a message base of a version older than %d.%02x: %s"
                            % (header_file, version >> 8, version & 0xFF, returned), **facts)
        kind = {_zfx.ZFX_OPEN_NO_DATA_FILE: _zfx.ZFX_DATA_FILE,
                _zfx.ZFX_OPEN_NO_INDEX_FILE: _zfx.ZFX_INDEX_FILE}.get(code, _zfx.ZFX_HEADER_FILE)
        return ZfxError("cannot open %s: %s" % (_file(base, kind), returned), **facts)
    if step == _zfx.STEP_STATUS_LOCK:
        return status_lock()
    if step == _zfx.STEP_STATUS:
        return NotABase("%s is not a message base: it holds no status (%s)" % (header_file, returned), **facts)
    if step == _zfx.STEP_NOT_FOUND:
        return MessageNotFound("there is no message %d in the index of %s" % (number, base), **facts)
    if step == _zfx.STEP_HEADER_LOCK:
        if offset < _zfx.ZFX_STATUS_REGION_LEN:
            return UnreadableMessage("the index entry of message %d points into the status region (offset 0x%06X); "
                                     "run reknit" % (number, offset), **facts)
        what = "the header lock of message %d (%d bytes at offset 0x%06X of %s)" % (
            number, _zfx.ZFX_MSG_HEADER_LEN, offset, header_file)
        return _lock_timeout(base, "header lock", waited, what, operation, code, number)
    if step == _zfx.STEP_HEADER:
        return UnreadableMessage("the header of message %d (offset 0x%06X of %s) cannot be read: %s"
                                 % (number, offset, header_file, returned), **facts)
    if step == _zfx.STEP_OTHER_HEADER:
        return UnreadableMessage("the index entry of message %d points at the header of message %d; run reknit"
                                 % (number, code), **facts)
    if step == _zfx.STEP_NO_MEMORY:
        return MemoryError("no memory for message %d" % number)
    if step == _zfx.STEP_BODY:
        return UnreadableMessage("the body of message %d runs past the end of %s"
                                 % (number, _file(base, _zfx.ZFX_DATA_FILE)), **facts)
    if step == _zfx.STEP_DATA_MAP:
        return map_held(_zfx.ZFX_DATA_MAP, "data map")
    if step == _zfx.STEP_HEADER_MAP:
        return map_held(_zfx.ZFX_HEADER_MAP, "header map")
    if step == _zfx.STEP_COMPOSE:
        if code in (_zfx.ZFX_HFIELD_TOO_LONG, _zfx.ZFX_DFIELD_TOO_LONG):
            return MessageTooLong("the message is too long: a message header holds at most %d bytes (%s)"
                                  % (_zfx.ZFX_HEADER_MAX, returned), **facts)
        return MemoryError("no memory to compose the message: %s" % returned)
    if step == _zfx.STEP_STORE:
        if operation == "zfx_writedata" and code == _zfx.ZFX_DATA_OUTSIDE:
            return ZfxError("the data file %s has no room for the body below 4 GiB"
                            % _file(base, _zfx.ZFX_DATA_FILE), **facts)
        if operation == "zfx_writedata":
            return ZfxError("cannot write the body to %s: %s" % (_file(base, _zfx.ZFX_DATA_FILE), returned),
                            **facts)
        return ZfxError("no data blocks for the body: %s could not be read or written (%s)"
                        % (_file(base, _zfx.ZFX_DATA_MAP), returned), **facts)
    if step == _zfx.STEP_ADD:
        if code == _zfx.ZFX_ADD_NOT_ON_DISK:
            return ZfxError("message %d was added, but it could not be put on the disk: a power cut may take it "
                            "(%s)" % (number, returned), **facts)
        return ZfxError("the message was not added: %s; any blocks taken for its body stay taken until reknit runs"
                        % returned, **facts)
    if step == _zfx.STEP_MARK:
        return ZfxError("message %d could not be marked deleted: %s" % (number, returned), **facts)
    if step == _zfx.STEP_FREE:
        return ZfxError("message %d is marked deleted, but its storage could not be released whole: %s"
                        % (number, returned), **facts)
    if step == _zfx.STEP_SYNC:
        return ZfxError("message %d is marked deleted, but the change could not be put on the disk: %s"
                        % (number, returned), **facts)
    if step == _zfx.STEP_HOLDS_MESSAGES:
        return ZfxError("%s holds messages (%d in its index); give force=True to wipe it" % (base, code), base=base)
    return ZfxError("the operation on %s failed (step %d: %s)" % (base, step, returned), **facts)
