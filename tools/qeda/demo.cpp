// qeda demo: a short guided run over the rack that shows what the system
// does so far. Each step says which qeda command does the same by itself.
// Boards are picked by what they have, not by model, so the demo runs on
// any rack; on the default rack it shows the first LV multifunction board,
// the RK digital board's EEPROM variant mark and both kinds of window.
//
// A step that fails is reported on standard error and the demo goes on with
// the next one; the exit status is 1 if any step failed.
#include "tool.h"

#include <rack.h>

#include <functional>
#include <iostream>
#include <optional>

namespace qeda_tool {

namespace {

// The output pattern of the round trip: alternate lines, so a stuck or
// shifted line shows.
constexpr uint32_t kPattern = 0xA5A5A5A5;
constexpr uint16_t kVariantModel = 0xC401;
constexpr int32_t kVariantWord = 50;
constexpr uint32_t kShownWords = 8;

uint32_t LineMask(unsigned lines) {
    return lines >= 32 ? 0xFFFFFFFF : (1u << lines) - 1;
}

std::string LinesOn(uint32_t value) {
    std::string lines;
    for (unsigned k = 0; k < 32; ++k) {
        if ((value >> k) & 1u) lines += " " + std::to_string(k);
    }
    return lines.empty() ? " none" : lines;
}

const QEDA_DevInfo* Find(const std::vector<QEDA_DevInfo>& boards,
                         const std::function<bool(const QEDA_DevInfo&)>& wanted) {
    for (const auto& info : boards) {
        if (wanted(info)) return &info;
    }
    return nullptr;
}

BoardName NameFrom(const QEDA_DevInfo& info) { return BoardName{info.DeviceId, info.Instance}; }

void ShowList(const std::vector<QEDA_DevInfo>& boards) {
    PrintListTable(std::cout, boards);
}

void ShowInfo(const QEDA_DevInfo& listed) {
    OpenBoard board(NameFrom(listed));
    PrintInfoText(std::cout, board.Info(), QueryResources(board));
}

void ShowDigitalRoundTrip(const QEDA_DevInfo& listed) {
    OpenBoard board(NameFrom(listed));
    const uint32_t mask = LineMask(listed.DigitalOutputs);
    const uint32_t pattern = kPattern & mask;
    if (QEDA_DO_PutAllEx(board.Handle(), 0, pattern) == 0) {
        Fail("the driver refused to write output group 0");
    }
    const uint32_t readBack = QEDA_DO_GetAll(board.Handle()) & mask;
    std::cout << "outputs 0-" << std::min(31u, listed.DigitalOutputs - 1u) << " set to "
              << Hex(pattern, 8) << ", read back " << Hex(readBack, 8) << "\n";
    if (readBack != pattern) {
        Fail("the outputs read back " + Hex(readBack, 8) + ", not " + Hex(pattern, 8));
    }
    QEDA_DO_PutOne(board.Handle(), 0, 0);
    const int32_t line0 = QEDA_DO_GetOne(board.Handle(), 0);
    std::cout << "output line 0 cleared, reads " << line0 << "\n";
    if (line0 != 0) {
        Fail("output line 0 reads " + std::to_string(line0) + " after clearing it");
    }
    const uint32_t inputs = QEDA_DI_GetAll(board.Handle()) & LineMask(listed.DigitalInputs);
    std::cout << "inputs 0-" << std::min(31u, listed.DigitalInputs - 1u) << " read "
              << Hex(inputs, 8) << " (lines on:" << LinesOn(inputs) << ")\n";
}

void ShowEeprom(const QEDA_DevInfo& listed) {
    OpenBoard board(NameFrom(listed));
    std::cout << "words 0-" << kShownWords - 1 << ":";
    for (uint32_t k = 0; k < kShownWords; ++k) {
        std::cout << " " << Hex(static_cast<uint16_t>(QEDA_ReadEEPR(board.Handle(), static_cast<int32_t>(k))));
    }
    std::cout << "\n";
    if (listed.DeviceId == kVariantModel) {
        const auto word = static_cast<uint16_t>(QEDA_ReadEEPR(board.Handle(), kVariantWord));
        std::cout << "word " << kVariantWord << ": " << Hex(word) << ", so the board names itself "
                  << board.Info().ModelName << "\n";
    }
}

void ShowRegisters(const QEDA_DevInfo& listed) {
    OpenBoard board(NameFrom(listed));
    const Resources resources = QueryResources(board);
    if (resources.portBases.empty() && resources.memoryBases.empty()) {
        Fail("the board reports no register bases");
    }
    // Only the interface's window (the first of each kind) is read: the
    // first register of another window may be write-only, and reading one
    // is a fault the machine reports.
    if (!resources.portBases.empty()) {
        const uint32_t base = resources.portBases.front();
        std::cout << "port   " << Hex(base) << " index 0: " << Hex(QEDA_ReadIoPortDW(board.Handle(), base, 0), 8) << "\n";
    }
    if (!resources.memoryBases.empty()) {
        const uint32_t base = resources.memoryBases.front();
        std::cout << "memory " << Hex(base) << " index 0: " << Hex(QEDA_ReadMemPortDW(board.Handle(), base, 0), 8) << "\n";
    }
}

class Demo {
public:
    // Runs one step; a failure is reported and the demo carries on.
    void Step(const std::string& title, const std::string& command, const std::function<void()>& body) {
        ++m_steps;
        std::cout << "\n" << m_steps << ". " << title << "   [" << command << "]\n";
        try {
            body();
        } catch (const Failure& failure) {
            std::cout.flush();
            std::cerr << "qeda: demo step " << m_steps << " failed: " << failure.what() << "\n";
            ++m_failed;
        }
    }

    void Skip(const std::string& title, const std::string& why) {
        std::cout << "\n-. " << title << ": skipped, " << why << "\n";
    }

    int Finish() const {
        std::cout << "\n" << (m_failed == 0 ? "All " + std::to_string(m_steps) + " steps worked."
                                             : std::to_string(m_failed) + " of " +
                                                   std::to_string(m_steps) + " steps failed.")
                  << "\n";
        return m_failed == 0 ? kExitOk : kExitFailure;
    }

private:
    int m_steps = 0;
    int m_failed = 0;
};

}  // namespace

void AddDemoCommand(CLI::App& app, Context& context) {
    auto* command = app.add_subcommand("demo", "A short guided run over the rack: list, info, digital I/O, EEPROM, registers");
    command->callback([&context] {
        context.Prepare();
        const std::string path = rig::RackPathFromEnvironment();
        std::cout << "qeda demo on " << (path.empty() ? "the default rack" : path) << "\n";

        Demo demo;
        std::vector<QEDA_DevInfo> boards;
        demo.Step("The boards in the rack, sorted by device ID", "qeda list", [&] {
            boards = ListBoards();
            if (boards.empty()) Fail("the rack has no boards");
            ShowList(boards);
        });
        if (boards.empty()) {
            throw Failure(demo.Finish(), "nothing more to show without boards");
        }

        const QEDA_DevInfo& first = boards.front();
        demo.Step("The first board described", "qeda info " + NameOf(first), [&] { ShowInfo(first); });

        if (const auto* dio = Find(boards, [](const QEDA_DevInfo& b) { return b.DigitalOutputs > 0 && b.DigitalInputs > 0; })) {
            demo.Step("A digital I/O round trip on " + NameOf(*dio), "qeda dio write/outputs/read " + NameOf(*dio),
                      [&] { ShowDigitalRoundTrip(*dio); });
        } else {
            demo.Skip("A digital I/O round trip", "no board has both digital inputs and outputs");
        }

        const auto* variant = Find(boards, [](const QEDA_DevInfo& b) { return b.DeviceId == kVariantModel; });
        const QEDA_DevInfo& eeprom = variant != nullptr ? *variant : first;
        demo.Step("The serial EEPROM of " + NameOf(eeprom), "qeda eeprom read " + NameOf(eeprom) + " 0 8",
                  [&] { ShowEeprom(eeprom); });

        demo.Step("The first register of the interface window of " + NameOf(first),
                  "qeda regs read " + NameOf(first) + " BASE 0", [&] { ShowRegisters(first); });

        const int status = demo.Finish();
        if (status != kExitOk) {
            throw Failure(status, "the demo had failures");
        }
    });
}

}  // namespace qeda_tool
