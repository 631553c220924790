"""The machine's control interface binds what the machine exports."""
import os
import pathlib
import subprocess
import sys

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


def test_this_suite_runs_stepped():
    assert sim.stepped()
    before = sim.now_ns()
    sim.advance_ns(1_000_000)
    assert sim.now_ns() == before + 1_000_000


# A program of its own on the default rack, which says nothing of the clock.
_PACED_PROGRAM = """
import time
import qedalib
from qedalib import sim

qedalib.list_boards()
assert not sim.stepped()
try:
    sim.advance_ns(1000)
except sim.SimError:
    pass
else:
    raise AssertionError("a paced clock was advanced")
before = sim.now_ns()
time.sleep(0.2)
print(sim.now_ns() - before)
# A scan waits for its data by sleeping while the clock paces it.
with qedalib.Board("B101:0") as board:
    assert board.scan([0, 1], rate=1000, scans=50).shape == (50, 2)
"""


def test_an_application_on_the_default_rack_runs_paced():
    if not sim.available("AdvanceNs"):
        pytest.skip("the machine has no control interface")
    env = dict(os.environ, QEDA_RACK="")
    done = subprocess.run([sys.executable, "-c", _PACED_PROGRAM], env=env, capture_output=True,
                          text=True, timeout=60, cwd=pathlib.Path(__file__).parents[1])
    assert done.returncode == 0, done.stderr
    moved_ms = int(done.stdout.split()[0]) / 1e6
    # Virtual time follows the wall clock; the bounds only say "roughly".
    assert 100 <= moved_ms <= 2000
