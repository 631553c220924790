/*
 * Checks the virtual clock's firing order, stepping from deadline to deadline, the inclusive end
 * of a run, cancellation, stalls from several threads, and sleeping while a pacer drives time.
 * Tests schedule callbacks on the fixture's own clock, move time, and compare what the callbacks
 * appended with the expected sequence. The shared record keeps both the deadline handed to a
 * callback and the clock reading inside it, so a test can check when an event fired as well as its
 * place in the order. The stall test keeps its own list of deadlines under a mutex instead.
 */
#include <boards/virtual_clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boards {
namespace {

struct Fired {
    std::string name;
    uint64_t due;
    uint64_t now;
};

class ClockTest : public ::testing::Test {
protected:
    VirtualClock::Callback Record(std::string name) {
        // The name is captured by copy because the callback runs after this call has returned.
        // Capturing this holds because the clock that stores the callback is a member of the same
        // fixture.
        return [this, name](uint64_t due) { m_fired.push_back({name, due, m_clock.NowNs()}); };
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& f : m_fired) {
            out.push_back(f.name);
        }
        return out;
    }

    VirtualClock m_clock;
    std::vector<Fired> m_fired;
};

TEST_F(ClockTest, FiresInTimeThenSequenceOrderIncludingEventsScheduledWhileFiring) {
    m_clock.ScheduleAt(300, Record("c300"));
    m_clock.ScheduleAt(100, Record("a100"));
    m_clock.ScheduleAt(100, Record("b100"));
    m_clock.ScheduleAt(200, [this](uint64_t due) {
        m_fired.push_back({"x200", due, m_clock.NowNs()});
        // Same instant: after everything already queued for 200.
        m_clock.ScheduleAt(200, Record("y200"));
        // Later but inside the step: fires in this step, before c300.
        m_clock.ScheduleAt(250, Record("z250"));
        // Already past: due at once.
        m_clock.ScheduleAt(50, Record("late"));
    });
    m_clock.ScheduleAt(200, Record("w200"));

    m_clock.StepBy(1000);

    // "late" is the earliest key once scheduled, so it goes next.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a100", "b100", "x200", "late", "w200", "y200",
                                                 "z250", "c300"}));
    for (const auto& f : m_fired) {
        // "late" was due at 50 but could only be scheduled at 200, so its reading cannot match its
        // deadline. The others must see the clock at their own deadline, not at the step's end of
        // 1000.
        if (f.name != "late") {
            EXPECT_EQ(f.now, f.due) << f.name;
        }
    }
    EXPECT_EQ(m_clock.NowNs(), 1000u);
    EXPECT_EQ(m_clock.PendingEvents(), 0u);
}

TEST_F(ClockTest, StepToNextDeadlineStopsAtEachInstant) {
    EXPECT_FALSE(m_clock.StepToNextDeadline());
    EXPECT_EQ(m_clock.NowNs(), 0u);

    m_clock.ScheduleAfter(40, Record("a"));
    m_clock.ScheduleAfter(40, [this](uint64_t due) {
        m_fired.push_back({"b", due, m_clock.NowNs()});
        m_clock.ScheduleAt(due, Record("b-again"));  // same instant: same step
        m_clock.ScheduleAt(due + 1, Record("next"));
    });

    EXPECT_TRUE(m_clock.StepToNextDeadline());
    EXPECT_EQ(m_clock.NowNs(), 40u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "b-again"}));
    EXPECT_EQ(m_clock.NextDeadline(), 41u);

    EXPECT_TRUE(m_clock.StepToNextDeadline());
    EXPECT_EQ(m_clock.NowNs(), 41u);
    EXPECT_EQ(m_fired.back().name, "next");
}

TEST_F(ClockTest, RunUntilIsInclusiveAndCancelledEventsNeverFire) {
    const auto keep = m_clock.ScheduleAt(500, Record("edge"));
    const auto drop = m_clock.ScheduleAt(400, Record("dropped"));
    m_clock.ScheduleAt(501, Record("after"));
    EXPECT_TRUE(m_clock.Cancel(drop));
    EXPECT_FALSE(m_clock.Cancel(drop));

    // The deadline 400 is passed here, so the empty list also proves that the cancelled event
    // stayed silent.
    m_clock.RunUntil(499);
    EXPECT_TRUE(m_fired.empty());
    m_clock.RunUntil(500);
    EXPECT_EQ(Names(), std::vector<std::string>{"edge"});
    EXPECT_FALSE(m_clock.Cancel(keep));  // already fired
    EXPECT_EQ(m_clock.NowNs(), 500u);
}

// Several threads busy-wait at once while a chain of events reschedules
// itself: every event fires exactly once, in order, and time never goes back.
TEST_F(ClockTest, ConcurrentStallsKeepOrderAndMonotonicTime) {
    constexpr int kEvents = 2000;
    std::mutex mutex;
    std::vector<uint64_t> dues;
    std::function<void(uint64_t)> tick = [&](uint64_t due) {
        {
            std::lock_guard lock(mutex);
            dues.push_back(due);
        }
        if (dues.size() < kEvents) {
            // The next deadline is derived from due and not from the clock, so the chain stays on
            // multiples of 7 (7, 14, 21 and so on) however far a stall has moved time.
            m_clock.ScheduleAt(due + 7, tick);
        }
    };
    m_clock.ScheduleAt(7, tick);

    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            uint64_t last = 0;
            for (int i = 0; i < 2000; ++i) {
                m_clock.Stall(3 + static_cast<uint64_t>(i % 5));
                const uint64_t now = m_clock.NowNs();
                if (now < last) {
                    backwards = true;
                }
                last = now;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // One thread's stalls add up to 10000 (3 to 7, on average 5, 2000 times), while the chain's
    // last deadline is 7 * 2000 = 14000. Running to it fires whatever the stalls left over.
    m_clock.RunUntil(7 * kEvents);

    EXPECT_FALSE(backwards);
    ASSERT_EQ(dues.size(), static_cast<size_t>(kEvents));
    for (size_t i = 0; i < dues.size(); ++i) {
        ASSERT_EQ(dues[i], 7 * (i + 1));
    }
}

TEST_F(ClockTest, SleepInPacedModeWaitsForThePacer) {
    m_clock.ScheduleAt(2'000'000, Record("mid-sleep"));
    m_clock.StartPacing(1000.0);  // a virtual millisecond per wall microsecond
    m_clock.Sleep(5'000'000);
    // The pacer keeps moving time between the end of the sleep and this reading, so only a lower
    // bound can be checked.
    EXPECT_GE(m_clock.NowNs(), 5'000'000u);
    m_clock.StopPacing();
    EXPECT_EQ(Names(), std::vector<std::string>{"mid-sleep"});

    // Back in stepped mode a sleep moves the clock itself.
    const uint64_t before = m_clock.NowNs();
    m_clock.Sleep(10);
    EXPECT_EQ(m_clock.NowNs(), before + 10);
}

}  // namespace
}  // namespace boards
