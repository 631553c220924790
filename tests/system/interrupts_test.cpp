// Input interrupts from the board's signals to the application: 0xB434's
// input line 3 toggles at chosen virtual instants, channel 3 watches for
// rising edges, and each form of delivery (a callback, a posted message, an
// application event) receives one notification per edge the board served.
//
// Virtual time is stepped past one edge at a time and the delivery waited
// for before the next step, so no two interrupts merge unless a test makes
// them. What the board served is read with QEDA_INT_ServedCount, which is
// exact whatever the interrupt thread is doing.
#include "system_fixture.h"

#include <boards/signal_sources.h>
#include <win32/sim.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace systest {
namespace {

constexpr uint16_t kModular = 0xB434;
constexpr int32_t kChannel = 3;
constexpr int32_t kRising = 1;
constexpr UINT kMessage = WM_USER + 1;
constexpr uint64_t kMs = 1'000'000;
constexpr DWORD kWaitMs = 5000;

// Input 3 of a modular board, low at boot and toggling at each instant:
// rising edges at the odd entries' times (1 ms, 3 ms, 5 ms by default).
boards::BoardConfig ModularWithEdges(std::vector<double> at = {0.001, 0.002, 0.003, 0.004, 0.005, 0.006}) {
    boards::BoardConfig config = Board(kModular);
    config.signals.logic[{boards::LogicInput::Digital, kChannel}] = boards::source::Edges{std::move(at)};
    return config;
}

// Callback deliveries: the user values in order, waited for by the test.
class Calls {
public:
    static void WINAPI Handler(int32_t user) {
        std::lock_guard lock(s_Lock);
        s_Values.push_back(user);
        s_Changed.notify_all();
    }
    static void Reset() {
        std::lock_guard lock(s_Lock);
        s_Values.clear();
    }
    // Waits until `n` calls have come; the values received so far.
    static std::vector<int32_t> WaitFor(size_t n) {
        std::unique_lock lock(s_Lock);
        s_Changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [n] { return s_Values.size() >= n; });
        return s_Values;
    }

private:
    static inline std::mutex s_Lock;
    static inline std::condition_variable s_Changed;
    static inline std::vector<int32_t> s_Values;
};

// One form of delivery: how a test installs it and how it waits for the
// next notification (the user value it carried, or nullopt on time-out).
struct Form {
    std::string name;
    std::function<void(QEDA_HANDLE, int32_t user)> install;
    std::function<std::optional<int32_t>()> next;
};

class Interrupts : public testing::Test {
protected:
    void SetUp() override { Calls::Reset(); }
    void TearDown() override {
        if (m_Window != nullptr) DestroyWindow(m_Window);
        if (m_Event != nullptr) CloseHandle(m_Event);
    }

    // Channel 3 on rising edges, the service started.
    static void StartRising(QEDA_HANDLE board) {
        ASSERT_EQ(QEDA_INT_SetIntChan(board, kChannel, 1, kRising), 1);
        ASSERT_EQ(QEDA_INT_Start(board), 0);
        ASSERT_EQ(QEDA_INT_GetIntState(board), 1);
    }

    std::vector<Form> Forms() {
        size_t calls = 0;
        return {
            {"callback",
             [](QEDA_HANDLE board, int32_t user) {
                 QEDA_INT_SetHandler(board, 2, reinterpret_cast<uintptr_t>(&Calls::Handler), 0, user);
             },
             [calls]() mutable -> std::optional<int32_t> {
                 const std::vector<int32_t> got = Calls::WaitFor(++calls);
                 if (got.size() < calls) return std::nullopt;
                 return got[calls - 1];
             }},
            {"message",
             [this](QEDA_HANDLE board, int32_t user) {
                 m_Window = win32sim::CreateMessageWindow();
                 QEDA_INT_SetHandler(board, 0, reinterpret_cast<uintptr_t>(m_Window), kMessage, user);
             },
             [this]() -> std::optional<int32_t> {
                 MSG msg{};
                 if (!win32sim::WaitWindowMessage(m_Window, msg, kWaitMs)) return std::nullopt;
                 EXPECT_EQ(msg.message, kMessage);
                 EXPECT_EQ(msg.wParam, 0u);
                 return static_cast<int32_t>(msg.lParam);
             }},
            {"event",
             [this](QEDA_HANDLE board, int32_t user) {
                 m_Event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
                 m_EventUser = user;
                 QEDA_INT_SetHandler(board, 1, reinterpret_cast<uintptr_t>(m_Event), 0, user);
             },
             [this]() -> std::optional<int32_t> {
                 if (WaitForSingleObject(m_Event, kWaitMs) != WAIT_OBJECT_0) return std::nullopt;
                 return m_EventUser;  // an event carries no value
             }},
        };
    }

    HWND m_Window = nullptr;
    HANDLE m_Event = nullptr;
    int32_t m_EventUser = 0;
};

TEST_F(Interrupts, EachRisingEdgeIsOneDeliveryInEveryForm) {
    for (Form form : Forms()) {
        SCOPED_TRACE(form.name);
        rig::Rig rig({ModularWithEdges()});
        Loaded board(kModular);
        ASSERT_TRUE(board.Valid());
        form.install(board.Get(), 0x5A5A);
        StartRising(board.Get());

        // Edges at 1 (rising), 2 (falling), 3 (rising) ... ms.
        for (uint32_t edge = 1; edge <= 3; ++edge) {
            rig.StepBy(kMs);  // past the rising edge
            EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), edge);
            EXPECT_EQ(form.next(), 0x5A5A) << "edge " << edge;
            rig.StepBy(kMs);  // past the falling edge: nothing served
            EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), edge);
        }
        QEDA_INT_Stop(board.Get());
        EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), 0u);
        EXPECT_EQ(QEDA_INT_GetIntState(board.Get()), 0);
        EXPECT_TRUE(rig.ModelFaults().empty());
    }
}

// The process's one event is registered with both boards: an edge on
// either reaches the application.
TEST_F(Interrupts, TwoBoardsSetTheOneEvent) {
    rig::Rig rig({ModularWithEdges({0.001}), ModularWithEdges({0.003})});
    Loaded first(kModular, 0);
    Loaded second(kModular, 1);
    ASSERT_TRUE(first.Valid() && second.Valid());
    Form form = Forms()[0];
    form.install(first.Get(), 9);
    StartRising(first.Get());
    StartRising(second.Get());

    rig.StepBy(2 * kMs);
    EXPECT_EQ(form.next(), 9);
    EXPECT_EQ(QEDA_INT_ServedCount(first.Get()), 1u);
    EXPECT_EQ(QEDA_INT_ServedCount(second.Get()), 0u);
    rig.StepBy(2 * kMs);
    EXPECT_EQ(form.next(), 9);
    EXPECT_EQ(QEDA_INT_ServedCount(second.Get()), 1u);
}

// A listing opens and closes every board; its close is not the one that
// started the service.
TEST_F(Interrupts, ADeviceListingDoesNotStopTheService) {
    rig::Rig rig({ModularWithEdges()});
    Loaded board(kModular);
    ASSERT_TRUE(board.Valid());
    Form form = Forms()[0];
    form.install(board.Get(), 4);
    StartRising(board.Get());

    static QEDA_DevList list;
    ASSERT_EQ(QEDA_GetAvailDevList(&list), 1);
    ASSERT_EQ(list.Count, 1u);
    EXPECT_EQ(QEDA_INT_GetIntState(board.Get()), 1);
    rig.StepBy(kMs + kMs / 2);
    EXPECT_EQ(form.next(), 4);
    EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), 1u);
}

// Edges while the service is stopped are not served, and the latch they
// left is cleared by the next start: the first delivery after it is the
// first edge after it.
TEST_F(Interrupts, EdgesWhileStoppedAreNotDelivered) {
    rig::Rig rig({ModularWithEdges()});
    Loaded board(kModular);
    ASSERT_TRUE(board.Valid());
    Form form = Forms()[0];
    form.install(board.Get(), 1);
    StartRising(board.Get());
    QEDA_INT_Stop(board.Get());

    rig.StepBy(2 * kMs);  // the rising edge at 1 ms meets a stopped service
    ASSERT_EQ(QEDA_INT_Start(board.Get()), 0);
    rig.StepBy(kMs / 2);
    EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), 0u);
    form.install(board.Get(), 2);
    rig.StepBy(kMs);  // the rising edge at 3 ms
    EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), 1u);
    const std::vector<int32_t> got = Calls::WaitFor(1);
    EXPECT_EQ(got, (std::vector<int32_t>{2}));
}

TEST_F(Interrupts, ABoardWithoutAnInterruptCannotStart) {
    boards::BoardConfig config = ModularWithEdges();
    config.interrupt = false;
    rig::Rig rig({config});
    Loaded board(kModular);
    ASSERT_TRUE(board.Valid());
    ASSERT_EQ(QEDA_INT_SetIntChan(board.Get(), kChannel, 1, kRising), 1);
    EXPECT_EQ(QEDA_INT_Start(board.Get()), -310);
    EXPECT_EQ(QEDA_LastError(), -310);
    EXPECT_EQ(QEDA_INT_GetIntState(board.Get()), 0);
    rig.StepBy(2 * kMs);
    EXPECT_EQ(QEDA_INT_ServedCount(board.Get()), 0u);
}

}  // namespace
}  // namespace systest
