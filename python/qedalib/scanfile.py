"""Scan files: the binary file a scan is saved into, read into numpy, and
its conversion to text through the library.

    f = qedalib.read_scan_file("run.bin")
    f.channels, f.scans            # channel numbers in scan order, scans stored
    f.digits                       # int16 array, scans x channels
    f.volts()                      # float32 array, as the library's text has them
    qedalib.convert_scan_file("run.bin", "run.txt", limit=0)

The layout (808-byte header, then int16 samples scan by scan, all
little-endian) is described in docs/scan-files.md.
"""
import ctypes
import struct
import time
from dataclasses import dataclass, field

import numpy as np

from . import _lib

HEADER_BYTES = 808
MAX_CHANNELS = 64
WHOLE_VOLT_LIMIT = 10

_lib.declare("QEDA_US_FileConvert", ctypes.c_ssize_t, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32])
_lib.declare("QEDA_US_CheckFileConvert", ctypes.c_float, [])
_lib.declare("QEDA_US_CancelFileConvert", None, [])


class ScanFileError(ValueError):
    """The file is not a scan file: shorter than its header, or a channel
    count outside 0..64."""


@dataclass
class ScanFile:
    date: str
    time: str
    channels: list
    digit_low: int
    digit_high: int
    volt_low: list = field(repr=False)   # volts, per channel position
    volt_high: list = field(repr=False)
    scans: int = 0                        # as the header counts them
    digits: np.ndarray = field(default=None, repr=False)

    def volts(self):
        """The samples in volts (float32, scans x channels), computed in
        single precision step by step as the library converts them."""
        f32 = np.float32
        d = self.digits.astype(f32)
        if self.digit_high == self.digit_low:
            return np.zeros_like(d)
        low = np.array(self.volt_low, dtype=f32)
        high = np.array(self.volt_high, dtype=f32)
        steps = f32(self.digit_high - self.digit_low)
        return (d - f32(self.digit_low)) * (high - low) / steps + low


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


def read_scan_file(path):
    """Reads a binary scan file; only whole scans are kept."""
    with open(path, "rb") as f:
        header = f.read(HEADER_BYTES)
        body = f.read()
    if len(header) < HEADER_BYTES:
        raise ScanFileError(f"{path}: shorter than a scan file's header")
    (n,) = struct.unpack_from("<i", header, 24)
    if not 0 <= n <= MAX_CHANNELS:
        raise ScanFileError(f"{path}: {n} channels")
    channels = list(struct.unpack_from(f"<{n}i", header, 28))
    digit_low, digit_high = struct.unpack_from("<ii", header, 284)
    lows = struct.unpack_from(f"<{n}i", header, 292)
    highs = struct.unpack_from(f"<{n}i", header, 548)
    (stored,) = struct.unpack_from("<I", header, 804)

    def volts(value, high):
        return np.float32(value) / np.float32(10000) if high > WHOLE_VOLT_LIMIT else np.float32(value)

    whole = len(body) // (2 * n) if n else 0
    digits = np.frombuffer(body[: whole * 2 * n], dtype="<i2").reshape(whole, n) if n else np.zeros((0, 0), np.int16)
    return ScanFile(date=_text(header[0:13]), time=_text(header[13:24]), channels=channels,
                    digit_low=digit_low, digit_high=digit_high,
                    volt_low=[volts(v, h) for v, h in zip(lows, highs)],
                    volt_high=[volts(h, h) for h in highs], scans=stored,
                    digits=digits.astype(np.int16))


def convert_scan_file(binary, text, limit=0, wait=True, poll=0.01):
    """Converts ``binary`` to ``text`` on the library's conversion thread.
    With ``wait`` returns when it has ended; else returns at once (see
    ``conversion_progress`` and ``cancel_conversion``)."""
    started = _lib.fn("QEDA_US_FileConvert")(str(binary).encode(), str(text).encode(), limit)
    if started == -1:
        raise OSError("the conversion thread could not be started")
    if wait:
        while conversion_progress() < 100.0:
            time.sleep(poll)
        cancel_conversion()  # waits for the thread's end
    return conversion_progress()


def conversion_progress():
    """The conversion's progress in percent; 100.0 once it has ended."""
    return _lib.fn("QEDA_US_CheckFileConvert")()


def cancel_conversion():
    """Stops a running conversion and returns when it has stopped."""
    _lib.fn("QEDA_US_CancelFileConvert")()


def plot_scan_file(path, png, width=800, height=500, rate=None):
    """Draws every channel of a scan file against time (seconds when the
    scan ``rate`` in Hz is given, else the scan number) into a PNG of
    ``width`` x ``height`` pixels. Needs matplotlib."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f = read_scan_file(path)
    values = f.volts()
    x = np.arange(1, values.shape[0] + 1, dtype=np.float64)
    if rate:
        x = (x - 1) / float(rate)
    dpi = 100
    fig, ax = plt.subplots(figsize=(width / dpi, height / dpi), dpi=dpi)
    for k, channel in enumerate(f.channels):
        ax.plot(x, values[:, k], linewidth=0.8, label=f"CH{channel}")
    ax.set_xlabel("time (s)" if rate else "scan")
    ax.set_ylabel("volts")
    ax.set_title(f"{path}  {f.date} {f.time}")
    if f.channels:
        ax.legend(loc="upper right", fontsize="small")
    ax.grid(True, linewidth=0.3)
    fig.savefig(png, dpi=dpi, format="png")
    plt.close(fig)
