// Analog output value registers, the range word and the calibration trim.
#include "boards/analog_output.h"

#include "boards/potentiometer.h"
#include "boards/serial_eeprom.h"

#include <algorithm>

namespace boards {

namespace {

// Turns the codes written to the output registers into volts over virtual time. A value write
// stores its code and calls Update, which derives the channel's voltage from the coding, the range
// bit and, on calibrated boards, the factory words and potentiometer wipers, then hands it to that
// channel's DaOutputLine. Range writes and potentiometer loads recompute from the stored codes by
// the same route. Codes and write counts are read under the board's lock, while each line guards
// its change history with its own mutex.
struct CodingInfo {
    DaCoding coding;
    unsigned bits;
    bool offsetBinary;
};

constexpr CodingInfo kCodings[] = {
    {DaCoding::TwosComplement12, 12, false},
    {DaCoding::OffsetBinary12, 12, true},
    {DaCoding::OffsetBinary16, 16, true},
    {DaCoding::TwosComplement16, 16, false},
};

// A coding missing from the table gets the first entry, 12-bit two's complement.
const CodingInfo& Info(DaCoding coding) {
    for (const auto& info : kCodings) {
        if (info.coding == coding) {
            return info;
        }
    }
    return kCodings[0];
}

// 0xB301's other registers.
constexpr uint32_t kLatchRead0 = 0x20;   // read after a write of channel 0
constexpr uint32_t kPreWrite = 0x24;     // written 0; read after a write of channel 1
constexpr uint32_t kControl = 0x28;
constexpr unsigned kWaveformClockWindow = 4;
constexpr uint32_t kWaveformClock = 0x10;

// Factory calibration words.
constexpr uint16_t kWord10V = 50;
constexpr uint16_t kWord5V = 58;
constexpr uint16_t kWord10V9030 = 68;
constexpr uint16_t kWord5V9030 = 76;
constexpr uint16_t kBridge9030 = 0x9030;
// Channels 0 to 5 have a word per range; from channel 6 on, the 10 V word serves both.
constexpr unsigned kFirstWithout5VWord = 6;
constexpr unsigned kCalibratedChannels = 8;
constexpr unsigned kPortsPerPotRegister = 4;

}  // namespace

// ---- Output line -----------------------------------------------------------------

double DaOutputLine::VoltsAt(uint64_t tNs) const {
    std::lock_guard lock(m_mutex);
    // Finds the first change later than tNs, so a change exactly at tNs already counts. With
    // changes at 100 and 200, a query at 200 gives the second voltage, one at 150 the first, and
    // one at 50 gives m_before.
    auto after = std::upper_bound(m_changes.begin(), m_changes.end(), tNs,
                                  [](uint64_t t, const auto& change) { return t < change.first; });
    return after == m_changes.begin() ? m_before : std::prev(after)->second;
}

void DaOutputLine::ForEachChange(uint64_t t0Ns, uint64_t t1Ns,
                                 const std::function<void(uint64_t, double)>& fn) const {
    // Matches are copied out so that fn runs without the mutex; it can then query this same line
    // without deadlocking.
    std::vector<std::pair<uint64_t, double>> hits;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& change : m_changes) {
            if (change.first > t0Ns && change.first <= t1Ns) hits.push_back(change);
        }
    }
    for (const auto& [t, v] : hits) fn(t, v);
}

// Times must not decrease from call to call: entries are appended, and the binary search in
// VoltsAt needs them sorted.
void DaOutputLine::Drive(uint64_t tNs, double volts) {
    std::lock_guard lock(m_mutex);
    const double last = m_changes.empty() ? m_before : m_changes.back().second;
    if (volts == last) return;
    // Several changes at one instant collapse into the last, which keeps one entry per time.
    if (!m_changes.empty() && m_changes.back().first == tNs) {
        m_changes.back().second = volts;
        return;
    }
    m_changes.emplace_back(tNs, volts);
    if (m_changes.size() > kHistory) {
        // The dropped change's voltage becomes the value before the history, so queries between it
        // and the next entry stay right.
        m_before = m_changes.front().second;
        m_changes.pop_front();
    }
}

// ---- Outputs ------------------------------------------------------------------------

AnalogOutputs::AnalogOutputs(Board& board, const AoSpec& spec)
    : m_board(board), m_spec(spec), m_writes(spec.channels, 0), m_codes(spec.channels, 0) {
    for (unsigned ch = 0; ch < m_spec.channels; ++ch) {
        m_lines.push_back(std::make_unique<DaOutputLine>());
        const uint32_t offset = m_spec.offset + kChannelStride * ch;
        auto drive = [this, ch](const RegCycle& c) {
            // Counted before the gate is asked, so WriteCount includes refused writes. A refused
            // write leaves both the stored code and the line as they were.
            ++m_writes[ch];
            if (m_gate && !m_gate(ch)) return;
            m_codes[ch] = c.Merged();
            Update(ch);
        };
        // A read completes a write on the boards that are read; it returns
        // nothing of the value.
        m_board.Declare(m_spec.window, offset,
                        m_spec.readable
                            ? RegSpec::Control("output value", [](const RegCycle&) { return 0u; }, drive, kWidth32)
                            : RegSpec::Output("output value", drive, kWidth32));
    }
    if (m_spec.rangeOffset) {
        // On 0xB301 the same offset is read after a write of channel 0.
        m_board.Declare(m_spec.window, *m_spec.rangeOffset,
                        RegSpec::Control("range word / channel 0 latch", [](const RegCycle&) { return 0u; },
                                         [this](const RegCycle&) { UpdateAll(); }, kWidth32));
    }
    if (m_spec.calibrated) {
        m_board.Declare(m_spec.window, kPreWrite,
                        RegSpec::Control("write prepare / channel 1 latch", [](const RegCycle&) { return 0u; },
                                         [](const RegCycle&) {}, kWidth32));
        m_board.Declare(m_spec.window, kControl, RegSpec::Output("output control", {}, kWidth32));
        m_board.Declare(kWaveformClockWindow, kWaveformClock,
                        RegSpec::Output("waveform clock control", {}, kWidth32));
        const bool bridge9030 = m_board.BridgeId() == kBridge9030;
        // The words are read once, here, so the EEPROM part has to be on the board before this
        // one. Without it each word is 0xFFFF.
        const auto* eeprom = m_board.FindPart<SerialEeprom>();
        for (unsigned ch = 0; ch < kCalibratedChannels; ++ch) {
            const auto wide = static_cast<uint16_t>((bridge9030 ? kWord10V9030 : kWord10V) + ch);
            const auto narrow = static_cast<uint16_t>((bridge9030 ? kWord5V9030 : kWord5V) + ch);
            m_factory[ch][0] = eeprom ? eeprom->Word(wide) : 0xFFFF;
            m_factory[ch][1] = ch >= kFirstWithout5VWord ? m_factory[ch][0] : (eeprom ? eeprom->Word(narrow) : 0xFFFF);
        }
        for (size_t i = 0; auto* pots = m_board.FindPart<PotentiometerPorts>(i); ++i) {
            pots->SetLoadListener([this](unsigned port, unsigned, uint8_t) {
                if (port < m_spec.channels) Update(port);
            });
        }
    }
    // Code 0 is not 0 V in offset binary but minus full scale, so the lines are driven once before
    // they are published.
    UpdateAll();
    for (unsigned ch = 0; ch < m_spec.channels; ++ch) {
        m_board.Signals().SetAnalogOutput(ch, m_lines[ch].get());
    }
}

AnalogOutputs::~AnalogOutputs() {
    // The signals hold raw pointers to the lines, so they are withdrawn before m_lines is
    // destroyed.
    for (unsigned ch = 0; ch < m_spec.channels; ++ch) {
        m_board.Signals().SetAnalogOutput(ch, nullptr);
    }
}

uint32_t AnalogOutputs::Code(unsigned channel) const {
    if (channel >= m_spec.channels) {
        return 0;
    }
    // Codes are stored as written; only the converter's bits count, 0xFFF for a 12-bit coding.
    const uint32_t mask = (1u << Info(m_spec.coding).bits) - 1;
    auto guard = m_board.Lock();
    return m_codes[channel] & mask;
}

uint64_t AnalogOutputs::WriteCount(unsigned channel) const {
    auto guard = m_board.Lock();
    return channel < m_spec.channels ? m_writes[channel] : 0;
}

bool AnalogOutputs::ReducedRange(unsigned channel) const {
    return m_spec.rangeOffset && Bit(m_board.Latch(m_spec.window, *m_spec.rangeOffset), channel);
}

double AnalogOutputs::FullScale(unsigned channel) const {
    return ReducedRange(channel) ? kReducedScaleVolts : kFullScaleVolts;
}

// Codes span -full scale .. +full scale over the converter's range.
double AnalogOutputs::IdealVolts(unsigned channel) const { return IdealVoltsForCode(channel, Code(channel)); }

// For 12 bits, half is 2048. Code 3072 in offset binary gives 1024/2048, half of full scale; in
// two's complement it is -1024, minus half. The highest positive step is 2047/2048, just short of
// full scale.
double AnalogOutputs::IdealVoltsForCode(unsigned channel, uint32_t rawCode) const {
    const CodingInfo& info = Info(m_spec.coding);
    const int32_t half = 1 << (info.bits - 1);
    const auto code = static_cast<int32_t>(rawCode & ((1u << info.bits) - 1));
    const int32_t signedCode = code >= half ? code - 2 * half : code;
    const int32_t centred = info.offsetBinary ? code - half : signedCode;
    return FullScale(channel) * static_cast<double>(centred) / static_cast<double>(half);
}

uint16_t AnalogOutputs::FactoryWord(unsigned channel) const {
    return channel < kCalibratedChannels ? m_factory[channel][ReducedRange(channel) ? 1 : 0] : 0;
}

double AnalogOutputs::Volts(unsigned channel) const {
    // Held across both calls so that code, range and wipers belong to one state. Both callees lock
    // again, so the board's lock has to be recursive.
    auto guard = m_board.Lock();
    return VoltsForCode(channel, Code(channel));
}

double AnalogOutputs::VoltsForCode(unsigned channel, uint32_t code) const {
    auto guard = m_board.Lock();
    const double ideal = IdealVoltsForCode(channel, code);
    if (!m_spec.calibrated || channel >= kCalibratedChannels) {
        return ideal;
    }
    const auto* pots = m_board.FindPart<PotentiometerPorts>(channel / kPortsPerPotRegister);
    if (pots == nullptr) {
        return ideal;
    }
    const uint16_t word = FactoryWord(channel);
    // The factory word holds the gain wiper setting in its high byte and the offset setting in its
    // low byte; wipers at those settings give the ideal voltage. With word 0x8040 and wipers 0x82
    // and 0x3F, gain is +2 steps and offset -1. The int conversions keep negative differences from
    // wrapping.
    const int gainSteps = int{pots->Wiper(channel, 0)} - int{static_cast<uint8_t>(word >> 8)};
    const int offsetSteps = int{pots->Wiper(channel, 1)} - int{static_cast<uint8_t>(word & 0xFF)};
    return ideal * (1.0 + kGainPerStep * gainSteps) + kOffsetPerStep * offsetSteps;
}

void AnalogOutputs::SetWriteGate(std::function<bool(unsigned)> gate) {
    auto guard = m_board.Lock();
    m_gate = std::move(gate);
}

void AnalogOutputs::Update(unsigned channel) {
    m_lines[channel]->Drive(m_board.Clock().NowNs(), Volts(channel));
}

// Channels whose voltage stays the same add no history entry, because Drive drops equal values.
void AnalogOutputs::UpdateAll() {
    for (unsigned ch = 0; ch < m_spec.channels; ++ch) Update(ch);
}

}  // namespace boards
