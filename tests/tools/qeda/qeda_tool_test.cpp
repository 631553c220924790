// The qeda tool as a user runs it: a process per command on a small rack,
// data on standard output, messages on standard error, and the exit status.
// Each run boots its own machine, so what one command writes the next one
// does not see; round trips are checked inside one command (eeprom write
// reads back, the demo).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tooltest;

// One command line that must fail. Some tables spell out the --rack flag in args and others have
// the loop put it in front; a row with neither runs on the default rack.
struct Mistake {
    std::vector<std::string> args;
    int status;
    std::string message;  // a part of standard error
};

// The rack the tests run on: enumerated out of order, two boards of one ID,
// both window kinds, inputs and an EEPROM word set.
constexpr const char* kSmallRack = R"(
[[board]]
model = 0xC401
eeprom = { 50 = 0xFFFE }
inputs = [1]

[[board]]
model = 0xB101
inputs = { 0 = 1, 3 = 1 }

[[board]]
model = 0xB101
access = "memory"
)";

// The rack file is shared by the whole suite and only read by its tests. No machine state passes
// between runs, so the tests can run in any order.
class QedaTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_rack = TempPath("small.toml");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the first tool process opens the file.
        std::ofstream(s_rack) << kSmallRack;
    }
    static void TearDownTestSuite() { std::remove(s_rack.c_str()); }

    // A command on the small rack that must succeed quietly.
    static ToolRun Ok(std::vector<std::string> args) {
        // args is a copy, so the flag can be put in front of the subcommand without changing the
        // caller's list.
        args.insert(args.begin(), {"--rack", s_rack});
        ToolRun run = Qeda(args);
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
        // returning ToolRun can't do. The caller gets the run even after a failure.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return run;
    }

    // The first port base `info --json` reports (port bases are the same in
    // every run; memory bases are where the driver mapped the windows).
    static std::string FirstPortBase(const std::string& board) {
        // The result needs a name because the match below points into its text; searching a
        // temporary string would leave it dangling.
        const ToolRun info = Ok({"info", board, "--json"});
        std::smatch m;
        if (!std::regex_search(info.out, m, std::regex("\"port_bases\": \\[(\\d+)"))) {
            // A missing base is recorded as a failure of the test, and "0" is returned because
            // callers turn the text into a number, which would throw on an empty string.
            ADD_FAILURE() << "no port base in " << info.out;
            return "0";
        }
        // The matched part is copied into the returned string before info goes out of scope.
        return m[1];
    }

    static std::string s_rack;
};

// The static member is declared without inline in the class, so it needs this one definition.
std::string QedaTool::s_rack;

// The rack file names C401 first, so a list in file order would fail here. Instances count boards
// of the same ID: the two B101 boards are 0 and 1, and C401 starts again at 0.
TEST_F(QedaTool, ListShowsExactlyTheRacksBoardsSortedWithInstances) {
    const auto lines = Lines(Ok({"list"}).out);
    // One heading line and one line for each of the three boards.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("BOARD"), std::string::npos);
    // rfind with position 0 can match just at the start, so this is a prefix test; the columns
    // after the ID are left open.
    EXPECT_EQ(lines[1].rfind("B101:0   QEDA-LV101   0xB101", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("B101:1   QEDA-LV101   0xB101", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("C401:0   QEDA-RK401a  0xC401", 0), 0u) << lines[3];

    // --json: one object per board, in the same order.
    const std::string json = Ok({"list", "--json"}).out;
    std::vector<std::string> ids;
    // The iterators below keep references to both this regex and the JSON text, so both must be
    // named objects that outlive the loop.
    const std::regex id("\"device_id\": (\\d+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), id); it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1]);
    }
    // JSON carries the IDs in decimal: 0xB101 is 45313 and 0xC401 is 50177.
    EXPECT_EQ(ids, (std::vector<std::string>{"45313", "45313", "50177"})) << json;
    EXPECT_NE(json.find("\"model_name\": \"QEDA-RK401a\""), std::string::npos);
}

TEST_F(QedaTool, TheRackComesFromTheFlagOrTheVariableAndAnApplicationSeesTheSame) {
    const std::string byFlag = Ok({"list"}).out;
    // The second argument is the rack path passed through the environment, so this run has no
    // --rack flag and must still give the same list.
    const ToolRun byVariable = Qeda({"list"}, s_rack.c_str());
    EXPECT_EQ(byVariable.status, 0);
    EXPECT_EQ(byVariable.out, byFlag);

    // The client is a separate program, not the qeda tool. It has to find the same boards in the
    // same order from the variable alone.
    const ToolRun client = Exec(QEDA_RACK_CLIENT, {}, s_rack.c_str());
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_EQ(client.out, "B101:0\nB101:1\nC401:0\n");

    // A bad file: the application is told why and sees no boards.
    const std::string bad = TempPath("client_bad.toml");
    // The unknown key stands on the third line of the file, which is the 3 the message must name.
    std::ofstream(bad) << "[[board]]\nmodel = 0xB101\ncolour = 1\n";
    // However often the application looks, it is told once.
    const ToolRun refused = Exec(QEDA_RACK_CLIENT, {"3"}, bad.c_str());
    std::remove(bad.c_str());
    EXPECT_EQ(refused.out, "");
    // The message is matched from its first character up to the key; what follows it is left open.
    EXPECT_EQ(refused.err.rfind("qeda: the machine did not boot: " + bad + ":3: unknown key 'colour'", 0), 0u)
        << refused.err;
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    // A path that can be opened but is no file must give its own reason, again once for two looks.
    const ToolRun directory = Exec(QEDA_RACK_CLIENT, {"2"}, ::testing::TempDir().c_str());
    EXPECT_EQ(directory.out, "");
    EXPECT_EQ(Lines(directory.err).size(), 1u) << directory.err;
    EXPECT_NE(directory.err.find("is a directory, not a rack file"), std::string::npos) << directory.err;

    // Without either, the default rack.
    const ToolRun defaults = Qeda({"list"});
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    // More than four lines means more than a heading and three boards, so this can't be the small
    // rack.
    EXPECT_GT(Lines(defaults.out).size(), 4u);
}

TEST_F(QedaTool, InfoDescribesOneBoardAndItsResources) {
    const std::string text = Ok({"info", "C401"}).out;
    EXPECT_NE(text.find("model              QEDA-RK401a"), std::string::npos) << text;
    EXPECT_NE(text.find("digital inputs     32"), std::string::npos) << text;

    const std::string ports = Ok({"info", "B101:0", "--json"}).out;
    EXPECT_NE(ports.find("\"device_id\": 45313"), std::string::npos) << ports;
    EXPECT_NE(ports.find("\"instance\": 0"), std::string::npos);
    // One number and four more make exactly five bases. The first B101 has no access key and
    // reports them all as ports, so its memory list is empty.
    EXPECT_TRUE(std::regex_search(ports, std::regex("\"port_bases\": \\[\\d+(, \\d+){4}\\]"))) << ports;
    EXPECT_NE(ports.find("\"memory_bases\": []"), std::string::npos) << ports;

    // A board without an interrupt has none, not a number.
    EXPECT_NE(Ok({"info", "C401", "--json"}).out.find("\"interrupt_vector\": null,"), std::string::npos);
    EXPECT_TRUE(std::regex_search(ports, std::regex("\"interrupt_vector\": \\d+,"))) << ports;

    // The second B101 is set to memory access and must show the reverse: five memory bases and no
    // ports. The board is named with a 0x prefix here, which must mean the same as B101:1.
    const std::string memory = Ok({"info", "0xB101:1", "--json"}).out;
    EXPECT_NE(memory.find("\"port_bases\": []"), std::string::npos) << memory;
    EXPECT_TRUE(std::regex_search(memory, std::regex("\"memory_bases\": \\[\\d+(, \\d+){4}\\]"))) << memory;
}

TEST_F(QedaTool, DioReadsLinesGroupsAndAllAndWritesOutputs) {
    EXPECT_EQ(Ok({"dio", "read", "B101", "--line", "3"}).out, "1\n");
    EXPECT_EQ(Ok({"dio", "read", "B101", "-l", "1"}).out, "0\n");
    EXPECT_EQ(Ok({"dio", "read", "B101", "-g", "0"}).out, "0x00000009\n");
    EXPECT_EQ(Ok({"dio", "read", "B101"}).out, "group 0: 0x00000009\n");
    EXPECT_EQ(Ok({"dio", "read", "C401", "-l", "1"}).out, "1\n");

    // Writes print nothing, so success is seen from the status and the empty standard error that
    // Ok checks.
    Ok({"dio", "write", "B101", "-g", "0", "0x5A"});
    Ok({"dio", "write", "B101", "-l", "7", "1"});
    // A fresh machine each run: outputs start cleared.
    EXPECT_EQ(Ok({"dio", "outputs", "B101", "-g", "0"}).out, "0x00000000\n");
    EXPECT_EQ(Ok({"dio", "outputs", "B101", "-l", "7"}).out, "0\n");
    EXPECT_EQ(Ok({"dio", "usage", "C401"}).out, "0x00\n");
    Ok({"dio", "usage", "C401", "1"});

    // A value with neither a line nor a group has no target and is refused; a line together with a
    // group, below, is ambiguous and refused too.
    const ToolRun neither = Qeda({"--rack", s_rack, "dio", "write", "B101", "1"});
    EXPECT_EQ(neither.status, 2);
    EXPECT_NE(neither.err.find("needs --line LINE or --group GROUP"), std::string::npos) << neither.err;
    const ToolRun both = Qeda({"--rack", s_rack, "dio", "read", "B101", "-l", "1", "-g", "0"});
    EXPECT_EQ(both.status, 2);
    const ToolRun line = Qeda({"--rack", s_rack, "dio", "read", "B101", "-l", "64"});
    EXPECT_EQ(line.status, 2);
    EXPECT_NE(line.err.find("line 64 is too large"), std::string::npos) << line.err;

    // Lines, groups and kinds the board lacks are refused, not read as 0.
    const Mistake lacking[] = {
        {{"--rack", s_rack, "dio", "read", "B101", "-l", "8"}, 2,
         "B101:0 has 8 digital input lines (0-7), so there is no input line 8"},
        {{"--rack", s_rack, "dio", "write", "B101", "-l", "8", "1"}, 2, "so there is no output line 8"},
        {{"--rack", s_rack, "dio", "outputs", "C401", "-g", "1"}, 2,
         "C401:0 has 32 digital output lines (0-31), all in group 0, so there is no output group 1"},
        {{"--rack", s_rack, "dio", "write", "B101:1", "-g", "1", "0"}, 2, "so there is no output group 1"},
        {{"dio", "read", "B402"}, 2, "B402:0 has no digital inputs"},
        {{"dio", "write", "B201", "-l", "8", "1"}, 2, "B201:0 has 8 digital output lines"},
    };
    // The last two rows have no --rack and run on the default rack, because the small rack holds
    // neither B402 nor B201.
    for (const auto& c : lacking) {
        SCOPED_TRACE(c.message);
        const ToolRun run = Qeda(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Group 1 with only the top bit set reaches the last line of the second group, so B402's
    // outputs are accepted where its inputs were refused above.
    EXPECT_EQ(Qeda({"dio", "write", "B402", "-g", "1", "0x80000000"}).status, 0);
}

TEST_F(QedaTool, AnalogReadsChannelsInVoltsOrDigitsAndWritesOutputs) {
    // Nothing is wired to the small rack's inputs: 0 V, the code nearest
    // to it in each range.
    EXPECT_EQ(Ok({"ai", "read", "B101", "-c", "3"}).out, "0.0024\n");
    EXPECT_EQ(Ok({"ai", "read", "B101", "-c", "3", "--range", "0:5"}).out, "0.0000\n");
    EXPECT_EQ(Ok({"ai", "read", "B101", "-c", "0,2", "--digits"}).out, "channel 0: 2048\nchannel 2: 2048\n");
    EXPECT_EQ(Ok({"ai", "read", "B101:1", "-c", "14-15", "--digits", "--json"}).out,
              "[{\"channel\": 14, \"digit\": 2048}, {\"channel\": 15, \"digit\": 2048}]\n");
    // Without -c the command reads all 16 inputs, one line each.
    EXPECT_EQ(Lines(Ok({"ai", "read", "B101"}).out).size(), 16u);
    // The voltage starts with a minus sign and must be taken as a value, not as an unknown option.
    Ok({"ao", "write", "B101", "-c", "1", "-2.5"});
    Ok({"ao", "write", "B101", "-c", "0", "+11"});  // clamped by the library
    Ok({"ao", "range", "B101", "-c", "0", "-10:10"});

    // Three kinds of refusal are mixed here: a number above any board's range (32), a number this
    // board lacks (16, or output 2), and text that is no value of the right form. All count as
    // wrong arguments, status 2.
    const Mistake cases[] = {
        {{"--rack", s_rack, "ai", "read", "B101", "-c", "16"}, 2,
         "B101:0 has 16 analog inputs (0-15), so there is no input 16"},
        {{"--rack", s_rack, "ai", "read", "C401"}, 2, "C401:0 has no analog inputs"},
        {{"--rack", s_rack, "ai", "read", "B101", "-c", "32"}, 2, "channel 32 is too large"},
        {{"--rack", s_rack, "ai", "read", "B101", "--range", "5"}, 2, "range '5' is not LO:HI"},
        {{"--rack", s_rack, "ao", "write", "B101", "-c", "2", "1"}, 2,
         "B101:0 has 2 analog outputs (0-1), so there is no output 2"},
        {{"--rack", s_rack, "ao", "write", "B101", "-c", "0", "nan"}, 2, "output voltage 'nan' is not a voltage"},
        {{"--rack", s_rack, "ao", "write", "B101", "-c", "0,1", "1"}, 2, "takes one channel, not '0,1'"},
        {{"--rack", s_rack, "ao", "range", "B101", "-c", "0", "-5:5"}, 2, "B101:0 has the one output range -10:10"},
        {{"ao", "range", "B301", "-c", "0", "0:5"}, 2, "output range '0:5' is not -10:10 or -5:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun run = Qeda(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // B301 has more than one output range, so the -5:5 that B101 refused above is accepted here,
    // on the default rack.
    EXPECT_EQ(Qeda({"ao", "range", "B301", "-c", "7", "-5:5"}).status, 0);
}

TEST_F(QedaTool, EepromReadsWritesWithReadBackAndDumps) {
    // Word 50 is the one word the rack file sets; the words around it read as 0xFFFF, the value of
    // a word nobody set.
    EXPECT_EQ(Ok({"eeprom", "read", "C401", "50"}).out, "0xFFFE\n");
    EXPECT_EQ(Ok({"eeprom", "read", "C401", "49", "3"}).out, "0xFFFF\n0xFFFE\n0xFFFF\n");
    // Quiet success means the word was also read back: the command checks its own write, since the
    // next run would see a fresh machine.
    Ok({"eeprom", "write", "B101", "60", "0x1234"});

    const auto dump = Lines(Ok({"eeprom", "dump", "C401"}).out);
    ASSERT_EQ(dump.size(), 8u);
    EXPECT_EQ(dump[6], " 48: 0xFFFF 0xFFFF 0xFFFE 0xFFFF 0xFFFF 0xFFFF 0xFFFF 0xFFFF");
    EXPECT_EQ(Lines(Ok({"eeprom", "dump", "C401", "--words", "12"}).out).size(), 2u);

    // Words 250 to 259 pass the 256 words of the largest EEPROM, so this is refused by a general
    // limit, with no mention of the size of this board's own EEPROM.
    const ToolRun past = Qeda({"--rack", s_rack, "eeprom", "read", "C401", "250", "10"});
    EXPECT_EQ(past.status, 2);
    EXPECT_NE(past.err.find("run past the largest EEPROM"), std::string::npos) << past.err;

    // A 64-word EEPROM would wrap word 64 onto word 0: refused.
    const Mistake cases[] = {
        {{"eeprom", "read", "C401", "64"}, 2, "word 64 lies past the EEPROM of C401:0 (64 words: 0-63)"},
        {{"eeprom", "read", "C401", "60", "5"}, 2, "words 60 to 64 lie past the EEPROM of C401:0"},
        {{"eeprom", "write", "B101:1", "64", "0x1234"}, 2, "word 64 lies past the EEPROM of B101:1"},
        {{"eeprom", "dump", "B101", "--words", "65"}, 2, "words 0 to 64 lie past the EEPROM of B101:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        // The rows hold only the command itself, so that the path of the rack file is added in one
        // place.
        args.insert(args.begin(), {"--rack", s_rack});
        const ToolRun run = Qeda(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }

    // Behind the 0x9030 interface there are 256 words, and dump shows them all.
    const std::string large = TempPath("large_eeprom.toml");
    // Only the very last word is set. Had the address wrapped at 64 words, 255 would land on word
    // 63 and the sizes below would not fit.
    std::ofstream(large) << "[[board]]\nmodel = 0xB104\neeprom = { 255 = 0x0255 }\n";
    const ToolRun last = Qeda({"--rack", large, "eeprom", "read", "B104", "255"});
    EXPECT_EQ(last.out, "0x0255\n") << last.err;
    const auto whole = Lines(Qeda({"--rack", large, "eeprom", "dump", "B104"}).out);
    std::remove(large.c_str());
    // 256 words at eight a line are 32 lines; the last starts at word 248 and ends with word 255.
    ASSERT_EQ(whole.size(), 32u);
    EXPECT_EQ(whole[31], "248: 0xFFFF 0xFFFF 0xFFFF 0xFFFF 0xFFFF 0xFFFF 0xFFFF 0x0255");
}

TEST_F(QedaTool, RegsReadAndWriteOnAReportedBase) {
    // B101 window 3 + 0x0 is its digital register: it reads the inputs on.
    const std::string window3 = std::to_string(std::stoul(FirstPortBase("B101:0")) + 0x300);
    // Window 0 + 0x0 and + 0x4 are the interface's local configuration.
    const std::string window0 = FirstPortBase("B101:0");
    // A count of 2 reads two neighbouring registers, one line each. The index counts 4-byte
    // registers, not bytes, so index 1 is offset 0x4.
    EXPECT_EQ(Ok({"regs", "read", "B101:0", window0, "0", "--count", "2"}).out, "0x00000000\n0x00000000\n");
    EXPECT_EQ(Ok({"regs", "read", "B101:0", window3, "0"}).out, "0x00000009\n");
    // p3 is the short form for the port base numbered 3, so it must read the same register as the
    // base written out as a number.
    EXPECT_EQ(Ok({"regs", "read", "B101:0", "p3", "0"}).out, "0x00000009\n");
    Ok({"regs", "write", "B101:0", "p3", "0", "0x5A"});
    // The memory-mapped board is addressed by m3 instead of p3. It has no inputs set in the rack,
    // so the same register reads 0.
    EXPECT_EQ(Lines(Ok({"regs", "read", "B101:1", "m3", "0"}).out), (std::vector<std::string>{"0x00000000"}));

    // Bases lie 0x100 bytes apart from 0x1500, so p3 is 0x1800. A window of 0x100 bytes holds 64
    // registers of 4 bytes, indexes 0 to 63. Reading five from index 60 would reach 64, so the
    // whole read is refused and the message names the first index outside.
    const Mistake cases[] = {
        // A base the board does not report is refused before anything is sent.
        {{"regs", "read", "B101:0", "0x12", "0"}, 2, "0x12 is not a register base of B101:0; its bases are 0x1500 (ports) 0x1600 (ports)"},
        {{"regs", "read", "B101:1", "p0", "0"}, 2, "B101:1 has 0 port bases, so there is no p0"},
        // The driver refuses a register outside the window.
        {{"regs", "write", "B101:0", "p3", "64", "1"}, 1, "the driver refused the write to 0x1800 index 64"},
        // A read there would show 0: refused before it is sent.
        {{"regs", "read", "B101:0", "p3", "64"}, 2,
         "index 64 lies outside the window at 0x1800 of B101:0 (0x100 bytes: indexes 0-63)"},
        {{"regs", "read", "B101:1", "m4", "60", "--count", "5"}, 2, "index 64 lies outside the window at"},
    };
    for (const auto& c : cases) {
        // Element 4 is the register index, which every row has; it is read before the rack flag is
        // put in front of a copy of the row.
        SCOPED_TRACE(c.args[4]);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--rack", s_rack});
        const ToolRun run = Qeda(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(QedaTool, RackPrintsTheRackInEffectAsARackFile) {
    const std::string printed = Ok({"rack"}).out;
    // The rack file gave C401 only a model, an EEPROM word and its inputs. The other keys are the
    // values in effect, written out.
    EXPECT_NE(printed.find("model = 0xC401\naccess = \"ports\"\nbridge = 0x9050\nrevision = 0x10\n"
                           "programming_interface = 0x00\ninterrupt = false\neeprom = { 50 = 0xFFFE }\n"
                           "inputs = [1]\n"),
              std::string::npos)
        << printed;
    // What it prints is a rack that prints the same.
    const std::string again = TempPath("again.toml");
    std::ofstream(again) << printed;
    // The flag comes after the subcommand here, where other tests put it in front; both places are
    // accepted.
    const ToolRun reread = Qeda({"rack", "--rack", again});
    std::remove(again.c_str());
    EXPECT_EQ(reread.status, 0) << reread.err;
    // The comparison starts at the first line break, so the first line may differ between the two
    // runs; everything after it must be the same.
    EXPECT_EQ(reread.out.substr(reread.out.find('\n')), printed.substr(printed.find('\n')));

    // With --default no rack file is needed, and the result must still hold board tables.
    const ToolRun text = Qeda({"rack", "--default"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("[[board]]"), std::string::npos);
}

// Signals and the machine table print at their effective values, inline,
// and what is printed reads back as the same rack.
TEST_F(QedaTool, RackPrintsSignalsAndTheMachineTable) {
    const std::string path = TempPath("signals.toml");
    // The file mixes inline tables, a [board.analog_inputs] sub-table and numbers such as 10.0.
    // The output has to bring all of them to one form.
    std::ofstream(path) << "[machine]\nclock = \"stepped\"\n\n[[board]]\nmodel = 0xB101\n"
                           "inputs = { 0 = 1, 5 = { square = { frequency = 10.0 } } }\n"
                           "counter_inputs = { 1 = { pulses = { slot = 1, channel = 0 } } }\n"
                           "[board.analog_inputs]\n1 = { sine = { amplitude = 5.0, frequency = 10.0 } }\n"
                           "5 = { output = { slot = 0, channel = 1, lag = 0.01 } }\n\n"
                           "[[board]]\nmodel = 0xB501\nencoders = { 1 = { rate = -4000.0 } }\n";
    const ToolRun printed = Qeda({"rack", "--rack", path});
    std::remove(path.c_str());
    ASSERT_EQ(printed.status, 0) << printed.err;
    // Keys the file left out appear with their defaults: speed and system for the machine, offset
    // and phase for the sine, gain and offset for the wired output, index_every and start for the
    // encoder. The sub-table is printed inline and 10.0 as 10.
    for (const char* line : {
             "[machine]\nclock = \"stepped\"\nspeed = 1\nsystem = \"wow64\"\n",
             "inputs = { 0 = 1, 5 = { square = { frequency = 10 } } }\n",
             "counter_inputs = { 1 = { pulses = { slot = 1, channel = 0 } } }\n",
             "analog_inputs = { 1 = { sine = { amplitude = 5, frequency = 10, offset = 0, phase = 0 } }, "
             "5 = { output = { slot = 0, channel = 1, gain = 1, offset = 0, lag = 0.01 } } }\n",
             "encoders = { 1 = { rate = -4000, index_every = 0, start = 0 } }\n",
         }) {
        EXPECT_NE(printed.out.find(line), std::string::npos) << line << "\n" << printed.out;
    }
    const std::string again = TempPath("signals_again.toml");
    std::ofstream(again) << printed.out;
    const ToolRun reread = Qeda({"rack", "--rack", again});
    std::remove(again.c_str());
    EXPECT_EQ(reread.status, 0) << reread.err;
    // Reading the output back must change nothing below the first line, so defaults written out
    // mean the same as defaults left out.
    EXPECT_EQ(reread.out.substr(reread.out.find('\n')), printed.out.substr(printed.out.find('\n')));
}

TEST_F(QedaTool, RunKeepsOneMachineForEveryLineOfAScript) {
    const std::string script = TempPath("script.qeda");
    std::ofstream(script) << "# outputs, then the EEPROM\n\n"
                             "dio write B101 -g 0 0x81\n"
                             "dio outputs B101 -g 0\n"
                             "  dio outputs B101 -l 7\n"
                             "eeprom write B101:1 60 0x1234\n"
                             "eeprom read B101:1 60\n";
    // The two writes print nothing, so only the three reads leave a line.
    EXPECT_EQ(Ok({"run", script}).out, "0x00000081\n1\n0x1234\n");

    // The first failing line ends the script with its status.
    std::ofstream(script) << "dio outputs B101 -l 0\ninfo B101:5\nlist\n";
    const ToolRun failed = Qeda({"--rack", s_rack, "run", script});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "0\n");
    EXPECT_NE(failed.err.find(script + ":2: no board B101:5"), std::string::npos) << failed.err;

    // An unknown command gets the message it gets on the command line.
    std::ofstream(script) << "list\nfrobnicate B101\n";
    const ToolRun unknown = Qeda({"--rack", s_rack, "run", script});
    EXPECT_EQ(unknown.status, 2);
    // The whole text is compared: apart from the script name and line number it equals the message
    // of the direct call below.
    EXPECT_EQ(unknown.err, "qeda: " + script + ":2: unknown command 'frobnicate' (qeda --help lists the commands)\n");
    const ToolRun direct = Qeda({"frobnicate", "B101"});
    EXPECT_EQ(direct.err, "qeda: unknown command 'frobnicate' (qeda --help lists the commands)\n");

    // All lines share the one machine that run has booted, so a line can't choose a rack of its
    // own.
    std::ofstream(script) << "list --rack " << s_rack << "\n";
    const ToolRun rack = Qeda({"--rack", s_rack, "run", script});
    EXPECT_EQ(rack.status, 2);
    EXPECT_NE(rack.err.find(":1: --rack belongs to `qeda run`"), std::string::npos) << rack.err;
    EXPECT_EQ(rack.out, "");
    std::remove(script.c_str());
}

TEST_F(QedaTool, DemoRunsOnTheDefaultRackWithNoArguments) {
    const ToolRun demo = Qeda({"demo"});
    // The demo checks its own steps, so status 0 and the closing line together say that each of
    // them worked.
    EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
    EXPECT_EQ(demo.err, "");
    EXPECT_NE(demo.out.find("All 5 steps worked."), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("QEDA-RK401a"), std::string::npos) << demo.out;
}

TEST_F(QedaTool, MistakesFailWithAClearMessageAndNothingOnStandardOutput) {
    const std::string bad = TempPath("bad.toml");
    std::ofstream(bad) << "[[board]]\nmodel = 0xB101\ncolour = \"red\"\n";
    // Status 1 is kept for a well-formed request the rack can't meet, such as B101:2 or B402,
    // which is absent from the small rack. Names, numbers, options and rack files that can't be
    // used give 2. The last rows leave out the command or its subcommand.
    const Mistake cases[] = {
        {{"list", "--rack", bad}, 2, bad + ":3: unknown key 'colour'"},
        {{"demo", "--rack", bad}, 2, ":3: unknown key 'colour'"},
        {{"list", "--rack", "/nonexistent.toml"}, 2, "/nonexistent.toml: cannot read the rack file"},
        {{"--rack", s_rack, "info", "LV101"}, 2, "bad board name 'LV101'"},
        {{"--rack", s_rack, "info", "B101:x"}, 2, "bad board name 'B101:x'"},
        {{"--rack", s_rack, "info", "B101:2"}, 1, "no board B101:2 in the rack (boards: B101:0, B101:1, C401:0)"},
        {{"--rack", s_rack, "dio", "read", "B402"}, 1, "no board B402:0"},
        {{"--rack", s_rack, "eeprom", "read", "C401", "fifty"}, 2, "EEPROM address 'fifty' is not a number"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"list", "--frob"}, 2, "--frob (qeda list --help shows the usage)"},
        {{"list", "--rack", ::testing::TempDir()}, 2, "is a directory, not a rack file"},
        {{"list", "--rack", "/dev/null"}, 2, "/dev/null: is not a regular file"},
        {{"dio", "frob"}, 2, "unknown command 'frob' (qeda dio --help"},
        {{}, 2, "subcommand"},
        {{"dio"}, 2, "subcommand"},
    };
    for (const auto& c : cases) {
        // Several rows expect the same text, so the trace shows the whole command line and not the
        // message.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolRun run = Qeda(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // One message, and it says who is talking.
        EXPECT_EQ(run.err.rfind("qeda: ", 0), 0u) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
    // The same rack through the variable: also refused with status 2.
    EXPECT_EQ(Qeda({"list"}, ::testing::TempDir().c_str()).status, 2);
    std::remove(bad.c_str());
}

TEST_F(QedaTool, VersionAndAFailedWriteOfStandardOutput) {
    const ToolRun version = Qeda({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match has to cover the whole output, so any extra text or a missing line end fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("qeda \\d+\\.\\d+\\.\\d+\n"))) << version.out;

    // Data that did not reach its file is a failure, and says so.
    const ToolRun full = Exec(QEDA_TOOL, {"--rack", s_rack, "list"}, nullptr, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "qeda: cannot write standard output: No space left on device\n");
}

TEST_F(QedaTool, HelpOnEveryLevel) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"list", "--help"}, {"info", "--help"}, {"dio", "--help"}, {"dio", "read", "--help"},
             {"dio", "write", "--help"}, {"dio", "outputs", "--help"}, {"dio", "usage", "--help"},
             {"eeprom", "--help"}, {"eeprom", "dump", "--help"}, {"regs", "--help"},
             {"regs", "write", "--help"}, {"rack", "--help"}, {"run", "--help"}, {"demo", "--help"}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const ToolRun run = Qeda(args);
        // Help that was asked for is a result: status 0, on standard output. The same text after a
        // mistake would belong on standard error.
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Usage"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// A scan file as the library writes it: two channels, one scan at each end
// of the range, then a second scan in the middle.
std::string WriteScanFile(const std::string& path) {
    // The header is 808 bytes, and the samples follow it directly. Every field not set below stays
    // 0.
    std::string h(808, '\0');
    auto put = [&h](size_t at, int32_t v) {
        // Bytes go out lowest first, whatever the host's order. The cast to unsigned keeps the
        // shift well defined for negative values such as -32768.
        for (int b = 0; b < 4; ++b) h[at + static_cast<size_t>(b)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xFF);
    };
    // The explicit length of 9 takes the closing zero byte along with the eight characters;
    // without it the string would stop before that byte.
    h.replace(0, 9, std::string("12/18/26\0", 9));
    h.replace(13, 9, std::string("20:46:12\0", 9));
    // Offset 24 holds the number of channels, and the channel numbers follow from 28 as 4-byte
    // values: first channel 0, then channel 5.
    put(24, 2);
    put(28, 0);
    put(32, 5);
    // The lowest and highest sample code. They are mapped to the low and high end of each
    // channel's range, so 32767 becomes the upper limit and -32768 the lower one.
    put(284, -32768);
    put(288, 32767);
    // Low limits start at 292 and high limits at 548, 4 bytes for each channel. The first
    // channel's -10 and 10 are volts, while the second one's 25000 is read as 2.5 V, in steps of
    // 0.1 mV, so both ways of writing a range are covered.
    put(292, -10);
    put(548, 10);
    put(296, -25000);
    put(552, 25000);
    // The number of scans is the last header field, at 804; four samples over two channels make 2.
    put(804, 2);
    std::ofstream out(path, std::ios::binary);
    out << h;
    // Samples are stored scan by scan. The first scan is the top of channel 0 and the bottom of
    // channel 5, the second is 0 on both.
    const int16_t samples[] = {32767, -32768, 0, 0};
    out.write(reinterpret_cast<const char*>(samples), sizeof samples);
    return path;
}

TEST_F(QedaTool, ScanFileHeaderAndConversion) {
    const std::string bin = WriteScanFile(TempPath("scan.bin"));
    const ToolRun info = Qeda({"info", bin});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("scans     2"), std::string::npos) << info.out;
    // The limit stored as 25000 has to come out as 2.5 V here, not as 25000 V.
    EXPECT_NE(info.out.find("CH5  -2.5 .. 2.5 V"), std::string::npos) << info.out;
    const ToolRun json = Qeda({"info", bin, "--json"});
    EXPECT_NE(json.out.find("\"scans\": 2"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"channel\": 5, \"low\": -2.5, \"high\": 2.5}"), std::string::npos) << json.out;

    const std::string text = TempPath("scan.txt");
    const ToolRun convert = Qeda({"convert", bin, text, "--limit", "1"});
    EXPECT_EQ(convert.status, 0) << convert.err;
    // The limit of 1 keeps only the first scan: 32767 on the 10 V range gives 10.000, and -32768
    // on the 2.5 V range gives -2.500. Comparing the whole file also fixes the column widths.
    EXPECT_EQ(ReadFile(text), "Date : 12/18/26,   Time : 20:46:12\n   CH 0    CH 5 \n 10.000  -2.500 \n");

    const ToolRun missing = Qeda({"convert", TempPath("missing.bin"), text});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Can't open binary file!"), std::string::npos) << missing.err;
    std::remove(bin.c_str());
    std::remove(text.c_str());
}

TEST_F(QedaTool, PlotWritesAPngOfTheRequestedSize) {
    const std::string bin = WriteScanFile(TempPath("plot.bin"));
    const std::string png = TempPath("plot.png");
    const ToolRun run = Qeda({"plot", bin, "--png", png, "--size", "320x200", "--rate", "1000"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string data = ReadFile(png);
    // The signature takes 8 bytes and the length and type of the first chunk 8 more, so width and
    // height lie at 16 and 20. 24 bytes are needed before they can be read.
    ASSERT_GE(data.size(), 24u);
    EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores numbers highest byte first. Each char is made unsigned before it is widened, or a
    // byte above 0x7F would spread its sign over the higher bits.
    auto be32 = [&data](size_t at) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3]));
    };
    EXPECT_EQ(be32(16), 320u);
    EXPECT_EQ(be32(20), 200u);
    EXPECT_EQ(Qeda({"plot", bin, "--png", png, "--size", "wide"}).status, 2);
    std::remove(bin.c_str());
    std::remove(png.c_str());
}

// A scan saved by the tool on a paced rack: the file holds at least the
// scans asked for, every one of them the rack's two constant inputs, and
// info and convert read it back.
TEST_F(QedaTool, ScanOutSavesAFileThatInfoAndConvertRead) {
    const std::string rack = TempPath("paced.toml");
    std::ofstream(rack) << "[machine]\nclock = \"paced\"\n\n[[board]]\nmodel = 0xB101\n"
                           "analog_inputs = { 0 = 10.0, 1 = -10.0 }\n";
    const std::string bin = TempPath("saved.bin");
    // The board runs in paced time while the tool collects, so more scans than the 200 asked for
    // may be saved. The checks below take the number from the file instead of assuming 200.
    const ToolRun run = Qeda({"--rack", rack, "scan", "B101", "-c", "0,1", "--rate", "1000", "--scans", "200",
                              "--out", bin});
    std::remove(rack.c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("scans saved to " + bin), std::string::npos) << run.err;

    const std::string data = ReadFile(bin);
    // After the 808-byte header each scan takes 4 bytes, two channels of 2 bytes each; a remainder
    // would mean a scan was cut off.
    ASSERT_GE(data.size(), 808u + 200u * 4u);
    ASSERT_EQ((data.size() - 808) % 4, 0u);
    const size_t scans = (data.size() - 808) / 4;
    uint32_t stored = 0;
    // The count at 804 is stored lowest byte first, so the loop starts with byte 807 and shifts
    // each lower byte in below it. It must agree with the size of the file.
    for (int b = 3; b >= 0; --b) stored = (stored << 8) | static_cast<uint8_t>(data[804 + static_cast<size_t>(b)]);
    EXPECT_EQ(stored, scans);
    for (size_t s = 0; s < scans; ++s) {
        const auto sample = [&](size_t k) {
            const size_t at = 808 + 4 * s + 2 * k;
            // The sample is put together as an unsigned 16-bit value, so no sign can creep in.
            return static_cast<int>(static_cast<uint8_t>(data[at]) | (static_cast<uint8_t>(data[at + 1]) << 8));
        };
        // The inputs sit at the two ends of the 12-bit range: 10 V is code 4095 and -10 V is code
        // 0. A lost sample or swapped channels would show at once as the wrong constant.
        ASSERT_EQ(sample(0), 4095) << s;
        ASSERT_EQ(sample(1), 0) << s;
    }

    const ToolRun info = Qeda({"info", bin});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("scans     " + std::to_string(scans)), std::string::npos) << info.out;
    const std::string text = TempPath("saved.txt");
    const ToolRun convert = Qeda({"convert", bin, text, "--limit", "2"});
    EXPECT_EQ(convert.status, 0) << convert.err;
    const std::string converted = ReadFile(text);
    // With a limit of 2 the text holds two equal rows, and the codes 4095 and 0 come back as the
    // voltages of the rack.
    EXPECT_NE(converted.find("\n   CH 0    CH 1 \n 10.000 -10.000 \n 10.000 -10.000 \n"), std::string::npos)
        << converted;
    std::remove(bin.c_str());
    std::remove(text.c_str());
}

// A scan's mistakes are refused before anything starts.
TEST_F(QedaTool, ScanRefusesMistakesBeforeItStarts) {
    // The first three rows are wrong arguments, status 2. The last is a proper request for a board
    // the small rack does not have, status 1.
    const Mistake cases[] = {
        {{"--rack", s_rack, "scan", "B101", "-c", "0,40"}, 2, "channel"},
        {{"--rack", s_rack, "scan", "B101", "--rate", "0"}, 2, "--rate"},
        {{"--rack", s_rack, "scan", "B101", "--format", "xml"}, 2, "--format"},
        {{"--rack", s_rack, "scan", "B402"}, 1, "no board B402:0"},
    };
    for (const auto& c : cases) {
        const ToolRun run = Qeda(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// A scan on a paced rack: rows in list order on standard output as CSV
// digits, as volts under a JSON header, or as binary; the summary on
// standard error with the rate set and nothing lost.
TEST_F(QedaTool, ScanWritesRowsInListOrderAndReportsTheRate) {
    const std::string rack = TempPath("paced.toml");
    std::ofstream(rack) << R"(
[machine]
clock = "paced"

[[board]]
model = 0xB101
analog_inputs = { 0 = -2.5, 1 = 7.5, 2 = { ramp = { start = -9.0, slope = 2.0 } } }
)";
    // The list 1,0,2 is out of order on purpose: columns must follow it and not the channel
    // numbers, so 7.5 V comes first, then -2.5 V, then the ramp.
    const ToolRun csv = Qeda({"--rack", rack, "scan", "B101", "-c", "1,0,2", "--rate", "1000", "--scans", "200"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.err.find("200 scans of 3 channels; rate set 1000 Hz, measured "), std::string::npos) << csv.err;
    EXPECT_NE(csv.err.find("0 scans overwritten, 0 samples dropped by the board"), std::string::npos) << csv.err;
    const std::vector<std::string> rows = Lines(csv.out);
    ASSERT_EQ(rows.size(), 200u);
    // Starts below every code, so the first row passes the ramp check.
    int previousRamp = -1;
    for (const std::string& row : rows) {
        int at7_5 = 0, atMinus2_5 = 0, ramp = 0;
        ASSERT_EQ(std::sscanf(row.c_str(), "%d,%d,%d", &at7_5, &atMinus2_5, &ramp), 3) << row;
        EXPECT_NEAR(at7_5, 3583, 1) << row;  // (7.5 + 10) / 20 x 4095
        // (-2.5 + 10) / 20 x 4095 = 1535.6, so 1536 with one code to spare.
        EXPECT_NEAR(atMinus2_5, 1536, 1) << row;
        // The ramp only rises, so a value falling by more than one code would mean rows lost their
        // order. One code is allowed for conversion.
        EXPECT_GE(ramp, previousRamp - 1) << row;
        previousRamp = ramp;
    }

    const ToolRun volts =
        Qeda({"--rack", rack, "scan", "B101", "-c", "1,0", "--rate", "500", "--scans", "50", "--volts", "--json"});
    EXPECT_EQ(volts.status, 0) << volts.err;
    const std::vector<std::string> lines = Lines(volts.out);
    // One JSON header line and the 50 scans.
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_NE(lines[0].find("\"channels\":[1,0]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"units\":\"volts\""), std::string::npos) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
        double first = 0, second = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf,%lf", &first, &second), 2) << lines[i];
        // The tolerance is one code of the 12-bit range, 20 / 4095, about 5 mV.
        EXPECT_NEAR(first, 7.5, 20.0 / 4095) << lines[i];
        EXPECT_NEAR(second, -2.5, 20.0 / 4095) << lines[i];
    }

    const ToolRun binary =
        Qeda({"--rack", rack, "scan", "B101", "-c", "0,1", "--rate", "1000", "--scans", "100", "--format", "binary"});
    EXPECT_EQ(binary.status, 0) << binary.err;
    // Binary output is samples alone: 100 scans of two 2-byte values are 400 bytes, with no header
    // in front.
    ASSERT_EQ(binary.out.size(), 100u * 2 * sizeof(int16_t));
    for (size_t i = 0; i < 200; i += 2) {
        int16_t pair[2];
        // Copying avoids reading 16-bit values through a char pointer. The list is 0,1 this time,
        // so -2.5 V comes first.
        std::memcpy(pair, binary.out.data() + i * sizeof(int16_t), sizeof pair);
        EXPECT_NEAR(pair[0], 1536, 1);
        EXPECT_NEAR(pair[1], 3583, 1);
    }
    std::remove(rack.c_str());
}

}  // namespace

namespace {

// qeda int on a stepped rack whose input 3 of B434 toggles at chosen
// instants: each delivery is printed with the instant of its edge (the tool
// steps from one board event to the next); qeda help-page goes
// through the launcher to the (recording) shell.
TEST(QedaIntTool, DeliveriesAtTheInstantsOfTheEdgesAndTheMistakes) {
    const std::string rack = TempPath("int.toml");
    // The input toggles at each instant, starting low: it rises at 0.100 and 0.200 s and falls at
    // 0.150 and 0.250 s.
    std::ofstream(rack) << "[machine]\nclock = \"stepped\"\n\n[[board]]\nmodel = 0xB434\n"
                           "inputs = { 3 = { edges = { at = [0.100, 0.150, 0.200, 0.250] } } }\n";
    // Channel 0 is watched too but has no signal, so both deliveries come from channel 3. The two
    // falling edges must not be delivered, which is why the second line shows 0.200 s.
    const ToolRun rising = Qeda({"--rack", rack, "int", "B434", "--channels", "0,3", "--mode", "rising", "--count", "2"});
    EXPECT_EQ(rising.status, 0) << rising.err;
    EXPECT_EQ(Lines(rising.out),
              (std::vector<std::string>{"1  0.100000 s  served 1", "2  0.200000 s  served 2"}));
    // With both directions all four edges count, and the fourth is the fall at 0.250 s.
    const ToolRun both = Qeda({"--rack", rack, "int", "B434", "--channels", "3", "--mode", "both", "--count", "4"});
    EXPECT_EQ(Lines(both.out).size(), 4u) << both.err;
    EXPECT_EQ(Lines(both.out).back(), "4  0.250000 s  served 4");

    // No mode is given, and only two of the four edges count, so three deliveries can't be
    // reached. The command has to end with status 1 and say how far it got instead of waiting for
    // ever.
    const ToolRun late = Qeda({"--rack", rack, "int", "B434", "--channels", "3", "--count", "3"});
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.err.find("2 of 3 deliveries"), std::string::npos) << late.err;

    for (const Mistake& m : std::vector<Mistake>{
             {{"int", "B101"}, 2, "no input interrupts"},
             {{"int", "B434", "--channels", "16"}, 2, "channel"},
             {{"int", "B434", "--channels", "3,"}, 2, "--channels"},
             {{"int", "B434", "--mode", "sideways"}, 2, "--mode"},
             {{"int", "B434", "--count", "0"}, 2, "--count"},
         }) {
        std::vector<std::string> args{"--rack", rack};
        // The rack flag goes first and the row's arguments follow, so every mistake is made on the
        // rack with the edges.
        args.insert(args.end(), m.args.begin(), m.args.end());
        const ToolRun run = Qeda(args);
        EXPECT_EQ(run.status, m.status) << m.args.back();
        EXPECT_NE(run.err.find(m.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }

    const ToolRun page = Qeda({"--rack", rack, "help-page", "https://help.invalid/int.html"});
    EXPECT_EQ(page.status, 0) << page.err;
    // The address has to reach the shell unchanged, and the shell's answer is printed behind it.
    EXPECT_EQ(page.out, "opened https://help.invalid/int.html (42)\n");
    std::remove(rack.c_str());
}

}  // namespace
