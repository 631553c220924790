"""The machine's control interface binds what the machine exports."""
import pytest

import qedalib
from qedalib import sim


def test_missing_control_functions_raise_and_present_ones_answer():
    qedalib.list_boards()  # the machine is booted
    if not sim.available("NowNs"):
        with pytest.raises(sim.SimUnavailable):
            sim.now_ns()
        return
    first = sim.now_ns()
    assert isinstance(first, int) and sim.now_ns() >= first
    if sim.available("ModelFaults"):
        # One line per fault, each naming its board; that the boards of the
        # default rack run without faults is the rig's check, not this one.
        assert all(line.startswith("board 0x") for line in sim.model_faults())
