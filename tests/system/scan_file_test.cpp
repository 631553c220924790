// Saving a running scan into a binary file through the exports: the header
// as the driver describes the scan, the samples in acquisition order, and a
// save that fell behind the ring.
#include "system_fixture.h"

#include <qeda/scan_file_format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace systest {
namespace {

namespace sf = qeda::scanfile;
constexpr uint64_t kMs = 1'000'000;

// Moves virtual time in whole steps of 1 ms, so an `ns` that is no multiple of `kMs` is rounded
// up. Settling after each step lets the interrupt routine keep up with the ring.
void Advance(rig::Rig& machine, uint64_t ns) {
    for (uint64_t done = 0; done < ns; done += kMs) {
        machine.StepBy(kMs);
        machine.Settle();
    }
}

// The process id in the name keeps test processes running at the same time from overwriting each
// other's files.
std::string TempFile(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("qeda-scanfile-") + std::to_string(::getpid()) + "-" + name))
        .string();
}

// A saved file split after its header. Samples stay interleaved as stored: with two channels, scan
// s at list position c is `samples[2 * s + c]`.
struct SavedFile {
    sf::Header header{};
    std::vector<int16_t> samples;
    size_t bytes = 0;
};

// An odd trailing byte is dropped from `samples` but still counted in `bytes`, so the size checks
// would show it.
SavedFile ReadBack(const std::string& path) {
    SavedFile f;
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(f.header.data()), static_cast<std::streamsize>(f.header.size()));
    std::vector<char> rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.samples.resize(rest.size() / 2);
    std::memcpy(f.samples.data(), rest.data(), f.samples.size() * 2);
    f.bytes = sf::kHeaderBytes + rest.size();
    return f;
}

// Signed reading of a header word, needed for limits such as -10.
int32_t Word(const SavedFile& f, size_t offset) { return static_cast<int32_t>(sf::Word(f.header, offset)); }

TEST(ScanFile, StepsAppendWhatArrivedAndStopWritesTheHeader) {
    rig::Rig machine(Rack("[[board]]\nmodel = 0xB101\nanalog_inputs = { 3 = 5.0, 1 = -2.5 }\n"));
    Loaded board(0xB101);
    // Descending on purpose for the checks below: header and samples must follow the list's order,
    // not the channel numbers.
    const int32_t list[2] = {3, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 1000, 1000, 1), 1000);
    const std::string path = TempFile("steps.bin");
    ASSERT_EQ(QEDA_US_FileSaveFirst(board.Get(), path.c_str(), 1), 1);

    Advance(machine, 120 * kMs);
    const uint32_t first = QEDA_US_FileSaveNext(board.Get());
    // Virtual time stands still between `Advance` calls, so the count cannot move between the save
    // and this comparison.
    EXPECT_EQ(first, QEDA_US_CurCount(board.Get()));
    EXPECT_GE(first, 100u);
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 0u);  // nothing new yet
    Advance(machine, 60 * kMs);
    const uint32_t second = QEDA_US_FileSaveNext(board.Get());
    EXPECT_EQ(first + second, QEDA_US_CurCount(board.Get()));
    EXPECT_EQ(QEDA_US_FileSaveStop(), 1);
    // The stop takes no board handle; with the save already ended, a second call reports 0.
    EXPECT_EQ(QEDA_US_FileSaveStop(), 0);
    QEDA_US_Stop(board.Get(), 1);

    const SavedFile f = ReadBack(path);
    const uint32_t total = first + second;
    // Two channels of two bytes each make 4 bytes a scan after the header.
    EXPECT_EQ(f.bytes, sf::kHeaderBytes + 2 * 2 * size_t{total});
    EXPECT_EQ(sf::Word(f.header, sf::kScanCountOffset), total);
    EXPECT_EQ(Word(f, sf::kChannelCountOffset), 2);
    EXPECT_EQ(Word(f, sf::kChannelsOffset), 3);
    EXPECT_EQ(Word(f, sf::kChannelsOffset + 4), 1);
    EXPECT_EQ(Word(f, sf::kDigitLowOffset), 0);
    EXPECT_EQ(Word(f, sf::kDigitHighOffset), 4095);
    EXPECT_EQ(Word(f, sf::kVoltLowOffset), -10);
    EXPECT_EQ(Word(f, sf::kVoltHighOffset + 4), 10);
    // "MM/DD/YY" and "HH:MM:SS" with their NULs, the reserved bytes 0.
    EXPECT_EQ(f.header[2], '/');
    EXPECT_EQ(f.header[8], '\0');
    // The time text starts at byte 13, which puts its first colon at 13 + 2 = 15 and its NUL at 13
    // + 8 = 21.
    EXPECT_EQ(f.header[15], ':');
    EXPECT_EQ(f.header[21], '\0');
    // The code is (volts + 10) * 4095 / 20: 5 V gives 3071.25 and -2.5 V gives 1535.6, hence the
    // tolerance of one code.
    for (size_t s = 0; s < total; ++s) {
        ASSERT_NEAR(f.samples[2 * s], 3071, 1) << s;       // +5 V of +-10 V in 12 bits
        ASSERT_NEAR(f.samples[2 * s + 1], 1535, 1) << s;   // -2.5 V
    }

    // The same file as text, on the conversion's own thread: a line per
    // scan, each sample in volts as "%7.3f " of the range's single-precision
    // value.
    const std::string text = TempFile("steps.txt");
    const intptr_t thread = QEDA_US_FileConvert(path.c_str(), text.c_str(), 0);
    ASSERT_NE(thread, 0);
    ASSERT_NE(thread, -1);
    // The conversion runs in real time, not virtual time, so this sleeps instead of stepping the
    // rig. The limit of 10000 polls turns a stuck conversion into a failed assertion below, not a
    // hang.
    for (int waited = 0; QEDA_US_CheckFileConvert() < 100.0f && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(QEDA_US_CheckFileConvert(), 100.0f);
    std::ifstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("Date : ", 0), 0u) << line;
    std::getline(lines, line);
    // Each heading is eight characters wide, like the "%7.3f " cells under it.
    EXPECT_EQ(line, "   CH 3    CH 1 ");
    for (size_t s = 0; s < total; ++s) {
        std::string expected;
        for (size_t c = 0; c < 2; ++c) {
            // Kept in float, in this order of operations, because double arithmetic could round
            // the third decimal differently. Code 3071 gives 4.99878, printed as "  4.999 ".
            const float volts = static_cast<float>(f.samples[2 * s + c]) * 20.0f / 4095.0f - 10.0f;
            char cell[32];
            std::snprintf(cell, sizeof cell, "%7.3f ", static_cast<double>(volts));
            expected += cell;
        }
        ASSERT_TRUE(std::getline(lines, line)) << s;
        ASSERT_EQ(line, expected) << s;
    }
    // One line per scan and nothing after the last.
    EXPECT_FALSE(std::getline(lines, line)) << line;
    std::filesystem::remove(text);
    std::filesystem::remove(path);
}

// In burst mode every scan interrupts, so the count can be stopped on any
// value: three steps of 100, 0 and 50 scans of two channels are 808 + 600
// bytes, the header counting all 150.
TEST(ScanFile, ThreeStepsOfAHundredNothingAndFifty) {
    // The inputs sit at the two ends of the range, so the codes are exactly 4095 and 0 and can be
    // compared without a tolerance.
    rig::Rig machine(Rack("[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = 10.0, 1 = -10.0 }\n"));
    Loaded board(0xB101);
    const int32_t list[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 1000, 1000, 1), 1000);
    const std::string path = TempFile("three-steps.bin");
    ASSERT_EQ(QEDA_US_FileSaveFirst(board.Get(), path.c_str(), 1), 1);
    // At 1000 scans a second a 1 ms step adds about one scan, so the loop can stop on the exact
    // count. The bound of 1000 steps ends it if the scan stalls.
    const auto advanceTo = [&](uint32_t scans) {
        for (int ms = 0; ms < 1000 && QEDA_US_CurCount(board.Get()) < scans; ++ms) Advance(machine, kMs);
        return QEDA_US_CurCount(board.Get());
    };

    ASSERT_EQ(advanceTo(100), 100u);
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 100u);
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 0u);
    ASSERT_EQ(advanceTo(150), 150u);
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 50u);
    // Stopping with 0 ends acquisition but keeps the ring; the call with 1 after the save has
    // closed releases it.
    QEDA_US_Stop(board.Get(), 0);
    EXPECT_EQ(QEDA_US_FileSaveStop(), 1);
    QEDA_US_Stop(board.Get(), 1);

    const SavedFile f = ReadBack(path);
    EXPECT_EQ(f.bytes, 1408u);
    EXPECT_EQ(sf::Word(f.header, sf::kScanCountOffset), 150u);
    EXPECT_EQ(Word(f, sf::kChannelCountOffset), 2);
    EXPECT_EQ(Word(f, sf::kChannelsOffset + 4), 1);
    EXPECT_EQ(Word(f, sf::kVoltLowOffset + 4), -10);
    for (size_t s = 0; s < 150; ++s) {
        ASSERT_EQ(f.samples[2 * s], 4095) << s;
        ASSERT_EQ(f.samples[2 * s + 1], 0) << s;
    }
    std::filesystem::remove(path);
}

TEST(ScanFile, ASaveFarBehindKeepsTheNewestScansInOrder) {
    // Rising 1 V a second from -9 V: later scans always read higher.
    rig::Rig machine(Rack("[[board]]\nmodel = 0xB101\nanalog_inputs = { 0 = { ramp = { start = -9.0, slope = 1.0 } } }\n"));
    Loaded board(0xB101);
    const int32_t list[1] = {0};
    // The ring holds 100 scans, and 350 ms at this rate produces about 350, so it wraps more than
    // twice before the first save.
    ASSERT_EQ(QEDA_US_Start(board.Get(), 1, list, 1000, 100, 1), 1000);
    const std::string path = TempFile("behind.bin");
    ASSERT_EQ(QEDA_US_FileSaveFirst(board.Get(), path.c_str(), 1), 1);
    Advance(machine, 350 * kMs);
    ASSERT_GT(QEDA_US_CurCount(board.Get()), 200u);
    // More than a ring behind: one ring's worth, oldest first.
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 100u);
    EXPECT_EQ(QEDA_US_FileSaveStop(), 1);
    QEDA_US_Stop(board.Get(), 1);
    const SavedFile f = ReadBack(path);
    ASSERT_EQ(f.samples.size(), 100u);
    // The ramp rises 0.001 V a scan while one code is about 0.0049 V, so neighbours often share a
    // code and equality must pass. The 100 scans span about 20 codes, so a copy that started at
    // the wrong row would show as a drop.
    for (size_t s = 1; s < f.samples.size(); ++s) {
        EXPECT_GE(f.samples[s], f.samples[s - 1]) << s;
    }
    std::filesystem::remove(path);
}

TEST(ScanFile, WithoutAScanNothingIsAppended) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    const std::string path = TempFile("none.bin");
    ASSERT_EQ(QEDA_US_FileSaveFirst(board.Get(), path.c_str(), 1), 1);
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 0u);
    EXPECT_EQ(QEDA_US_FileSaveStop(), 1);
    // A save that appended nothing still leaves a complete header once stopped.
    EXPECT_EQ(std::filesystem::file_size(path), sf::kHeaderBytes);
    // The directory does not exist, so the file cannot be created: the call returns 0, sets the
    // last error, and leaves no save for the next step to append to.
    EXPECT_EQ(QEDA_US_FileSaveFirst(board.Get(), "/nonexistent-dir/x.bin", 1), 0);
    EXPECT_EQ(QEDA_LastError(), -300);
    EXPECT_EQ(QEDA_US_FileSaveNext(board.Get()), 0u);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace systest
