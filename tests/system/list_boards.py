"""Loads qedalib through ctypes, as a Python application would, and lists
the boards. Usage: list_boards.py PATH_TO_LIBQEDALIB. Exits non-zero when the
list is empty, out of order, or disagrees with what QEDA_LoadDevice opens."""
import ctypes
import importlib.util
import pathlib
import sys

# The records as the Python package declares them, without importing the
# package itself (it loads the library from its own place).
_RECORDS = pathlib.Path(__file__).resolve().parents[2] / "python" / "qedalib" / "records.py"
_spec = importlib.util.spec_from_file_location("qedalib_records", _RECORDS)
records = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(records)
DevInfo = records.DevInfo
DevList = records.DevList


def main(path):
    lib = ctypes.CDLL(path)
    lib.QEDA_GetAvailDevList.argtypes = [ctypes.POINTER(DevList)]
    lib.QEDA_GetAvailDevList.restype = ctypes.c_int32
    lib.QEDA_LoadDevice.argtypes = [ctypes.c_uint16, ctypes.c_int32]
    lib.QEDA_LoadDevice.restype = ctypes.c_void_p
    lib.QEDA_GetDevInfo.argtypes = [ctypes.c_void_p, ctypes.POINTER(DevInfo)]
    lib.QEDA_GetDevInfo.restype = ctypes.c_int32
    lib.QEDA_UnloadDevice.argtypes = [ctypes.c_void_p]
    lib.QEDA_UnloadDevice.restype = None

    devices = DevList()
    if lib.QEDA_GetAvailDevList(ctypes.byref(devices)) != 1:
        return "QEDA_GetAvailDevList did not return 1"
    if devices.Count == 0:
        return "no boards listed"

    listed = devices.Devices[: devices.Count]
    for d in listed:
        print(f"{d.ModelName.decode():12} 0x{d.DeviceId:04X} instance {d.Instance}"
              f"  AI {d.AnalogInputs} AO {d.AnalogOutputs}"
              f" DI {d.DigitalInputs} DO {d.DigitalOutputs} CNT {d.Counters}")
    ids = [d.DeviceId for d in listed]
    if ids != sorted(ids):
        return "list not sorted by device ID"

    # Every listed board opens by its ID and instance and describes itself
    # the same way.
    invalid = ctypes.c_void_p(-1).value
    for d in listed:
        board = lib.QEDA_LoadDevice(d.DeviceId, d.Instance)
        if board == invalid:
            return f"QEDA_LoadDevice(0x{d.DeviceId:04X}, {d.Instance}) failed"
        info = DevInfo()
        lib.QEDA_GetDevInfo(board, ctypes.byref(info))
        lib.QEDA_UnloadDevice(board)
        if info.DeviceId != d.DeviceId or info.ModelName != d.ModelName:
            return f"board 0x{d.DeviceId:04X}:{d.Instance} describes itself differently"
    return None


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: list_boards.py PATH_TO_LIBQEDALIB")
    problem = main(sys.argv[1])
    if problem:
        sys.exit(f"list_boards.py: {problem}")
