// KTrace: complete lines through DbgPrint, number formatting, per-thread
// line assembly.
#include <kdriver.h>
#include <kernel/sim.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

class TraceTest : public ::testing::Test {
protected:
    // The debug output is shared by the whole process, so text from an earlier test has to go
    // first.
    void SetUp() override { sim::ClearDebugOutput(); }
    KTrace m_Trace{"Chan"};
};

TEST_F(TraceTest, FormatsValuesIntoPrefixedLines) {
    struct Case {
        const char* what;
        std::function<void(KTrace&)> write;
        const char* line;
    };
    int dummy = 0;
    // The address of dummy changes from run to run, so the expected line is built here: upper-case
    // hex without leading zeros.
    const std::string pointerLine = [&] {
        char text[64];
        std::snprintf(text, sizeof(text), "Chan: at 0x%llX\n",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&dummy)));
        return std::string(text);
    }();
    // Each case ends its line itself, since output appears only on a newline. NTSTATUS is a signed
    // type and this one is negative, yet in hex it must print as its eight digits without a sign.
    const std::vector<Case> cases = {
        {"text and unsigned", [](KTrace& t) { t << "Unit " << 12u << "\n"; }, "Chan: Unit 12\n"},
        {"negative decimal", [](KTrace& t) { t << "v=" << -5 << "\n"; }, "Chan: v=-5\n"},
        {"byte is a number", [](KTrace& t) { t << static_cast<UCHAR>(7) << "\n"; }, "Chan: 7\n"},
        {"hex at own width", [](KTrace& t) { t << KTraceHex << STATUS_INVALID_PARAMETER << "\n"; },
         "Chan: C000000D\n"},
        {"hex then back to decimal", [](KTrace& t) { t << KTraceHex << 255u << " " << KTraceDec << 255u << "\n"; },
         "Chan: FF 255\n"},
        {"64-bit", [](KTrace& t) { t << 0xFFFFFFFFFFull << "\n"; }, "Chan: 1099511627775\n"},
        {"wide text", [](KTrace& t) { t << u"wide" << "\n"; }, "Chan: wide\n"},
        {"character", [](KTrace& t) { t << 'x' << '\n'; }, "Chan: x\n"},
    };
    for (const Case& c : cases) {
        sim::ClearDebugOutput();
        c.write(m_Trace);
        EXPECT_EQ(sim::DebugOutput(), c.line) << c.what;
    }
    sim::ClearDebugOutput();
    m_Trace << "at " << static_cast<const void*>(&dummy) << "\n";
    EXPECT_EQ(sim::DebugOutput(), pointerLine);
}

TEST_F(TraceTest, HexLastsToTheEndOfTheLine) {
    m_Trace << KTraceHex << 26u << "\n";
    // 26 is 1A in hex. The second line prints 26 again because the newline put the format back to
    // decimal.
    m_Trace << 26u << "\n";
    EXPECT_EQ(sim::DebugLines(), (std::vector<std::string>{"Chan: 1A", "Chan: 26"}));
}

TEST_F(TraceTest, LineIsEmittedOnlyWhenComplete) {
    m_Trace << "Error creating device Dev";
    m_Trace << 3u;
    EXPECT_EQ(sim::DebugOutput(), "");
    m_Trace << "\n";
    EXPECT_EQ(sim::DebugOutput(), "Chan: Error creating device Dev3\n");

    m_Trace << "two\nlines\n";
    // The finished Dev3 line is still in the output, and one write with two newlines adds two
    // more: 1 + 2 = 3.
    EXPECT_EQ(sim::DebugLines().size(), 3u);

    m_Trace << "no end";
    m_Trace.Flush();
    // Earlier lines are still there, so only the tail is compared: 6 characters of prefix, 6 of
    // text and the newline make 13. Flush supplied that newline.
    EXPECT_EQ(sim::DebugOutput().substr(sim::DebugOutput().size() - 13), "Chan: no end\n");
}

TEST_F(TraceTest, UnprefixedAndDisabledChannels) {
    KTrace bare("Bare", false);
    bare << "Entering thing\n";
    EXPECT_EQ(sim::DebugOutput(), "Entering thing\n");

    bare.Enable(false);
    bare << "dropped\n";
    // Unchanged output shows that the text was dropped, not held back for later.
    EXPECT_EQ(sim::DebugOutput(), "Entering thing\n");
}

TEST_F(TraceTest, ThreadsNeverShareALine) {
    // Each thread writes its line in pieces; lines must come out whole.
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) m_Trace << "thread " << t << " line " << i << "\n";
        });
    }
    for (std::thread& th : threads) th.join();
    const std::vector<std::string> lines = sim::DebugLines();
    // 4 threads with 200 lines each make 800. A line split or merged with another would change the
    // count or fail the parse below.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "Chan: thread %d line %d", &t, &i), 2) << line;
        // t is used as an index into next, so a value out of range has to stop the test here.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Lines of different threads may mix in any order, but each thread's own must count 0, 1,
        // 2 and so on.
        EXPECT_EQ(i, next[t]++) << line;
    }
}

TEST_F(TraceTest, OverlongLineComesOutInPieces) {
    // Ten characters more than a line holds, so at least one break is forced.
    const std::string longText(KTrace::kMaxLine + 10, 'a');
    m_Trace << longText.c_str() << "\n";
    std::string joined;
    // Each piece carries its own prefix, which is cut off before joining. The test does not fix
    // where the breaks fall, only that no character is lost or repeated.
    for (const std::string& line : sim::DebugLines()) joined += line.substr(std::string("Chan: ").size());
    EXPECT_EQ(joined, longText);
}

}  // namespace
