"""Digits to volts without a board, as the library scales them."""
import ctypes

from . import _lib

_F = ctypes.c_float
_D = ctypes.c_int16
_lib.declare("QEDA_DigitToVolt", _F, [_D, _F, _F])
_lib.declare("QEDA_Digit14ToVolt", _F, [_D, _F, _F])
_lib.declare("QEDA_Digit16ToVolt", _F, [_D, _F, _F])

_BY_BITS = {12: "QEDA_DigitToVolt", 14: "QEDA_Digit14ToVolt", 16: "QEDA_Digit16ToVolt"}


def digit_to_volts(digit, low, high, bits=12):
    """``digit`` between the limits: 12- and 14-bit digits count up from
    ``low``, 16-bit digits are two's complement (-32768 is ``low``)."""
    if bits not in _BY_BITS:
        raise ValueError(f"bits must be 12, 14 or 16, not {bits}")
    return _lib.fn(_BY_BITS[bits])(digit, low, high)
