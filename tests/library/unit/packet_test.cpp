// The command packet, byte for byte, in both slot widths.
#include <gtest/gtest.h>

#include <kernel/sim.h>
#include <packet.h>
#include <transport.h>

#include <cstdint>
#include <vector>

namespace {

using qedalib::BuildPacket;
using qedalib::Packet;
using qedalib::SlotArg;
using qedalib::SlotWidth;

// An expected packet: 100 zero bytes with the given bytes put in place.
struct Bytes {
    size_t offset;
    std::vector<uint8_t> bytes;
};

Packet Expect(std::initializer_list<Bytes> parts) {
    Packet p{};
    for (const Bytes& b : parts)
        for (size_t i = 0; i < b.bytes.size(); ++i) p.at(b.offset + i) = b.bytes[i];
    return p;
}

struct PacketCase {
    const char* name;
    SlotWidth width;
    int32_t command;
    std::vector<SlotArg> args;
    Packet expected;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

// A value that cannot be confused with a 32-bit address in either half.
void* const kHighAddress = reinterpret_cast<void*>(uintptr_t{0x00007FFE12345678});

class PacketTable : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketTable, BytesAreExact) {
    const PacketCase& c = GetParam();
    Packet p;
    p.fill(0xCC);  // whatever the stack held before
    BuildPacket(c.width, c.command, c.args, p);
    EXPECT_EQ(p, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PacketTable,
    testing::Values(
        // No arguments: everything behind the code is 0.
        PacketCase{"WideNoArguments", SlotWidth::Wide, 703, {}, Expect({{0, {0xBF, 0x02}}})},
        PacketCase{"NarrowNoArguments", SlotWidth::Narrow, 703, {}, Expect({{0, {0xBF, 0x02}}})},
        // -1 is zero-extended in a wide slot, never sign-extended.
        PacketCase{"WideNegativeValue", SlotWidth::Wide, 212, {SlotArg(-1), SlotArg(0x80000000u)},
                   Expect({{0, {0xD4}}, {8, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}, {16, {0, 0, 0, 0x80, 0, 0, 0, 0}}})},
        PacketCase{"NarrowNegativeValue", SlotWidth::Narrow, 212, {SlotArg(-1), SlotArg(0x80000000u)},
                   Expect({{0, {0xD4}}, {4, {0xFF, 0xFF, 0xFF, 0xFF}}, {8, {0, 0, 0, 0x80}}})},
        // Small unsigned types are widened as values, not sign-extended.
        PacketCase{"WideByteValue", SlotWidth::Wide, 190, {SlotArg(uint8_t{0xF0})},
                   Expect({{0, {0xBE}}, {8, {0xF0}}})},
        // An address travels whole in a wide slot.
        PacketCase{"WideAddress", SlotWidth::Wide, 201, {SlotArg(kHighAddress)},
                   Expect({{0, {0xC9}}, {8, {0x78, 0x56, 0x34, 0x12, 0xFE, 0x7F, 0, 0}}})},
        PacketCase{"NarrowAddressLowHalf", SlotWidth::Narrow, 201, {SlotArg(kHighAddress)},
                   Expect({{0, {0xC9}}, {4, {0x78, 0x56, 0x34, 0x12}}})},
        // The longest command the library sends (six arguments) fits both.
        PacketCase{"WideSixArguments", SlotWidth::Wide, 49,
                   {SlotArg(3), SlotArg(kHighAddress), SlotArg(1000), SlotArg(64), SlotArg(2), SlotArg(kHighAddress)},
                   Expect({{0, {0x31}},
                           {8, {3}},
                           {16, {0x78, 0x56, 0x34, 0x12, 0xFE, 0x7F, 0, 0}},
                           {24, {0xE8, 0x03}},
                           {32, {64}},
                           {40, {2}},
                           {48, {0x78, 0x56, 0x34, 0x12, 0xFE, 0x7F, 0, 0}}})},
        PacketCase{"NarrowSixArguments", SlotWidth::Narrow, 49,
                   {SlotArg(3), SlotArg(kHighAddress), SlotArg(1000), SlotArg(64), SlotArg(2), SlotArg(kHighAddress)},
                   Expect({{0, {0x31}},
                           {4, {3}},
                           {8, {0x78, 0x56, 0x34, 0x12}},
                           {12, {0xE8, 0x03}},
                           {16, {64}},
                           {20, {2}},
                           {24, {0x78, 0x56, 0x34, 0x12}}})},
        // Eleven arguments fill the wide packet; the last four bytes (the
        // low half of slot 12) stay 0.
        PacketCase{"WideFull", SlotWidth::Wide, 1,
                   {SlotArg(1), SlotArg(2), SlotArg(3), SlotArg(4), SlotArg(5), SlotArg(6), SlotArg(7), SlotArg(8),
                    SlotArg(9), SlotArg(10), SlotArg(-2)},
                   Expect({{0, {1}},
                           {8, {1}},
                           {16, {2}},
                           {24, {3}},
                           {32, {4}},
                           {40, {5}},
                           {48, {6}},
                           {56, {7}},
                           {64, {8}},
                           {72, {9}},
                           {80, {10}},
                           {88, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}})}),
    [](const testing::TestParamInfo<PacketCase>& param) { return param.param.name; });

TEST(Packet, SixtyFourBitBuildAlwaysSendsWideSlots) {
    // Addresses of this process do not fit 4-byte slots, whatever the
    // WOW64 test says about the process.
    static_assert(sizeof(void*) == 8, "this suite is built 64-bit");
    EXPECT_EQ(qedalib::PacketWidth(), SlotWidth::Wide);
}

TEST(Packet, Wow64StateIsSettledOnceAtLoad) {
    // Settled at library load, for a process that is not under WOW64.
    EXPECT_EQ(qedalib::CheckWow64(), 0);
    // A later change of the process is not asked about again.
    PEPROCESS self = sim::DefaultProcess();
    sim::SetWow64(self, true);
    EXPECT_EQ(qedalib::CheckWow64(), 0);
    EXPECT_EQ(qedalib::PacketWidth(), SlotWidth::Wide);
    sim::SetWow64(self, false);
}

}  // namespace
