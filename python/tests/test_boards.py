"""Listing and opening boards on the default rack; errors."""
import pytest

import qedalib

DEFAULT_RACK = ["B101:0", "B101:1", "B201:0", "B301:0", "B402:0", "B434:0", "B501:0", "C101:0",
                "C401:0"]


def test_the_list_is_the_default_rack_sorted_with_instances():
    boards = qedalib.list_boards()
    assert [b.name for b in boards] == DEFAULT_RACK
    by_name = {b.name: b for b in boards}
    # The variant name comes from the board's EEPROM, not from the table.
    assert by_name["C401:0"].model_name == "QEDA-RK401a"
    assert by_name["B101:1"].instance == 1


@pytest.mark.parametrize("opening", [(0xB101, 1), ("B101:1",), ("0xB101", 1)])
def test_a_board_opens_by_model_and_instance_and_the_with_block_unloads_it(opening):
    with qedalib.Board(*opening) as board:
        assert (board.device_id, board.instance, board.name) == (0xB101, 1, "B101:1")
        assert (board.analog_inputs, board.analog_outputs, board.digital_inputs,
                board.digital_outputs, board.counters) == (16, 2, 8, 8, 2)
        assert board.function_mask & qedalib.FN_DIGITAL_IO
        assert board.info == next(b for b in qedalib.list_boards() if b.name == "B101:1")
    assert board.closed
    with pytest.raises(qedalib.BoardClosed):
        board.read_input(0)
    board.close()  # twice is harmless


@pytest.mark.parametrize("model, instance", [(0xB999, 0), (0xB101, 2), (0xC401, 1)])
def test_an_absent_board_raises_and_names_the_boards_present(model, instance):
    with pytest.raises(qedalib.BoardNotFound) as raised:
        qedalib.Board(model, instance)
    error = raised.value
    assert isinstance(error, qedalib.QedaError) and isinstance(error, LookupError)
    assert f"no board {model:04X}:{instance}" in str(error)
    assert "B101:0, B101:1, B201:0" in str(error)
    # The library records no code for an absent board.
    assert error.code is None


def test_bad_board_names_are_refused():
    for name in ["LV101", "B101:x", "B101:-1", "12345"]:
        with pytest.raises(ValueError):
            qedalib.Board(name)


def test_errors_carry_the_library_code_and_text():
    assert qedalib.last_error() == (0, "There's no error.")
    with pytest.raises(qedalib.QedaError) as raised:
        qedalib.check_status("counter 7", -150)
    assert raised.value.code == -150
    assert "code -150" in str(raised.value)
    assert qedalib.check_status("fine", 3) == 3
