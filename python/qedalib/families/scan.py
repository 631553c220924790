"""Continuous scan: a list of analog input channels sampled over and over
into the ring the driver maps into this process.

``Board.scan`` acquires a fixed number of scans and returns them as one
numpy array (scans x channels, digits as int16 or volts as float32);
``Board.scan_blocks`` yields blocks of scans for as long as the caller
iterates. Both stop the scan when they end. A reader that falls more than
the ring behind loses the oldest scans: ``scan`` then raises ScanOverrun,
``scan_blocks`` raises it unless told to skip ahead. Samples the board
itself had to drop raise ScanOverrun too.

On a stepped machine (``qedalib.sim.stepped()``) waiting
for data advances virtual time; on a paced one it sleeps.
"""
import ctypes
import time

import numpy as np

from .. import _lib, sim
from ..errors import QedaError, check_status

_H = ctypes.c_void_p
_I = ctypes.c_int32
_U = ctypes.c_uint32
_lib.declare("QEDA_US_Start", _I, [_H, _I, ctypes.POINTER(_I), _I, _U, _I])
_lib.declare("QEDA_US_Stop", _I, [_H, ctypes.c_uint8])
_lib.declare("QEDA_US_CurCount", _U, [_H])
_lib.declare("QEDA_US_OldestScan", _U, [_H])
_lib.declare("QEDA_US_Overruns", _U, [_H])
_lib.declare("QEDA_US_RetrvBlock", _U, [_H, _U, _I, ctypes.c_void_p, _U])

DIGITS = 0
VOLTS = 1
MAX_CHANNELS = 32
_POLL_S = 0.002


class ScanOverrun(QedaError):
    """Scans or samples were lost: the ring overwrote them or the board dropped them."""


class _Running:
    """One started scan: waiting for scans, reading them, stopping."""

    def __init__(self, board, channels, rate, ring, mode, volts):
        self.board = board
        self.handle = board.handle
        self.channels = list(channels)
        self.volts = volts
        self.rate = rate
        chans = (_I * len(self.channels))(*self.channels)
        self.actual = check_status(f"scan on {board.name}",
                                   _lib.fn("QEDA_US_Start")(self.handle, len(self.channels), chans,
                                                            rate, ring, mode))
        self.next = 1
        self.stepped = sim.stepped()

    def wait_for(self, scans):
        """Blocks until scans self.next .. self.next + scans - 1 are complete."""
        step = max(1, int(1e9 / self.rate))  # a scan period of virtual time
        while _lib.fn("QEDA_US_CurCount")(self.handle) + 1 < self.next + scans:
            if self.stepped:
                sim.advance_ns(step * max(1, scans // 4))
            else:
                time.sleep(_POLL_S)

    def lost(self):
        oldest = _lib.fn("QEDA_US_OldestScan")(self.handle)
        return max(0, oldest - self.next), oldest

    def read(self, scans):
        dtype = np.float32 if self.volts else np.int16
        out = np.empty((scans, len(self.channels)), dtype=dtype)
        got = _lib.fn("QEDA_US_RetrvBlock")(self.handle, self.next, scans, out.ctypes.data,
                                            VOLTS if self.volts else DIGITS)
        self.next += got
        return out[:got]

    def dropped(self):
        return _lib.fn("QEDA_US_Overruns")(self.handle)

    def stop(self):
        _lib.fn("QEDA_US_Stop")(self.handle, 1)


def _check_channels(board, channels):
    channels = list(channels)
    if not 1 <= len(channels) <= MAX_CHANNELS:
        raise ValueError(f"a scan takes 1 to {MAX_CHANNELS} channels, not {len(channels)}")
    inputs = board.info.analog_inputs
    for c in channels:
        if not 0 <= c < inputs:
            have = f"channels 0-{inputs - 1}" if inputs else "none"
            raise ValueError(f"{board.name} has no analog input {c} ({have})")
    return channels


class Scan:
    def scan(self, channels, rate, scans, *, volts=False, mode=1, ring=None):
        """``scans`` scans of ``channels`` at ``rate`` scans per second, as an
        array of scans x channels (int16 digits, or float32 volts)."""
        channels = _check_channels(self, channels)
        if rate <= 0 or scans <= 0:
            raise ValueError("rate and scans must be positive")
        ring = ring or max(scans, 64)
        run = _Running(self, channels, rate, ring, mode, volts)
        try:
            parts = []
            remaining = scans
            block = max(1, min(ring // 2, scans))
            while remaining > 0:
                want = min(block, remaining)
                run.wait_for(want)
                lost, _ = run.lost()
                if lost:
                    raise ScanOverrun(f"{lost} scans of {self.name} were overwritten before they were read")
                part = run.read(want)
                parts.append(part)
                remaining -= len(part)
            dropped = run.dropped()
            if dropped:
                raise ScanOverrun(f"{self.name} dropped {dropped} samples")
            return np.concatenate(parts)
        finally:
            run.stop()

    def scan_blocks(self, channels, rate, block, *, volts=False, mode=1, ring=None, skip_lost=False):
        """Yields arrays of ``block`` scans x channels, continuously, until the
        iteration ends. Lost scans raise ScanOverrun unless ``skip_lost``."""
        channels = _check_channels(self, channels)
        if rate <= 0 or block <= 0:
            raise ValueError("rate and block must be positive")
        run = _Running(self, channels, rate, ring or 4 * block, mode, volts)
        try:
            while True:
                run.wait_for(block)
                lost, oldest = run.lost()
                if lost:
                    if not skip_lost:
                        raise ScanOverrun(f"{lost} scans of {self.name} were overwritten before they were read")
                    run.next = oldest
                    continue
                yield run.read(block)
        finally:
            run.stop()


MIXIN = Scan
