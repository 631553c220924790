"""Raw access: resources, serial EEPROM words, register windows."""
import ctypes

from .. import _lib
from ..errors import QedaError

_H = ctypes.c_void_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_P = ctypes.POINTER(ctypes.c_uint32)
_lib.declare("QEDA_GetResources", _I, [_H, _P, _P, _I, _P, _I])
_lib.declare("QEDA_ReadEEPR", _I, [_H, _I])
_lib.declare("QEDA_WriteEEPR", _I, [_H, _I, _I])
_lib.declare("QEDA_ReadIoPortDW", _U, [_H, _U, _I])
_lib.declare("QEDA_WriteIoPortDW", _I, [_H, _U, _I, _U])
_lib.declare("QEDA_ReadMemPortDW", _U, [_H, _U, _I])
_lib.declare("QEDA_WriteMemPortDW", _I, [_H, _U, _I, _U])

MAX_BASES = 5
NO_INTERRUPT = 0xFFFFFFFF


class RawAccess:
    def resources(self):
        """{"interrupt_vector": int or None, "port_bases": [...], "memory_bases": [...]}."""
        vector = ctypes.c_uint32()
        ports = (ctypes.c_uint32 * MAX_BASES)()
        memory = (ctypes.c_uint32 * MAX_BASES)()
        if not _lib.fn("QEDA_GetResources")(self.handle, ctypes.byref(vector), ports, MAX_BASES,
                                            memory, MAX_BASES):
            raise QedaError(f"the driver refused the resource query of {self.name}")
        return {
            "interrupt_vector": None if vector.value == NO_INTERRUPT else vector.value,
            "port_bases": [b for b in ports if b],
            "memory_bases": [b for b in memory if b],
        }

    def read_eeprom(self, address):
        """One 16-bit word of the serial EEPROM."""
        return _lib.fn("QEDA_ReadEEPR")(self.handle, address) & 0xFFFF

    def write_eeprom(self, address, word):
        if not _lib.fn("QEDA_WriteEEPR")(self.handle, address, word & 0xFFFF):
            raise QedaError(f"the driver refused EEPROM word {address} of {self.name}")


MIXIN = RawAccess
