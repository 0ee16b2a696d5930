"""The exceptions of the zfx package, made from the library's failure record.

Every exception is a ZfxError. Its text is the base, the message when one
is concerned, and the library's line for the failure (zfx_failure_text):
the operation, what went wrong and its code, the inner step that failed
and what that returned, the file and the system's reason, as in

    GENERAL: post: the base may only be read (ZFX_E_READ_ONLY (-209); zfx_access returned ZFX_ACCESS_READ_ONLY (1)): GENERAL.ZHD: Permission denied

The same facts are attributes. Which exception a failure raises follows
from its code alone.
"""
from . import _zfx


class ZfxError(Exception):
    """An operation on a message base failed.

    base: the base name; number: the message concerned, or None.
    operation: the library's operation that failed ("open", "create",
    "status", "read", "post", "delete", "cursor"), or None when the package
    refused before calling it; code and code_name: its result code
    (ZFX_E_LOCKED and so on). step, step_code and step_code_name: the inner
    operation that failed ("zfx_lockmsghdr") and what it returned, or None.
    path: the file concerned; os_error and os_text: the system's error
    number and message, or None.
    """

    def __init__(self, message, *, base=None, number=None, operation=None, code=None, code_name=None, step=None,
                 step_code=None, step_code_name=None, path=None, os_error=None, os_text=None):
        super().__init__(message)
        self.base = base
        self.number = number
        self.operation = operation
        self.code = code
        self.code_name = code_name
        self.step = step
        self.step_code = step_code
        self.step_code_name = step_code_name
        self.path = path
        self.os_error = os_error
        self.os_text = os_text

    def __str__(self):
        return self.args[0]


class LockTimeout(ZfxError):
    """Another program held a lock, or a file open to itself, for the whole wait.

    lock: "status lock", "header lock", "data map", "header map" or
    "history file"; waited: the seconds waited.
    """

    def __init__(self, message, *, lock, waited, **facts):
        super().__init__(message, **facts)
        self.lock = lock
        self.waited = waited


class BaseNotFound(ZfxError, FileNotFoundError):
    """The base's header, data or index file does not exist."""


class BaseExists(ZfxError, FileExistsError):
    """create: a base of that name is there already (force=True makes it empty)."""


class NotABase(ZfxError):
    """The files are not a message base this library reads, or its status
    cannot be read."""


class ReadOnlyBase(ZfxError):
    """The base, or one of its files, may only be read: the change was refused
    before anything was changed. path and os_text name the file and the
    system's reason."""


class BaseChanged(ZfxError):
    """The base was rebuilt or packed while it was iterated: its entries were
    renumbered or moved, so the iteration stops rather than pass over
    messages. Iterate it anew."""


class MessageNotFound(ZfxError, KeyError):
    """No entry of the index has the number."""


class MessageDeleted(MessageNotFound):
    """The message is deleted and its header is gone: a later post took its
    header block. Its index entry stays, marked deleted, until the next
    rebuild."""


class UnreadableMessage(ZfxError):
    """The message's header or body cannot be read as it stands, or its index
    entry points at another message's header; reknit repairs what can be
    repaired."""


class MessageTooLong(ZfxError, ValueError):
    """The texts would make the message's header longer than a header can be."""


_CLASSES = {
    _zfx.ZFX_E_NO_BASE: BaseNotFound,
    _zfx.ZFX_E_EXISTS: BaseExists,
    _zfx.ZFX_E_NOT_A_BASE: NotABase,
    _zfx.ZFX_E_TOO_OLD: NotABase,
    _zfx.ZFX_E_DAMAGED: NotABase,
    _zfx.ZFX_E_LOCKED: LockTimeout,
    _zfx.ZFX_E_IN_USE: LockTimeout,
    _zfx.ZFX_E_READ_ONLY: ReadOnlyBase,
    _zfx.ZFX_E_CHANGED: BaseChanged,
    _zfx.ZFX_E_NO_MESSAGE: MessageNotFound,
    _zfx.ZFX_E_DELETED: MessageDeleted,
    _zfx.ZFX_E_UNREADABLE: UnreadableMessage,
    _zfx.ZFX_E_TOO_LONG: MessageTooLong,
}

_HELD_FILES = {_zfx.ZFX_DATA_MAP: "data map", _zfx.ZFX_HEADER_MAP: "header map",
               _zfx.ZFX_HISTORY_FILE: "history file"}


def _lock(code, step, file):
    if code == _zfx.ZFX_E_LOCKED:
        return "header lock" if step == "zfx_lockmsghdr" else "status lock"
    return _HELD_FILES.get(file, "base")


def from_failure(failure, base):
    """The exception for a failed operation (a _zfx.Failure) on the base `base`."""
    (text, operation, code, code_name, step, step_code, step_code_name, file, os_error, os_text, path, waited,
     number) = failure.args
    where = "%s, message %d" % (base, number) if number else base
    message = "%s: %s" % (where, text)
    if code == _zfx.ZFX_E_NO_MEMORY:
        return MemoryError(message)
    facts = {"base": base, "number": number or None, "operation": operation, "code": code, "code_name": code_name,
             "step": step, "step_code": step_code, "step_code_name": step_code_name, "path": path,
             "os_error": os_error or None, "os_text": os_text}
    kind = _CLASSES.get(code, ZfxError)
    if code == _zfx.ZFX_E_IO and step == "zfx_readdata" and not os_error:
        # The body that the header claims is not in the data file, though the
        # system reported nothing: the message is damaged.
        kind = UnreadableMessage
    if kind is LockTimeout:
        return LockTimeout("%s; gave up after waiting %.1f s" % (message, waited), lock=_lock(code, step, file),
                           waited=waited, **facts)
    return kind(message, **facts)
