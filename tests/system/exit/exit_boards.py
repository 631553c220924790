"""A Python application that ends with boards loaded.

    exit_boards.py LIBRARY return  a board is loaded, the script ends
    exit_boards.py LIBRARY busy    a daemon thread keeps sending commands to
                                   the board while the interpreter shuts down

Either way the interpreter must exit with status 0.
"""
import ctypes
import sys
import threading

library = ctypes.CDLL(sys.argv[1])
library.QEDA_LoadDevice.restype = ctypes.c_void_p
library.QEDA_LoadDevice.argtypes = [ctypes.c_uint16, ctypes.c_int32]
library.QEDA_DI_GetOne.restype = ctypes.c_int32
library.QEDA_DI_GetOne.argtypes = [ctypes.c_void_p, ctypes.c_int32]

board = library.QEDA_LoadDevice(0xB101, 0)
if board is None or board == ctypes.c_void_p(-1).value:
    sys.exit("no board")

if sys.argv[2] == "busy":
    started = threading.Event()

    def poll():
        while True:
            library.QEDA_DI_GetOne(board, 0)
            started.set()

    threading.Thread(target=poll, daemon=True).start()
    started.wait()
