// The two commands the dispatcher serves itself: the digital-I/O locations
// (1500) and the board's location number (5010).
#include "core_fixture.h"

#include <optional>

namespace coretest {
namespace {

// ---- Command 1500.

struct LocationsCase {
    const char* name;
    uint16_t model;
    boards::AccessMode mode;
    std::optional<unsigned> window;  // reported through slot 1; none: untouched
};
void PrintTo(const LocationsCase& c, std::ostream* os) { *os << c.name; }

// Each case sends command 1500 to a fresh single-board machine and compares the results with the
// fields of the driver's own board record, not with fixed addresses.
class DioLocationsTest : public ::testing::TestWithParam<LocationsCase> {};

TEST_P(DioLocationsTest, RegisterWindowAndShadows) {
    const LocationsCase& c = GetParam();
    Machine machine({Model(c.model, c.mode)});
    Handle handle(0);
    const QedrixDevice& dev = Machine::Device(0);
    // Each variable starts at the sentinel, so a result the command skips can be told from one it
    // stored. The status is success in both cases, so only the variables show the difference.
    uint32_t got[3] = {kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(Send(handle, qeda::kCmdDioLocations, {Addr(&got[0]), Addr(&got[1]), Addr(&got[2])}).status,
              STATUS_SUCCESS);
    // The results are 32 bits wide, so the window base and the shadow addresses are compared by
    // their low halves. A case without a window expects the sentinel to survive here while both
    // shadow addresses are still reported.
    EXPECT_EQ(got[0], c.window ? static_cast<uint32_t>(dev.m_Window[*c.window]) : kUntouched);
    EXPECT_EQ(got[1], static_cast<uint32_t>(Addr(&dev.m_DoShadow[0])));
    EXPECT_EQ(got[2], static_cast<uint32_t>(Addr(&dev.m_DoShadow[1])));
}

// B101 and B104 report window 3, B402 and B434 window 1, and each index is tried in port and in
// memory mode. C101 and B301 report no window.
INSTANTIATE_TEST_SUITE_P(Families, DioLocationsTest,
                         ::testing::Values(LocationsCase{"B101Ports", 0xB101, boards::AccessMode::Ports, 3},
                                           LocationsCase{"B104Memory", 0xB104, boards::AccessMode::Memory, 3},
                                           LocationsCase{"B402Ports", 0xB402, boards::AccessMode::Ports, 1},
                                           LocationsCase{"B434Memory", 0xB434, boards::AccessMode::Memory, 1},
                                           LocationsCase{"C101", 0xC101, boards::AccessMode::Ports, std::nullopt},
                                           LocationsCase{"B301", 0xB301, boards::AccessMode::Ports, std::nullopt}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Command 5010.

struct LocationCase {
    const char* name;
    std::map<hw::DeviceProperty, uint32_t> properties;
    // Queries made to fail. An entry here needs no value in `properties`, as UiQueryFails shows.
    std::set<hw::DeviceProperty> failing;
    uint32_t expected;
};
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class LocationNumberTest : public ::testing::TestWithParam<LocationCase> {};

// Device 12 in the upper 16 bits, 0xC0000. The bus is not part of this value; the cases pass
// BusNumber 3 as a property of its own.
constexpr uint32_t kBus3Device12 = 12u << 16;

TEST_P(LocationNumberTest, UiNumberOrBusAndDevice) {
    const LocationCase& c = GetParam();
    boards::BoardConfig config = Model(0xB101);
    config.properties = c.properties;
    config.failingProperties = c.failing;
    Machine machine({config});
    Handle handle(0);
    uint32_t location = kUntouched;
    // Cleared after the start-up and the open, so the counts below belong to this one command.
    sim::ClearDebugOutput();
    EXPECT_EQ(Send(handle, qeda::kCmdLocationNumber, {Addr(&location)}).status, STATUS_SUCCESS);
    EXPECT_EQ(location, c.expected);
    EXPECT_EQ(TraceCount("DevicePropertyUINumber = "), 1u);
    // The bus and the address are asked for only when the UI number is not
    // usable.
    const bool composed = TraceCount("DevicePropertyBusNumber = 0x") == 1;
    // The bus and address lines must come as a pair or not at all, in the cases with a failing
    // query too.
    EXPECT_EQ(TraceCount("DevicePropertyAddress = 0x"), composed ? 1u : 0u);
}

using P = hw::DeviceProperty;
// UI numbers up to 31 are returned as they are; 32 and above, or a failed query, give bus * 1000 +
// device. Bus 3 with address 0xC0007 gives 3 * 1000 + (0xC0007 >> 16) = 3012, so the low word is
// dropped. When the bus or the address is needed and its query fails, the result is 0xFFFFFFFF,
// still with a success status.
INSTANTIATE_TEST_SUITE_P(
    Properties, LocationNumberTest,
    ::testing::Values(
        LocationCase{"SlotUiNumber", {}, {}, 0},
        LocationCase{"UiNumberFive", {{P::UiNumber, 5}}, {}, 5},
        LocationCase{"UiNumberThirtyOne", {{P::UiNumber, 31}}, {}, 31},
        LocationCase{"UiNumberThirtyTwo", {{P::UiNumber, 32}, {P::BusNumber, 3}, {P::Address, kBus3Device12}}, {},
                     3012},
        LocationCase{"UiNumberAllOnes",
                     {{P::UiNumber, 0xFFFFFFFF}, {P::BusNumber, 3}, {P::Address, kBus3Device12 | 0x7}}, {}, 3012},
        LocationCase{"UiQueryFails", {{P::BusNumber, 2}, {P::Address, 5u << 16}}, {P::UiNumber}, 2005},
        LocationCase{"BusQueryFails", {{P::UiNumber, 40}}, {P::BusNumber}, 0xFFFFFFFF},
        LocationCase{"AddressQueryFails", {{P::UiNumber, 40}}, {P::Address}, 0xFFFFFFFF}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LocationNumberTest, AResultAddressInsideTheBoardRecordIsRefused) {
    Machine machine({Model(0xB101, boards::AccessMode::Memory)});
    Handle handle(0);
    QedrixDevice& dev = Machine::Device(0);
    // Kept to show that the refused command changed nothing: a 32-bit result stored here would
    // replace half of the window base.
    const uint64_t window = dev.m_Window[3];
    EXPECT_EQ(Send(handle, qeda::kCmdLocationNumber, {Addr(&dev.m_Window[3])}).status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(dev.m_Window[3], window);
    // The board still answers through the window it had.
    uint16_t id = 0;
    EXPECT_EQ(Send(handle, qeda::kCmdGetDeviceId, {Addr(&id)}).status, STATUS_SUCCESS);
    EXPECT_EQ(id, 0xB101);
}

TEST(LocationNumberTest, BusNumberLineReadsInHexadecimal) {
    boards::BoardConfig config = Model(0xB101);
    config.properties = {{P::UiNumber, 0xFFFFFFFF}, {P::BusNumber, 0x1A}, {P::Address, 3u << 16}};
    Machine machine({config});
    Handle handle(0);
    uint32_t location = kUntouched;
    sim::ClearDebugOutput();
    EXPECT_EQ(Send(handle, qeda::kCmdLocationNumber, {Addr(&location)}).status, STATUS_SUCCESS);
    // 0x1A is 26, so 26 * 1000 + 3. The trace shows the same inputs in other forms: the UI number
    // as a signed value, the bus and the unshifted address in hexadecimal.
    EXPECT_EQ(location, 26003u);
    EXPECT_EQ(TraceCount("DevicePropertyUINumber = -1"), 1u);
    EXPECT_EQ(TraceCount("DevicePropertyBusNumber = 0x1a"), 1u);
    EXPECT_EQ(TraceCount("DevicePropertyAddress = 0x30000"), 1u);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// ---- The command index.

TEST(CommandIndexTest, EveryEntryIsAProtocolCommandClaimedOnce) {
    // This test creates no Machine, so it builds the index itself before the first lookup.
    ASSERT_TRUE(BuildCommandIndex());
    const std::set<int32_t> protocol(std::begin(qeda::kAllCommands), std::end(qeda::kAllCommands));
    size_t found = 0;
    for (int32_t code : protocol) {
        // A protocol code without an entry is accepted here; the list further down names the ones
        // that must be served.
        if (const CommandEntry* entry = FindCommand(code)) {
            EXPECT_EQ(entry->code, code);
            ++found;
        }
    }
    // Nothing outside the protocol is served: every served code is one of it.
    for (int32_t code = -2; code < 6000; ++code) {
        if (FindCommand(code) != nullptr) {
            EXPECT_EQ(protocol.count(code), 1u) << code;
        }
    }
    for (int32_t code : {qeda::kCmdGetDeviceId, qeda::kCmdNop, qeda::kCmdNop30, qeda::kCmdGetResources,
                         qeda::kCmdWritePortDw, qeda::kCmdReadPortDw, qeda::kCmdWriteMemDw, qeda::kCmdReadMemDw,
                         qeda::kCmdCountDioModules, qeda::kCmdDioLocations, qeda::kCmdLocationNumber,
                         qeda::kCmdIntRegisterEvent})
        EXPECT_NE(FindCommand(code), nullptr) << code;
    // The list above has twelve codes, so this is a lower bound that leaves room for further
    // commands.
    EXPECT_GE(found, 12u);
}

}  // namespace
}  // namespace coretest
