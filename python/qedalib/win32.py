"""The system calls an application needs beside qedalib (qedawin.h):
events and waits, message-only windows and their queues, the registry.

They come from the machine library qedalib loaded. Handles are plain
integers (None for a null handle).

    event = win32.create_event()
    board.set_int_event(event)
    if win32.wait(event, 1000) == win32.WAIT_OBJECT_0: ...
"""
import ctypes
import time

from . import _lib

_H = ctypes.c_void_p
_B = ctypes.c_int
_D = ctypes.c_uint32
_L = ctypes.c_int32
_U = ctypes.c_uint

WAIT_OBJECT_0 = 0
WAIT_TIMEOUT = 258
INFINITE = 0xFFFFFFFF
PM_REMOVE = 1
WM_USER = 0x400

HKEY_CLASSES_ROOT = ctypes.c_void_p(-0x80000000).value
HKEY_CURRENT_USER = ctypes.c_void_p(-0x7FFFFFFF).value
HKEY_LOCAL_MACHINE = ctypes.c_void_p(-0x7FFFFFFE).value
REG_SZ = 1
KEY_READ = 0x20019
KEY_WRITE = 0x20006


class Win32Error(OSError):
    """A call failed; ``errno`` holds its error code."""


class MSG(ctypes.Structure):
    _fields_ = [("hwnd", _H), ("message", _U), ("wParam", ctypes.c_size_t), ("lParam", ctypes.c_ssize_t),
                ("time", _D), ("pt_x", _L), ("pt_y", _L)]


_lib.declare("CreateEventA", _H, [_H, _B, _B, ctypes.c_char_p])
_lib.declare("SetEvent", _B, [_H])
_lib.declare("ResetEvent", _B, [_H])
_lib.declare("WaitForSingleObject", _D, [_H, _D])
_lib.declare("CloseHandle", _B, [_H])
_lib.declare("GetLastError", _D, [])
_lib.declare("CreateWindowExA", _H, [_D, ctypes.c_char_p, ctypes.c_char_p, _D, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_int, ctypes.c_int, _H, _H, _H, _H])
_lib.declare("DestroyWindow", _B, [_H])
_lib.declare("PostMessageA", _B, [_H, _U, ctypes.c_size_t, ctypes.c_ssize_t])
_lib.declare("PeekMessageA", _B, [ctypes.POINTER(MSG), _H, _U, _U, _U])
_lib.declare("RegCreateKeyExA", _L, [_H, ctypes.c_char_p, _D, ctypes.c_char_p, _D, _D, _H,
                                     ctypes.POINTER(_H), ctypes.POINTER(_D)])
_lib.declare("RegOpenKeyExA", _L, [_H, ctypes.c_char_p, _D, _D, ctypes.POINTER(_H)])
_lib.declare("RegSetValueExA", _L, [_H, ctypes.c_char_p, _D, _D, ctypes.c_char_p, _D])
_lib.declare("RegQueryValueA", _L, [_H, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_L)])
_lib.declare("RegCloseKey", _L, [_H])
_lib.declare("RegDeleteKeyA", _L, [_H, ctypes.c_char_p])


def _fn(name):
    function = _lib.machine_fn(name)
    if function is None:
        raise Win32Error(f"the machine library does not export {name}")
    return function


def _checked(ok, what):
    if not ok:
        code = _fn("GetLastError")()
        raise Win32Error(code, f"{what} failed ({code})")
    return ok


# Events and waits.
def create_event(manual_reset=False, initial_state=False):
    return _checked(_fn("CreateEventA")(None, int(manual_reset), int(initial_state), None), "CreateEventA")


def set_event(event):
    _checked(_fn("SetEvent")(event), "SetEvent")


def reset_event(event):
    _checked(_fn("ResetEvent")(event), "ResetEvent")


def wait(handle, milliseconds=INFINITE):
    """WAIT_OBJECT_0 when the handle was signalled, WAIT_TIMEOUT after the
    time-out (wall-clock milliseconds)."""
    return _fn("WaitForSingleObject")(handle, milliseconds)


def close_handle(handle):
    _checked(_fn("CloseHandle")(handle), "CloseHandle")


# Windows and messages.
def create_window():
    """A message-only window: a queue for posted messages."""
    return _checked(_fn("CreateWindowExA")(0, b"qedalib", None, 0, 0, 0, 0, 0, None, None, None, None),
                    "CreateWindowExA")


def destroy_window(window):
    _fn("DestroyWindow")(window)


def post_message(window, message, wparam=0, lparam=0):
    _checked(_fn("PostMessageA")(window, message, wparam, lparam), "PostMessageA")


def next_message(window, timeout=None):
    """(message, wParam, lParam) of the window's oldest message, removed;
    None when none came within ``timeout`` seconds (None: do not wait)."""
    msg = MSG()
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        if _fn("PeekMessageA")(ctypes.byref(msg), window, 0, 0, PM_REMOVE):
            return msg.message, msg.wParam, msg.lParam
        if deadline is None or time.monotonic() >= deadline:
            return None
        time.sleep(0.001)


# The registry.
def _check_reg(rc, what):
    if rc != 0:
        raise Win32Error(rc, f"{what} failed ({rc})")


def reg_set_string(root, key, name, value):
    """Sets a string value ("" or None: the key's default value), creating
    the key as needed."""
    handle = _H()
    _check_reg(_fn("RegCreateKeyExA")(root, key.encode(), 0, None, 0, KEY_WRITE, None, ctypes.byref(handle),
                                      None), f"creating {key}")
    try:
        data = value.encode() + b"\0"
        _check_reg(_fn("RegSetValueExA")(handle, (name or "").encode(), 0, REG_SZ, data, len(data)),
                   f"setting {key}")
    finally:
        _fn("RegCloseKey")(handle)


def reg_default_value(root, key):
    """The key's default value as text; Win32Error when the key is missing."""
    size = _L(0)
    _check_reg(_fn("RegQueryValueA")(root, key.encode(), None, ctypes.byref(size)), f"reading {key}")
    text = ctypes.create_string_buffer(max(size.value, 1))
    _check_reg(_fn("RegQueryValueA")(root, key.encode(), text, ctypes.byref(size)), f"reading {key}")
    return text.value.decode()


def reg_delete_key(root, key):
    _check_reg(_fn("RegDeleteKeyA")(root, key.encode()), f"deleting {key}")
