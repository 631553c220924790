"""Digital lines on the default rack: inputs come from the rack's signals,
outputs are seen on the board through the machine where it can tell."""
import numpy as np
import pytest

import qedalib
from qedalib import sim

# Slots of the default rack.
SLOT = {"B101:0": 0, "B402:0": 3, "C401:0": 7}


@pytest.mark.parametrize("board, on", [
    ("B101:0", [0, 3]),
    ("C401:0", [1]),
], indirect=["board"])
def test_inputs_read_what_the_rack_drives(board, on):
    expected = np.zeros(board.digital_inputs, dtype=np.uint8)
    expected[on] = 1
    np.testing.assert_array_equal(board.read_inputs(), expected)
    assert [board.read_input(line) for line in range(board.digital_inputs)] == list(expected)
    assert board.read_input_group(0) == sum(1 << line for line in on)


@pytest.mark.parametrize("board", ["B402:0"], indirect=True)
def test_outputs_in_both_groups_read_back_and_reach_the_board(board):
    states = np.zeros(64, dtype=bool)
    states[[0, 5, 31, 32, 63]] = True
    board.write_outputs(states)
    assert board.read_output_group(0) == 0x80000021
    assert board.read_output_group(1) == 0x80000001
    np.testing.assert_array_equal(board.read_outputs(), states.astype(np.uint8))
    board.write_output(5, False)
    board.write_output(40, True)
    assert board.read_output(5) == 0 and board.read_output(40) == 1
    if sim.available("GetOutputLine"):
        slot = SLOT[board.name]
        assert [sim.get_output_line(slot, line) for line in (0, 5, 40, 63)] == [1, 0, 1, 1]


@pytest.mark.parametrize("board", ["B402:0"], indirect=True)
def test_lines_and_groups_the_board_lacks_are_refused_before_any_request(board):
    with pytest.raises(ValueError, match="B402:0 has no digital input line 0"):
        board.read_input(0)
    with pytest.raises(ValueError, match="no digital output line 64"):
        board.write_output(64, 1)
    with pytest.raises(ValueError, match="no digital output group 2"):
        board.write_output_group(2, 1)
    with pytest.raises(ValueError, match="has 64 output lines, not 8"):
        board.write_outputs([1] * 8)


@pytest.mark.parametrize("board", ["C401:0"], indirect=True)
def test_the_usage_code_is_the_drivers(board):
    assert board.usage == 0
    board.usage = 2  # this board keeps 2 as 1
    assert board.usage == 1
    board.usage = 0
    with pytest.raises(ValueError):
        board.usage = 256
