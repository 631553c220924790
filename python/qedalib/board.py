"""Boards: listing them, opening one by model and instance.

``Board`` is ``BoardCore`` plus one mixin per function family (the modules
of ``qedalib.families``), so each family's methods live in their own file.
"""
import ctypes
import dataclasses

from . import _lib, families, records
from .errors import BoardClosed, BoardNotFound

_lib.declare("QEDA_LoadDevice", ctypes.c_void_p, [ctypes.c_uint16, ctypes.c_int32])
_lib.declare("QEDA_UnloadDevice", None, [ctypes.c_void_p])
_lib.declare("QEDA_GetDevInfo", ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(records.DevInfo)])
_lib.declare("QEDA_GetAvailDevList", ctypes.c_int32, [ctypes.POINTER(records.DevList)])


@dataclasses.dataclass(frozen=True)
class BoardInfo:
    """A board's device-information record."""

    device_id: int
    instance: int
    model_name: str
    function_mask: int
    analog_inputs: int
    analog_outputs: int
    digital_inputs: int
    digital_outputs: int
    counters: int

    @property
    def name(self):
        """The board as the qeda tool names it, e.g. "B101:0"."""
        return f"{self.device_id:04X}:{self.instance}"

    @classmethod
    def from_record(cls, record, instance=None):
        return cls(
            device_id=record.DeviceId,
            instance=record.Instance if instance is None else instance,
            model_name=record.ModelName.decode("ascii", "replace"),
            function_mask=record.FunctionMask,
            analog_inputs=record.AnalogInputs,
            analog_outputs=record.AnalogOutputs,
            digital_inputs=record.DigitalInputs,
            digital_outputs=record.DigitalOutputs,
            counters=record.Counters,
        )


def list_boards():
    """Every board present, sorted by device ID, as BoardInfo records."""
    devices = records.DevList()
    _lib.fn("QEDA_GetAvailDevList")(ctypes.byref(devices))
    count = min(devices.Count, records.MAX_DEVICES)
    return [BoardInfo.from_record(devices.Devices[k]) for k in range(count)]


def parse_board_name(name):
    """(device ID, instance) of "B101", "B101:1" or "0xB101"."""
    text, _, instance = str(name).partition(":")
    try:
        device_id = int(text, 16)
        number = int(instance) if instance else 0
    except ValueError:
        raise ValueError(f"bad board name {name!r}: use a device ID and an optional instance, "
                         "e.g. B101, B101:1, 0xC401") from None
    if not 0 <= device_id <= 0xFFFF or number < 0:
        raise ValueError(f"bad board name {name!r}")
    return device_id, number


class BoardCore:
    """An opened board. Open it by device ID and instance::

        with qedalib.Board(0xB101) as board:       # or Board("B101:1")
            board.write_output_group(0, 0x5A)

    Leaving the ``with`` block (or ``close()``) unloads the board.
    """

    def __init__(self, model, instance=None):
        if isinstance(model, str):
            model, parsed = parse_board_name(model)
            instance = parsed if instance is None else instance
        self.device_id = int(model)
        self.instance = 0 if instance is None else int(instance)
        self._handle = _lib.fn("QEDA_LoadDevice")(self.device_id, self.instance)
        if self._handle is None or self._handle == _lib.INVALID_HANDLE:
            self._handle = None
            present = ", ".join(b.name for b in list_boards()) or "none"
            raise BoardNotFound(f"no board {self.name} (boards present: {present})")
        record = records.DevInfo()
        _lib.fn("QEDA_GetDevInfo")(self._handle, ctypes.byref(record))
        self.info = BoardInfo.from_record(record, instance=self.instance)

    @property
    def name(self):
        return f"{self.device_id:04X}:{self.instance}"

    @property
    def handle(self):
        """The library's board handle; BoardClosed once closed."""
        if self._handle is None:
            raise BoardClosed(f"board {self.name} is closed")
        return self._handle

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """Unloads the board. Closing twice does nothing."""
        if self._handle is not None:
            handle, self._handle = self._handle, None
            _lib.fn("QEDA_UnloadDevice")(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<qedalib.Board {self.name} {self.info.model_name} {state}>"

    # Channel counts, from the device-information record.
    model_name = property(lambda self: self.info.model_name)
    function_mask = property(lambda self: self.info.function_mask)
    analog_inputs = property(lambda self: self.info.analog_inputs)
    analog_outputs = property(lambda self: self.info.analog_outputs)
    digital_inputs = property(lambda self: self.info.digital_inputs)
    digital_outputs = property(lambda self: self.info.digital_outputs)
    counters = property(lambda self: self.info.counters)


class Board(BoardCore, *families.mixins()):
    __doc__ = BoardCore.__doc__
