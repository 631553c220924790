// The pacer registers of the LV family's analog-input boards, as start-up
// and scan start program them. For now the part only names the registers and
// decodes what was written (the clock words are written as one's
// complements); the converter and its timing attach here later.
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
    static constexpr uint32_t kStartSource = 0x1C;   // 0 none, 1 software, 2 pacer, 4 external
    static constexpr unsigned kClockWindow = 4;
    static constexpr uint32_t kSampleDivider = 0x00;
    static constexpr uint32_t kSamplePrescaler = 0x04;
    static constexpr uint32_t kScanDivider = 0x08;
    static constexpr uint32_t kScanPrescaler = 0x0C;
    static constexpr uint32_t kScanCounterClear = 0x14;

    explicit LvPacer(Board& board) : m_board(board) {}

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
