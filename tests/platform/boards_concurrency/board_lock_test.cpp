// The lock a board serialises its state with, and the logic inputs that
// register reads sample while the rack replaces them.
#include <boards/board_lock.h>
#include <boards/signals.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace boards {
namespace {

TEST(BoardLock, ThreadsThatRaceForItNeverOverlap) {
    BoardLock lock;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;  // plain: only the lock keeps the increments whole
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard guard(lock);
                if (++inside != 1) overlapped = true;
                ++counter;
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

TEST(BoardLock, AWaiterThatWentToSleepIsWokenByTheRelease) {
    BoardLock lock;
    lock.lock();
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        lock.lock();
        entered = true;
        lock.unlock();
    });
    // The waiter spins, then yields, then marks the lock and sleeps: held
    // here until it has.
    while (!lock.HasSleepers()) std::this_thread::yield();
    EXPECT_FALSE(entered.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(lock.HasSleepers());
}

// A level that blocks in the middle of a read until the test lets it go.
class GatedLevel final : public LogicSignal {
public:
    bool LevelAt(uint64_t) const override {
        std::unique_lock guard(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_release; });
        return true;
    }
    uint64_t RisingEdges(uint64_t, uint64_t) const override { return 0; }
    std::optional<uint64_t> NthRisingEdge(uint64_t, uint64_t) const override { return std::nullopt; }
    std::optional<uint64_t> NextChange(uint64_t) const override { return std::nullopt; }

    void AwaitInside() const {
        std::unique_lock guard(m_mutex);
        m_changed.wait(guard, [&] { return m_inside; });
    }
    void Release() const {
        std::lock_guard guard(m_mutex);
        m_release = true;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_inside = false;
    mutable bool m_release = false;
};

class SteadyLevel final : public LogicSignal {
public:
    bool LevelAt(uint64_t) const override { return false; }
    uint64_t RisingEdges(uint64_t, uint64_t) const override { return 0; }
    std::optional<uint64_t> NthRisingEdge(uint64_t, uint64_t) const override { return std::nullopt; }
    std::optional<uint64_t> NextChange(uint64_t) const override { return std::nullopt; }
};

TEST(BoardSignals, ALogicInputReplacedDuringAReadLivesUntilTheReadEnds) {
    BoardSignals signals;
    auto gated = std::make_shared<GatedLevel>();
    std::weak_ptr<const LogicSignal> watch = gated;
    signals.SetLogicInput(LogicInput::Digital, 3, gated);
    std::optional<bool> level;
    std::thread reader([&] { level = signals.LogicLevel(LogicInput::Digital, 3, 0); });
    gated->AwaitInside();
    const GatedLevel* raw = gated.get();
    gated.reset();

    // Replaced and then removed while the read is inside the old signal.
    signals.SetLogicInput(LogicInput::Digital, 3, std::make_shared<SteadyLevel>());
    signals.ClearLogicInputs(LogicInput::Digital);
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(signals.LogicLevel(LogicInput::Digital, 3, 0));

    raw->Release();
    reader.join();
    EXPECT_EQ(level, true);
    // With no read left, the next change lets the old signals go.
    signals.SetLogicInput(LogicInput::Digital, 4, nullptr);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace boards
