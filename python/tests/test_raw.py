"""Raw access: resources and EEPROM words as the boards hold them."""
import pytest


@pytest.mark.parametrize("board", ["C401:0"], indirect=True)
def test_eeprom_and_resources_of_a_board_without_an_interrupt(board):
    assert board.read_eeprom(50) == 0xFFFE  # the rack's variant mark
    assert board.read_eeprom(49) == 0xFFFF
    resources = board.resources()
    assert resources["interrupt_vector"] is None
    assert len(resources["port_bases"]) == 5 and resources["memory_bases"] == []
