"""Analog inputs and outputs.

Input ranges are two limits in volts, truncated to whole volts by the
library; the driver picks the gain from the high limit (10, 5, 2, else the
smallest) and makes the range bipolar when the low limit is negative (RK
boards and 0xB203 are always bipolar). Output voltages are clamped to the
channel's range by the library. Channels are checked against the board's
counts before anything is sent: the driver ignores a channel the board
does not have, which would read as 0 V.
"""
import ctypes
import math

import numpy as np

from .. import _lib
from ..errors import QedaError

_H = ctypes.c_void_p
_I = ctypes.c_int32
_F = ctypes.c_float
_lib.declare("QEDA_AD_SetRange", _I, [_H, _I, _F, _F])
_lib.declare("QEDA_AD_GetDigit", ctypes.c_int16, [_H, _I])
_lib.declare("QEDA_AD_GetVolt", _F, [_H, _I])
_lib.declare("QEDA_DA_SetRange", _I, [_H, _I, _I, _I])
_lib.declare("QEDA_DA_Out", _I, [_H, _I, _F])

# The board whose outputs have two ranges (+-10 V and +-5 V).
RANGED_OUTPUT_BOARD = 0xB301


class Analog:
    def _analog_check(self, channel, count, kind):
        if not 0 <= channel < count:
            have = f"channels 0-{count - 1}" if count else "none"
            raise ValueError(f"{self.name} has no analog {kind} {channel} ({kind}s: {have})")

    def set_ai_range(self, channel, low, high):
        """Selects the input range of ``channel`` from two limits in volts."""
        self._analog_check(channel, self.info.analog_inputs, "input")
        for limit in (low, high):
            if math.isnan(limit):
                raise ValueError("a range limit must be a number")
        _lib.fn("QEDA_AD_SetRange")(self.handle, channel, low, high)

    def ai_read(self, channel=None, *, digits=False):
        """One conversion of ``channel`` in volts (a float), or in the
        converter's digits (an int) with ``digits=True``. Without a channel,
        every input once, as a numpy array."""
        if channel is None:
            values = [self.ai_read(c, digits=digits) for c in range(self.info.analog_inputs)]
            return np.array(values, dtype=np.int16 if digits else np.float32)
        self._analog_check(channel, self.info.analog_inputs, "input")
        if digits:
            return _lib.fn("QEDA_AD_GetDigit")(self.handle, channel)
        return _lib.fn("QEDA_AD_GetVolt")(self.handle, channel)

    def ao_write(self, channel, volts):
        """Drives output ``channel`` to ``volts`` (clamped to its range)."""
        self._analog_check(channel, self.info.analog_outputs, "output")
        if math.isnan(volts):
            raise ValueError("an output voltage must be a number")
        _lib.fn("QEDA_DA_Out")(self.handle, channel, volts)

    def set_ao_range(self, channel, low, high):
        """Selects +-10 V (high limit 10) or +-5 V on an output of 0xB301;
        other boards have only +-10 V."""
        self._analog_check(channel, self.info.analog_outputs, "output")
        if (low, high) not in ((-10, 10), (-5, 5)):
            raise ValueError(f"output range {low}:{high} is not -10:10 or -5:5")
        if self.info.device_id != RANGED_OUTPUT_BOARD and high != 10:
            raise ValueError(f"{self.name} has the one output range -10:10")
        if not _lib.fn("QEDA_DA_SetRange")(self.handle, channel, int(low), int(high)):
            raise QedaError(f"the driver refused the range of output {channel} of {self.name}")


MIXIN = Analog
