"""qedalib from Python: the QEDA data-acquisition boards through ctypes.

    import qedalib
    for info in qedalib.list_boards():
        print(info.name, info.model_name)
    with qedalib.Board(0xB101) as board:
        board.write_output_group(0, 0xA5)
        print(board.read_inputs())

The shared library is found through QEDALIB_PATH, the build tree or the
installed prefix (see qedalib._lib). ``qedalib.sim`` is the simulated
machine's control interface.
"""
from ._lib import LibraryNotFound
from .board import Board, BoardInfo, list_boards, parse_board_name
from .convert import digit_to_volts
from .errors import BoardClosed, BoardNotFound, QedaError, check_status, last_error, status_error
from .scanfile import (ScanFile, ScanFileError, cancel_conversion, conversion_progress,
                       convert_scan_file, plot_scan_file, read_scan_file)
from .records import (FN_ANALOG_IN, FN_ANALOG_OUT, FN_COUNTER, FN_COUNTER_BOARD, FN_DIGITAL_IO,
                      MAX_DEVICES)
from .families.control import PidLoop

__version__ = "1.0.0"

__all__ = [
    "Board", "BoardInfo", "BoardClosed", "BoardNotFound", "LibraryNotFound", "QedaError",
    "check_status", "last_error", "list_boards", "parse_board_name", "status_error",
    "FN_ANALOG_IN", "FN_ANALOG_OUT", "FN_COUNTER", "FN_COUNTER_BOARD", "FN_DIGITAL_IO",
    "MAX_DEVICES",
    "digit_to_volts",
    "ScanFile", "ScanFileError", "read_scan_file", "convert_scan_file", "conversion_progress",
    "cancel_conversion", "plot_scan_file",
    "PidLoop",
]
