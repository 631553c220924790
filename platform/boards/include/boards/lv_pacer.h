// The pacer registers of the LV family's analog-input boards, as start-up
// and scan start program them. For now the part only declares the registers
// and decodes what was written (the clock words are written as one's
// complements); the converter and its timing attach here later.
//
// Register map:
//   window 1 + 0x00  acquisition control   write-only (start-up clears it)
//   window 1 + 0x14  interrupt source      write-only, byte or word
//   window 1 + 0x18  pacer control         read/write, any width; reads the
//                                          control bits back
//   window 1 + 0x1C  start source          write-only, byte or word
//   window 4 + 0x00..0x0C  clock words     write-only
//   window 4 + 0x14  scan counter clear    write-to-trigger
#pragma once

#include <boards/board.h>

#include <cstdint>

namespace boards {

class LvPacer : public Part {
public:
    static constexpr unsigned kControlWindow = 1;
    static constexpr uint32_t kPacerControl = 0x18;  // 2 then 0: reset; 8 burst; 9 plain
    static constexpr uint32_t kPacerReset = 2;
    static constexpr uint32_t kPacerBurst = 8;
    static constexpr uint32_t kPacerPlain = 9;
    static constexpr uint32_t kAcqControl = 0x00;
    static constexpr uint32_t kIntSource = 0x14;
    static constexpr uint32_t kStartSource = 0x1C;   // 0 none, 1 software, 2 pacer, 4 external
    static constexpr unsigned kClockWindow = 4;
    static constexpr uint32_t kSampleDivider = 0x00;
    static constexpr uint32_t kSamplePrescaler = 0x04;
    static constexpr uint32_t kScanDivider = 0x08;
    static constexpr uint32_t kScanPrescaler = 0x0C;
    static constexpr uint32_t kScanCounterClear = 0x14;

    explicit LvPacer(Board& board) : m_board(board) {
        constexpr uint8_t kByteOrWord = kWidth8 | kWidth32;
        board.Declare(kControlWindow, kAcqControl, RegSpec::Output("acquisition control", {}, kWidth32));
        board.Declare(kControlWindow, kIntSource, RegSpec::Output("interrupt source", {}, kByteOrWord));
        board.Declare(kControlWindow, kPacerControl, RegSpec::Latch("pacer control"));
        board.Declare(kControlWindow, kStartSource, RegSpec::Output("start source", {}, kByteOrWord));
        board.Declare(kClockWindow, kSampleDivider, RegSpec::Output("sample divider", {}, kWidth32));
        board.Declare(kClockWindow, kSamplePrescaler, RegSpec::Output("sample prescaler", {}, kWidth32));
        board.Declare(kClockWindow, kScanDivider, RegSpec::Output("scan divider", {}, kWidth32));
        board.Declare(kClockWindow, kScanPrescaler, RegSpec::Output("scan prescaler", {}, kWidth32));
        board.Declare(kClockWindow, kScanCounterClear, RegSpec::Trigger("scan counter clear", {}));
    }

    uint32_t Control() const { return m_board.Latch(kControlWindow, kPacerControl); }
    uint32_t StartSource() const { return m_board.Latch(kControlWindow, kStartSource); }
    // Divider and prescaler counts as programmed (the complement of the word).
    uint32_t SampleDivider() const { return ~m_board.Latch(kClockWindow, kSampleDivider); }
    uint32_t SamplePrescaler() const { return ~m_board.Latch(kClockWindow, kSamplePrescaler); }
    uint32_t ScanDivider() const { return ~m_board.Latch(kClockWindow, kScanDivider); }
    uint32_t ScanPrescaler() const { return ~m_board.Latch(kClockWindow, kScanPrescaler); }

private:
    Board& m_board;
};

}  // namespace boards
