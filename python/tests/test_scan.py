"""Continuous scans on the default rack: arrays of scans x channels, and
blocks for as long as the caller iterates."""
import numpy as np
import pytest

import qedalib
from qedalib import sim
from qedalib.families.scan import ScanOverrun

needs_time = pytest.mark.skipif(not sim.available("AdvanceNs"),
                                reason="the machine cannot move virtual time on")


@needs_time
@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_a_scan_comes_back_as_scans_by_channels(board):
    data = board.scan([0, 1, 2], rate=1000, scans=300)
    assert data.shape == (300, 3) and data.dtype == np.int16
    volts = board.scan([2, 0], rate=500, scans=100, volts=True)
    assert volts.shape == (100, 2) and volts.dtype == np.float32
    assert np.all(np.abs(volts) <= 10.0)


@needs_time
@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_blocks_follow_each_other_until_the_caller_stops(board):
    seen = 0
    for block in board.scan_blocks([0], rate=2000, block=100):
        assert block.shape == (100, 1)
        seen += 1
        if seen == 5:
            break
    # The scan stopped with the iteration: a new one starts cleanly.
    assert board.scan([0], rate=1000, scans=10).shape == (10, 1)


@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_channels_the_board_lacks_are_refused_before_anything_starts(board):
    with pytest.raises(ValueError):
        board.scan([0, 99], rate=1000, scans=10)
    with pytest.raises(ValueError):
        board.scan(list(range(33)), rate=1000, scans=10)
    with pytest.raises(ValueError):
        next(board.scan_blocks([0], rate=0, block=10))
