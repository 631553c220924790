"""Analog inputs and outputs on the default rack."""
import math

import numpy as np
import pytest

import qedalib
from qedalib import sim

# Slots of the default rack.
SLOT = {"B101:0": 0, "B201:0": 1, "B301:0": 2, "C101:0": 6}
LSB_12 = 20.0 / 4095


@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_inputs_read_in_volts_and_digits(board):
    # Nothing drives channel 5: 0 V, the code nearest to it.
    assert board.ai_read(5, digits=True) == 2048
    assert board.ai_read(5) == pytest.approx(0.0, abs=LSB_12)
    values = board.ai_read()
    assert values.shape == (16,) and values.dtype == np.float32
    board.set_ai_range(5, 0.0, 5.0)
    assert board.ai_read(5, digits=True) == 0
    if sim.available("SetAnalogInput"):
        sim.set_analog_input(SLOT[board.name], 3, 2.5)
        assert board.ai_read(3) == pytest.approx(2.5, abs=LSB_12)
        board.set_ai_range(3, 0.0, 5.0)
        assert board.ai_read(3) == pytest.approx(2.5, abs=5.0 / 4095)


@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_outputs_are_driven_and_clamped(board):
    board.ao_write(0, 5.0)
    board.ao_write(1, -11.0)
    if sim.available("GetAnalogOutput"):
        assert sim.get_analog_output(SLOT[board.name], 0) == pytest.approx(5.0, abs=20.0 / 4096)
        assert sim.get_analog_output(SLOT[board.name], 1) == -10.0


@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_channels_and_ranges_the_board_lacks_are_refused(board):
    with pytest.raises(ValueError, match="B101:0 has no analog input 16"):
        board.ai_read(16)
    with pytest.raises(ValueError, match="no analog output 2"):
        board.ao_write(2, 1.0)
    with pytest.raises(ValueError, match="must be a number"):
        board.ao_write(0, math.nan)
    with pytest.raises(ValueError, match="the one output range"):
        board.set_ao_range(0, -5, 5)


@pytest.mark.parametrize("board", ["B301:0"], indirect=True)
def test_the_output_board_switches_ranges(board):
    board.set_ao_range(7, -5, 5)
    board.ao_write(7, 2.5)
    if sim.available("GetAnalogOutput"):
        # Channels 6 and 7 keep their +-10 V trim at +-5 V; the default rack's
        # EEPROM is blank, so the trim is the same for both ranges.
        assert sim.get_analog_output(SLOT[board.name], 7) == pytest.approx(2.5, abs=0.001)
    with pytest.raises(ValueError, match="not -10:10 or -5:5"):
        board.set_ao_range(0, 0, 5)


def test_digits_to_volts_without_a_board():
    assert qedalib.digit_to_volts(4095, -10.0, 10.0) == 10.0
    assert qedalib.digit_to_volts(0, -10.0, 10.0) == -10.0
    assert qedalib.digit_to_volts(16383, -10.0, 10.0, bits=14) == 10.0
    assert qedalib.digit_to_volts(-32768, -5.0, 5.0, bits=16) == -5.0
    assert qedalib.digit_to_volts(4095, 10.0, -10.0) == 30.0  # up from the first limit
    with pytest.raises(ValueError):
        qedalib.digit_to_volts(0, 0.0, 1.0, bits=10)
