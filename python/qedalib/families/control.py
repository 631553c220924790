"""Waveform playback (0xB301, outputs 0 and 1) and the driver's PID loops
(0xB101-0xB104).

A waveform is a table of 2 to 4096 voltages the board plays by itself at
a rate in points per second, a number of times or endlessly; the rate
really set (10 MHz over a whole divisor) is returned.

PID loops run on the board's continuous scan, on every interrupt: start a
scan of the feedback channel (and the setpoint channel) with ``scan`` or
``scan_blocks`` while they are enabled. ``pid_set`` takes up to two loops,
each a ``PidLoop`` (or a ``records.PidLoopSettings``): setpoint and limits
in volts of the +-10 V scale, ``kp``, ``td`` and ``ti`` in milliseconds
(``ti`` 0: no integral action).
"""
import ctypes
import math
from dataclasses import dataclass

from .. import _lib
from ..errors import QedaError, check_status, status_error
from ..records import PidLoopSettings

_H = ctypes.c_void_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_lib.declare("QEDA_WFM_Start", _I, [_H, _I, ctypes.POINTER(ctypes.c_float), _U, _U, _I])
_lib.declare("QEDA_WFM_Stop", _I, [_H, _I])
_lib.declare("QEDA_WFM_RateChange", _I, [_H, _I, _U])
_lib.declare("QEDA_WFM_GetCurPos", _I, [_H, _I])
_lib.declare("QEDA_WFM_GetCurLoops", _I, [_H, _I])
_lib.declare("QEDA_PID_SetParams", _I, [_H, _I, ctypes.POINTER(PidLoopSettings)])
_lib.declare("QEDA_PID_Enable", _I, [_H])
_lib.declare("QEDA_PID_Disable", _I, [_H])

WAVEFORM_BOARD = 0xB301
PID_BOARDS = (0xB101, 0xB102, 0xB103, 0xB104)
MAX_POINTS = 4096
MAX_LOOPS = 2


@dataclass
class PidLoop:
    setpoint: float = 0.0
    kp: float = 1.0
    td: float = 0.0
    ti: float = 0.0
    out_max: float = 10.0
    out_min: float = -10.0
    setpoint_channel: int = -1
    feedback_channel: int = 0
    out_channel: int = 0

    def record(self):
        return PidLoopSettings(self.setpoint, self.out_max, self.out_min, self.kp, self.td, self.ti,
                               self.setpoint_channel, self.feedback_channel, self.out_channel)


class Control:
    def _control_waveform_channel(self, channel):
        if self.info.device_id != WAVEFORM_BOARD:
            raise ValueError(f"{self.name} plays no waveforms (B301 does)")
        if channel not in (0, 1):
            raise ValueError(f"waveforms play on outputs 0 and 1, not {channel}")

    def wfm_start(self, channel, volts, rate, loops=0):
        """Plays the voltages ``volts`` at ``rate`` points per second,
        ``loops`` times (0: endless); returns the rate set."""
        self._control_waveform_channel(channel)
        points = [float(v) for v in volts]
        if not 2 <= len(points) <= MAX_POINTS:
            raise ValueError(f"a table has 2 to {MAX_POINTS} points, not {len(points)}")
        if any(math.isnan(v) for v in points):
            raise ValueError("a point must be a number")
        if not 1 <= rate <= 10_000_000:
            raise ValueError(f"a rate is 1 to 10000000 points per second, not {rate}")
        table = (ctypes.c_float * len(points))(*points)
        return check_status(f"waveform on {self.name}",
                            _lib.fn("QEDA_WFM_Start")(self.handle, channel, table, len(points), int(rate), int(loops)))

    def wfm_rate(self, channel, rate):
        """Restarts ``channel`` at point 0 at a new rate; returns the rate set."""
        self._control_waveform_channel(channel)
        if not 1 <= rate <= 10_000_000:
            raise ValueError(f"a rate is 1 to 10000000 points per second, not {rate}")
        return check_status(f"waveform rate on {self.name}",
                            _lib.fn("QEDA_WFM_RateChange")(self.handle, channel, int(rate)))

    def wfm_stop(self, channel):
        """Stops playback; the output keeps the point it was at."""
        self._control_waveform_channel(channel)
        _lib.fn("QEDA_WFM_Stop")(self.handle, channel)

    def wfm_position(self, channel):
        """The point playing now."""
        self._control_waveform_channel(channel)
        return check_status(f"waveform position on {self.name}", _lib.fn("QEDA_WFM_GetCurPos")(self.handle, channel))

    def wfm_loops(self, channel):
        """Loops completed."""
        self._control_waveform_channel(channel)
        return _lib.fn("QEDA_WFM_GetCurLoops")(self.handle, channel)

    def _control_pid_board(self):
        if self.info.device_id not in PID_BOARDS:
            raise ValueError(f"{self.name} runs no PID loops (B101-B104 do)")

    def _control_pid_call(self, what, result):
        if result != 1:
            raise status_error(f"PID {what} on {self.name}", _lib.fn("QEDA_LastError")())

    def pid_enable(self):
        """Switches the loops on; none runs before ``pid_set`` says how many."""
        self._control_pid_board()
        self._control_pid_call("enable", _lib.fn("QEDA_PID_Enable")(self.handle))

    def pid_disable(self):
        """Switches the loops off; the outputs keep their last value."""
        self._control_pid_board()
        self._control_pid_call("disable", _lib.fn("QEDA_PID_Disable")(self.handle))

    def pid_set(self, loops):
        """Loads one or two loops (``PidLoop`` or ``PidLoopSettings``)."""
        self._control_pid_board()
        if isinstance(loops, (PidLoop, PidLoopSettings)):
            loops = [loops]
        loops = list(loops)
        if not 1 <= len(loops) <= MAX_LOOPS:
            raise ValueError(f"1 or 2 loops, not {len(loops)}")
        records = (PidLoopSettings * len(loops))(
            *[l.record() if isinstance(l, PidLoop) else l for l in loops])
        for r in records:
            if not 0 <= r.OutChannel <= 1 or not 0 <= r.FeedbackChannel <= 31:
                raise ValueError("a loop's output is 0 or 1 and its feedback 0-31")
        self._control_pid_call("settings", _lib.fn("QEDA_PID_SetParams")(self.handle, len(loops), records))


MIXIN = Control
