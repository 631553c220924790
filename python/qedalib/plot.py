"""python3 -m qedalib.plot FILE.bin --png OUT.png [--size WxH] [--rate HZ]:
a scan file's channels against time, drawn with matplotlib."""
import argparse
import sys

from .scanfile import ScanFileError, plot_scan_file


def main(argv=None):
    parser = argparse.ArgumentParser(prog="qeda plot", description=__doc__.split(":")[0])
    parser.add_argument("file")
    parser.add_argument("--png", required=True)
    parser.add_argument("--size", default="800x500", help="WxH in pixels")
    parser.add_argument("--rate", type=float, default=None, help="scan rate in Hz (x axis in seconds)")
    args = parser.parse_args(argv)
    try:
        width, height = (int(v) for v in args.size.lower().split("x"))
        if width <= 0 or height <= 0:
            raise ValueError
    except ValueError:
        print(f"qeda: --size {args.size}: expected WxH, e.g. 800x500", file=sys.stderr)
        return 2
    try:
        plot_scan_file(args.file, args.png, width, height, args.rate)
    except (OSError, ScanFileError) as error:
        print(f"qeda: {error}", file=sys.stderr)
        return 1
    except ImportError:
        print("qeda: plotting needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
