// Handles 0 and -1 stand for "no board": no request reaches any driver and
// every reader returns 0.
#include "system_fixture.h"

#include <functional>
#include <memory>
#include <string>

namespace systest {
namespace {

// Each case gets its own machine with one working board on it, so the calls on the "no board"
// handle run while a valid target exists.
class NoBoardHandle : public testing::TestWithParam<QEDA_HANDLE> {
protected:
    void SetUp() override {
        m_Machine = std::make_unique<rig::Rig>(std::vector<boards::BoardConfig>{Board(0xB101)});
        m_Board = std::make_unique<Loaded>(0xB101);
    }
    void TearDown() override {
        // The board goes first, while the machine it was loaded on still exists.
        m_Board.reset();
        m_Machine.reset();
    }
    std::unique_ptr<rig::Rig> m_Machine;
    // Loaded, so a request that went to the wrong handle would show.
    std::unique_ptr<Loaded> m_Board;
};

TEST_P(NoBoardHandle, MakesNoRequestAndReadersReturnZero) {
    ASSERT_TRUE(m_Board->Valid());
    const QEDA_HANDLE none = GetParam();
    // Created after the board is loaded, so the requests made by loading it are not counted
    // against the calls below.
    RequestLog log;

    struct Call {
        const char* name;
        std::function<int64_t()> call;
        int64_t expected;
    };
    // The braces set only element 0 of each array to the pattern and the rest to zero, which is
    // why only element 0 is compared afterwards.
    uint32_t vector = 0xA5A5A5A5, ports[5] = {0xA5A5A5A5}, mems[5] = {0xA5A5A5A5};
    // int64_t holds both signed and unsigned 32-bit results unchanged, so one expected column
    // serves all the functions. The lambdas capture by reference and must run while these locals
    // live.
    const Call calls[] = {
        {"ReadIoPortDW", [&] { return QEDA_ReadIoPortDW(none, 0x1000, 0); }, 0},
        {"ReadMemPortDW", [&] { return QEDA_ReadMemPortDW(none, 0x1000, 0); }, 0},
        {"ReadEEPR", [&] { return QEDA_ReadEEPR(none, 50); }, 0},
        {"DIO_GetUsage", [&] { return QEDA_DIO_GetUsage(none); }, 0},
        {"DI_GetOne", [&] { return QEDA_DI_GetOne(none, 0); }, 0},
        {"DI_GetAll", [&] { return QEDA_DI_GetAll(none); }, 0},
        {"DI_GetAllEx", [&] { return QEDA_DI_GetAllEx(none, 1); }, 0},
        {"DO_GetOne", [&] { return QEDA_DO_GetOne(none, 40); }, 0},
        {"DO_GetAll", [&] { return QEDA_DO_GetAll(none); }, 0},
        {"DO_GetAllEx", [&] { return QEDA_DO_GetAllEx(none, 1); }, 0},
        {"GetResources", [&] { return QEDA_GetResources(none, &vector, ports, 5, mems, 5); }, 0},
        {"WriteIoPortDW", [&] { return QEDA_WriteIoPortDW(none, 0x1000, 0, 1); }, 0},
        {"WriteMemPortDW", [&] { return QEDA_WriteMemPortDW(none, 0x1000, 0, 1); }, 0},
        {"WriteEEPR", [&] { return QEDA_WriteEEPR(none, 60, 0x1234); }, 0},
        {"Write8402", [&] { return QEDA_Write8402(none, 0, 0, 128); }, 0},
        {"DIO_SetUsage", [&] { return QEDA_DIO_SetUsage(none, 1); }, 0},
        {"DO_PutAllEx", [&] { return QEDA_DO_PutAllEx(none, 0, 0xFF); }, 0},
        // These two always answer 1.
        {"DO_PutOne", [&] { return QEDA_DO_PutOne(none, 0, 1); }, 1},
        {"DO_PutAll", [&] { return QEDA_DO_PutAll(none, 0xFF); }, 1},
    };
    for (const Call& c : calls) EXPECT_EQ(c.call(), c.expected) << c.name;
    // A refused GetResources must leave the caller's buffers as they were, not clear them.
    EXPECT_EQ(vector, 0xA5A5A5A5u);
    EXPECT_EQ(ports[0], 0xA5A5A5A5u);
    EXPECT_EQ(mems[0], 0xA5A5A5A5u);

    // Identification without a board applies the table to the ID it has.
    QEDA_DevInfo info{};
    // DeviceId is input here: with no board to ask, the caller's ID picks the table row that
    // supplies the name and counts.
    info.DeviceId = 0xC501;
    EXPECT_EQ(QEDA_GetDevInfo(none, &info), 1);
    EXPECT_EQ(info.DeviceId, 0xC501);
    EXPECT_STREQ(info.ModelName, "QEDA-RK501");
    EXPECT_EQ(info.Counters, 10);

    // Must be taken before the loaded board is used again, since the next calls do send requests.
    EXPECT_TRUE(log.Take().empty());
    // The loaded board still answers.
    EXPECT_EQ(QEDA_DO_PutAll(m_Board->Get(), 0x0F), 1);
    EXPECT_EQ(QEDA_DO_GetAll(m_Board->Get()), 0x0Fu);
}

INSTANTIATE_TEST_SUITE_P(Handles, NoBoardHandle, testing::Values(nullptr, NoBoard()),
                         [](const testing::TestParamInfo<QEDA_HANDLE>& p) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so the handle's value cannot be printed as it is.
                             return p.param == nullptr ? std::string("Zero") : std::string("MinusOne");
                         });

TEST(Unload, MinusOneDoesNothingAndZeroReportsTheFailedClose) {
    rig::Rig machine({Board(0xB101)});
    RequestLog log;
    testing::internal::CaptureStdout();
    QEDA_UnloadDevice(NoBoard());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A second capture keeps the two calls' output apart: -1 must print nothing, while 0 goes as
    // far as the failing close and prints its message.
    testing::internal::CaptureStdout();
    QEDA_UnloadDevice(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: CloseHandle returns 6.\n");
    EXPECT_TRUE(log.Take().empty());
}

}  // namespace
}  // namespace systest
