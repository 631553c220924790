import pytest

import qedalib


@pytest.fixture
def board(request):
    """The board named by the test's parameter, closed after the test."""
    with qedalib.Board(request.param) as opened:
        yield opened
