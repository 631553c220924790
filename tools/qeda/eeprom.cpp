// qeda eeprom: the serial EEPROM of one board, word by word.
//
//   eeprom read BOARD ADDR [COUNT]   words ADDR.., one per line
//   eeprom write BOARD ADDR WORD     write one word and read it back
//   eeprom dump BOARD [--words N]    the first N words, eight to a row
//
// Boards with the 0x9030 PCI interface hold 256 words, the others 64. The
// driver masks an address to its EEPROM's size, so word 64 of a small
// EEPROM would silently be word 0: addresses are checked against the
// board's own size, and dump shows all of it unless told otherwise.
#include "tool.h"

#include <cstdio>
#include <iostream>
#include <memory>

namespace qeda_tool {

namespace {

constexpr uint32_t kMaxWords = 256;
constexpr uint32_t kWordsPerRow = 8;

struct Options {
    std::string board;
    std::string address;
    std::string count;  // read: COUNT; write: WORD; dump: --words
};

// The words of the board's EEPROM, by its PCI interface.
uint32_t EepromWords(const OpenBoard& board) {
    const auto entry = RackEntry(board.Name());
    return entry ? EepromWordsOf(*entry) : kMaxWords;
}

// Words first .. first + count - 1 must lie in the board's EEPROM.
void CheckRange(const OpenBoard& board, uint32_t first, uint32_t count) {
    const uint32_t words = EepromWords(board);
    if (first + count > words) {
        const std::string which = count > 1 ? "words " + std::to_string(first) + " to " +
                                                  std::to_string(first + count - 1) + " lie"
                                            : "word " + std::to_string(first) + " lies";
        UsageError(which + " past the EEPROM of " + board.Name().Text() + " (" +
                   std::to_string(words) + " words: 0-" + std::to_string(words - 1) + ")");
    }
}

uint16_t ReadWord(const OpenBoard& board, uint32_t address) {
    return static_cast<uint16_t>(QEDA_ReadEEPR(board.Handle(), static_cast<int32_t>(address)));
}

void Read(Context& context, const Options& o) {
    const BoardName name = ParseBoardName(o.board);
    const uint32_t address = ParseNumber(o.address, "EEPROM address", kMaxWords - 1);
    const uint32_t count = o.count.empty() ? 1 : ParseNumber(o.count, "word count", kMaxWords);
    if (address + count > kMaxWords) {
        UsageError("words " + o.address + " to " + std::to_string(address + count - 1) +
                   " run past the largest EEPROM (" + std::to_string(kMaxWords) + " words)");
    }
    context.Prepare();
    OpenBoard board(name);
    CheckRange(board, address, count);
    for (uint32_t k = 0; k < count; ++k) {
        std::cout << Hex(ReadWord(board, address + k)) << "\n";
    }
}

void Write(Context& context, const Options& o) {
    const BoardName name = ParseBoardName(o.board);
    const uint32_t address = ParseNumber(o.address, "EEPROM address", kMaxWords - 1);
    const uint32_t word = ParseNumber(o.count, "EEPROM word", 0xFFFF);
    context.Prepare();
    OpenBoard board(name);
    CheckRange(board, address, 1);
    if (QEDA_WriteEEPR(board.Handle(), static_cast<int32_t>(address), static_cast<int32_t>(word)) == 0) {
        Fail("the driver refused to write EEPROM word " + o.address + " of " + name.Text());
    }
    // A serial EEPROM can drop a write silently (write-protected, wrong
    // size); reading it back is the only way to know.
    const uint16_t readBack = ReadWord(board, address);
    if (readBack != word) {
        Fail("EEPROM word " + o.address + " of " + name.Text() + " reads " + Hex(readBack) +
             " after writing " + Hex(word));
    }
}

void Dump(Context& context, const Options& o) {
    const BoardName name = ParseBoardName(o.board);
    const uint32_t asked = o.count.empty() ? 0 : ParseNumber(o.count, "word count", kMaxWords);
    context.Prepare();
    OpenBoard board(name);
    const uint32_t words = o.count.empty() ? EepromWords(board) : asked;
    CheckRange(board, 0, words);
    for (uint32_t row = 0; row < words; row += kWordsPerRow) {
        char label[16];
        std::snprintf(label, sizeof label, "%3u:", row);
        std::cout << label;
        for (uint32_t k = row; k < words && k < row + kWordsPerRow; ++k) {
            std::cout << " " << Hex(ReadWord(board, k));
        }
        std::cout << "\n";
    }
}

CLI::App* AddBoard(CLI::App& parent, const char* name, const char* description, Options& o) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("BOARD", o.board, "The board, e.g. B101, B101:1, 0xC401")->required();
    return command;
}

}  // namespace

void AddEepromCommand(CLI::App& app, Context& context) {
    auto* eeprom = app.add_subcommand("eeprom", "Serial EEPROM words");
    eeprom->require_subcommand(1);

    auto read = std::make_shared<Options>();
    auto* readCommand = AddBoard(*eeprom, "read", "Read COUNT words (default 1) from ADDR, one per line", *read);
    readCommand->add_option("ADDR", read->address, "Word address (0-63, or 0-255 behind the 0x9030 interface)")->required();
    readCommand->add_option("COUNT", read->count, "Number of words");
    readCommand->callback([&context, read] { Read(context, *read); });

    auto write = std::make_shared<Options>();
    auto* writeCommand = AddBoard(*eeprom, "write", "Write WORD at ADDR and check it reads back", *write);
    writeCommand->add_option("ADDR", write->address, "Word address (0-63, or 0-255 behind the 0x9030 interface)")->required();
    writeCommand->add_option("WORD", write->count, "16-bit word")->required();
    writeCommand->callback([&context, write] { Write(context, *write); });

    auto dump = std::make_shared<Options>();
    auto* dumpCommand = AddBoard(*eeprom, "dump", "Print the EEPROM (or its first N words), eight to a row", *dump);
    dumpCommand->add_option("--words", dump->count, "How many words (default: the whole EEPROM, 64 words, or 256 behind the 0x9030 interface)")
        ->type_name("N");
    dumpCommand->callback([&context, dump] { Dump(context, *dump); });
}

}  // namespace qeda_tool
