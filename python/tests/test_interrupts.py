"""Input interrupts from Python: B434 of the tests' rack has a 100 Hz square
wave on input 3, so interrupt channel 3 in rising mode is served once per
10 ms of virtual time, which the tests step one period at a time."""
import pytest

import qedalib
from qedalib import sim, win32

PERIOD_NS = 10_000_000
CHANNEL = 3


@pytest.fixture
def b434():
    with qedalib.Board("B434") as board:
        board.set_int_channel(CHANNEL, mode="rising")
        yield board
        board.set_int_callback(None)
        board.stop_interrupts()


def test_each_edge_reaches_a_python_callback_with_the_user_value(b434):
    deliveries = b434.int_queue(user=7)
    b434.start_interrupts()
    assert b434.interrupts_running
    for served in range(1, 4):
        sim.advance_ns(PERIOD_NS)
        assert deliveries.get(timeout=5) == 7
        assert b434.served_count() == served
    b434.stop_interrupts()
    assert b434.served_count() == 0 and not b434.interrupts_running
    assert b434.int_channel(CHANNEL) == (True, "rising")


def test_the_window_and_event_forms(b434):
    window = win32.create_window()
    event = win32.create_event()
    try:
        b434.start_interrupts()
        b434.set_int_window(window, 0x401, user=5)
        sim.advance_ns(PERIOD_NS)
        assert win32.next_message(window, timeout=5) == (0x401, 0, 5)
        b434.set_int_event(event)
        sim.advance_ns(PERIOD_NS)
        assert win32.wait(event, 5000) == win32.WAIT_OBJECT_0
        assert win32.next_message(window) is None
    finally:
        b434.set_int_window(None)
        win32.destroy_window(window)
        win32.close_handle(event)


def test_mistakes_are_refused_before_anything_is_sent(b434):
    with pytest.raises(ValueError, match="channel 16"):
        b434.set_int_channel(16)
    with pytest.raises(ValueError, match="mode 'sideways'"):
        b434.set_int_channel(2, mode="sideways")
    with qedalib.Board("B101") as other:
        with pytest.raises(ValueError, match="only B434"):
            other.set_int_channel(0)


def test_the_registry_an_application_sets_up():
    win32.reg_set_string(win32.HKEY_CLASSES_ROOT, r"qedatest\shell\open\command", None, '"viewer" "%1"')
    try:
        assert win32.reg_default_value(win32.HKEY_CLASSES_ROOT, r"qedatest\shell\open\command") == '"viewer" "%1"'
    finally:
        win32.reg_delete_key(win32.HKEY_CLASSES_ROOT, "qedatest")
    with pytest.raises(win32.Win32Error):
        win32.reg_default_value(win32.HKEY_CLASSES_ROOT, "qedatest")
