// The bus: resource assignment, decoding in port and memory space, interrupt
// lines and the sink, device properties.
#include <boards/board_factory.h>
#include <boards/pci_bridge.h>
#include <boards/pci_bus.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace boards {
namespace {

// Puts boards from MakeBoard on a PciBus and drives them from both ends: cycles and configuration
// reads enter through the bus, while register writes and interrupt requests go straight to the
// board. What one end does is then checked at the other, in the board's access log, the bus's line
// levels or an attached sink. The fixture owns the clock and the bus, and the bus owns the boards.
// Tests name boards by slot number, so the order of insertion matters wherever no slot is given.
constexpr uint32_t kIntEnable = PciBridge::kIntCsrLocalEnable | PciBridge::kIntCsrPciEnable;

// Keeps the reports in arrival order, so a test can compare the whole history at once. It takes no
// lock and therefore suits only line changes made from one thread.
struct RecordingSink : hw::InterruptSink {
    void LineChanged(uint32_t line, bool asserted) override { changes.emplace_back(line, asserted); }
    std::vector<std::pair<uint32_t, bool>> changes;
};

class BusTest : public ::testing::Test {
protected:
    // Ownership of the board moves into the bus, and the reference handed back is looked up there
    // by the slot that Insert chose. Without an explicit slot the boards land in 0, 1, 2 and so
    // on, which the literal slot numbers in the tests rely on.
    Board& Add(BoardConfig config, SlotOptions options = {}) {
        const size_t slot = m_bus.Insert(MakeBoard(config, m_clock), options);
        return *m_bus.BoardAt(slot);
    }

    // Declared ahead of the bus, which is built from it and is destroyed before it.
    VirtualClock m_clock;
    PciBus m_bus{m_clock};
};

// Each window is reached at its assigned address in its own space; the same
// register is seen in the board's log as logical window + offset.
TEST_F(BusTest, DecodesEveryWindowInBothSpaces) {
    for (const AccessMode mode : {AccessMode::Ports, AccessMode::Memory}) {
        SCOPED_TRACE(mode == AccessMode::Ports ? "ports" : "memory");
        // Each access mode gets a clock and bus of its own, so addresses assigned in one pass
        // cannot influence the next; the fixture's bus stays empty here.
        VirtualClock clock;
        PciBus bus(clock);
        const size_t a = bus.Insert(MakeBoard({.model = 0xB101, .access = mode}, clock));
        const size_t b = bus.Insert(MakeBoard({.model = 0xB402, .access = mode}, clock));
        const auto resA = bus.Resources(a);
        const auto resB = bus.Resources(b);
        ASSERT_EQ(resA.size(), 6u);  // five windows and the interrupt
        ASSERT_EQ(resB.size(), 5u);  // this model has no interrupt

        const bool ports = mode == AccessMode::Ports;
        const auto kind = ports ? hw::Resource::Kind::Port : hw::Resource::Kind::Memory;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const auto* res : {&resA, &resB}) {
            for (unsigned w = 0; w < 5; ++w) {
                const hw::Resource& r = (*res)[w];
                EXPECT_EQ(r.kind, kind);
                EXPECT_EQ(r.length, 0x100u);
                EXPECT_EQ(r.start % 0x100, 0u);
                EXPECT_GE(r.start, ports ? PciBus::kFirstPort : PciBus::kFirstMemory);
                ranges.emplace_back(r.start, r.start + r.length);
            }
        }
        // The ten ranges, five per board, are compared pair by pair as half-open intervals, so
        // windows that touch end to start are fine and only a true overlap fails.
        for (size_t i = 0; i < ranges.size(); ++i) {
            for (size_t j = i + 1; j < ranges.size(); ++j) {
                EXPECT_TRUE(ranges[i].second <= ranges[j].first || ranges[j].second <= ranges[i].first);
            }
        }
        // Base address registers start at 0x10 in configuration space and take four bytes each, so
        // window 3 sits at 0x10 + 3 * 4 = 0x1C. Bit 0 is set for port space and must be masked off
        // before comparing with the start address.
        const uint32_t bar3 = bus.ConfigRead(a, 0x1C, 4);
        EXPECT_EQ(bar3 & ~1u, static_cast<uint32_t>(resA[3].start));
        EXPECT_EQ(bar3 & 1u, ports ? 1u : 0u);

        auto write = [&](uint64_t addr, hw::Width width, uint32_t v) {
            ports ? bus.PortWrite(static_cast<uint16_t>(addr), width, v) : bus.MemWrite(addr, width, v);
        };
        auto read = [&](uint64_t addr, hw::Width width) {
            return ports ? bus.PortRead(static_cast<uint16_t>(addr), width) : bus.MemRead(addr, width);
        };
        // Both boards get the same latch at the same place. The zero read from the second one
        // later therefore shows that the address selected the board.
        for (const size_t slot : {a, b}) {
            bus.BoardAt(slot)->Declare(3, 0x10, RegSpec::Latch("scratch"));
        }
        write(resA[3].start + 0x10, 4, 0xCAFE0001);
        EXPECT_EQ(read(resA[3].start + 0x10, 4), 0xCAFE0001u);
        // Bytes are little-endian within the register: offset 0x12 is two bytes into the latch at
        // 0x10, so a two-byte read returns the upper half of 0xCAFE0001.
        EXPECT_EQ(read(resA[3].start + 0x12, 2), 0xCAFEu);
        EXPECT_EQ(read(resB[3].start + 0x10, 4), 0u);  // other board untouched
        const auto log = bus.BoardAt(a)->AccessLog({.window = 3, .dir = Direction::Write});
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].offset, 0x10u);

        // Unclaimed cycles read all ones and go nowhere.
        const uint64_t hole = ports ? 0x0800 : 0xE0000000;
        EXPECT_EQ(read(hole, 1), 0xFFu);
        EXPECT_EQ(read(hole, 2), 0xFFFFu);
        EXPECT_EQ(read(hole, 4), 0xFFFFFFFFu);
        write(hole, 4, 0);
        // A cycle running past the end of a window is not decoded either.
        EXPECT_EQ(read(resA[4].start + 0xFE, 4), 0xFFFFFFFFu);
    }
}

// One memory range and two port ranges: each space decodes its own windows,
// and windows number by their position among windows of the same kind.
TEST_F(BusTest, MixedWindowsDecodeByKind) {
    Board& board = Add({.model = 0xB424,
                        .windows = {WindowSpec{WindowKind::Memory, 0x80},
                                    WindowSpec{WindowKind::Port, 0x100},
                                    WindowSpec{WindowKind::Port, 0x40}}});
    const auto res = m_bus.Resources(0);
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0].kind, hw::Resource::Kind::Memory);
    EXPECT_EQ(res[2].length, 0x40u);
    EXPECT_EQ(res[2].start % 0x40, 0u);

    m_bus.MemWrite(res[0].start + 0x50, 4, 0x11);
    m_bus.PortWrite(static_cast<uint16_t>(res[1].start + 0x50), 4, 0x22);
    m_bus.PortWrite(static_cast<uint16_t>(res[2].start + 0x04), 4, 0x33);
    const auto log = board.AccessLog({.dir = Direction::Write});
    ASSERT_EQ(log.size(), 3u);
    // The first two entries look alike although one write went through memory and the other
    // through ports: each is window 0 of its kind, at offset 0x50. The third is the second port
    // window, hence number 1.
    EXPECT_EQ(std::make_pair(log[0].window, log[0].offset), std::make_pair(0u, 0x50u));
    EXPECT_EQ(std::make_pair(log[1].window, log[1].offset), std::make_pair(0u, 0x50u));
    EXPECT_EQ(std::make_pair(log[2].window, log[2].offset), std::make_pair(1u, 0x04u));
}

TEST_F(BusTest, SinkHearsEachLineChangeOnceAndSharedLinesOr) {
    RecordingSink sink;
    m_bus.SetInterruptSink(&sink);
    Board& a = Add({.model = 0xB101}, {.line = 20});
    Board& b = Add({.model = 0xB201}, {.line = 20});
    Board& c = Add({.model = 0xB434});
    Add({.model = 0xC401});  // no interrupt: no line
    EXPECT_EQ(m_bus.InterruptLines(), (std::vector<uint32_t>{18, 20}));
    EXPECT_EQ(m_bus.LineOf(2), 18u);
    EXPECT_FALSE(m_bus.LineOf(3));

    for (Board* board : {&a, &b, &c}) {
        board->Write(0, PciBridge::kIntCsr, 4, kIntEnable);
    }
    a.SetIrqRequest(kIrqTest, true);
    b.SetIrqRequest(kIrqTest, true);  // line already high: no report
    EXPECT_TRUE(m_bus.LineAsserted(20));
    a.SetIrqRequest(kIrqTest, false);  // b still holds it
    EXPECT_TRUE(m_bus.LineAsserted(20));
    b.SetIrqRequest(kIrqTest, false);
    c.SetIrqRequest(kIrqDigitalInput, true);

    EXPECT_EQ(sink.changes, (std::vector<std::pair<uint32_t, bool>>{{20, true}, {20, false}, {18, true}}));
    EXPECT_FALSE(m_bus.LineAsserted(20));
    EXPECT_TRUE(m_bus.LineAsserted(18));

    // Resource list and configuration space agree on the line.
    const auto res = m_bus.Resources(2);
    EXPECT_EQ(res.back().kind, hw::Resource::Kind::Interrupt);
    EXPECT_EQ(res.back().line, 18u);
    // Offset 0x3C is the standard interrupt line register of PCI configuration space.
    EXPECT_EQ(m_bus.ConfigRead(2, 0x3C, 1), 18u);
    // The sink is a local and the bus a fixture member that outlives it, so the pointer has to be
    // withdrawn before the test returns.
    m_bus.SetInterruptSink(nullptr);
}

// Cycles and line changes from several threads at once, with a clock event
// raising the line as well: the sink's last word on the line always matches
// the line's final level, and reports alternate (never two "asserted" in a
// row).
TEST_F(BusTest, ConcurrentCyclesAndLineChangesStayConsistent) {
    // Reports can arrive on any of the test's threads, hence the mutex around the state. The first
    // report has no predecessor, so `seen` keeps it from being compared with the initial value of
    // `last`.
    struct AlternationSink : hw::InterruptSink {
        void LineChanged(uint32_t, bool asserted) override {
            std::lock_guard lock(mutex);
            if (seen && asserted == last) {
                repeated = true;
            }
            seen = true;
            last = asserted;
        }
        std::mutex mutex;
        bool seen = false;
        bool last = false;
        bool repeated = false;
    } sink;
    m_bus.SetInterruptSink(&sink);
    Board& a = Add({.model = 0xB101}, {.line = 20});
    Board& b = Add({.model = 0xB201}, {.line = 20});
    const auto resA = m_bus.Resources(0);
    const auto port = static_cast<uint16_t>(resA[0].start + PciBridge::kIntCsr);
    m_bus.PortWrite(port, 4, kIntEnable);
    b.Write(0, PciBridge::kIntCsr, 4, kIntEnable);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Board& mine = t % 2 == 0 ? a : b;
            for (int i = 0; i < 2000; ++i) {
                // The request is on in one iteration of three, shifted by the thread number:
                // thread 0 raises it at i = 0, 3, 6 and thread 1 at i = 2, 5, 8.
                mine.SetIrqRequest(kIrqTest, (i + t) % 3 == 0);
                m_bus.PortRead(port, 4);
                m_bus.PortWrite(static_cast<uint16_t>(resA[3].start), 4, static_cast<uint32_t>(i));
                m_clock.ScheduleAfter(5, [&b](uint64_t) { b.SetIrqRequest(kIrqAcquisition, true); });
                m_clock.Stall(3);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Events are scheduled only 5 ahead, so this step runs those still pending. One left over
    // could raise kIrqAcquisition again after the requests are cleared below.
    m_clock.StepBy(100);
    a.SetIrqRequest(kIrqTest, false);
    b.SetIrqRequest(kIrqTest | kIrqAcquisition, false);
    EXPECT_FALSE(m_bus.LineAsserted(20));
    m_bus.SetInterruptSink(nullptr);
    std::lock_guard lock(sink.mutex);
    EXPECT_FALSE(sink.repeated);
    EXPECT_FALSE(sink.last);
}

TEST_F(BusTest, PropertiesDefaultFromTheSlotAndCanFail) {
    Add({.model = 0xB101}, {.slot = 3, .deviceNumber = 9});
    // This board overrides two defaults: the slot number query fails outright, and the bus number
    // reads 7 in place of PciBus::kBusNumber.
    Add({.model = 0xB101,
         .failingProperties = {hw::DeviceProperty::UiNumber},
         .properties = {{hw::DeviceProperty::BusNumber, 7}}},
        {.slot = 5});
    EXPECT_EQ(m_bus.QueryProperty(3, hw::DeviceProperty::UiNumber), 3u);
    EXPECT_EQ(m_bus.QueryProperty(3, hw::DeviceProperty::BusNumber), PciBus::kBusNumber);
    // The device number occupies the upper 16 bits of the address, so device 9 gives 0x90000.
    EXPECT_EQ(m_bus.QueryProperty(3, hw::DeviceProperty::Address), 9u << 16);
    EXPECT_EQ(m_bus.DeviceNumber(3), 9u);
    EXPECT_EQ(m_bus.QueryProperty(5, hw::DeviceProperty::UiNumber), std::nullopt);
    EXPECT_EQ(m_bus.QueryProperty(5, hw::DeviceProperty::BusNumber), 7u);
    EXPECT_EQ(m_bus.QueryProperty(4, hw::DeviceProperty::UiNumber), std::nullopt);  // empty slot

    EXPECT_FALSE(m_bus.SlotPresent(0));
    EXPECT_EQ(m_bus.ConfigRead(0, 0, 4), 0xFFFFFFFFu);
    // Offset 0x2E is the standard subsystem ID, which here carries the board's model number.
    EXPECT_EQ(m_bus.ConfigRead(3, 0x2E, 2), 0xB101u);
    // An occupied slot is refused with an exception; the board already there is not replaced.
    EXPECT_THROW(Add({.model = 0xB101}, {.slot = 3}), std::runtime_error);
}

}  // namespace
}  // namespace boards
