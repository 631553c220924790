"""Exceptions, carrying the library's error code and text where it has one."""
import ctypes

from . import _lib

_lib.declare("QEDA_LastError", ctypes.c_int32, [])
_lib.declare("QEDA_ErrorString", ctypes.c_char_p, [])


def last_error():
    """(code, text): the library's most recent error code and its text.

    The code is 0 until a function records one and is never reset.
    """
    code = _lib.fn("QEDA_LastError")()
    text = _lib.fn("QEDA_ErrorString")()
    return code, (text or b"").decode("ascii", "replace")


class QedaError(Exception):
    """A failure of a qedalib call.

    ``code`` is the library's (or the driver's) negative status value, or
    None when there is none; ``text`` the library's text for it, or None.
    """

    def __init__(self, message, code=None, text=None):
        self.code = code
        self.text = text
        detail = []
        if code is not None:
            detail.append(f"code {code}")
        if text:
            detail.append(text)
        super().__init__(message + (f" ({': '.join(detail)})" if detail else ""))


class BoardNotFound(QedaError, LookupError):
    """No board with this device ID and instance. The library records no
    error code for it, so ``code`` and ``text`` are None."""


class BoardClosed(QedaError):
    """The board was closed (unloaded) already."""


def status_error(message, code):
    """A QedaError for a negative status ``code`` a call returned or stored.

    The library's text comes with it when the library recorded that code;
    the driver's own status values have no text of their own.
    """
    recorded, text = last_error()
    return QedaError(message, code, text if recorded == code else None)


def check_status(message, value):
    """Returns ``value``; raises status_error when it is negative."""
    if value < 0:
        raise status_error(message, value)
    return value
