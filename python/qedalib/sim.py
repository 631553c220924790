"""The simulated machine's control interface (qedasim.h): virtual time,
input signals, outputs and their history, model faults.

The functions come from the machine library qedalib loaded; a function the
machine does not export raises SimUnavailable, and ``available(name)``
tells beforehand. A machine function returning -1 raises SimError.
"""
import ctypes
import math

import numpy as np

from . import _lib
from .errors import QedaError

_I = ctypes.c_int32
_D = ctypes.c_double
_lib.declare("QedaSim_NowNs", ctypes.c_uint64, [])
_lib.declare("QedaSim_AdvanceNs", _I, [ctypes.c_uint64])
_lib.declare("QedaSim_SetAnalogInput", _I, [_I, _I, _D])
_lib.declare("QedaSim_GetAnalogOutput", _D, [_I, _I])
_lib.declare("QedaSim_OutputHistory", _I, [_I, _I, ctypes.POINTER(_D), ctypes.POINTER(_D), _I])
_lib.declare("QedaSim_SetInputLine", _I, [_I, _I, _I])
_lib.declare("QedaSim_GetOutputLine", _I, [_I, _I])
_lib.declare("QedaSim_ModelFaults", _I, [ctypes.c_char_p, ctypes.c_size_t])


class SimUnavailable(NotImplementedError):
    """The machine library does not export this control function."""


class SimError(QedaError):
    """A control function refused its arguments (it returned -1)."""


def available(name):
    """Whether the machine exports QedaSim_<name> (or the full name)."""
    full = name if name.startswith("QedaSim_") else f"QedaSim_{name}"
    return _lib.machine_fn(full) is not None


def _fn(name):
    function = _lib.machine_fn(name)
    if function is None:
        raise SimUnavailable(f"the machine library has no {name}")
    return function


def _checked(name, *args):
    result = _fn(name)(*args)
    if result == -1:
        raise SimError(f"{name}{args} refused")
    return result


def now_ns():
    """Virtual nanoseconds since the machine booted."""
    return _fn("QedaSim_NowNs")()


def advance_ns(ns):
    """Moves a stepped clock on by ``ns``; every interrupt due has run when it returns."""
    _checked("QedaSim_AdvanceNs", int(ns))


def stepped():
    """Whether virtual time moves only when advanced (a rack with
    ``clock = "stepped"``); False on a paced machine, which follows the wall
    clock, and when the machine cannot be advanced at all."""
    return available("AdvanceNs") and _fn("QedaSim_AdvanceNs")(0) == 0


def set_analog_input(slot, channel, volts):
    _checked("QedaSim_SetAnalogInput", slot, channel, float(volts))


def get_analog_output(slot, channel):
    """Volts on an analog output, or None when the board has no such output."""
    volts = _fn("QedaSim_GetAnalogOutput")(slot, channel)
    return None if math.isnan(volts) else volts


def output_history(slot, channel, capacity=4096):
    """(seconds, volts) arrays of an analog output's changes, oldest first."""
    seconds = np.zeros(capacity, dtype=np.float64)
    volts = np.zeros(capacity, dtype=np.float64)
    pointer = ctypes.POINTER(ctypes.c_double)
    count = _checked("QedaSim_OutputHistory", slot, channel, seconds.ctypes.data_as(pointer),
                     volts.ctypes.data_as(pointer), capacity)
    count = min(count, capacity)
    return seconds[:count], volts[:count]


def set_input_line(slot, line, level):
    """Drives a digital input line: 1 on, 0 off (as the application reads it)."""
    _checked("QedaSim_SetInputLine", slot, line, 1 if level else 0)


def get_output_line(slot, line):
    """The level of a digital output line on the board: 0 or 1."""
    return _checked("QedaSim_GetOutputLine", slot, line)


def model_faults():
    """The faults the board models saw (bad register accesses), one text each."""
    function = _fn("QedaSim_ModelFaults")
    count = function(None, 0)
    if count <= 0:
        return []
    size = 256 * count + 1
    while True:
        buffer = ctypes.create_string_buffer(size)
        count = function(buffer, size)
        text = buffer.value.decode("utf-8", "replace")
        if len(buffer.value) < size - 1 or count == 0:
            return [line for line in text.splitlines() if line]
        size *= 2
