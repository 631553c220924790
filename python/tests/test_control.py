"""Waveforms and PID loops on the default rack's boards, stepped (nothing
wired: the PID loop's input reads 0 V, so its output is what the gains
make of that)."""
import math

import pytest

import qedalib
from qedalib import sim

SLOT = {"B101:0": 0, "B301:0": 2}
MS = 1_000_000


@pytest.mark.parametrize("board", ["B301:0"], indirect=True)
def test_a_sine_plays_at_its_rate(board):
    table = [5.0 * math.sin(2 * math.pi * k / 100) for k in range(100)]
    assert board.wfm_start(0, table, 1000, loops=2) == 1000
    if not sim.stepped():
        return
    sim.advance_ns(25 * MS + MS // 2)
    assert board.wfm_position(0) == 25
    assert sim.get_analog_output(SLOT[board.name], 0) == pytest.approx(5.0, abs=1e-3)
    sim.advance_ns(300 * MS)
    assert board.wfm_loops(0) == 1 and board.wfm_position(0) == 99  # two passes, then the last point
    assert board.wfm_rate(0, 3) == 3
    with pytest.raises(ValueError):
        board.wfm_start(2, table, 1000)
    with pytest.raises(ValueError):
        board.wfm_start(0, [1.0], 1000)


@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_a_p_loop_drives_its_output_from_the_scan(board):
    with pytest.raises(qedalib.QedaError) as refused:
        board.pid_set(qedalib.PidLoop(setpoint=5.0))
    assert refused.value.code == -320
    board.pid_enable()
    # Input 0 reads 0 V: out = Kp x (2 V - 0 V), limited to 3 V.
    board.pid_set(qedalib.PidLoop(setpoint=2.0, kp=2.0, out_max=3.0))
    board.scan([0], rate=1000, scans=20)
    if sim.available("GetAnalogOutput"):
        assert sim.get_analog_output(SLOT[board.name], 0) == pytest.approx(3.0, abs=0.01)
    board.pid_disable()
    with pytest.raises(ValueError):
        board.pid_set(qedalib.PidLoop(out_channel=2))
    with qedalib.Board("B301:0") as other, pytest.raises(ValueError):
        other.pid_enable()
