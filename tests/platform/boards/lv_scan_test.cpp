// The LV scan converter at the register level: a string read of the FIFO
// data register is the same bus cycles as that many single reads, so it
// must give the same values (sampled at the same nanosecond) in the same
// order, leave the same level behind and count the same underflows.
#include <boards/board_factory.h>
#include <boards/lv_scan.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace boards {
namespace {

// A sawtooth that climbs one 12-bit step of the +-10 V range every
// nanosecond: a sample taken a nanosecond off reads another code.
class Sawtooth final : public AnalogSignal {
public:
    explicit Sawtooth(uint64_t shiftNs) : m_shift(shiftNs) {}
    double VoltsAt(uint64_t t) const override { return ((t + m_shift) % 4095) * (20.0 / 4095) - 10.0; }

private:
    uint64_t m_shift;
};

constexpr uint32_t kFifoData = 0x00;
constexpr uint32_t kFifoUnderflows = 0x14;

// Queue {2, 0, 1} at +-10 V, a ~107 kHz sample clock, a 10 kHz scan clock,
// pacing as `control` says (8 burst, 9 plain), the internal pacer started.
void StartScan(Board& b, uint32_t control) {
    b.Write(1, 0x04, 4, 0);
    (void)b.Read(1, 0x08, 2);
    b.Write(1, 0x04, 4, 2);
    for (uint32_t channel : {2u, 0u, 1u}) {
        b.Write(1, 0x0C, 1, channel | 4u << 4);
        (void)b.Read(1, 0x08, 2);
    }
    b.Write(1, 0x10, 1, 2);
    b.Write(1, 0x04, 4, 0);
    (void)b.Read(1, 0x08, 2);
    b.Write(1, 0x04, 4, 3);
    b.Write(4, 0x00, 4, ~13u);
    b.Write(4, 0x04, 4, ~1u);
    b.Write(4, 0x08, 4, ~149u);
    b.Write(4, 0x0C, 4, ~1u);
    b.Write(1, 0x18, 4, control);
    b.Write(1, 0x1C, 4, 2);
}

TEST(LvScanTest, AStringReadOfTheFifoMatchesSingleReads) {
    for (uint32_t control : {8u, 9u}) {
        VirtualClock clocks[2];
        std::unique_ptr<Board> boards[2];
        for (int k = 0; k < 2; ++k) {
            boards[k] = MakeBoard({.model = 0xB101}, clocks[k]);
            for (unsigned ch = 0; ch < 3; ++ch)
                boards[k]->Signals().SetAnalogInput(ch, std::make_shared<Sawtooth>(1000 * ch));
            StartScan(*boards[k], control);
        }
        // Part of the FIFO while the pacer runs, then all of it and more
        // after the pacer stopped (the stopped run's samples keep their
        // values).
        const struct {
            uint64_t atNs;
            bool stop;
            size_t reads;
        } rounds[] = {{10'000'000, false, 50}, {20'000'000, true, 700}};
        for (const auto& round : rounds) {
            std::vector<uint32_t> single(round.reads), string(round.reads);
            for (int k = 0; k < 2; ++k) {
                clocks[k].RunUntil(round.atNs);
                if (round.stop) boards[k]->Write(1, 0x18, 4, 0);
            }
            for (uint32_t& v : single) v = boards[0]->Read(2, kFifoData, 4);
            boards[1]->ReadRepeat(2, kFifoData, 4, string.data(), string.size());
            EXPECT_EQ(single, string) << "control " << control << " at " << round.atNs;
            EXPECT_EQ(boards[0]->FindPart<LvScan>()->FifoLevel(), boards[1]->FindPart<LvScan>()->FifoLevel());
            EXPECT_EQ(boards[0]->Read(2, kFifoUnderflows, 4), boards[1]->Read(2, kFifoUnderflows, 4));
        }
        EXPECT_GT(boards[1]->Read(2, kFifoUnderflows, 4), 0u) << "the last round reads past the end";
        for (const auto& b : boards)
            for (const ModelFault& f : b->ModelFaults()) ADD_FAILURE() << f.Line();
    }
}

}  // namespace
}  // namespace boards
