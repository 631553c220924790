// Converting binary scan files to text: the file formats, the limit, the
// failures and cancelling, on files written here byte by byte.
#include "qedalib.h"
#include "scan_file.h"

#include <windows.h>
#include <win32/sim.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qedalib::PutHeaderWord;
using qedalib::ScanFileHeader;

// Writes small binary scan files with a known header and samples, converts them with
// QEDA_US_FileConvert and compares the resulting text line by line. The conversion runs on its own
// thread, so a test starts it, polls the progress up to 100, joins the thread through the cancel
// call and only then reads the text. Failures on that thread show up afterwards in QEDA_LastError
// and in captured message boxes. Each file lists its channels with their volt limits, and each
// scan holds one sample per channel in that order.
struct Channel {
    int32_t number;
    int32_t voltLow;
    int32_t voltHigh;
};

class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests running side by side under different names
        // do not share scan.bin or scan.txt.
        m_dir = fs::temp_directory_path() /
                ("qeda-convert-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        win32sim::CaptureMessageBoxes(true);
        // Drops boxes left from before, since the failure tests count exactly one.
        win32sim::TakeMessageBoxes();
    }
    void TearDown() override {
        win32sim::CaptureMessageBoxes(false);
        fs::remove_all(m_dir);
    }

    std::string Path(const char* name) const { return (m_dir / name).string(); }

    // A file as the save side writes it: header, then `scans` of samples.
    std::string WriteFile(const std::vector<Channel>& channels, int32_t digitLow, int32_t digitHigh,
                          const std::vector<std::vector<int16_t>>& scans, uint32_t storedCount,
                          size_t extraBytes = 0) {
        ScanFileHeader h{};
        // Nine bytes are the eight characters and their terminating zero.
        std::memcpy(h.data() + qedalib::kScanFileDateOffset, "12/18/26", 9);
        std::memcpy(h.data() + qedalib::kScanFileTimeOffset, "20:46:12", 9);
        PutHeaderWord(h, qedalib::kScanFileChannelCountOffset, static_cast<uint32_t>(channels.size()));
        for (size_t k = 0; k < channels.size(); ++k) {
            // Three parallel tables of 4-byte words: channel k has its number, low limit and high
            // limit at 4 * k from the start of each table.
            PutHeaderWord(h, qedalib::kScanFileChannelsOffset + 4 * k, static_cast<uint32_t>(channels[k].number));
            PutHeaderWord(h, qedalib::kScanFileVoltLowOffset + 4 * k, static_cast<uint32_t>(channels[k].voltLow));
            PutHeaderWord(h, qedalib::kScanFileVoltHighOffset + 4 * k, static_cast<uint32_t>(channels[k].voltHigh));
        }
        PutHeaderWord(h, qedalib::kScanFileDigitLowOffset, static_cast<uint32_t>(digitLow));
        PutHeaderWord(h, qedalib::kScanFileDigitHighOffset, static_cast<uint32_t>(digitHigh));
        // Passed separately from scans.size() so that a test can store a count that disagrees with
        // the data, such as 0 for two scans.
        PutHeaderWord(h, qedalib::kScanFileScanCountOffset, storedCount);
        const std::string path = Path("scan.bin");
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        for (const auto& scan : scans) {
            for (const int16_t s : scan) {
                // Low byte first whatever the host's byte order: -32768 (0x8000) is written as 00
                // 80.
                const char bytes[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
                out.write(bytes, 2);
            }
        }
        out.write(std::string(extraBytes, '\x7f').data(), static_cast<std::streamsize>(extraBytes));
        return path;
    }

    // Runs a conversion to its end and returns the text's lines.
    std::vector<std::string> Convert(const std::string& binary, uint32_t limit) {
        const std::string text = Path("scan.txt");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. A return other than -1 only means the
        // conversion started, not that it succeeded.
        EXPECT_NE(QEDA_US_FileConvert(binary.c_str(), text.c_str(), limit), -1);
        WaitForTheEnd();
        return Lines(text);
    }

    static void WaitForTheEnd() {
        // Cancelling waits for the thread; a finished thread is not disturbed.
        while (QEDA_US_CheckFileConvert() < 100.0f) {
            Sleep(1);
        }
        // Joins the thread, so the text is read and the directory removed only after the thread
        // has gone.
        QEDA_US_CancelFileConvert();
    }

    static std::vector<std::string> Lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    fs::path m_dir;
};

TEST_F(ConvertTest, FullScaleSamplesOfTwoChannelsInVolts) {
    // Each inner list is one scan across the channels: 32767 is the top of the digit range and
    // gives 10 V, -32768 the bottom and -10 V. Every value takes eight bytes, seven for the number
    // and a trailing space.
    const auto bin = WriteFile({{0, -10, 10}, {1, -10, 10}}, -32768, 32767,
                               {{32767, -32768}, {32767, -32768}}, 2);
    const auto lines = Convert(bin, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Date : 12/18/26,   Time : 20:46:12");
    EXPECT_EQ(lines[1], "   CH 0    CH 1 ");
    EXPECT_EQ(lines[2], " 10.000 -10.000 ");
    EXPECT_EQ(lines[3], " 10.000 -10.000 ");
    EXPECT_FLOAT_EQ(QEDA_US_CheckFileConvert(), 100.0f);
}

TEST_F(ConvertTest, FineRangesAreInTenThousandthsOfAVolt) {
    // Limits beyond 10 count in 1/10000 V, so 100000 is 10 V and 25000 is 2.5 V. Digit 0 lies half
    // a step above the middle of the range, about 0.00004 V, which prints as 0.000.
    const auto bin = WriteFile({{5, -100000, 100000}, {12, -25000, 25000}}, -32768, 32767,
                               {{32767, 32767}, {-32768, 0}}, 2);
    const auto lines = Convert(bin, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "   CH 5    CH12 ");
    EXPECT_EQ(lines[2], " 10.000   2.500 ");
    EXPECT_EQ(lines[3], "-10.000   0.000 ");
}

TEST_F(ConvertTest, ALimitWritesExactlyThatManyScans) {
    std::vector<std::vector<int16_t>> scans(50, {0});
    const auto bin = WriteFile({{3, 0, 10}}, 0, 4095, scans, 50);
    // The 2 stands for the date line and the channel line. A limit of 10 gives 12 lines; 500 is
    // more than the file has, so its 50 scans give 52. A limit of 0 means no limit.
    EXPECT_EQ(Convert(bin, 10).size(), 2u + 10u);
    EXPECT_EQ(Convert(bin, 500).size(), 2u + 50u);
}

TEST_F(ConvertTest, OnlyWholeScansAreConverted) {
    // A scan of two channels takes 4 bytes. The 3 extra bytes fall one short of a second scan, so
    // only one line follows the two heading lines.
    const auto bin = WriteFile({{0, -10, 10}, {1, -10, 10}}, 0, 4095, {{0, 4095}}, 1, 3);
    EXPECT_EQ(Convert(bin, 0).size(), 3u);
}

TEST_F(ConvertTest, AnUnopenableFileIsReportedAndEndsAtOneHundred) {
    const std::string missing = Path("missing.bin");
    const std::string text = Path("out.txt");
    // The start succeeds even though the file is missing, because the binary is opened later, on
    // the thread. The error and the box can be checked only after the wait.
    ASSERT_NE(QEDA_US_FileConvert(missing.c_str(), text.c_str(), 0), -1);
    WaitForTheEnd();
    EXPECT_FLOAT_EQ(QEDA_US_CheckFileConvert(), 100.0f);
    EXPECT_EQ(QEDA_LastError(), -300);
    const auto boxes = win32sim::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Binary file to text file conversion failed :\nCan't open binary file!");
    EXPECT_EQ(boxes[0].caption, "File I/O Error");

    const auto bin = WriteFile({{0, -10, 10}}, 0, 4095, {{0}}, 1);
    // The binary is valid this time and the text's directory does not exist, which singles out the
    // second open. The earlier box was already taken, so one new box is expected.
    const std::string badText = (m_dir / "no-such-dir" / "out.txt").string();
    ASSERT_NE(QEDA_US_FileConvert(bin.c_str(), badText.c_str(), 0), -1);
    WaitForTheEnd();
    const auto more = win32sim::TakeMessageBoxes();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].text, "Binary file to text file conversion failed :\nCan't open text file!");
}

TEST_F(ConvertTest, AHeaderWithMoreChannelsThanAFileCanHoldIsRefused) {
    const auto bin = WriteFile({{0, -10, 10}}, 0, 4095, {{0}}, 1);
    {
        // Opening for both reading and writing keeps the existing contents, so only the channel
        // count changes. The block closes the stream, which flushes the bytes before the
        // conversion opens the file.
        std::fstream f(bin, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(qedalib::kScanFileChannelCountOffset);
        const char sixtyFive[4] = {65, 0, 0, 0};
        f.write(sixtyFive, 4);
    }
    Convert(bin, 0);
    EXPECT_EQ(QEDA_LastError(), -300);
    EXPECT_EQ(win32sim::TakeMessageBoxes().size(), 1u);
}

TEST_F(ConvertTest, CancelRightAfterStartReturnsWithTheThreadEnded) {
    // 200000 scans of four 2-byte samples make 1.6 MB, so the cancel is likely to arrive
    // mid-conversion. The checks hold even if the thread finishes first.
    std::vector<std::vector<int16_t>> scans(200000, {1, 2, 3, 4});
    const auto bin = WriteFile({{0, -10, 10}, {1, -10, 10}, {2, -10, 10}, {3, -10, 10}}, 0, 4095,
                               scans, 200000);
    const std::string text = Path("scan.txt");
    ASSERT_NE(QEDA_US_FileConvert(bin.c_str(), text.c_str(), 0), -1);
    QEDA_US_CancelFileConvert();
    // A cancelled conversion reports 100 as well, so a caller polling for the end does not hang.
    EXPECT_FLOAT_EQ(QEDA_US_CheckFileConvert(), 100.0f);
    // The text is complete up to where it stopped, and never longer than the file.
    EXPECT_LE(Lines(text).size(), 2u + 200000u);
}

TEST_F(ConvertTest, ProgressWithNothingToMeasureAgainstHoldsUntilTheEnd) {
    // A file never stopped has a zero scan count in its header.
    const auto bin = WriteFile({{0, -10, 10}}, 0, 4095, {{0}, {1}}, 0);
    // Both scans are converted although the header says 0: the number of lines follows the data in
    // the file, while the stored count serves the progress.
    EXPECT_EQ(Convert(bin, 0).size(), 4u);
    EXPECT_FLOAT_EQ(QEDA_US_CheckFileConvert(), 100.0f);
}

}  // namespace
