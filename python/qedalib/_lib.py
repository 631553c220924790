"""Finding and loading the shared libraries, and the C prototypes.

The library is found, in this order:

1. ``QEDALIB_PATH``: the library file itself, a directory holding it, or
   an installed prefix (the library in its ``lib/``);
2. the build tree, when the package is imported from the source tree
   (``build/`` or ``build-test/`` beside ``python/``);
3. the installed prefix: ``<sys.prefix>/lib``, then the dynamic loader's
   own search (``LD_LIBRARY_PATH``, the system directories).

It is loaded at the first call, not at import, so that ``import qedalib``
works anywhere and the error says where it looked.

Every module declares the prototypes of the functions it calls with
``declare``; a declared function is fetched with ``fn``.
"""
import ctypes
import os
import pathlib
import sys
import threading

LIBRARY_NAME = "libqedalib.so"
LIBRARY_SONAME = "libqedalib.so.1"
MACHINE_SONAME = "libqedamachine.so.1"
PATH_VARIABLE = "QEDALIB_PATH"

# The handle QEDA_LoadDevice answers for "no such board".
INVALID_HANDLE = ctypes.c_void_p(-1).value

_lock = threading.Lock()
_library = None
_machine = None
_prototypes = {}


class LibraryNotFound(OSError):
    """qedalib could not be found or loaded."""


def declare(name, restype, argtypes):
    """Declares the C prototype of export ``name``."""
    _prototypes[name] = (restype, list(argtypes))


def _source_tree_candidates():
    root = pathlib.Path(__file__).resolve().parents[2]
    # Only the plain builds: a sanitized library cannot be loaded into an
    # interpreter that was not started with the sanitizer runtime.
    for build in ("build", "build-test"):
        yield root / build / "library"


def _candidates():
    configured = os.environ.get(PATH_VARIABLE, "")
    if configured:
        path = pathlib.Path(configured)
        if not path.is_dir():
            yield path
            return
        # The library's directory, or a prefix with lib/ under it.
        for directory in (path, path / "lib"):
            yield directory / LIBRARY_SONAME
            yield directory / LIBRARY_NAME
        return
    if (pathlib.Path(__file__).resolve().parents[2] / "library").is_dir():
        for directory in _source_tree_candidates():
            yield directory / LIBRARY_SONAME
    yield pathlib.Path(sys.prefix) / "lib" / LIBRARY_SONAME
    yield pathlib.Path(LIBRARY_SONAME)  # the loader's own search


def _load():
    tried = []
    for candidate in _candidates():
        if candidate.parent != pathlib.Path(".") and not candidate.exists():
            tried.append(f"{candidate} (absent)")
            continue
        try:
            return ctypes.CDLL(str(candidate))
        except OSError as error:
            tried.append(f"{candidate} ({error})")
    raise LibraryNotFound(
        "cannot load qedalib; set QEDALIB_PATH to the library or its directory. Tried: "
        + "; ".join(tried))


def library():
    """The loaded qedalib (loaded on first use)."""
    global _library
    with _lock:
        if _library is None:
            _library = _load()
        return _library


def machine():
    """The machine library that qedalib loaded, or None.

    Opened by its soname once qedalib is loaded, so it is the very copy
    qedalib uses (one kernel, one bus, one clock per process).
    """
    global _machine
    lib = library()
    with _lock:
        if _machine is None:
            try:
                _machine = ctypes.CDLL(MACHINE_SONAME)
            except OSError:
                path = pathlib.Path(lib._name).resolve().parent
                for candidate in (path / MACHINE_SONAME, path.parent / "rig" / MACHINE_SONAME):
                    if candidate.exists():
                        _machine = ctypes.CDLL(str(candidate))
                        break
        return _machine


def _bind(lib, name):
    function = getattr(lib, name)
    restype, argtypes = _prototypes[name]
    function.restype = restype
    function.argtypes = argtypes
    return function


def fn(name):
    """The qedalib export ``name`` with its declared prototype."""
    return _bind(library(), name)


def machine_fn(name):
    """The machine export ``name``, or None when the machine lacks it."""
    lib = machine()
    if lib is None or not hasattr(lib, name):
        return None
    return _bind(lib, name)
