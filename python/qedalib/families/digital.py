"""Digital inputs and outputs.

Lines count from 0 for each kind; group g holds lines 32g to 32g + 31 and
bit k of a group value is line 32g + k. Lines and groups are checked
against the board's channel counts before anything is sent: the driver
would answer a line the board does not have with whatever its register
holds.
"""
import ctypes

import numpy as np

from .. import _lib
from ..errors import QedaError

_H = ctypes.c_void_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_lib.declare("QEDA_DIO_SetUsage", _I, [_H, ctypes.c_uint8])
_lib.declare("QEDA_DIO_GetUsage", ctypes.c_uint8, [_H])
_lib.declare("QEDA_DI_GetOne", _I, [_H, _I])
_lib.declare("QEDA_DI_GetAll", _U, [_H])
_lib.declare("QEDA_DI_GetAllEx", _U, [_H, _I])
_lib.declare("QEDA_DO_PutOne", _I, [_H, _I, _I])
_lib.declare("QEDA_DO_PutAll", _I, [_H, _U])
_lib.declare("QEDA_DO_PutAllEx", _I, [_H, _I, _U])
_lib.declare("QEDA_DO_GetOne", _I, [_H, _I])
_lib.declare("QEDA_DO_GetAll", _U, [_H])
_lib.declare("QEDA_DO_GetAllEx", _U, [_H, _I])

GROUP_LINES = 32


def _groups(lines):
    return (lines + GROUP_LINES - 1) // GROUP_LINES


class DigitalIO:
    def _dio_check_line(self, line, count, kind):
        if not 0 <= line < count:
            have = f"lines 0-{count - 1}" if count else "none"
            raise ValueError(f"{self.name} has no digital {kind} line {line} ({kind} lines: {have})")

    def _dio_check_group(self, group, count, kind):
        if not 0 <= group < _groups(count):
            raise ValueError(f"{self.name} has no digital {kind} group {group} "
                             f"({count} {kind} lines, {_groups(count)} groups)")

    # Inputs.
    def read_input(self, line):
        """One input line: 0 or 1."""
        self._dio_check_line(line, self.info.digital_inputs, "input")
        return _lib.fn("QEDA_DI_GetOne")(self.handle, line)

    def read_input_group(self, group):
        """The 32-bit word of input group ``group``."""
        self._dio_check_group(group, self.info.digital_inputs, "input")
        return _lib.fn("QEDA_DI_GetAllEx")(self.handle, group)

    def read_inputs(self):
        """Every input line of the board, as an array of 0 and 1."""
        return self._dio_lines(self.info.digital_inputs, self.read_input_group)

    # Outputs.
    def write_output(self, line, state):
        """Sets output ``line`` on (true) or off."""
        self._dio_check_line(line, self.info.digital_outputs, "output")
        _lib.fn("QEDA_DO_PutOne")(self.handle, line, 1 if state else 0)

    def write_output_group(self, group, value):
        """Writes the 32-bit word of output group ``group``."""
        self._dio_check_group(group, self.info.digital_outputs, "output")
        if not _lib.fn("QEDA_DO_PutAllEx")(self.handle, group, value & 0xFFFFFFFF):
            raise QedaError(f"the driver refused output group {group} of {self.name}")

    def write_outputs(self, states):
        """Sets every output line from a sequence of states, line 0 first."""
        bits = np.asarray(states, dtype=bool).ravel()
        if bits.size != self.info.digital_outputs:
            raise ValueError(f"{self.name} has {self.info.digital_outputs} output lines, "
                             f"not {bits.size}")
        for group in range(_groups(bits.size)):
            chunk = bits[group * GROUP_LINES:(group + 1) * GROUP_LINES]
            value = int(np.sum(chunk.astype(np.uint64) << np.arange(chunk.size, dtype=np.uint64)))
            self.write_output_group(group, value)

    def read_output(self, line):
        """What output ``line`` was last set to: 0 or 1."""
        self._dio_check_line(line, self.info.digital_outputs, "output")
        return _lib.fn("QEDA_DO_GetOne")(self.handle, line)

    def read_output_group(self, group):
        """What output group ``group`` was last set to."""
        self._dio_check_group(group, self.info.digital_outputs, "output")
        return _lib.fn("QEDA_DO_GetAllEx")(self.handle, group)

    def read_outputs(self):
        """What every output line was last set to, as an array of 0 and 1."""
        return self._dio_lines(self.info.digital_outputs, self.read_output_group)

    # Usage code of boards with configurable lines.
    @property
    def usage(self):
        return _lib.fn("QEDA_DIO_GetUsage")(self.handle)

    @usage.setter
    def usage(self, code):
        if not 0 <= code <= 0xFF:
            raise ValueError(f"usage code {code} is not 0-255")
        _lib.fn("QEDA_DIO_SetUsage")(self.handle, code)

    @staticmethod
    def _dio_lines(count, read_group):
        words = np.array([read_group(g) for g in range(_groups(count))], dtype=np.uint32)
        bits = (words[:, None] >> np.arange(GROUP_LINES, dtype=np.uint32)) & 1
        return bits.ravel()[:count].astype(np.uint8)


MIXIN = DigitalIO
