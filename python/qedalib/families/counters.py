"""Counters, frequency counter, encoders, pulse generator and the
ten-counter board.

Which board has what: the RK boards with counter chips (C101, C201: one
chip, counters 0-2; C501: counters 0-9) have 8254-type 16-bit counters; the
LV multifunction and analog boards two 32-bit counters (B101-B104, B201,
B202, B301) and a two-channel frequency counter (the same less B301);
B501 four encoder channels (channel 4's position is readable) and four
pulse-generator channels; B502 ten 24-bit counters. A method a board does
not have, or a channel it does not have, raises ValueError before anything
is sent.
"""
import ctypes
import math

from .. import _lib
from ..errors import QedaError

_H = ctypes.c_void_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_D = ctypes.c_double
_lib.declare("QEDA_SetCounter", _I, [_H, _I, _I, _I, _I, ctypes.c_uint16])
_lib.declare("QEDA_LoadCount", _I, [_H, _I, ctypes.c_uint16])
_lib.declare("QEDA_ReadCount", ctypes.c_uint16, [_H, _I])
_lib.declare("QEDA_ReadCounter32", _U, [_H, _I])
_lib.declare("QEDA_ClearCounter32", _I, [_H, _I])
_lib.declare("QEDA_FC_SelectGate", _I, [_H, _I, _I])
_lib.declare("QEDA_FC_GateTime", _U, [_H, _I])
_lib.declare("QEDA_FC_ReadCount", _U, [_H, _I])
_lib.declare("QEDA_FC_ReadFreq", _U, [_H, _I])
_lib.declare("QEDA_ENC_Config", _I, [_H, _I, _I, _I])
_lib.declare("QEDA_ENC_Reset", _I, [_H, _I])
_lib.declare("QEDA_ENC_Read", _I, [_H, _I])
_lib.declare("QEDA_ENC_Load", _I, [_H, _I, _I])
_lib.declare("QEDA_ENC_ResetZ", _I, [_H, _I])
_lib.declare("QEDA_ENC_ReadZ", ctypes.c_int16, [_H, _I])
_lib.declare("QEDA_ENC_LoadZ", _I, [_H, _I, ctypes.c_int16])
_lib.declare("QEDA_PG_Start", _D, [_H, _I, _D, ctypes.c_uint16])
_lib.declare("QEDA_PG_ChangeFreq", _D, [_H, _I, _D])
_lib.declare("QEDA_PG_Stop", _I, [_H, _I])
_lib.declare("QEDA_PG_IsActive", _I, [_H, _I])
_lib.declare("QEDA_LV502_SetCounter", _I, [_H, _I, _I, _I])
_lib.declare("QEDA_LV502_ReadNowCount", _U, [_H, _I])
_lib.declare("QEDA_LV502_ReadOldCount", _U, [_H, _I])
_lib.declare("QEDA_LV502_GetGateState", _U, [_H, _I])
_lib.declare("QEDA_LV502_Clear", _I, [_H, _I])
_lib.declare("QEDA_LV502_ClearMulti", _I, [_H, _U])
_lib.declare("QEDA_LV502_GetClkFreq", _D, [_I])

# Counter chips per RK board; counter n is counter n % 3 of chip n // 3.
_CHIPS = {0xC101: 1, 0xC201: 1, 0xC501: 4}
_WIDE = {0xB101, 0xB102, 0xB103, 0xB104, 0xB201, 0xB202, 0xB301}
_FREQUENCY = _WIDE - {0xB301}
_ENCODERS = 0xB501
_TEN = 0xB502
MAX_PULSES = 65533
GATE_TIMES_US = (5461, 21845, 87381, 349525)


def lv502_clock_frequency(code):
    """The internal clock of B502 for a clock code (0-15), in hertz."""
    return _lib.fn("QEDA_LV502_GetClkFreq")(int(code))


class Counting:
    def _need(self, has, what):
        if not has:
            raise ValueError(f"{self.name} has no {what}")

    def _check(self, value, low, high, what):
        if not low <= value <= high:
            raise ValueError(f"{self.name} has no {what} {value} ({what}s {low}-{high})")

    def _ok(self, result, what):
        if not result:
            raise QedaError(f"the driver refused {what} on {self.name}")

    # 8254-type counters.
    def _chip_counter(self, counter):
        chips = _CHIPS.get(self.info.device_id, 0)
        self._need(chips, "8254-type counters")
        self._check(counter, 0, min(3 * chips, 10) - 1, "counter")

    def set_counter(self, counter, count, rw_mode=3, mode=0, bcd=False):
        """Programs a counter (read/write mode 1-3, counting mode 0-5) and loads ``count``."""
        self._chip_counter(counter)
        self._check(rw_mode, 1, 3, "read/write mode")
        self._check(mode, 0, 5, "counting mode")
        self._ok(_lib.fn("QEDA_SetCounter")(self.handle, counter, rw_mode, mode, 1 if bcd else 0,
                                            count & 0xFFFF), f"counter {counter}")

    def load_count(self, counter, count):
        """Reloads a counter with its last control word."""
        self._chip_counter(counter)
        self._ok(_lib.fn("QEDA_LoadCount")(self.handle, counter, count & 0xFFFF), f"counter {counter}")

    def read_count(self, counter):
        """The latched 16-bit count."""
        self._chip_counter(counter)
        return _lib.fn("QEDA_ReadCount")(self.handle, counter)

    # 32-bit counters.
    def read_counter32(self, counter):
        self._need(self.info.device_id in _WIDE, "32-bit counters")
        self._check(counter, 0, 1, "32-bit counter")
        return _lib.fn("QEDA_ReadCounter32")(self.handle, counter)

    def clear_counter32(self, counter):
        self._need(self.info.device_id in _WIDE, "32-bit counters")
        self._check(counter, 0, 1, "32-bit counter")
        self._ok(_lib.fn("QEDA_ClearCounter32")(self.handle, counter), f"clearing counter {counter}")

    # Frequency counter.
    def _fc(self, channel):
        self._need(self.info.device_id in _FREQUENCY, "frequency counter")
        self._check(channel, 0, 1, "frequency channel")

    def select_gate(self, channel, gate):
        """Gate code 0-3: GATE_TIMES_US[gate] microseconds."""
        self._fc(channel)
        self._check(gate, 0, 3, "gate code")
        self._ok(_lib.fn("QEDA_FC_SelectGate")(self.handle, channel, gate), f"gate {gate}")

    def gate_time_us(self, channel):
        self._fc(channel)
        return _lib.fn("QEDA_FC_GateTime")(self.handle, channel)

    def read_frequency_count(self, channel):
        """Pulses of the last complete gate window."""
        self._fc(channel)
        return _lib.fn("QEDA_FC_ReadCount")(self.handle, channel)

    def read_frequency(self, channel):
        """Hertz, from the last complete gate window."""
        self._fc(channel)
        return _lib.fn("QEDA_FC_ReadFreq")(self.handle, channel)

    # Encoders.
    def _encoder(self, channel, last=3):
        self._need(self.info.device_id == _ENCODERS, "encoders")
        self._check(channel, 0, last, "encoder channel")

    def configure_encoder(self, channel, mode=0, option=False):
        self._encoder(channel)
        self._check(mode, 0, 3, "encoder mode")
        _lib.fn("QEDA_ENC_Config")(self.handle, channel, mode, 1 if option else 0)

    def reset_encoder(self, channel):
        self._encoder(channel)
        _lib.fn("QEDA_ENC_Reset")(self.handle, channel)

    def load_encoder(self, channel, position):
        self._encoder(channel)
        if not -8388608 <= position <= 8388607:
            raise ValueError(f"position {position} is outside -8388608..8388607")
        _lib.fn("QEDA_ENC_Load")(self.handle, channel, position)

    def read_encoder(self, channel):
        """The signed position (channel 4 too)."""
        self._encoder(channel, last=4)
        return _lib.fn("QEDA_ENC_Read")(self.handle, channel)

    def reset_index(self, channel):
        self._encoder(channel)
        _lib.fn("QEDA_ENC_ResetZ")(self.handle, channel)

    def load_index(self, channel, z):
        self._encoder(channel)
        if not -32768 <= z <= 32767:
            raise ValueError(f"Z count {z} is outside -32768..32767")
        _lib.fn("QEDA_ENC_LoadZ")(self.handle, channel, z)

    def read_index(self, channel):
        """The signed Z (index) count."""
        self._encoder(channel)
        return _lib.fn("QEDA_ENC_ReadZ")(self.handle, channel)

    # Pulse generator.
    def _pulse(self, channel, hz=None):
        self._need(self.info.device_id == _ENCODERS, "pulse generator")
        self._check(channel, 0, 3, "pulse channel")
        if hz is not None and not (hz > 0 and math.isfinite(hz)):
            raise ValueError(f"frequency {hz} is not above 0 Hz")

    def start_pulses(self, channel, hz, count=0):
        """A train at ``hz``: continuous (count 0) or ``count`` pulses; returns the frequency set."""
        self._pulse(channel, hz)
        self._check(count, 0, MAX_PULSES, "pulse count")
        return _lib.fn("QEDA_PG_Start")(self.handle, channel, float(hz), count)

    def change_pulse_rate(self, channel, hz):
        """A new frequency for a running train (a finite train keeps its total)."""
        self._pulse(channel, hz)
        return _lib.fn("QEDA_PG_ChangeFreq")(self.handle, channel, float(hz))

    def stop_pulses(self, channel):
        self._pulse(channel)
        _lib.fn("QEDA_PG_Stop")(self.handle, channel)

    def pulses_active(self, channel):
        self._pulse(channel)
        return bool(_lib.fn("QEDA_PG_IsActive")(self.handle, channel))

    # The ten-counter board.
    def _ten(self, counter):
        self._need(self.info.device_id == _TEN, "ten-counter functions")
        self._check(counter, 0, 9, "counter")

    def setup_counter(self, counter, mode, clock_code=-1):
        """Mode 0 gated, 1 restarted, 2 free-running; clock code 0-15 or -1 for the counter input."""
        self._ten(counter)
        self._check(mode, 0, 2, "mode")
        self._check(clock_code, -1, 15, "clock code")
        _lib.fn("QEDA_LV502_SetCounter")(self.handle, counter, mode, clock_code)

    def read_now_count(self, counter):
        self._ten(counter)
        return _lib.fn("QEDA_LV502_ReadNowCount")(self.handle, counter)

    def read_old_count(self, counter):
        self._ten(counter)
        return _lib.fn("QEDA_LV502_ReadOldCount")(self.handle, counter)

    def gate_state(self, counter):
        self._ten(counter)
        return _lib.fn("QEDA_LV502_GetGateState")(self.handle, counter)

    def clear_counter(self, counter):
        self._ten(counter)
        _lib.fn("QEDA_LV502_Clear")(self.handle, counter)

    def clear_counters(self, mask):
        self._ten(0)
        if mask & ~0x3FF:
            raise ValueError(f"mask {mask:#x} names counters past 9")
        _lib.fn("QEDA_LV502_ClearMulti")(self.handle, mask)


MIXIN = Counting
