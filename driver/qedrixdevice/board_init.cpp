// Board start-up, second half: with the windows found and the board
// identified, put it into its idle state. Register clears, the analog-input
// data mask, the board generation, and then each model's own recipe:
// pacer at a 10 kHz default, analog outputs at their rest value,
// calibration potentiometers loaded from the EEPROM, counter and encoder
// controls cleared, digital outputs off.
//
// Runs at every start and again on a wake from S2, S3 or S4 (the board lost
// power; its windows are the old ones). The serial transfers take m_RegLock
// themselves, so nothing here holds it.
#include "qedrixdevice.h"

namespace {

// ---- Registers start-up writes ---------------------------------------------------
constexpr unsigned kControlWindow = 1;
// Window 1 + 0x00 of the analog boards: writing clears the board's
// interrupt request.
constexpr uint32_t kIntRequestClear = 0x00;
// 0xB434, window 1: + 0x10 reads module slot 0's code, + 0x18 is the input
// interrupt's control and status.
constexpr uint32_t kDiModuleSlot0 = 0x10;
constexpr uint32_t kDiIntControl = 0x18;
// 0xB501, window 2: encoder control nibbles, encoder modes, pulse-generator
// control nibbles.
constexpr unsigned kEncWindow = 2;
constexpr uint32_t kEncControl = 0x20;
constexpr uint32_t kEncModes = 0x24;
constexpr uint32_t kPgControl = 0x28;
// 0xB502: mode bits A (window 4 + 0x08), mode bits B (window 3 + 0x00),
// clear strobe (window 4 + 0x0C).
constexpr unsigned kMcWindow = 4;
constexpr uint32_t kMcModeA = 0x08;
constexpr uint32_t kMcClear = 0x0C;
constexpr unsigned kMcModeBWindow = 3;
constexpr uint32_t kMcModeB = 0x00;
// 0xC302, window 3 + 0x04: read once after the outputs settle.
constexpr unsigned kAoRkWindow = 3;
constexpr uint32_t kAoRkAck = 0x04;

// ---- Values -------------------------------------------------------------------------
constexpr uint16_t kMask12 = 0x0FFF;
constexpr uint16_t kMask14 = 0x3FFF;
constexpr uint16_t kMask16 = 0xFFFF;

// The board generation: a configuration revision word of 0x10 or more is a
// current board; below that the board carries its mark in EEPROM word 50.
constexpr uint16_t kRevisionCurrent = 0x10;
constexpr uint8_t kMinverCurrent = 2;
constexpr uint8_t kRevisionMarkWord = 50;

constexpr uint32_t kKeepRate = 0;             // a recipe that leaves m_MaxSampleRate alone
constexpr uint32_t kDefaultPacerChannels = 2;
constexpr uint32_t kDefaultPacerRate = 10000;
constexpr uint32_t kRest12 = 2048;            // 0 V of a 12-bit offset-binary digit
constexpr uint32_t kRest16 = 0x8000;          // 0 V of a 16-bit offset-binary code
constexpr unsigned kCalibratedChannels = 8;
constexpr uint32_t kCalibration10V = 0;       // EEPROM set of the +-10 V range
constexpr unsigned kEncoderChannels = 4;
constexpr uint32_t kEncCounting = 0x4;        // control nibble: the channel counts
constexpr unsigned kAoRkChannels = 8;
constexpr ULONG kAoRkSettleUs = 5;

// ---- Per-model tables ------------------------------------------------------------------

// Registers zeroed first, in table order.
struct RegisterClear {
    uint16_t model;
    unsigned window;
    uint32_t offset;
};
const RegisterClear kRegisterClears[] = {
    {0xC101, kControlWindow, kIntRequestClear},
    {0xC201, kControlWindow, kIntRequestClear},
    {0xB101, kControlWindow, kIntRequestClear},
    {0xB102, kControlWindow, kIntRequestClear},
    {0xB103, kControlWindow, kIntRequestClear},
    {0xB201, kControlWindow, kIntRequestClear},
    {0xB202, kControlWindow, kIntRequestClear},
    {0xB203, kControlWindow, kIntRequestClear},
    {0xB434, kControlWindow, kDiModuleSlot0},
    {0xB434, kControlWindow, kDiIntControl},
};

// Analog-input data masks of the boards whose converter is wider than 12
// bits; every other board masks to 12.
struct AdMask {
    uint16_t model;
    uint16_t mask;
};
const AdMask kAdMasks[] = {
    {0xB201, kMask16}, {0xB202, kMask16}, {0xB203, kMask16}, {0xB209, kMask16}, {0xB104, kMask14},
};

// Steps a recipe needs beyond the common ones.
void LoadTrimPots(QedrixDevice& dev);
void LoadOutputCalibration(QedrixDevice& dev);
void ParkEncodersAndPulses(QedrixDevice& dev);
void ClearMultiCounter(QedrixDevice& dev);
void SettleRkOutputs(QedrixDevice& dev);

// A model's idle state, applied in this order: its own steps (`prepare`),
// the maximum sampling rate, the 10 kHz default pacer, the rest value on
// outputs 0 .. restOutputs - 1, and last the digital-output groups cleared
// (group 0, then group 1 when there are two). Models without a row get none
// of it.
struct StartRecipe {
    uint16_t model;
    uint32_t maxSampleRate = kKeepRate;
    void (*prepare)(QedrixDevice&) = nullptr;
    bool defaultPacer = false;
    unsigned restOutputs = 0;
    uint32_t restCode = kRest12;
    unsigned outputGroups = 1;
};
const StartRecipe kStartRecipes[] = {
    {.model = 0xB101, .maxSampleRate = 110000, .defaultPacer = true, .restOutputs = 2},
    {.model = 0xB102, .maxSampleRate = 210000, .defaultPacer = true, .restOutputs = 2},
    {.model = 0xB103, .maxSampleRate = 300000, .defaultPacer = true, .restOutputs = 2},
    {.model = 0xB104, .maxSampleRate = 375000, .prepare = &LoadTrimPots, .defaultPacer = true, .restOutputs = 2},
    {.model = 0xB201, .maxSampleRate = 100000, .defaultPacer = true},
    {.model = 0xB202, .maxSampleRate = 187500, .defaultPacer = true},
    {.model = 0xB203, .maxSampleRate = 100000, .defaultPacer = true},
    {.model = 0xB301, .prepare = &LoadOutputCalibration, .restOutputs = 8, .restCode = kRest16},
    {.model = 0xB402, .outputGroups = 2},
    {.model = 0xB404},
    {.model = 0xB414, .outputGroups = 2},
    {.model = 0xB424},
    {.model = 0xB434},
    {.model = 0xB501, .prepare = &ParkEncodersAndPulses},
    {.model = 0xB502, .prepare = &ClearMultiCounter},
    {.model = 0xC101, .restOutputs = 2},
    {.model = 0xC301, .restOutputs = 6},
    {.model = 0xC302, .prepare = &SettleRkOutputs},
    {.model = 0xC401},
};

template <class Row, size_t N>
const Row* FindRow(const Row (&rows)[N], uint16_t model) {
    for (const Row& row : rows)
        if (row.model == model) return &row;
    return nullptr;
}

// ---- Steps of single models -----------------------------------------------------------------

// 0xB104: the four trim-group potentiometer pairs from the EEPROM.
void LoadTrimPots(QedrixDevice& dev) {
    dev.LoadPotPairA(0);
    dev.LoadPotPairA(1);
    dev.LoadPotPairB(0);
    dev.LoadPotPairB(1);
}

// 0xB301: every channel to +-10 V with its calibration, then the range word.
void LoadOutputCalibration(QedrixDevice& dev) {
    for (unsigned c = 0; c < kCalibratedChannels; ++c) {
        dev.m_DaRange[c] = 0;
        dev.LoadDaCalibration(c, kCalibration10V);
    }
    dev.WriteDaRangeBits();
}

// 0xB501: the four encoders start counting one after the other, their
// modes and every pulse generator cleared.
void ParkEncodersAndPulses(QedrixDevice& dev) {
    dev.m_EncConfig = 0;
    for (unsigned ch = 0; ch < kEncoderChannels; ++ch) {
        dev.m_EncConfig = (dev.m_EncConfig & ~(0xFu << (4 * ch))) | (kEncCounting << (4 * ch));
        dev.WriteReg32(dev.Reg(kEncWindow, kEncControl), dev.m_EncConfig);
    }
    dev.WriteReg32(dev.Reg(kEncWindow, kEncModes), 0);
    dev.m_PgControl = 0;
    dev.WriteReg32(dev.Reg(kEncWindow, kPgControl), 0);
}

// 0xB502: every counter in mode 2 and cleared.
void ClearMultiCounter(QedrixDevice& dev) {
    dev.m_McModeA = 0;
    dev.m_McModeB = 0;
    dev.WriteReg32(dev.Reg(kMcWindow, kMcModeA), 0);
    dev.WriteReg32(dev.Reg(kMcModeBWindow, kMcModeB), 0);
    dev.WriteReg32(dev.Reg(kMcWindow, kMcClear), 0);
}

// 0xC302: its converters need time between writes and a read once they
// have all settled.
void SettleRkOutputs(QedrixDevice& dev) {
    for (unsigned c = 0; c < kAoRkChannels; ++c) {
        dev.WriteDaChannel(c, 0);
        KeStallExecutionProcessor(kAoRkSettleUs);
    }
    KeStallExecutionProcessor(kAoRkSettleUs);
    (void)dev.ReadReg32(dev.Reg(kAoRkWindow, kAoRkAck));
}

void RunRecipe(QedrixDevice& dev, const StartRecipe& recipe) {
    if (recipe.prepare != nullptr) recipe.prepare(dev);
    if (recipe.maxSampleRate != kKeepRate) dev.m_MaxSampleRate = recipe.maxSampleRate;
    if (recipe.defaultPacer) dev.ProgramBurstPacer(kDefaultPacerChannels, kDefaultPacerRate, false);
    for (unsigned c = 0; c < recipe.restOutputs; ++c) dev.WriteDaChannel(c, recipe.restCode);
    for (unsigned g = 0; g < recipe.outputGroups; ++g) dev.WriteDoGroup(g, 0);
}

// (256 - low byte) mod 256: 0xFF gives 1, 0xFE gives 2.
uint8_t RevisionMark(uint16_t word) { return static_cast<uint8_t>(0x100 - (word & 0xFF)); }

}  // namespace

void QedrixDevice::InitializeBoard() {
    for (const RegisterClear& clear : kRegisterClears)
        if (clear.model == m_DeviceId) WriteReg32(Reg(clear.window, clear.offset), 0);

    const AdMask* mask = FindRow(kAdMasks, m_DeviceId);
    m_AdMask = mask != nullptr ? mask->mask : kMask12;

    m_Minver = m_Revision >= kRevisionCurrent ? kMinverCurrent : RevisionMark(ReadEepromWord(kRevisionMarkWord));

    if (const StartRecipe* recipe = FindRow(kStartRecipes, m_DeviceId)) RunRecipe(*this, *recipe);
}
