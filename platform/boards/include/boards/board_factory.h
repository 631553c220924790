// Builds a board of any model of the family from its functional parts.
//
// A BoardConfig mirrors the keys of a rack file entry; every field but the
// model has a per-model default (the model table in board_factory.cpp):
//   access     Ports: all five windows in port space; Memory: all in memory
//   bridge     device ID of the PCI interface: 0x9030 on 0xB104, 0xB203,
//              0xB209, 0xB414, 0xB434 and 0xC302, 0x9050 on the others.
//              0x9030 gives the EEPROM eight address bits, anything else six
//   revision   0x10 (configuration offset 0x08); below 0x10 the board tells
//              its generation through EEPROM word 50
//   interrupt  true, except on 0xB402, 0xB403, 0xB404, 0xB414, 0xB424,
//              0xB501, 0xB502, 0xC301, 0xC302, 0xC401 and 0xC501
//   eeprom     words to preset; all others read 0xFFFF
//   modules    module codes for the two slots of the modular digital board;
//              an empty slot has no module
//   inputs     digital input lines that are on, as applications number them
//   windows    explicit windows in BAR order (default: five of 0x100 bytes)
//   properties device property queries to fail or to answer with a value
//   signals    sources on the analog inputs, logic inputs and encoders; a
//              digital line in `inputs` is a constant "on" source beneath them
// Unknown model codes get a generic board: the bridge, the EEPROM and 32
// digital lines at window 3 + 0x0.
#pragma once

#include <boards/analog_output.h>
#include <boards/board.h>
#include <boards/digital_io.h>
#include <boards/lv_converter.h>
#include <boards/rk_converter.h>
#include <boards/signal_sources.h>
#include <boards/virtual_clock.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace boards {

enum class AccessMode : uint8_t { Ports, Memory };

// Which potentiometer ports a model carries.
enum class PotLayout : uint8_t {
    None,
    Groups,         // window 2 + 0x08, groups 0-3
    DaCalibration,  // window 3 + 0x20 (channels 0-3) and + 0x24 (channels 4-7)
};

// Which analog-input converter a model carries.
enum class AdcLayout : uint8_t {
    None,
    Lv12,   // 12-bit offset binary, gains 10/5/2/1 V, bipolar bit
    Lv14,   // 0xB104: 14-bit two's complement
    Lv16,   // 16-bit two's complement
    Lv203,  // 0xB203: 16-bit, 32 channels, always bipolar, 10/5/2.5/1.25 V
    Rk,     // RK converter: 12-bit in two halves, always bipolar
};

struct BoardConfig {
    uint16_t model = 0;
    std::optional<AccessMode> access;
    std::optional<uint16_t> bridge;
    std::optional<uint8_t> revision;
    std::optional<uint8_t> programmingInterface;
    std::optional<bool> interrupt;
    std::map<uint16_t, uint16_t> eeprom;
    DigitalIo::Modules modules;
    std::set<unsigned> inputs;
    std::vector<WindowSpec> windows;
    std::set<hw::DeviceProperty> failingProperties;
    std::map<hw::DeviceProperty, uint32_t> properties;
    SignalSpecs signals;
};

struct ModelInfo {
    uint16_t model;
    uint16_t bridge;
    bool interrupt;
    DioSpec dio;
    AoSpec ao;
    PotLayout pots;
    bool lvPacer;  // analog-input pacer registers of the LV family
    AdcLayout adc = AdcLayout::None;
    unsigned analogInputs = 0;
};

constexpr uint16_t kBridge9030 = 0x9030;
constexpr uint16_t kBridge9050 = 0x9050;
constexpr uint8_t kDefaultRevision = 0x10;
constexpr unsigned kDefaultWindowCount = 5;

// Potentiometer registers.
constexpr unsigned kPotGroupWindow = 2;
constexpr uint32_t kPotGroupOffset = 0x08;
constexpr unsigned kDaCalWindow = 3;
constexpr uint32_t kDaCalLowOffset = 0x20;   // channels 0-3
constexpr uint32_t kDaCalHighOffset = 0x24;  // channels 4-7

// The model table entry, or null for a code the family does not have.
const ModelInfo* FindModel(uint16_t model);
// Defaults for any code: the table entry, or the generic board.
ModelInfo DefaultsFor(uint16_t model);
std::vector<uint16_t> KnownModels();

std::unique_ptr<Board> MakeBoard(const BoardConfig& config, VirtualClock& clock);
// Sources that name another board (wired outputs, pulse trains) find it in
// `boards` when they are read.
std::unique_ptr<Board> MakeBoard(const BoardConfig& config, VirtualClock& clock,
                                 std::shared_ptr<const BoardDirectory> boards);

// The board's revision mark as start-up software derives it: 2 when the
// configuration revision word is 0x10 or more, else the two's complement of
// the low byte of EEPROM word 50 (0xFF gives 1). A mark of 1 means the older
// generation, whose digital lines sit in window 3.
uint8_t RevisionMark(const Board& board);

}  // namespace boards
