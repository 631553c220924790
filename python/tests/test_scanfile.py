"""Scan files: reading them into numpy, converting through the library and
plotting, on files written here."""
import struct

import numpy as np
import pytest

import qedalib


def write_scan_file(path, channels, digits, samples, stored=None):
    """channels: (number, low, high) per position, in the header's units."""
    header = bytearray(808)
    header[0:9] = b"12/18/26\0"
    header[13:22] = b"20:46:12\0"
    struct.pack_into("<i", header, 24, len(channels))
    for k, (number, low, high) in enumerate(channels):
        struct.pack_into("<i", header, 28 + 4 * k, number)
        struct.pack_into("<i", header, 292 + 4 * k, low)
        struct.pack_into("<i", header, 548 + 4 * k, high)
    struct.pack_into("<ii", header, 284, *digits)
    struct.pack_into("<I", header, 804, len(samples) if stored is None else stored)
    with open(path, "wb") as f:
        f.write(header)
        f.write(np.asarray(samples, dtype="<i2").tobytes())
    return path


def test_read_matches_the_librarys_text(tmp_path):
    rng = np.random.default_rng(7)
    samples = rng.integers(-32768, 32767, size=(200, 3), dtype=np.int16)
    path = write_scan_file(tmp_path / "scan.bin", [(0, -10, 10), (4, 0, 10), (9, -25000, 25000)],
                           (-32768, 32767), samples)
    f = qedalib.read_scan_file(path)
    assert (f.date, f.time, f.channels, f.scans) == ("12/18/26", "20:46:12", [0, 4, 9], 200)
    assert f.digits.shape == (200, 3) and (f.digits == samples).all()
    assert qedalib.convert_scan_file(path, tmp_path / "scan.txt") == 100.0
    lines = (tmp_path / "scan.txt").read_text().splitlines()
    assert lines[1] == "   CH 0    CH 4    CH 9 "
    expected = ["".join("%7.3f " % v for v in row) for row in f.volts()]
    assert lines[2:] == expected


def test_partial_scans_and_bad_headers(tmp_path):
    path = write_scan_file(tmp_path / "scan.bin", [(0, -10, 10), (1, -10, 10)], (0, 4095), [[1, 2]])
    with open(path, "ab") as f:
        f.write(b"\x01\x02\x03")
    assert qedalib.read_scan_file(path).digits.shape == (1, 2)
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"\0" * 100)
    with pytest.raises(qedalib.ScanFileError):
        qedalib.read_scan_file(bad)


def test_plot_writes_a_png_of_the_requested_size(tmp_path):
    pytest.importorskip("matplotlib")
    t = np.arange(500)
    samples = np.stack([(np.sin(t / 20.0) * 30000).astype(np.int16), (t * 100 - 25000).astype(np.int16)], axis=1)
    path = write_scan_file(tmp_path / "scan.bin", [(0, -10, 10), (1, -10, 10)], (-32768, 32767), samples)
    png = tmp_path / "scan.png"
    qedalib.plot_scan_file(path, png, 640, 360, rate=1000.0)
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", data[16:24]) == (640, 360)
