"""A tour of the boards from Python: list them, write and read digital
lines, and see the exception an absent board raises.

    QEDA_RACK= python3 tour.py
"""
import qedalib


def main():
    boards = qedalib.list_boards()
    for info in boards:
        print(f"{info.name:8} {info.model_name:12} DI {info.digital_inputs:2} DO {info.digital_outputs:2}")

    digital = next(b for b in boards if b.digital_inputs and b.digital_outputs)
    with qedalib.Board(digital.device_id, digital.instance) as board:
        board.write_output_group(0, 0xA5)
        print(f"{board.name}: outputs read back {board.read_output_group(0):#010x}")
        print(f"{board.name}: inputs {''.join(str(bit) for bit in board.read_inputs())}")

    try:
        qedalib.Board(0xB999)
    except qedalib.BoardNotFound as error:
        print(f"absent board: {error}")


if __name__ == "__main__":
    main()
