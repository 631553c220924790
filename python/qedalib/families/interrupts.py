"""Input interrupts of the modular digital board 0xB434.

Channel k (0-15) watches base input line k in one of five modes: "both"
edges, "rising", "falling", "high" level, "low" level (or 0-4). The
library delivers each serviced interrupt on its interrupt thread in the
form the handler names: a call of a Python function, a message posted to a
window, or an event set (windows and events from ``qedalib.win32``).

One handler serves the whole process, whichever board it was set through,
and interrupts that come while a delivery is still running merge into one:
``served_count()`` against the deliveries received tells how many merged.

    with qedalib.Board("B434") as board:
        board.set_int_channel(3, mode="rising")
        deliveries = board.int_queue(user=7)
        board.start_interrupts()
        user = deliveries.get(timeout=1.0)
"""
import ctypes
import queue
import threading

from .. import _lib
from ..errors import check_status

_H = ctypes.c_void_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_lib.declare("QEDA_INT_SetHandler", _I, [_H, _I, ctypes.c_size_t, _U, _I])
_lib.declare("QEDA_INT_SetIntChan", _I, [_H, _I, _I, _I])
_lib.declare("QEDA_INT_GetIntChan", _I, [_H, _I, ctypes.POINTER(_I), ctypes.POINTER(_I)])
_lib.declare("QEDA_INT_GetIntState", _I, [_H])
_lib.declare("QEDA_INT_Start", _I, [_H])
_lib.declare("QEDA_INT_Stop", _I, [_H])
_lib.declare("QEDA_INT_Clear", _I, [_H])
_lib.declare("QEDA_INT_ServedCount", _U, [_H])
_lib.declare("QEDA_GetTerminal", _I, [_H, _I])
_lib.declare("QEDA_GetFilterMode", _I, [_H])
_lib.declare("QEDA_SetFilterMode", _I, [_H, _I])

MODES = ("both", "rising", "falling", "high", "low")
CHANNELS = 16

# Handler forms.
POST_MESSAGE = 0
SET_EVENT = 1
CALL_FUNCTION = 2

# The C handler: one 32-bit user value, nothing returned.
HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int32)

# The callback the library may call right now. It is process-wide (so is the
# library's handler) and must outlive every board: the library keeps calling
# it until another handler replaces it, whichever board set it.
_installed_lock = threading.Lock()
_installed = None


def _mode_number(mode):
    if isinstance(mode, str):
        if mode not in MODES:
            raise ValueError(f"interrupt mode {mode!r} is none of {', '.join(MODES)}")
        return MODES.index(mode)
    if not 0 <= int(mode) < len(MODES):
        raise ValueError(f"interrupt mode {mode} is not 0-4")
    return int(mode)


class Interrupts:
    def _int_check_channel(self, channel):
        if self.device_id != 0xB434:
            raise ValueError(f"{self.name} has no input interrupts (only B434 has)")
        if not 0 <= channel < CHANNELS:
            raise ValueError(f"{self.name} has no interrupt channel {channel} (channels 0-15)")

    def set_int_channel(self, channel, enable=True, mode="rising"):
        """Enables or disables a channel and sets its mode. A running
        service is stopped first: start it again afterwards."""
        self._int_check_channel(channel)
        _lib.fn("QEDA_INT_SetIntChan")(self.handle, channel, 1 if enable else 0, _mode_number(mode))

    def int_channel(self, channel):
        """(enabled, mode name) of a channel."""
        self._int_check_channel(channel)
        enable, mode = _I(), _I()
        _lib.fn("QEDA_INT_GetIntChan")(self.handle, channel, ctypes.byref(enable), ctypes.byref(mode))
        return bool(enable.value), MODES[mode.value] if 0 <= mode.value < len(MODES) else mode.value

    def start_interrupts(self):
        """Starts the interrupt service; QedaError on the driver's refusal
        (-290 memory, -310 the interrupt could not be connected)."""
        check_status(f"starting the interrupts of {self.name}", _lib.fn("QEDA_INT_Start")(self.handle))

    def stop_interrupts(self):
        _lib.fn("QEDA_INT_Stop")(self.handle)

    def clear_interrupt(self):
        """Clears the board's pending interrupt."""
        _lib.fn("QEDA_INT_Clear")(self.handle)

    @property
    def interrupts_running(self):
        return _lib.fn("QEDA_INT_GetIntState")(self.handle) != 0

    def served_count(self):
        """Interrupts the board served since the service started (0 when
        stopped)."""
        return _lib.fn("QEDA_INT_ServedCount")(self.handle)

    def terminal(self, slot):
        """The module code of module slot 0 or 1."""
        return _lib.fn("QEDA_GetTerminal")(self.handle, slot)

    @property
    def filter_mode(self):
        return _lib.fn("QEDA_GetFilterMode")(self.handle)

    @filter_mode.setter
    def filter_mode(self, mode):
        _lib.fn("QEDA_SetFilterMode")(self.handle, int(mode) & 3)

    # Handlers.
    def _int_handler(self, form, target, message, user, keep=None):
        global _installed
        with _installed_lock:
            _lib.fn("QEDA_INT_SetHandler")(self.handle, form, target, message, user)
            # Dropped only once the library no longer calls it.
            _installed = keep

    def set_int_callback(self, function, user=0):
        """``function(user)`` is called on the library's interrupt thread
        for each delivery; None delivers nothing. An exception it raises is
        printed and the delivery dropped (it cannot reach the caller)."""
        if function is None:
            self._int_handler(CALL_FUNCTION, 0, 0, user)
            return
        callback = HANDLER(lambda value: function(value))
        self._int_handler(CALL_FUNCTION, ctypes.cast(callback, ctypes.c_void_p).value, 0, user, keep=callback)

    def set_int_window(self, window, message=0x401, user=0):
        """Each delivery posts ``message`` to the window (qedalib.win32),
        with wParam 0 and lParam ``user``."""
        self._int_handler(POST_MESSAGE, window or 0, message, user)

    def set_int_event(self, event, user=0):
        """Each delivery sets the event (qedalib.win32)."""
        self._int_handler(SET_EVENT, event or 0, 0, user)

    def int_queue(self, user=0):
        """A queue.Queue that receives the user value of each delivery; the
        simple way to wait for interrupts from Python."""
        deliveries = queue.Queue()
        self.set_int_callback(deliveries.put, user)
        return deliveries


MIXIN = Interrupts
