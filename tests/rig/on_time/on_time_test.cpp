// Interrupts on time: a board whose interrupt falls due while the clock
// steps has its routine and the DPC it queued run at that instant, however
// long the step, so one long step and many short ones give the same result.
#include "rig.h"

#include <boards/board_factory.h>
#include <boards/pci_bus.h>
#include <kernel/services.h>
#include <kernel/sim.h>
#include <qedasim.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t kMs = 1'000'000;

// A test part that raises the board's interrupt every period, from one
// period after it is started; the routine below acknowledges it.
class Ticker final : public boards::Part {
public:
    Ticker(boards::Board& board, uint64_t periodNs) : m_board(board), m_period(periodNs) {}

    void Start() { Next(m_board.Clock().NowNs()); }
    void Acknowledge() { m_board.SetIrqRequest(boards::kIrqTest, false); }

private:
    void Next(uint64_t fromNs) {
        m_board.Clock().ScheduleAt(fromNs + m_period, [this](uint64_t due) {
            m_board.SetIrqRequest(boards::kIrqTest, true);
            Next(due);
        });
    }

    boards::Board& m_board;
    uint64_t m_period;
};

// The interrupt routine and DPC of a minimal driver for the ticker, with
// the virtual times they ran at.
struct Service {
    boards::VirtualClock* clock = nullptr;
    Ticker* ticker = nullptr;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc{};
    uint64_t stallUs = 0;
    std::mutex mutex;
    std::vector<uint64_t> isrTimes;
    std::vector<uint64_t> dpcTimes;

    static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
        auto* s = static_cast<Service*>(context);
        {
            std::lock_guard lock(s->mutex);
            s->isrTimes.push_back(s->clock->NowNs());
        }
        s->ticker->Acknowledge();
        // A routine that busy-waits moves time while the stepper waits for it.
        if (s->stallUs != 0) KeStallExecutionProcessor(static_cast<ULONG>(s->stallUs));
        KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
        return TRUE;
    }
    static void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* s = static_cast<Service*>(context);
        std::lock_guard lock(s->mutex);
        s->dpcTimes.push_back(s->clock->NowNs());
    }
};

class OnTime : public ::testing::Test {
protected:
    OnTime() {
        auto board = boards::MakeBoard({.model = 0xB101}, m_clock);
        m_ticker = &board->AddPart<Ticker>(kMs);
        board->SetIrqGate(true);
        m_bus.Insert(std::move(board));
        rig::RigOptions options;
        options.driver = rig::DriverRegistration{};  // no driver: the test is the driver
        m_rig = std::make_unique<rig::Rig>(m_bus, options);
        m_service.clock = &m_clock;
        m_service.ticker = m_ticker;
        KeInitializeDpc(&m_service.dpc, Service::Dpc, &m_service);
        const uint32_t line = *m_bus.LineOf(0);
        EXPECT_EQ(IoConnectInterrupt(&m_service.interrupt, Service::Isr, &m_service, nullptr,
                                     sim::VectorForLine(line), sim::IrqlForLine(line), sim::IrqlForLine(line),
                                     LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
    }
    ~OnTime() override {
        if (m_service.interrupt != nullptr) IoDisconnectInterrupt(m_service.interrupt);
        KeFlushQueuedDpcs();
        m_rig->Shutdown();
    }

    static std::vector<uint64_t> EveryMs(uint64_t first, uint64_t last, uint64_t offsetNs = 0) {
        std::vector<uint64_t> times;
        for (uint64_t k = first; k <= last; ++k) times.push_back(k * kMs + offsetNs);
        return times;
    }

    boards::VirtualClock m_clock;
    boards::PciBus m_bus{m_clock};
    Ticker* m_ticker = nullptr;
    std::unique_ptr<rig::Rig> m_rig;
    Service m_service;
};

TEST_F(OnTime, OneLongStepServesEveryInterruptAtItsInstant) {
    m_ticker->Start();
    m_rig->StepBy(1000 * kMs);
    EXPECT_EQ(m_service.isrTimes, EveryMs(1, 1000));
    EXPECT_EQ(m_service.dpcTimes, EveryMs(1, 1000)) << "each DPC ran before time moved on";

    // The same through the control interface, from where the rig left off.
    ASSERT_EQ(QedaSim_AdvanceNs(1000 * kMs), 0);
    EXPECT_EQ(QedaSim_NowNs(), 2000 * kMs);
    std::vector<uint64_t> isr = m_service.isrTimes;
    EXPECT_EQ(std::vector<uint64_t>(isr.begin() + 1000, isr.end()), EveryMs(1001, 2000));
}

TEST_F(OnTime, ManyShortStepsGiveWhatOneLongStepGives) {
    m_ticker->Start();
    for (int k = 0; k < 1000; ++k) m_rig->StepBy(kMs / 2 + (k % 2 == 0 ? 0 : kMs / 2));
    m_rig->StepBy(1000 * kMs - m_clock.NowNs());
    EXPECT_EQ(m_service.isrTimes, EveryMs(1, 1000));
}

TEST_F(OnTime, ARoutineThatBusyWaitsMovesTimeWithoutDeadlock) {
    m_service.stallUs = 10;
    m_ticker->Start();
    m_rig->StepBy(100 * kMs);
    EXPECT_EQ(m_service.isrTimes, EveryMs(1, 100));
    EXPECT_EQ(m_service.dpcTimes, EveryMs(1, 100, 10'000)) << "the DPC runs after the routine's 10 us";
}

TEST_F(OnTime, AMaskedOrUnconnectedLineDoesNotHoldTheClock) {
    IoDisconnectInterrupt(m_service.interrupt);
    m_service.interrupt = nullptr;
    m_ticker->Start();
    m_rig->StepBy(10 * kMs);  // returns: nothing is connected to serve the line
    EXPECT_TRUE(m_service.isrTimes.empty());
    EXPECT_EQ(m_clock.NowNs(), 10 * kMs);
}

}  // namespace
