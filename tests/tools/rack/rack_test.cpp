// Rack files: every key reaches the board configuration, keys left out keep
// the model's default, and every kind of mistake is refused with the file
// and line of the mistake.
#include "rack.h"

#include <boards/digital_io.h>
#include <boards/serial_eeprom.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using boards::AccessMode;
using boards::BoardConfig;
using hw::DeviceProperty;

// Parses a text that holds exactly one board. The count is checked with EXPECT, because ASSERT
// returns without a value and cannot stand in a function that returns one. The helper therefore
// goes on after a wrong count, and the empty() test keeps front() from being called on an empty
// vector. A RackError is not caught here, which the EXPECT_THROW checks in LimitsFollowTheBoard
// depend on.
BoardConfig ParseOne(const std::string& text) {
    const auto rack = rig::ParseRack(text, "one.toml");
    EXPECT_EQ(rack.size(), 1u);
    return rack.empty() ? BoardConfig{} : rack.front();
}

// A scratch file that goes away with the test.
class RackFile {
public:
    // The name keeps files of one test apart. Two objects alive at once need different names, or
    // the second would overwrite the first one's text and the first destructor to run would remove
    // the file from under the other.
    RackFile(const std::string& name, const std::string& text)
        : m_path(::testing::TempDir() + "rack_test_" + name + ".toml") {
        // The stream is a temporary that is destroyed at the end of this statement, so the text is
        // flushed and the file closed before a loader opens the path.
        std::ofstream(m_path) << text;
    }
    ~RackFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Sets or clears QEDA_RACK for one test.
class RackVariable {
public:
    // Null and the empty string are different cases: null removes the variable, while "" leaves it
    // set with no text. FilesAndTheEnvironmentVariable tests both. setenv copies the value, so the
    // caller's string need not outlive this object.
    explicit RackVariable(const char* value) {
        if (value != nullptr) {
            // The last argument, 1, makes setenv replace a value that is already there, so a
            // variable from the surrounding shell cannot decide the result.
            setenv(rig::kRackEnvironmentVariable, value, 1);
        } else {
            unsetenv(rig::kRackEnvironmentVariable);
        }
    }
    // The variable is cleared, not put back to what it was before. Objects of this class must
    // therefore not be nested: the end of the inner one would also clear what the outer one had
    // set.
    ~RackVariable() { unsetenv(rig::kRackEnvironmentVariable); }
};

// More windows than start-up keeps of one kind, of both kinds.
TEST(RackTest, MoreThanFiveWindowsOfMixedKinds) {
    const BoardConfig b = ParseOne(R"(
[[board]]
model = 0xB402
windows = [{ kind = "memory" }, { kind = "memory" }, { kind = "ports" }, { kind = "memory" },
           { kind = "memory" }, { kind = "memory" }, { kind = "memory", length = 0x400 }]
)");
    // ASSERT ends the test here on a wrong count, since the lines below index the vector up to 6
    // without a bounds check. Index 2 is the first "ports" entry, so finding it there shows that
    // the mixed kinds keep their written order.
    ASSERT_EQ(b.windows.size(), 7u);
    EXPECT_EQ(b.windows[2].kind, boards::WindowKind::Port);
    EXPECT_EQ(b.windows[6].length, 0x400u);
}

// The access key is missing from this board because a rack may give either access or windows, not
// both. KeysLeftOutKeepTheModelDefaultsAndSlotOrderIsKept covers access, and the signal keys have
// a test of their own.
TEST(RackTest, EveryKeyReachesTheBoardConfiguration) {
    const BoardConfig b = ParseOne(R"(
[[board]]
model = 0xB434
bridge = 0x9050
revision = 0x0F
programming_interface = 0x02
interrupt = false
windows = [{ kind = "memory", length = 0x80 }, { kind = "ports", length = 0x100, logical = 0 }]
properties = { ui_number = 7, bus_number = "fail" }
modules = [0xFF, 0x21]
eeprom = { 50 = 0xFFFE, 0x3C = 0x1234 }
inputs = { 0 = 1, 2 = true, 5 = 0, 16 = 1 }
)");
    EXPECT_EQ(b.model, 0xB434);
    EXPECT_FALSE(b.access.has_value());
    EXPECT_EQ(b.bridge, 0x9050);
    EXPECT_EQ(b.revision, 0x0F);
    EXPECT_EQ(b.programmingInterface, 0x02);
    EXPECT_EQ(b.interrupt, false);
    ASSERT_EQ(b.windows.size(), 2u);
    EXPECT_EQ(b.windows[0].kind, boards::WindowKind::Memory);
    EXPECT_EQ(b.windows[0].length, 0x80u);
    // The first window was written without a logical key, and -1 is how that shows. The second
    // window's explicit 0 must stay distinct from it.
    EXPECT_EQ(b.windows[0].logical, -1);
    EXPECT_EQ(b.windows[1].kind, boards::WindowKind::Port);
    EXPECT_EQ(b.windows[1].logical, 0);
    // The properties table is split in two: a number goes to this map, while "fail" puts the
    // property into failingProperties and leaves no entry here. That is why bus_number is absent
    // from the expected map.
    EXPECT_EQ(b.properties, (std::map<DeviceProperty, uint32_t>{{DeviceProperty::UiNumber, 7}}));
    EXPECT_EQ(b.failingProperties, (std::set<DeviceProperty>{DeviceProperty::BusNumber}));
    EXPECT_FALSE(b.modules[0].has_value()) << "0xFF leaves slot 0 empty";
    EXPECT_EQ(b.modules[1], 0x21);
    // Table keys are text in TOML, and the loader takes them as decimal or hexadecimal numbers:
    // the key 50 is word 50, and 0x3C is word 60.
    EXPECT_EQ(b.eeprom, (std::map<uint16_t, uint16_t>{{50, 0xFFFE}, {0x3C, 0x1234}}));
    EXPECT_EQ(b.inputs, (std::set<unsigned>{0, 2, 16}));
}

TEST(RackTest, KeysLeftOutKeepTheModelDefaultsAndSlotOrderIsKept) {
    const auto rack = rig::ParseRack("[[board]]\nmodel = 0xC401\n[[board]]\nmodel = 0xB101\n"
                                     "access = \"memory\"\n[[board]]\nmodel = 0x1234\n",
                                     "order.toml");
    // Slots are positions in this vector, and output and pulse sources refer to boards by slot
    // number. The order of the [[board]] tables therefore has to survive parsing.
    ASSERT_EQ(rack.size(), 3u);
    EXPECT_EQ(rack[0].model, 0xC401);
    EXPECT_EQ(rack[1].model, 0xB101);
    EXPECT_EQ(rack[2].model, 0x1234) << "a code outside the model table is a board too";
    const BoardConfig& plain = rack[0];
    // For an optional member this tests whether a value is present, not what the value is. A key
    // that was left out must stay unset so that the model's own default can apply later.
    EXPECT_FALSE(plain.access || plain.bridge || plain.revision || plain.programmingInterface ||
                 plain.interrupt);
    EXPECT_TRUE(plain.eeprom.empty() && plain.inputs.empty() && plain.windows.empty());
    EXPECT_EQ(rack[1].access, AccessMode::Memory);
    // A text with only a comment is a valid rack of no boards. Callers of ParseRack must be ready
    // for an empty result, as ParseOne is.
    EXPECT_TRUE(rig::ParseRack("# no boards\n", "empty.toml").empty());
}

TEST(RackTest, InputsAsAListEqualInputsAsATable) {
    // The two texts name the same lines in different order and notation: 0x1F is 31, and both 1
    // and true mean on. Order does not matter because both sides are sets.
    EXPECT_EQ(ParseOne("[[board]]\nmodel = 0xC401\ninputs = [3, 31, 0]\n").inputs,
              ParseOne("[[board]]\nmodel = 0xC401\ninputs = { 3 = 1, 0x1F = 1, 0 = true }\n").inputs);
}

// What a board can take follows the board: its input count, its modules,
// the EEPROM size its PCI interface gives.
TEST(RackTest, LimitsFollowTheBoard) {
    // The modular board's lines grow with its modules.
    EXPECT_NO_THROW(ParseOne("[[board]]\nmodel = 0xB434\nmodules = [0x20]\ninputs = [31]\n"));
    EXPECT_THROW(ParseOne("[[board]]\nmodel = 0xB434\ninputs = [16]\n"), rig::RackError);
    // 0x9030 gives 256 EEPROM words, the other interfaces 64.
    EXPECT_NO_THROW(ParseOne("[[board]]\nmodel = 0xB101\nbridge = 0x9030\neeprom = { 255 = 1 }\n"));
    // No bridge is given here, so the model's own PCI interface sets the limit, and address 255
    // fits. The next check names another bridge for the same model, which lowers the limit to 64
    // words: addresses 0 to 63 are valid and 64 is the first one refused.
    EXPECT_NO_THROW(ParseOne("[[board]]\nmodel = 0xB104\neeprom = { 255 = 1 }\n"));
    EXPECT_THROW(ParseOne("[[board]]\nmodel = 0xB104\nbridge = 0x9050\neeprom = { 64 = 1 }\n"),
                 rig::RackError);
}

// One refused text and what its error must report. The cases are written as brace lists, so the
// order of the members matters.
struct BadRack {
    std::string text;
    unsigned line;
    std::string message;  // a part of the message
};

// The rack is refused at its line of bad.toml, with a message holding the
// expected part, and what() tells "bad.toml:LINE: message".
void ExpectRefused(const BadRack& c) {
    // All cases of a table fail at the same source lines in this function, so the trace adds the
    // rack text to a failure to tell which case it was.
    SCOPED_TRACE(c.text);
    try {
        rig::ParseRack(c.text, "bad.toml");
        // Reached only if parsing did not throw. The failure is not fatal, so the caller's loop
        // still runs the remaining cases. An exception of another type is not caught here and ends
        // the whole test.
        ADD_FAILURE() << "accepted";
    } catch (const rig::RackError& error) {
        EXPECT_EQ(error.File(), "bad.toml");
        EXPECT_EQ(error.Line(), c.line);
        // Only a part is searched for, so the rest of the wording can change without touching the
        // tables. The whole message is printed if the part is missing.
        EXPECT_NE(error.Message().find(c.message), std::string::npos) << error.Message();
        // The expected text is built from Message() itself, so this line checks the "file:line: "
        // layout and not the wording.
        EXPECT_EQ(std::string(error.what()), "bad.toml:" + std::to_string(c.line) + ": " + error.Message());
    }
}

TEST(RackTest, MistakesAreRefusedWithFileLineAndWhatIsWrong) {
    const BadRack cases[] = {
        // Not TOML at all.
        {"[[board]]\nmodel = 0xB101\n[[board]\n", 3, "not valid TOML"},
        {"[[board]]\nmodel = 0xB101\nmodel = 0xB102\n", 3, "not valid TOML"},
        // Structure.
        {"name = \"bench\"\n", 1, "unknown key 'name'"},
        {"[board]\nmodel = 0xB101\n", 1, "[[board]] tables"},
        {"[[board]]\naccess = \"ports\"\n", 1, "board has no model"},
        {"[[board]]\nmodel = 0xB101\n\n[[board]]\nmodel = 0xB101\ncolour = \"red\"\nbridge = 1\nvolts = 5\n",
         6, "unknown key 'colour'"},
        // Values.
        {"[[board]]\nmodel = \"B101\"\n", 2, "model must be a 16-bit device ID"},
        {"[[board]]\nmodel = 0x1B101\n", 2, "model 0x1B101 is out of range (0x0 to 0xFFFF)"},
        {"[[board]]\nmodel = 0xB101\naccess = \"port\"\n", 3, "neither \"ports\" nor \"memory\""},
        {"[[board]]\nmodel = 0xB101\nbridge = -1\n", 3, "bridge -1 is out of range"},
        {"[[board]]\nmodel = 0xB101\nrevision = 256\n", 3, "revision 256 is out of range (0 to 255)"},
        {"[[board]]\nmodel = 0xB101\ninterrupt = 1\n", 3, "interrupt must be true or false"},
        {"[[board]]\nmodel = 0xB101\nwindows = []\n", 3, "windows must be an array of 1 to 12"},
        {"[[board]]\nmodel = 0xB101\nwindows = [{ kind = \"memory\", length = 0x102 }]\n", 3,
         "not a multiple of 4"},
        {"[[board]]\nmodel = 0xB101\nwindows = [{ length = 0x100 }]\n", 3, "window has no kind"},
        {"[[board]]\nmodel = 0xB101\naccess = \"ports\"\nwindows = [{ kind = \"ports\" }]\n", 3,
         "either access or windows"},
        {"[[board]]\nmodel = 0xB101\nproperties = { slot = 1 }\n", 3, "unknown property 'slot'"},
        {"[[board]]\nmodel = 0xB101\nproperties = { address = \"none\" }\n", 3, "a number or \"fail\""},
        {"[[board]]\nmodel = 0xB101\nmodules = [0x20]\n", 3, "0xB101 has no module slots"},
        {"[[board]]\nmodel = 0xB434\nmodules = [0x20, 0x40, 0x20]\n", 3, "at most 2 module codes"},
        {"[[board]]\nmodel = 0xB434\nmodules = [0x20, 0x99]\n", 3, "module code 0x99 is not a module"},
        {"[[board]]\nmodel = 0xB101\neeprom = { 64 = 1 }\n", 3, "past the end of the EEPROM (64 words"},
        {"[[board]]\nmodel = 0xB101\neeprom = { 1 = 0x10000 }\n", 3, "eeprom word 1 0x10000 is out of range"},
        {"[[board]]\nmodel = 0xB101\neeprom = { first = 1 }\n", 3, "'first' is not an EEPROM word address"},
        {"[[board]]\nmodel = 0xB101\neeprom = 5\n", 3, "eeprom must be a table"},
        {"[[board]]\nmodel = 0xB101\ninputs = { 8 = 1 }\n", 3, "line 8 is not an input of 0xB101 (lines 0 to 7)"},
        {"[[board]]\nmodel = 0xB402\ninputs = [0]\n", 3, "0xB402 has no digital inputs"},
        {"[[board]]\nmodel = 0xB101\ninputs = { 1 = 2 }\n", 3, "must be 1 (on) or 0 (off)"},
        {"[[board]]\nmodel = 0xB101\ninputs = [-1]\n", 3, "inputs line -1 is out of range"},
    };
    // Each case is independent of the others, so one run reports all the failing ones.
    for (const auto& c : cases) ExpectRefused(c);
}

// Signals and the machine table, in the forms a rack may write them: every
// key of a board may be a sub-table or written inline.
constexpr const char* kSignalRack = R"(
[machine]
clock = "stepped"
speed = 2.5

[[board]]                                        # slot 0
model = 0xB101
external_clock   = 1000.0
counter_inputs   = { 0 = 2000.0, 1 = { pulses = { slot = 2, channel = 0 } } }
frequency_inputs = { 0 = 1000000.0 }
inputs           = { 0 = 1, 5 = { square = { frequency = 10.0 } }, 6 = { edges = { at = [0.010, 0.025] } } }

[board.analog_inputs]
0 = 2.5
1 = { sine = { amplitude = 5.0, frequency = 10.0, offset = 0.0, phase = 0.0 } }
2 = { ramp = { start = -9.0, slope = 2.0 } }
3 = { square = { low = -1.0, high = 1.0, frequency = 5.0 } }
4 = { noise = { sigma = 0.01, mean = 0.0, seed = 7 } }
5 = { output = { slot = 1, channel = 4, gain = 1.0, offset = 0.0, lag = 0.01 } }

[[board]]                                        # slot 1
model = 0xB301
analog_inputs = {}

[[board]]                                        # slot 2
model = 0xB501
encoders = { 1 = { rate = 4000.0, index_every = 1000, start = 0 } }

[[board]]                                        # slot 3
model = 0xB502
gates = { 3 = 1, 4 = 0, 7 = { square = { frequency = 10.0 } } }
)";

TEST(RackTest, SignalsAndTheMachineTableReachTheConfiguration) {
    namespace src = boards::source;
    using boards::LogicInput;
    // ParseRackDocument returns the machine table together with the boards, whereas ParseRack
    // returns the boards alone. Tests that look at the machine need this one.
    const rig::Rack rack = rig::ParseRackDocument(kSignalRack, "signals.toml");
    EXPECT_EQ(rack.machine.clock, rig::ClockMode::Stepped);
    EXPECT_EQ(rack.machine.speed, 2.5);
    ASSERT_EQ(rack.boards.size(), 4u);

    const boards::SignalSpecs& b0 = rack.boards[0].signals;
    // The doubles are compared exactly, which works because both sides come from the same decimal
    // values with no arithmetic between. Brace order follows the members: a sine is amplitude,
    // frequency, offset, phase, and an output is slot, channel, gain, offset, lag.
    EXPECT_EQ(b0.analog, (std::map<unsigned, boards::AnalogSource>{
                             {0, src::Constant{2.5}},
                             {1, src::Sine{5.0, 10.0, 0.0, 0.0}},
                             {2, src::Ramp{-9.0, 2.0}},
                             {3, src::Square{-1.0, 1.0, 5.0}},
                             {4, src::Noise{0.01, 0.0, 7}},
                             {5, src::Output{1, 4, 1.0, 0.0, 0.01}},
                         }));
    using LogicMap = std::map<std::pair<LogicInput, unsigned>, boards::LogicSource>;
    // The key pairs the kind of input with its channel, so channel 0 of a counter, of a frequency
    // input and of the external clock can share one map. The external clock has no channel in the
    // rack and is filed under 0. A bare number means hertz for these three: 2000.0 becomes
    // Clock{2000.0}.
    EXPECT_EQ(b0.logic, (LogicMap{
                            {{LogicInput::Digital, 5}, src::Clock{10.0}},
                            {{LogicInput::Digital, 6}, src::Edges{{0.010, 0.025}}},
                            {{LogicInput::Counter, 0}, src::Clock{2000.0}},
                            {{LogicInput::Counter, 1}, src::Pulses{2, 0}},
                            {{LogicInput::Frequency, 0}, src::Clock{1e6}},
                            {{LogicInput::ExternalClock, 0}, src::Clock{1000.0}},
                        }));
    EXPECT_EQ(rack.boards[0].inputs, (std::set<unsigned>{0}));
    // An empty analog_inputs table must count as no signals at all, just as if the key had been
    // left out.
    EXPECT_TRUE(rack.boards[1].signals.Empty());
    // The lookup with at(1) below would throw on a missing channel, so the test stops here with a
    // clear message instead.
    ASSERT_EQ(rack.boards[2].signals.encoders.count(1), 1u);
    const boards::EncoderMotion& motion = rack.boards[2].signals.encoders.at(1);
    EXPECT_EQ(motion.rate, 4000.0);
    EXPECT_EQ(motion.indexEvery, 1000u);
    EXPECT_EQ(motion.start, 0);
    // Gates differ from digital inputs: their fixed levels are stored as Level sources in the
    // logic map, and an off gate is kept too, as Level{false}.
    EXPECT_EQ(rack.boards[3].signals.logic, (LogicMap{
                                                {{LogicInput::Gate, 3}, src::Level{true}},
                                                {{LogicInput::Gate, 4}, src::Level{false}},
                                                {{LogicInput::Gate, 7}, src::Clock{10.0}},
                                            }));

    // Inline and sub-table forms are one; the output's defaults are a wire.
    EXPECT_EQ(rig::ParseRack("[[board]]\nmodel = 0xB201\nanalog_inputs = { 3 = { output = { slot = 1, channel = 0 } } }\n"
                             "[[board]]\nmodel = 0xB101\n",
                             "inline.toml")[0]
                  .signals,
              rig::ParseRack("[[board]]\nmodel = 0xB201\n[board.analog_inputs]\n3 = { output = { slot = 1, channel = 0 } }\n"
                             "[[board]]\nmodel = 0xB101\n",
                             "table.toml")[0]
                  .signals);
    // The board in slot 0 is wired to its own output 1, so a source may name the slot it stands
    // in. Only slot and channel are given, which leaves gain 1.0, offset 0.0 and lag 0.0 to come
    // from the defaults.
    const auto wire = rig::ParseRack("[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { output = { slot = 0, channel = 1 } } }\n",
                                     "wire.toml")[0];
    EXPECT_EQ(wire.signals.analog.at(0), (boards::AnalogSource{src::Output{0, 1, 1.0, 0.0, 0.0}}));
    // This rack has no [machine] table. The functions Clock(), Speed() and System() supply the
    // defaults, while the members clock, speed and system, used elsewhere in this test, are
    // compared with what the file gave.
    const rig::Rack plain = rig::ParseRackDocument("[[board]]\nmodel = 0xB101\n", "plain.toml");
    EXPECT_EQ(plain.machine.Clock(), rig::ClockMode::Paced);
    EXPECT_EQ(plain.machine.Speed(), 1.0);
    EXPECT_EQ(plain.machine.System(), rig::MachineSystem::Wow64);
    EXPECT_EQ(rig::ParseRackDocument("[machine]\nsystem = \"wow64\"\n", "wow.toml").machine.system,
              rig::MachineSystem::Wow64);
    // A 32-bit system runs only the 32-bit build's processes.
    if constexpr (sizeof(void*) == 4) {
        // The pointer size tells which build this is. The test is not a template, so both branches
        // have to compile in both builds, although only one of them runs.
        EXPECT_EQ(rig::ParseRackDocument("[machine]\nsystem = \"x86\"\n", "x86.toml").machine.system,
                  rig::MachineSystem::X86);
    } else {
        try {
            rig::ParseRackDocument("[machine]\nsystem = \"x86\"\n", "x86.toml");
            ADD_FAILURE() << "a 64-bit build took a 32-bit system";
        } catch (const rig::RackError& e) {
            EXPECT_EQ(e.Line(), 2u);
            EXPECT_NE(e.Message().find("needs the 32-bit (i386) build"), std::string::npos) << e.Message();
        }
    }
}

TEST(RackTest, MalformedSignalsAndBadSlotsAreRefusedWithTheirLine) {
    const BadRack cases[] = {
        {"[machine]\nclock = \"fast\"\n", 2, "neither \"paced\" nor \"stepped\""},
        {"[machine]\nspeed = 0\n", 2, "speed 0 is out of range"},
        {"[machine]\npace = 1\n", 2, "unknown key 'pace'"},
        {"[machine]\nsystem = \"arm64\"\n", 2, "neither \"wow64\" nor \"x86\""},
        {"[[board]]\nmodel = 0xB402\nanalog_inputs = { 0 = 1.0 }\n", 3, "0xB402 has no analog inputs"},
        {"[[board]]\nmodel = 0xC101\nanalog_inputs = { 8 = 1.0 }\n", 3,
         "channel 8 is not an analog input of 0xC101 (channels 0 to 7)"},
        {"[[board]]\nmodel = 0xB101\n[board.analog_inputs]\n0 = 1.0\n1 = \"high\"\n", 5,
         "must be a number or one source"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { sine = { amplitude = 1.0 } } }\n", 3,
         "sine needs frequency"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { sine = { amplitude = 1.0, frequency = 0.0 } } }\n", 3,
         "frequency 0 Hz is out of range"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { sine = { amplitude = 1.0, frequency = 1.0, freq = 2 } } }\n",
         3, "unknown key 'freq'"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { wobble = { rate = 1.0 } } }\n", 3,
         "unknown source 'wobble'"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { noise = { sigma = -1.0 } } }\n", 3,
         "sigma must not be negative"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { ramp = { slope = \"up\" } } }\n", 3,
         "slope must be a number"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { output = { slot = 4, channel = 0 } } }\n", 3,
         "output: slot 4 is not in the rack (slot 0)"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { output = { slot = 0, channel = 2 } } }\n", 3,
         "slot 0 (0xB101) has no analog output 2 (channels 0 to 1)"},
        {"[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { output = { slot = 0, channel = 0, lag = -1 } } }\n", 3,
         "lag must not be negative"},
        {"[[board]]\nmodel = 0xB101\n\n[[board]]\nmodel = 0xB201\ncounter_inputs = { 0 = { pulses = { slot = 0, channel = 0 } } }\n",
         6, "slot 0 (0xB101) has no pulse outputs"},
        {"[[board]]\nmodel = 0xB101\ncounter_inputs = { 2 = 100.0 }\n", 3, "channel 2 is not a counter input"},
        {"[[board]]\nmodel = 0xB101\ncounter_inputs = { 0 = -5.0 }\n", 3, "out of range"},
        {"[[board]]\nmodel = 0xB402\nexternal_clock = 10.0\n", 3, "0xB402 has no analog-input converter"},
        {"[[board]]\nmodel = 0xB501\nfrequency_inputs = { 0 = 10.0 }\n", 3, "0xB501 has no frequency-counter inputs"},
        {"[[board]]\nmodel = 0xB502\ngates = { 10 = 1 }\n", 3, "channel 10 is not a gate input of 0xB502"},
        {"[[board]]\nmodel = 0xB502\ngates = { 0 = 2 }\n", 3, "must be 1 (on) or 0 (off)"},
        {"[[board]]\nmodel = 0xB501\nencoders = { 5 = { rate = 1.0 } }\n", 3, "channel 5 is not an encoder"},
        {"[[board]]\nmodel = 0xB501\nencoders = { 0 = { speed = 1.0 } }\n", 3, "unknown key 'speed'"},
        {"[[board]]\nmodel = 0xB101\ninputs = { 1 = { edges = { at = [0.2, 0.1] } } }\n", 3, "times must increase"},
        {"[[board]]\nmodel = 0xB101\ninputs = { 1 = { square = { period = 1.0 } } }\n", 3, "unknown key 'period'"},
    };
    for (const auto& c : cases) ExpectRefused(c);
}

// Tests both sides of the limit: exactly kMaxRackBoards boards are accepted, and one more is
// refused.
TEST(RackTest, ARackHoldsAtMostAsManyBoardsAsTheDeviceList) {
    std::string text;
    for (size_t k = 0; k < rig::kMaxRackBoards; ++k) {
        text += "[[board]]\nmodel = 0xB101\n";
    }
    EXPECT_EQ(rig::ParseRack(text, "full.toml").size(), rig::kMaxRackBoards);
    text += "[[board]]\nmodel = 0xB101\n";
    ExpectRefused({text, 2 * rig::kMaxRackBoards + 1, "too many boards"});
}

TEST(RackTest, TheDefaultRackHasABoardOfEachFunctionGroupAndBuilds) {
    const auto rack = rig::DefaultRack();
    std::set<unsigned> groups;  // family and function group: 0xB1, 0xC4, ...
    boards::VirtualClock clock;
    for (const auto& config : rack) {
        // Shifting out the low byte leaves the group: 0xB101 >> 8 is 0xB1. Two models of one group
        // therefore add a single entry to the set.
        groups.insert(config.model >> 8);
        // Parsing alone would not notice a mistyped model here, since a code outside the model
        // table is accepted as a board. The lookup closes that gap for the default rack.
        EXPECT_NE(boards::FindModel(config.model), nullptr) << std::hex << config.model;
        EXPECT_NE(boards::MakeBoard(config, clock), nullptr);
    }
    // The sets must be equal, so a new group in the default rack fails this check just as a lost
    // one does, and the list has to be updated with the rack.
    EXPECT_EQ(groups, (std::set<unsigned>{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xC1, 0xC4}));
    // Two boards of one ID so that instances can be seen, one memory-mapped.
    EXPECT_EQ(std::count_if(rack.begin(), rack.end(), [](const auto& c) { return c.model == 0xB101; }), 2);
    EXPECT_TRUE(std::any_of(rack.begin(), rack.end(),
                            [](const auto& c) { return c.access == AccessMode::Memory; }));
    // The RK digital board carries the variant mark and the modular board modules.
    const auto c401 = std::find_if(rack.begin(), rack.end(), [](const auto& c) { return c.model == 0xC401; });
    // find_if returns end() when nothing matches, and the next line dereferences the result, so a
    // missing board has to stop the test here.
    ASSERT_NE(c401, rack.end());
    EXPECT_EQ(c401->eeprom.at(50), 0xFFFE);
    const auto b434 = std::find_if(rack.begin(), rack.end(), [](const auto& c) { return c.model == 0xB434; });
    ASSERT_NE(b434, rack.end());
    EXPECT_TRUE(b434->modules[0] && b434->modules[1]);
}

TEST(RackTest, FilesAndTheEnvironmentVariable) {
    const RackFile good("good", "[[board]]\nmodel = 0xB201\n");
    // at(0) throws on an empty rack, where operator[] would be undefined behaviour.
    EXPECT_EQ(rig::LoadRackFile(good.Path()).at(0).model, 0xB201);

    const RackFile bad("bad", "[[board]]\nmodel = 0xB201\nspeed = 3\n");
    try {
        rig::LoadRackFile(bad.Path());
        ADD_FAILURE() << "accepted";
    } catch (const rig::RackError& error) {
        // rfind with position 0 can match only at the very start, so this asks whether the text
        // begins with the path as it was passed in, then the line and the reason. Whatever follows
        // the key's name is left open.
        EXPECT_EQ(std::string(error.what()).rfind(bad.Path() + ":3: unknown key 'speed'", 0), 0u)
            << error.what();
    }

    try {
        rig::LoadRackFile("/nonexistent/rack.toml");
        ADD_FAILURE() << "accepted";
    } catch (const rig::RackError& error) {
        EXPECT_EQ(error.Line(), 0u);
        EXPECT_EQ(std::string(error.what()),
                  "/nonexistent/rack.toml: cannot read the rack file: No such file or directory");
    }

    // The default rack's size is how the blocks below recognise a fallback to it. Each block has
    // its own scope, so the variable is cleared before the next one sets it.
    const size_t defaultSize = rig::DefaultRack().size();
    {
        const RackVariable unset(nullptr);
        EXPECT_EQ(rig::RackFromEnvironment().size(), defaultSize);
    }
    {
        // A variable that is set but empty counts as no rack file: the default rack is used, and
        // no attempt to open a file with an empty name may surface as an error.
        const RackVariable empty("");
        EXPECT_EQ(rig::RackPathFromEnvironment(), "");
        EXPECT_EQ(rig::RackFromEnvironment().size(), defaultSize);
    }
    {
        const RackVariable named(good.Path().c_str());
        EXPECT_EQ(rig::RackPathFromEnvironment(), good.Path());
        EXPECT_EQ(rig::RackFromEnvironment().at(0).model, 0xB201);
    }
    {
        // A rack that was named but is faulty must raise its error. Falling back to the default
        // rack would hide the mistake and run on boards the user did not ask for.
        const RackVariable named(bad.Path().c_str());
        EXPECT_THROW(rig::RackFromEnvironment(), rig::RackError);
    }
}

// The manual's examples are racks too: each ```toml block of docs/rack.md
// must parse, so the documentation cannot drift from the loader.
TEST(RackTest, TheManualsExamplesParse) {
    // QEDA_SOURCE_DIR has to be defined as a string literal, because it is joined with the path at
    // compile time.
    std::ifstream file(QEDA_SOURCE_DIR "/docs/rack.md");
    ASSERT_TRUE(file) << "docs/rack.md";
    std::stringstream text;
    text << file.rdbuf();
    // The regex iterators point into this string and do not copy it, so it needs a name and must
    // live as long as the loop. The same holds for the regex below.
    const std::string manual = text.str();
    // [\s\S] matches newlines too, which a dot does not in this grammar. The lazy *? stops at the
    // first closing fence; a greedy match would run on to the last fence and turn all the examples
    // into one.
    const std::regex block("```toml\n([\\s\\S]*?)```");
    size_t examples = 0;
    for (auto it = std::sregex_iterator(manual.begin(), manual.end(), block); it != std::sregex_iterator(); ++it) {
        ++examples;
        // Group 1 is the text between the fences, without the fence lines themselves.
        const std::string example = (*it)[1];
        try {
            // The running number goes into the file name, so an error tells which example failed.
            // The line in it counts from the start of that example, not from the start of the
            // manual.
            rig::ParseRack(example, "docs/rack.md example " + std::to_string(examples));
        } catch (const rig::RackError& error) {
            ADD_FAILURE() << error.what() << "\n" << example;
        }
    }
    // If the pattern stopped matching, the loop would run zero times and the test would pass
    // without checking a thing. The lower bound prevents that.
    EXPECT_GE(examples, 10u);
    // The search is for the exact text, so a change to the default rack, even in its spacing or
    // comments, has to be copied into the manual.
    EXPECT_NE(manual.find(rig::DefaultRackText()), std::string::npos)
        << "docs/rack.md shows the default rack as the code has it";
}

}  // namespace
