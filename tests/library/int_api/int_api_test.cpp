// The input-interrupt exports on a rack with 0xB434: what an application
// configures reads back through the driver and lands in the board's
// registers.
#include <boards/board_factory.h>
#include <boards/int_channels.h>
#include <qedalib.h>
#include <rig.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Calls the interrupt exports through a loaded board handle and checks them against the latches of
// the simulated board behind that handle. The rig has to exist before QEDA_LoadDevice can find the
// board, and it is taken down only after the handle is unloaded. Hw() bypasses the library, which
// lets a test confirm a write or plant a register value.
constexpr uint16_t kModular = 0xB434;

class IntExports : public testing::Test {
protected:
    void SetUp() override {
        boards::BoardConfig config;
        config.model = kModular;
        // The order matters: FilterModeTerminalsAndState reads these back as terminals 0 and 1,
        // and terminal 2, which has no module, reads 0.
        config.modules = {0x20, 0x28};
        m_Rig = std::make_unique<rig::Rig>(std::vector<boards::BoardConfig>{config});
        m_Board = QEDA_LoadDevice(kModular, 0);
        ASSERT_NE(m_Board, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        QEDA_UnloadDevice(m_Board);
        m_Rig.reset();
    }
    boards::Board& Hw() { return *m_Rig->BoardAt(0); }

    std::unique_ptr<rig::Rig> m_Rig;
    QEDA_HANDLE m_Board = nullptr;
};

TEST_F(IntExports, ChannelsReadBackAndReachTheBoard) {
    for (int32_t mode = 0; mode < 5; ++mode) {
        EXPECT_EQ(QEDA_INT_SetIntChan(m_Board, 12, 1, mode), 1);
        int32_t enable = -1;
        int32_t got = -1;
        EXPECT_EQ(QEDA_INT_GetIntChan(m_Board, 12, &enable, &got), 1);
        EXPECT_EQ(enable, 1);
        EXPECT_EQ(got, mode);
    }
    // Bit 12 (0x1000) belongs to channel 12. Comparing the whole latch also shows that five rounds
    // of setting modes enabled no other channel.
    EXPECT_EQ(Hw().Latch(1, boards::IntChannels::kEnable), 1u << 12);
    // Either result may be left out.
    int32_t mode = -1;
    EXPECT_EQ(QEDA_INT_GetIntChan(m_Board, 12, nullptr, &mode), 1);
    EXPECT_EQ(mode, 4);
    EXPECT_EQ(QEDA_INT_GetIntChan(m_Board, 12, nullptr, nullptr), 1);
}

TEST_F(IntExports, WithoutABoardResultsAreZero) {
    // Starting at -1 proves that the call writes the zeros itself. It still returns 1 although
    // there is no board.
    int32_t enable = -1;
    int32_t mode = -1;
    EXPECT_EQ(QEDA_INT_GetIntChan(nullptr, 3, &enable, &mode), 1);
    EXPECT_EQ(enable, 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(QEDA_INT_GetIntState(nullptr), 0);
    EXPECT_EQ(QEDA_GetFilterMode(nullptr), 0);
    EXPECT_EQ(QEDA_GetTerminal(nullptr, 0), 0);
}

TEST_F(IntExports, FilterModeTerminalsAndState) {
    EXPECT_EQ(QEDA_SetFilterMode(m_Board, 2), 1);
    EXPECT_EQ(QEDA_GetFilterMode(m_Board), 2);
    EXPECT_EQ(QEDA_GetTerminal(m_Board, 0), 0x20);
    EXPECT_EQ(QEDA_GetTerminal(m_Board, 1), 0x28);
    EXPECT_EQ(QEDA_GetTerminal(m_Board, 2), 0);
    EXPECT_EQ(QEDA_INT_GetIntState(m_Board), 0);
    // Planted directly in the board, so the state changing from 0 to 1 shows that the export reads
    // the hardware. The latch is cleared again before the board is unloaded.
    Hw().SetLatch(1, boards::IntChannels::kControl, 0x90);
    EXPECT_EQ(QEDA_INT_GetIntState(m_Board), 1);
    Hw().SetLatch(1, boards::IntChannels::kControl, 0);
}

}  // namespace
