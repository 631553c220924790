"""The exported records, declared byte for byte as qedalib.h has them."""
import ctypes

MAX_DEVICES = 32

# Bits of the function mask.
FN_ANALOG_IN = 0x01
FN_ANALOG_OUT = 0x02
FN_DIGITAL_IO = 0x04
FN_COUNTER = 0x08
FN_COUNTER_BOARD = 0x10


class DevInfo(ctypes.Structure):
    _fields_ = [
        ("DeviceId", ctypes.c_uint16),
        ("Reserved0", ctypes.c_uint8 * 2),
        ("Instance", ctypes.c_int32),
        ("ModelName", ctypes.c_char * 20),
        ("FunctionMask", ctypes.c_uint8),
        ("AnalogInputs", ctypes.c_uint8),
        ("AnalogOutputs", ctypes.c_uint8),
        ("DigitalInputs", ctypes.c_uint8),
        ("DigitalOutputs", ctypes.c_uint8),
        ("Counters", ctypes.c_uint8),
        ("Reserved1", ctypes.c_uint8 * 2),
    ]


class DevList(ctypes.Structure):
    _fields_ = [
        ("Count", ctypes.c_uint16),
        ("Reserved", ctypes.c_uint8 * 2),
        ("Devices", DevInfo * MAX_DEVICES),
    ]


assert ctypes.sizeof(DevInfo) == 36 and DevList.Devices.offset == 4
assert ctypes.sizeof(DevList) == 4 + 36 * MAX_DEVICES


class PidLoopSettings(ctypes.Structure):
    """One PID loop as QEDA_PID_SetParams takes it: volts of the +-10 V
    scale, the gain, the derivative and integral times in milliseconds
    (Ti 0: no integral action), and the channels (a setpoint channel below
    0 uses the fixed setpoint)."""

    _fields_ = [
        ("Setpoint", ctypes.c_float),
        ("OutMax", ctypes.c_float),
        ("OutMin", ctypes.c_float),
        ("Kp", ctypes.c_float),
        ("Td", ctypes.c_float),
        ("Ti", ctypes.c_float),
        ("SetpointChannel", ctypes.c_int32),
        ("FeedbackChannel", ctypes.c_int32),
        ("OutChannel", ctypes.c_int32),
    ]


assert ctypes.sizeof(PidLoopSettings) == 36 and PidLoopSettings.OutChannel.offset == 32
