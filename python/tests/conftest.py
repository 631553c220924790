import os
import pathlib

# The machine boots on the first look for boards and reads its rack then:
# the tests run on the default rack's boards, stepped.
os.environ["QEDA_RACK"] = str(pathlib.Path(__file__).with_name("stepped_rack.toml"))

import pytest  # noqa: E402

import qedalib  # noqa: E402


@pytest.fixture
def board(request):
    """The board named by the test's parameter, closed after the test."""
    with qedalib.Board(request.param) as opened:
        yield opened
