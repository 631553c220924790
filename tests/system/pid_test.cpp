// PID loops through the exports, closed around a plant: 0xB101's output 0
// drives its own input 0 through a 10 ms first-order lag (the rack's
// wiring), input 1 carries a constant 3 V, and a 1 kHz scan of inputs 0 and
// 1 runs the loops on every interrupt. What the loop achieves is read from
// the scan (the measurement the loop sees) and from the output line.
#include "system_fixture.h"

#include <qedasim.h>
#include <rack.h>

#include <cmath>
#include <cstring>
#include <optional>

namespace systest {
namespace {

constexpr uint64_t kMs = 1'000'000;

constexpr const char* kPlantRack = R"(
[[board]]                 # slot 0
model = 0xB101
analog_inputs = { 0 = { output = { slot = 0, channel = 0, lag = 0.01 } }, 1 = 3.0 }
external_clock = 1000.0

[[board]]                 # slot 1: no PID
model = 0xB201
)";

QEDA_PidLoopSettings Loop(float setpoint, float kp, float ti, float outMax = 10.0f, float outMin = -10.0f,
                          int32_t setpointChannel = -1) {
    QEDA_PidLoopSettings s{};
    s.Setpoint = setpoint;
    s.OutMax = outMax;
    s.OutMin = outMin;
    s.Kp = kp;
    s.Td = 0.0f;
    s.Ti = ti;
    s.SetpointChannel = setpointChannel;
    s.FeedbackChannel = 0;
    s.OutChannel = 0;
    return s;
}

// The machine lives beside the fixture (its destructor may throw a
// bugcheck, which a test's may not).
struct Machine {
    rig::Rig rig{rig::ParseRack(kPlantRack, "plant.toml")};
};

class PidLoop : public ::testing::Test {
protected:
    PidLoop() : m_Machine(s_Machine.emplace().rig), m_Board(0xB101) {}
    ~PidLoop() override { m_Board.Unload(); }
    void TearDown() override {
        m_Board.Unload();
        s_Machine.reset();
    }

    QEDA_HANDLE Board() const { return m_Board.Get(); }

    void StartScan() {
        const int32_t list[2] = {0, 1};
        ASSERT_EQ(QEDA_US_Start(Board(), 2, list, 1000, 1000, 1), 1000);
    }
    void Advance(uint64_t ns) {
        for (uint64_t done = 0; done < ns; done += kMs) {
            m_Machine.StepBy(kMs);
            m_Machine.Settle();
        }
    }
    // The newest measurement of input 0, as the loop saw it.
    float Measured() { return QEDA_US_RetrvOne(Board(), 0, QEDA_US_CurCount(Board())); }
    double Output() { return QedaSim_GetAnalogOutput(0, 0); }
    int32_t OutputChanges() { return QedaSim_OutputHistory(0, 0, nullptr, nullptr, 0); }

    static inline std::optional<Machine> s_Machine;
    rig::Rig& m_Machine;
    Loaded m_Board;
};

// Each loop settles where its gains, limits and setpoint put it.
TEST_F(PidLoop, SettlesWhereItsGainsLimitsAndSetpointPutIt) {
    const struct Case {
        const char* what;
        QEDA_PidLoopSettings settings;
        bool paramsBeforeScan;
        double expected;
        double tolerance;
    } cases[] = {
        // P only: e = 5 - y, y = Kp e, so y = 2.5 V.
        {"P only, Kp 1", Loop(5.0f, 1.0f, 0.0f), true, 2.5, 0.05},
        {"PI, Ti 20 ms", Loop(5.0f, 1.0f, 20.0f), true, 5.0, 0.02},
        {"PI set while the scan runs", Loop(5.0f, 1.0f, 20.0f), false, 5.0, 0.02},
        {"upper limit 1 V", Loop(5.0f, 1.0f, 20.0f, 1.0f), true, 1.0, 0.02},
        {"setpoint from the 3 V channel", Loop(9.0f, 1.0f, 20.0f, 10.0f, -10.0f, 1), true, 3.0, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.paramsBeforeScan) {
            ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
            ASSERT_EQ(QEDA_PID_SetParams(Board(), 1, &c.settings), 1);
            StartScan();
        } else {
            StartScan();
            Advance(20 * kMs);
            ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
            ASSERT_EQ(QEDA_PID_SetParams(Board(), 1, &c.settings), 1);
        }
        Advance(500 * kMs);
        EXPECT_NEAR(Measured(), c.expected, c.tolerance);
        EXPECT_NEAR(m_Machine.BoardAt(0)->Signals().AnalogIn(0, QedaSim_NowNs()), c.expected, c.tolerance);
        if (c.settings.OutMax < 10.0f) {
            EXPECT_LE(Output(), c.settings.OutMax + 0.01);
        }
        ASSERT_EQ(QEDA_PID_Disable(Board()), 1);
        QEDA_US_Stop(Board(), 1);
        QEDA_DA_Out(Board(), 0, 0.0f);
        Advance(200 * kMs);  // the plant back at rest
    }
}

// With the external clock the scan rate is 0: an integral time has nothing
// to be scaled with, so the loop acts as P only (rather than divide by 0).
TEST_F(PidLoop, OnTheExternalClockAnIntegralTimeLeavesAPLoop) {
    const QEDA_PidLoopSettings settings = Loop(5.0f, 1.0f, 20.0f);
    ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
    ASSERT_EQ(QEDA_PID_SetParams(Board(), 1, &settings), 1);
    const int32_t list[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(Board(), 2, list, 0, 1000, 1), 0);
    Advance(500 * kMs);
    EXPECT_NEAR(Measured(), 2.5, 0.05);
    QEDA_US_Stop(Board(), 1);
}

// The record the driver gets: volts as 12-bit digits of the +-10 V scale
// (clamped at its ends), Kp, Td and Ti x 1000, channels as given.
TEST_F(PidLoop, SettingsReachTheDriverInItsUnits) {
    uint8_t record[64] = {};
    int32_t loops = -1;
    sim::io::ScopedIrpObserver observer([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL || irp->AssociatedIrp.SystemBuffer == nullptr) return;
        // Slots at the driver's width (4 bytes on a 32-bit system).
        uint64_t slots[3] = {};
        const size_t width = systest::SlotBytes();
        for (size_t k = 0; k < 3; ++k)
            std::memcpy(&slots[k], static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer) + width * k, width);
        if (slots[0] != qeda::kCmdPidSetParams) return;
        loops = static_cast<int32_t>(slots[1]);
        std::memcpy(record, reinterpret_cast<const void*>(static_cast<uintptr_t>(slots[2])), sizeof record);
    });
    QEDA_PidLoopSettings two[2] = {Loop(5.0f, 2.5f, 20.0f, 10.0f, -10.0f, 7), Loop(0.0f, 1.0f, 0.0f, 12.0f, -11.0f)};
    two[0].Td = 0.0125f;
    two[0].FeedbackChannel = 3;
    two[0].OutChannel = 1;
    ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
    ASSERT_EQ(QEDA_PID_SetParams(Board(), 2, two), 1);
    ASSERT_EQ(loops, 2);
    auto i16 = [&](size_t at) {
        int16_t v;
        std::memcpy(&v, record + at, sizeof v);
        return v;
    };
    auto i32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, record + at, sizeof v);
        return v;
    };
    EXPECT_EQ(i16(0), 3071) << "5 V: 1023.75 + 2047.5, truncated";
    EXPECT_EQ(i16(2), 4095);
    EXPECT_EQ(i16(4), 0);
    EXPECT_EQ(i32(8), 2500);
    EXPECT_EQ(i32(12), 12) << "0.0125 ms";
    EXPECT_EQ(i32(16), 20000);
    EXPECT_EQ(i32(20), 7);
    EXPECT_EQ(i32(24), 3);
    EXPECT_EQ(i32(28), 1);
    EXPECT_EQ(i16(32), 2047) << "0 V";
    EXPECT_EQ(i16(34), 4095) << "12 V clamps";
    EXPECT_EQ(i16(36), 0) << "-11 V clamps";
    EXPECT_EQ(i32(48), 0) << "no integral time";
}

// A gain whose products wrap 32 bits (Kp 3000 on a 5 V step: P x e is
// about 3.07e9) still pushes the right way: the output goes to its upper
// limit and the plant rises, where a wrapped product would flip the sign.
TEST_F(PidLoop, GainsLargeEnoughToWrap32BitsSaturateInsteadOfFlippingSign) {
    const QEDA_PidLoopSettings settings = Loop(5.0f, 3000.0f, 0.0f);
    ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
    ASSERT_EQ(QEDA_PID_SetParams(Board(), 1, &settings), 1);
    StartScan();
    Advance(3 * kMs);
    EXPECT_NEAR(Output(), 10.0, 0.01);
    const float early = Measured();
    Advance(2 * kMs);
    EXPECT_GT(Measured(), early);
    QEDA_US_Stop(Board(), 1);
}

// Disabling the loops leaves the output where it was; a loop whose
// feedback channel the scan does not sample does nothing.
TEST_F(PidLoop, DisabledOrUnmeasuredLoopsLeaveTheOutputAlone) {
    const QEDA_PidLoopSettings settings = Loop(5.0f, 1.0f, 20.0f);
    ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
    ASSERT_EQ(QEDA_PID_SetParams(Board(), 1, &settings), 1);
    StartScan();
    Advance(100 * kMs);
    ASSERT_EQ(QEDA_PID_Disable(Board()), 1);
    const int32_t changes = OutputChanges();
    const double held = Output();
    Advance(100 * kMs);
    EXPECT_EQ(OutputChanges(), changes);
    EXPECT_EQ(Output(), held);

    QEDA_PidLoopSettings unmeasured = settings;
    unmeasured.FeedbackChannel = 5;  // not in the scan list {0, 1}
    ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
    ASSERT_EQ(QEDA_PID_SetParams(Board(), 1, &unmeasured), 1);
    Advance(100 * kMs);
    EXPECT_EQ(OutputChanges(), changes);
    QEDA_US_Stop(Board(), 1);
}

TEST_F(PidLoop, RefusalsComeBackAsFailuresWithTheirCodes) {
    Loaded other(0xB201);
    ASSERT_TRUE(other.Valid());
    const QEDA_PidLoopSettings good = Loop(5.0f, 1.0f, 0.0f);
    QEDA_PidLoopSettings badOutput = good;
    badOutput.OutChannel = 2;
    QEDA_PidLoopSettings badFeedback = good;
    badFeedback.FeedbackChannel = 32;

    EXPECT_EQ(QEDA_PID_Enable(other.Get()), 0);
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QEDA_PID_SetParams(other.Get(), 1, &good), 0);
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QEDA_PID_Disable(other.Get()), 0);

    EXPECT_EQ(QEDA_PID_SetParams(Board(), 1, &good), 0) << "before enable";
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_PID_NOT_ENABLED);
    ASSERT_EQ(QEDA_PID_Enable(Board()), 1);
    EXPECT_EQ(QEDA_PID_SetParams(Board(), 1, &badOutput), 0);
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_INVALID_POSITION);
    EXPECT_EQ(QEDA_PID_SetParams(Board(), 1, &badFeedback), 0);
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_INVALID_POSITION);
    const QEDA_PidLoopSettings two[2] = {good, badOutput};
    EXPECT_EQ(QEDA_PID_SetParams(Board(), 5, two), 0) << "five loops are taken as two";
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_INVALID_POSITION);
    EXPECT_EQ(QEDA_PID_SetParams(Board(), 1, &good), 1);
    ASSERT_EQ(QEDA_PID_Disable(Board()), 1);
    EXPECT_EQ(QEDA_PID_SetParams(Board(), 1, &good), 0) << "after disable";
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_PID_NOT_ENABLED);
    EXPECT_EQ(QEDA_PID_Enable(NoBoard()), 0);
}

}  // namespace
}  // namespace systest
