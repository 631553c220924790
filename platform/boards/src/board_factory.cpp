// The model table and the assembly of a board from its parts.
#include "boards/board_factory.h"

#include "boards/counter_8254.h"
#include "boards/encoders.h"
#include "boards/int_channels.h"
#include "boards/lv_counters.h"
#include "boards/lv_pacer.h"
#include "boards/lv_scan.h"
#include "boards/rk_scan.h"
#include "boards/multi_counter.h"
#include "boards/pulse_generator.h"
#include "boards/pci_bridge.h"
#include "boards/potentiometer.h"
#include "boards/serial_eeprom.h"
#include "boards/waveform.h"

namespace boards {

namespace {

constexpr uint16_t kWaveformBoard = 0xB301;

constexpr uint16_t kRevisionWordNewer = 0x10;
constexpr uint16_t kRevisionMarkWord = 50;
constexpr uint8_t kMarkOlderGeneration = 1;
constexpr uint8_t kMarkNewer = 2;
constexpr unsigned kEepromBits9030 = 8;
constexpr unsigned kEepromBitsOther = 6;
constexpr unsigned kDaCalPortsPerRegister = 4;
constexpr uint16_t kInterruptChannelsModel = 0xB434;  // its part declares 1 + 0x18 anew

constexpr DioSpec Plain(unsigned window, uint32_t offset, unsigned inputs, unsigned outputs) {
    return DioSpec{DioLayout::Plain, window, offset, inputs, outputs};
}
constexpr DioSpec Banks(unsigned inputs, unsigned outputs) {
    return DioSpec{DioLayout::Banks16, 0, 0, inputs, outputs};
}
// 0xB502: the usage register beside the lines (window 4 + 0x4).
constexpr DioSpec kCounterBoardDio{DioLayout::Plain, 4, 0, 3, 3, 0x4};
constexpr DioSpec kPortPair{DioLayout::PortPair, 0, 0, 0, 0};
constexpr DioSpec kModular{DioLayout::Modular, 0, 0, 0, 0};
constexpr DioSpec kSplit{DioLayout::Split, 0, 0, 0, 0};
constexpr DioSpec kNoDio{};

constexpr AoSpec kNoAo{};
constexpr AoSpec Ao(unsigned channels, unsigned window, DaCoding coding) {
    return AoSpec{channels, window, 0, coding, std::nullopt};
}
constexpr AoSpec kAoRanged8{8, 2, 0, DaCoding::OffsetBinary16, 0x20, true, true};
constexpr AoSpec kAoRk8{8, 3, 0, DaCoding::TwosComplement16, std::nullopt, false, true};

constexpr DaCoding kTc12 = DaCoding::TwosComplement12;
constexpr DaCoding kOb12 = DaCoding::OffsetBinary12;
constexpr DaCoding kTc16 = DaCoding::TwosComplement16;
constexpr PotLayout kNoPots = PotLayout::None;
constexpr PotLayout kGroupPots = PotLayout::Groups;
constexpr PotLayout kDaCalPots = PotLayout::DaCalibration;
constexpr bool kPacer = true;
constexpr bool kNoPacer = false;
constexpr bool kIrq = true;
constexpr bool kNoIrq = false;

// model, bridge, interrupt, digital lines, analog outputs, potentiometers, pacer,
// analog-input converter and its channels
const ModelInfo kModels[] = {
    {0xB101, kBridge9050, kIrq, Plain(3, 0, 8, 8), Ao(2, 2, kTc12), kNoPots, kPacer, AdcLayout::Lv12, 16},
    {0xB102, kBridge9050, kIrq, Plain(3, 0, 8, 8), Ao(2, 2, kTc12), kNoPots, kPacer, AdcLayout::Lv12, 16},
    {0xB103, kBridge9050, kIrq, Plain(3, 0, 8, 8), Ao(2, 2, kTc12), kNoPots, kPacer, AdcLayout::Lv12, 16},
    {0xB104, kBridge9030, kIrq, Plain(3, 0, 8, 8), Ao(2, 2, kOb12), kGroupPots, kPacer, AdcLayout::Lv14, 16},
    {0xB201, kBridge9050, kIrq, Plain(3, 0, 8, 8), kNoAo, kNoPots, kPacer, AdcLayout::Lv16, 16},
    {0xB202, kBridge9050, kIrq, Plain(3, 0, 8, 8), kNoAo, kNoPots, kPacer, AdcLayout::Lv16, 16},
    {0xB203, kBridge9030, kIrq, Plain(3, 0, 16, 16), kNoAo, kNoPots, kPacer, AdcLayout::Lv203, 32},
    {0xB209, kBridge9030, kIrq, Plain(3, 0, 8, 8), kNoAo, kNoPots, kPacer, AdcLayout::Lv16, 16},
    {0xB301, kBridge9050, kIrq, kPortPair, kAoRanged8, kDaCalPots, kNoPacer},
    {0xB402, kBridge9050, kNoIrq, Banks(0, 64), kNoAo, kNoPots, kNoPacer},
    {0xB403, kBridge9050, kNoIrq, Banks(64, 0), kNoAo, kNoPots, kNoPacer},
    {0xB404, kBridge9050, kNoIrq, Banks(32, 32), kNoAo, kNoPots, kNoPacer},
    {0xB414, kBridge9030, kNoIrq, Banks(48, 48), kNoAo, kNoPots, kNoPacer},
    {0xB424, kBridge9050, kNoIrq, Plain(1, 0, 16, 16), kNoAo, kNoPots, kNoPacer},
    {0xB434, kBridge9030, kIrq, kModular, kNoAo, kNoPots, kNoPacer},
    {0xB501, kBridge9050, kNoIrq, Plain(3, 0, 0, 5), kNoAo, kNoPots, kNoPacer},
    {0xB502, kBridge9050, kNoIrq, kCounterBoardDio, kNoAo, kNoPots, kNoPacer},
    {0xC101, kBridge9050, kIrq, Plain(3, 0, 8, 8), Ao(2, 2, kTc12), kNoPots, kNoPacer, AdcLayout::Rk, 8},
    {0xC201, kBridge9050, kIrq, Plain(3, 0, 5, 5), kNoAo, kNoPots, kNoPacer, AdcLayout::Rk, 16},
    {0xC301, kBridge9050, kNoIrq, Plain(3, 0, 8, 8), Ao(6, 2, kTc12), kNoPots, kNoPacer},
    {0xC302, kBridge9030, kNoIrq, Plain(2, 0, 4, 4), kAoRk8, kNoPots, kNoPacer},
    {0xC401, kBridge9050, kNoIrq, kSplit, kNoAo, kNoPots, kNoPacer},
    {0xC501, kBridge9050, kNoIrq, kNoDio, kNoAo, kNoPots, kNoPacer},
};

constexpr ModelInfo kGeneric{0, kBridge9050, kIrq, Plain(3, 0, 32, 32), kNoAo, kNoPots, kNoPacer};

// The counting parts of each model.
enum class Counting : uint8_t {
    Lv32AndFrequency,  // 32-bit counters and frequency counter, window 4
    Lv32Only,          // 0xB301: window 4 + 0x10 is the waveform clock's
    RkPacerChip,       // one 8254 whose counters 1 and 2 are the pacer cascade
    RkChips4,          // four 8254s on the board's counter inputs 0-9
    EncodersAndPulses, // 0xB501
    TenCounters,       // 0xB502
};
struct CountingParts {
    uint16_t model;
    Counting parts;
};
constexpr CountingParts kCountingParts[] = {
    {0xB101, Counting::Lv32AndFrequency}, {0xB102, Counting::Lv32AndFrequency},
    {0xB103, Counting::Lv32AndFrequency}, {0xB104, Counting::Lv32AndFrequency},
    {0xB201, Counting::Lv32AndFrequency}, {0xB202, Counting::Lv32AndFrequency},
    {0xB301, Counting::Lv32Only},         {0xB501, Counting::EncodersAndPulses},
    {0xB502, Counting::TenCounters},      {0xC101, Counting::RkPacerChip},
    {0xC201, Counting::RkPacerChip},      {0xC501, Counting::RkChips4},
};
constexpr unsigned kChipWindow = 4;
constexpr unsigned kRkCounterChips = 4;

void AddCountingParts(Board& board) {
    for (const auto& row : kCountingParts) {
        if (row.model != board.Model()) continue;
        switch (row.parts) {
        case Counting::Lv32AndFrequency:
            board.AddPart<Counter32Pair>();
            board.AddPart<FrequencyCounter>();
            break;
        case Counting::Lv32Only:
            board.AddPart<Counter32Pair>();
            break;
        case Counting::RkPacerChip:
            board.AddPart<Counter8254>(kChipWindow, 0u, Counter8254::RkPacerCascade());
            break;
        case Counting::RkChips4:
            for (unsigned k = 0; k < kRkCounterChips; ++k) {
                board.AddPart<Counter8254>(kChipWindow, Counter8254::kChipStride * k,
                                           Counter8254::BoardInputs(Counter8254::kCounters * k));
            }
            break;
        case Counting::EncodersAndPulses:
            board.AddPart<Encoders>();
            board.AddPart<PulseGenerator>();
            break;
        case Counting::TenCounters:
            board.AddPart<MultiCounter>();
            break;
        }
    }
}

// Registers the driver already programs on boards whose function part is
// still to come (counters, encoders, pulse generator, waveform, interrupt
// channels). They are declared first, so that the part that comes to own
// one replaces its entry by declaring it; remove the row then.
enum class Pending : uint8_t { Output, Trigger, Control };
struct PendingRegister {
    uint16_t model;
    unsigned window;
    uint32_t offset;
    Pending kind;
    uint8_t widths;
    const char* name;
};
constexpr uint8_t kW32 = kWidth32;
const PendingRegister kPendingRegisters[] = {
    // 0xB434: the input-change interrupt's control and status.
    {0xB434, 1, 0x18, Pending::Control, kW32, "input interrupt control/status"},
};

void DeclarePendingRegisters(Board& board) {
    for (const auto& r : kPendingRegisters) {
        if (r.model != board.Model()) {
            continue;
        }
        switch (r.kind) {
        case Pending::Output:
            board.Declare(r.window, r.offset, RegSpec::Output(r.name, {}, r.widths));
            break;
        case Pending::Trigger:
            board.Declare(r.window, r.offset, RegSpec::Trigger(r.name, {}, r.widths));
            break;
        case Pending::Control:
            board.Declare(r.window, r.offset, RegSpec::Latch(r.name, r.widths));
            break;
        }
    }
}

// Start-up writes the 64-line board's first output group (window 1 + 0x0
// and + 0x4) on every model before it has read the model code. Where a
// board has nothing writable there the writes go nowhere, as on the
// hardware.
constexpr uint32_t kProvisionalClear[] = {0x0, 0x4};

std::vector<WindowSpec> DefaultWindows(AccessMode access) {
    const WindowKind kind = access == AccessMode::Memory ? WindowKind::Memory : WindowKind::Port;
    return std::vector<WindowSpec>(kDefaultWindowCount, WindowSpec{kind, kDefaultWindowLength, -1});
}

// Conversion times fit the waits of a single conversion: the channel
// settles within 5 us (LV) or 10 us (RK) and converts within 0.8 us or
// 2.5 us.
void AddConverter(Board& board, const ModelInfo& info) {
    LvConverterSpec lv;
    lv.channels = info.analogInputs;
    switch (info.adc) {
    case AdcLayout::None:
        return;
    case AdcLayout::Rk:
        board.AddPart<RkConverter>(RkConverterSpec{info.analogInputs});
        return;
    case AdcLayout::Lv12:
        break;
    case AdcLayout::Lv14:
        lv.coding = AdCoding::TwosComplement14;
        break;
    case AdcLayout::Lv16:
        lv.coding = AdCoding::TwosComplement16;
        break;
    case AdcLayout::Lv203:
        lv.coding = AdCoding::TwosComplement16;
        lv.amplifier = kAmplifierB203;
        lv.rangeShift = 6;
        break;
    }
    board.AddPart<LvConverter>(lv);
}

}  // namespace

const ModelInfo* FindModel(uint16_t model) {
    for (const auto& info : kModels) {
        if (info.model == model) {
            return &info;
        }
    }
    return nullptr;
}

ModelInfo DefaultsFor(uint16_t model) {
    if (const ModelInfo* info = FindModel(model)) {
        return *info;
    }
    ModelInfo generic = kGeneric;
    generic.model = model;
    return generic;
}

std::vector<uint16_t> KnownModels() {
    std::vector<uint16_t> models;
    for (const auto& info : kModels) {
        models.push_back(info.model);
    }
    return models;
}

uint8_t RevisionMark(const Board& board) {
    if (board.RevisionWord() >= kRevisionWordNewer) {
        return kMarkNewer;
    }
    const auto* eeprom = board.FindPart<SerialEeprom>();
    const uint16_t word = eeprom ? eeprom->Word(kRevisionMarkWord) : 0xFFFF;
    return static_cast<uint8_t>(256 - (word & 0xFF));
}

std::unique_ptr<Board> MakeBoard(const BoardConfig& config, VirtualClock& clock) {
    return MakeBoard(config, clock, nullptr);
}

std::unique_ptr<Board> MakeBoard(const BoardConfig& config, VirtualClock& clock,
                                 std::shared_ptr<const BoardDirectory> boards) {
    const ModelInfo info = DefaultsFor(config.model);

    BoardIdentity identity;
    identity.deviceId = config.bridge.value_or(info.bridge);
    identity.subsystemId = config.model;
    identity.revision = config.revision.value_or(kDefaultRevision);
    identity.programmingInterface = config.programmingInterface.value_or(0);

    const AccessMode access = config.access.value_or(AccessMode::Ports);
    auto windows = config.windows.empty() ? DefaultWindows(access) : config.windows;
    auto board = std::make_unique<Board>(clock, identity, std::move(windows),
                                         config.interrupt.value_or(info.interrupt));
    for (const auto which : config.failingProperties) {
        board->FailProperty(which);
    }
    for (const auto& [which, value] : config.properties) {
        board->SetProperty(which, value);
    }

    DeclarePendingRegisters(*board);
    board->AddPart<PciBridge>();
    auto& eeprom = board->AddPart<SerialEeprom>(
        identity.deviceId == kBridge9030 ? kEepromBits9030 : kEepromBitsOther);
    for (const auto& [address, word] : config.eeprom) {
        eeprom.SetWord(address, word);
    }

    // The generation is a property of the board, fixed at power-up from its
    // configuration revision and EEPROM: a later rewrite of word 50 changes
    // what start-up software reads, not where the board's lines sit.
    const bool older = RevisionMark(*board) == kMarkOlderGeneration;
    auto& dio = board->AddPart<DigitalIo>(info.dio, older, config.modules);
    dio.SetInputs(config.inputs);
    if (config.model == kInterruptChannelsModel) {
        board->AddPart<IntChannels>();
    }

    // The trimming potentiometers go first: the outputs they trim look them up.
    switch (info.pots) {
    case PotLayout::None:
        break;
    case PotLayout::Groups:
        board->AddPart<PotentiometerPorts>(kPotGroupWindow, kPotGroupOffset, 0u);
        break;
    case PotLayout::DaCalibration:
        board->AddPart<PotentiometerPorts>(kDaCalWindow, kDaCalLowOffset, 0u);
        board->AddPart<PotentiometerPorts>(kDaCalWindow, kDaCalHighOffset, kDaCalPortsPerRegister);
        break;
    }
    if (info.ao.channels > 0) {
        board->AddPart<AnalogOutputs>(info.ao);
    }
    if (info.lvPacer) {
        board->AddPart<LvPacer>();
    }
    AddConverter(*board, info);
    if (const LvScanSpec* scan = FindLvScanSpec(config.model)) {
        if (auto* converter = board->FindPart<LvConverter>()) board->AddPart<LvScan>(*scan, *converter);
    }
    if (auto* converter = board->FindPart<RkConverter>()) {
        // The RK boards start conversions on counter 2 of their first
        // counter chip (the pacer cascade) or on the rack's external clock.
        Board* self = board.get();
        board->AddPart<RkScan>(*converter, [self]() -> const LogicSignal* {
            const auto* chip = self->FindPart<Counter8254>(0);
            return chip != nullptr ? &chip->Output(2) : nullptr;
        });
    }
    // Last: the counting parts add their sides to registers that others
    // declare in the same windows (the LV pacer's clocks, the scan counter).
    AddCountingParts(*board);
    if (auto* scan = board->FindPart<RkScan>()) {
        if (auto* chip = board->FindPart<Counter8254>(0)) chip->AddChangeListener([scan] { scan->PacerChanged(); });
    }
    // After the counters: on 0xB301 the waveform clocks share window 4 with
    // the 32-bit counters and add their sides to those registers.
    if (config.model == kWaveformBoard) {
        board->AddPart<WaveformPlayer>();
    }
    for (const uint32_t offset : kProvisionalClear) {
        board->IgnoreWrites(1, offset, "start-up's provisional output clear");
    }
    InstallSignals(board->Signals(), config.signals, std::move(boards));
    return board;
}

}  // namespace boards
