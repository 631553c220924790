"""Counting functions on the default rack's boards, stepped (B101 in slot 0,
B501 in slot 5, C101 in slot 6): loads read back, trains run, and what a
board lacks is refused before anything is sent."""
import math

import pytest

import qedalib
from qedalib import sim
from qedalib.families.counters import GATE_TIMES_US, lv502_clock_frequency


@pytest.mark.parametrize("board", ["C101:0"], indirect=True)
def test_chip_counter_reads_back_its_load(board):
    board.set_counter(0, 0x1234, mode=0)
    assert board.read_count(0) == 0x1234
    with pytest.raises(ValueError):
        board.read_count(3)  # one chip: counters 0-2


@pytest.mark.parametrize("board", ["B501:0"], indirect=True)
def test_encoders_load_and_pulses_run(board):
    for position in (-1, 8388607, -8388608):
        board.load_encoder(2, position)
        assert board.read_encoder(2) == position
    board.load_index(1, -5)
    assert board.read_index(1) == -5
    assert board.start_pulses(0, 3000.0) == pytest.approx(10e6 / 3333)
    assert board.pulses_active(0)
    board.stop_pulses(0)
    assert not board.pulses_active(0)
    if sim.stepped():
        board.start_pulses(1, 1000.0, count=3)
        sim.advance_ns(5_000_000)
        assert not board.pulses_active(1)
    with pytest.raises(ValueError):
        board.start_pulses(0, 0.0)
    with pytest.raises(ValueError):
        board.read_encoder(5)


@pytest.mark.parametrize("board", ["B101:0"], indirect=True)
def test_frequency_counter_gates(board):
    board.select_gate(1, 2)
    assert board.gate_time_us(1) == GATE_TIMES_US[2]
    assert board.gate_time_us(0) == GATE_TIMES_US[0]
    assert board.read_counter32(0) >= 0
    with pytest.raises(ValueError):
        board.select_gate(0, 4)
    with pytest.raises(ValueError):
        board.read_encoder(0)


def test_clock_table():
    assert lv502_clock_frequency(-4) == 5e6
    assert lv502_clock_frequency(3) == 625000
    assert lv502_clock_frequency(99) == 152.59
    assert not math.isnan(lv502_clock_frequency(8))
