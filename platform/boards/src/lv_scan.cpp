// The LV family's continuous-scan converter (see lv_scan.h for the map).
#include "boards/lv_scan.h"
#include "boards/wide_uint.h"

#include <algorithm>
#include <limits>

namespace boards {

namespace {

// ---- Registers --------------------------------------------------------------------
constexpr unsigned kCtlWindow = 1;
constexpr uint32_t kQueueConfig = 0x10;
constexpr uint32_t kIntSource = 0x14;
constexpr uint32_t kPacerControl = 0x18;
constexpr uint32_t kStartSource = 0x1C;

constexpr unsigned kFifoWindow = 2;
constexpr uint32_t kFifoData = 0x00;
constexpr uint32_t kFifoLevel = 0x08;
constexpr uint32_t kFifoControl = 0x0C;
constexpr uint32_t kFifoControlClear = 1u << 0;
constexpr uint32_t kFifoControlLoadLevel = 4;
constexpr uint32_t kFifoOverflows = 0x10;
constexpr uint32_t kFifoUnderflows = 0x14;

constexpr unsigned kClockWindow = 4;
constexpr uint32_t kSampleDivider = 0x00;
constexpr uint32_t kSamplePrescaler = 0x04;
constexpr uint32_t kScanDivider = 0x08;
constexpr uint32_t kScanPrescaler = 0x0C;
constexpr uint32_t kScanCounterClear = 0x14;
constexpr uint32_t kScanCounter = 0x18;

// Queue modes, pacer controls and start sources.
constexpr uint32_t kModeIdle = 0;
constexpr uint32_t kModeLoad = 2;
constexpr uint32_t kModeRun = 3;
constexpr uint32_t kPacerReset = 2;
constexpr uint32_t kPacerBurst = 8;
constexpr uint32_t kPacerPlain = 9;
constexpr uint32_t kStartPacer = 2;
constexpr uint32_t kStartExternal = 4;

// A clock tick divides a tenth of the base clock; periods are kept in half
// base cycles so an even prescaler code stays exact.
constexpr uint64_t kHalfCyclesPerTick = 20;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Cycle counts times 10^9 outgrow 64 bits within hours of virtual time.
using Wide = U128;

// Fields not named in an entry keep the defaults of LvScanSpec.
const std::pair<uint16_t, LvScanSpec> kSpecs[] = {
    {0xB101, {}},
    {0xB102, {}},
    {0xB103, {}},
    {0xB104, {.programmableLevel = false}},
    {0xB201, {.fifoDepth = 8192}},
    {0xB202, {.fifoDepth = 8192}},
    {0xB203, {.baseHz = 30'000'000, .fifoDepth = 8192}},
    {0xB209, {.fifoDepth = 8192, .firstBlockShort = true}},
};


}  // namespace

// The result points into the static table, so it stays valid; an unlisted model gives null.
const LvScanSpec* FindLvScanSpec(uint16_t model) {
    for (const auto& [code, spec] : kSpecs)
        if (code == model) return &spec;
    return nullptr;
}

LvScan::LvScan(Board& board, const LvScanSpec& spec, LvConverter& converter)
    : m_board(board), m_spec(spec), m_converter(converter), m_timer(std::make_unique<BoardTimer>(board, [this](uint64_t due) { OnTimer(due); })) {
    auto now = [this] { return m_board.Clock().NowNs(); };

    LvConverter::QueueHooks hooks;
    hooks.clear = [this, now](uint32_t) {
        const uint64_t t = now();
        Materialise(t);
        m_ackConversions = TotalConversions();
        m_ackScans = TotalScans();
        UpdateRequest(t);
    };
    hooks.mode = [this, now](uint32_t value) {
        const uint32_t mode = value & 0xFF;
        if (mode == kModeLoad && m_queueMode != kModeLoad) ResetFifo();
        m_queueMode = mode;
        Reconsider(now());
    };
    hooks.step = [this]() -> uint32_t {
        if (m_queueMode == kModeIdle) m_pointer = 0;
        if (m_queueMode == kModeLoad) m_pointer = (m_pointer + 1) % kQueueEntries;
        return 0;
    };
    hooks.entry = [this](uint32_t entry) { m_entries[m_pointer] = static_cast<uint8_t>(entry); };
    m_converter.SetQueueHooks(std::move(hooks));
    // The configuration word and then the last index arrive here; the
    // last write names the last entry.
    m_board.OnWrite(kCtlWindow, kQueueConfig, [this](const RegCycle& c) { m_lastIndex = (c.value & 0xFF) % kQueueEntries; });
    m_board.OnWrite(kCtlWindow, kIntSource, [this, now](const RegCycle&) { UpdateRequest(now()); });
    m_board.OnWrite(kCtlWindow, kPacerControl, [this, now](const RegCycle&) { Reconsider(now()); });
    m_board.OnRead(kCtlWindow, kPacerControl, [](const RegCycle& c) { return c.previous; });
    m_board.OnWrite(kCtlWindow, kStartSource, [this, now](const RegCycle&) { Reconsider(now()); });

    // The FIFO is read in half words; on the multifunction boards the same
    // offset takes the first output's 32-bit writes.
    m_board.OnRead(kFifoWindow, kFifoData, [this, now](const RegCycle&) -> uint32_t { return PopFifo(now()); },
                   kWidth16 | kWidth32);
    m_board.OnWrite(kFifoWindow, kFifoControl, [this, now](const RegCycle& c) {
        const uint64_t t = now();
        Materialise(t);
        const uint32_t v = c.value & 0xFFFF;
        if ((v & kFifoControlClear) != 0) ResetFifo();
        if (v == kFifoControlLoadLevel && m_spec.programmableLevel)
            m_threshold = (m_board.Latch(kFifoWindow, kFifoLevel) & 0xFFFF) + 1;
        UpdateRequest(t);
    });
    if (m_spec.programmableLevel) m_board.OnWrite(kFifoWindow, kFifoLevel, [](const RegCycle&) {});
    m_board.OnRead(kFifoWindow, kFifoOverflows, [this, now](const RegCycle&) -> uint32_t {
        Materialise(now());
        return static_cast<uint32_t>(std::min<uint64_t>(m_overflows, 0xFFFFFFFF));
    });
    m_board.OnRead(kFifoWindow, kFifoUnderflows, [this](const RegCycle&) -> uint32_t {
        return static_cast<uint32_t>(std::min<uint64_t>(m_underflows, 0xFFFFFFFF));
    });

    for (uint32_t reg : {kSampleDivider, kSamplePrescaler, kScanDivider, kScanPrescaler})
        m_board.OnWrite(kClockWindow, reg, [](const RegCycle&) {});
    m_board.OnWrite(kClockWindow, kScanCounterClear, [this, now](const RegCycle& c) {
        Materialise(now());
        if ((c.value & 1) != 0 || m_counterHeld) m_scansReported = TotalScans();
        m_counterHeld = (c.value & 1) != 0;
    });
    m_board.OnRead(kClockWindow, kScanCounter, [this, now](const RegCycle&) -> uint32_t {
        Materialise(now());
        const uint64_t total = TotalScans();
        const uint64_t count = m_counterHeld ? 0 : total - m_scansReported;
        m_scansReported = total;
        return static_cast<uint32_t>(count & 0xFF);
    });

    m_board.Signals().AddInputListener([this] {
        auto guard = m_board.Lock();
        UpdateRequest(m_board.Clock().NowNs());
    });
}

// The timer goes first because its callback uses the other members.
LvScan::~LvScan() { m_timer.reset(); }

// ---- Pacing -------------------------------------------------------------------------

uint64_t LvScan::CyclesToNs(uint64_t halfCycles) const {
    // Rounds down to whole nanoseconds: at 30 MHz, 20 half cycles are 333.3 ns and give 333.
    // Results too large for 64 bits end as kNever.
    const Wide ns = static_cast<Wide>(halfCycles) * kNsPerSecond / (2ull * m_spec.baseHz);
    return ns > kNever ? kNever : static_cast<uint64_t>(ns);
}

// The most half cycles whose instant is at most `ns` after the start.
uint64_t LvScan::NsToHalfCycles(uint64_t ns) const {
    // This must invert the rounding of CyclesToNs exactly. At 30 MHz, 333 ns gives 20 half cycles,
    // matching the example there; a plain division would give 19 and miss a conversion at its own
    // due time.
    const Wide h = (static_cast<Wide>(ns) + 1) * (2ull * m_spec.baseHz) - 1;
    const Wide cycles = h / kNsPerSecond;
    return cycles > kNever ? kNever : static_cast<uint64_t>(cycles);
}

// Acts only when the wish to run and the present state differ. Writes that leave a run wanted
// therefore do not restart it, and the timing chosen in Start stays in force.
void LvScan::Reconsider(uint64_t now) {
    const uint32_t control = m_board.Latch(kCtlWindow, kPacerControl) & 0xFF;
    const uint32_t source = m_board.Latch(kCtlWindow, kStartSource) & 0xFF;
    const bool clocked = source == kStartPacer && (control == kPacerBurst || control == kPacerPlain);
    // The internal pacer needs a burst or plain control value, while the external clock only needs
    // the pacer not to be held in reset.
    const bool want = m_queueMode == kModeRun && (clocked || source == kStartExternal) && control != kPacerReset;
    if (want && m_pacing == Pacing::Off) Start(now);
    if (!want && m_pacing != Pacing::Off) Stop(now);
    UpdateRequest(now);
}

void LvScan::Start(uint64_t now) {
    const uint32_t control = m_board.Latch(kCtlWindow, kPacerControl) & 0xFF;
    const uint32_t source = m_board.Latch(kCtlWindow, kStartSource) & 0xFF;
    auto period = [this](uint32_t dividerReg, uint32_t prescalerReg) {
        // The registers hold complemented values. A divider of 9 with a prescaler of 0 gives 10 *
        // 10 * 1 = 100 half cycles.
        const uint64_t divider = ~m_board.Latch(kClockWindow, dividerReg);
        const uint64_t prescaler = ~m_board.Latch(kClockWindow, prescalerReg);
        return kHalfCyclesPerTick / 2 * (divider + 1) * (prescaler + 1);
    };
    m_pacing = source == kStartExternal ? Pacing::External : Pacing::Internal;
    m_startNs = now;
    m_sampleHalf = period(kSampleDivider, kSamplePrescaler);
    // In burst mode one tick converts the whole queue; otherwise each tick converts a single
    // entry.
    m_group = control == kPacerBurst ? QueueLength() : 1;
    m_periodHalf = period(kScanDivider, kScanPrescaler);
    if (m_group > 1) {
        // Ticks that come while a burst is still converting are lost.
        const uint64_t burst = m_group * m_sampleHalf;
        // The period is rounded up to the next multiple that covers the burst. Four samples of 60
        // half cycles take 240, so a period of 100 becomes 300.
        m_periodHalf *= std::max<uint64_t>(1, (burst + m_periodHalf - 1) / m_periodHalf);
    }
    m_produced = 0;
    // Conversion numbers restart at 0 with each run, and the offset ties number 0 to the queue
    // entry the pointer is at.
    m_runOffset = m_pointer;
    // Comes last because it uses the pacing, periods and produced count set above.
    UpdateFullAt();
}

// Ends the run and carries its progress into the lasting totals. The order matters: accounting and
// freezing need the start time, periods and offset of the run, so pacing is switched off only
// afterwards. m_level stays as it is, since the same samples are merely held in another form.
void LvScan::Stop(uint64_t now) {
    Materialise(now);
    // The FIFO's samples outlive the run's timing: take their values now.
    for (const Range& r : m_fifo)
        for (uint64_t n = r.first; n < r.end; ++n) m_frozen.push_back(SampleValue(n));
    m_fifo.clear();
    // With a queue of 4, offset 1 and 10 conversions, the position is 11: two scans are added and
    // the next run starts at entry 3.
    const uint64_t position = m_runOffset + m_produced;
    m_convBase += m_produced;
    m_scanBase += position / QueueLength();
    m_pointer = static_cast<unsigned>(position % QueueLength());
    m_produced = 0;
    m_runOffset = 0;
    m_pacing = Pacing::Off;
    m_fullAtNs = kNever;
}

// The first tick comes one full period after the start. With groups of 4, samples 60 apart and a
// period of 300, conversion 5 is the second of the second burst, at 2 * 300 + 60 = 660 half
// cycles. An external clock without enough edges gives kNever.
uint64_t LvScan::ConversionTimeNs(uint64_t n) const {
    const uint64_t scan = n / m_group;
    const uint64_t within = (n % m_group) * m_sampleHalf;
    if (m_pacing == Pacing::Internal) return m_startNs + CyclesToNs((scan + 1) * m_periodHalf + within);
    if (m_pacing == Pacing::External) {
        auto clock = m_board.Signals().Logic(LogicInput::ExternalClock, 0);
        if (!clock) return kNever;
        const auto edge = clock->NthRisingEdge(m_startNs + 1, scan + 1);
        return edge ? *edge + CyclesToNs(within) : kNever;
    }
    return kNever;
}

// The inverse of ConversionTimeNs: how many conversions are due by now. The two must agree, or the
// timer would fire without its conversion being counted.
uint64_t LvScan::ProducedBy(uint64_t now) const {
    if (now <= m_startNs) return 0;
    uint64_t ticks = 0;
    uint64_t sinceTick = 0;  // half cycles from the last tick to now
    if (m_pacing == Pacing::Internal) {
        const uint64_t h = NsToHalfCycles(now - m_startNs);
        ticks = h / m_periodHalf;
        sinceTick = h - ticks * m_periodHalf;
    } else if (m_pacing == Pacing::External) {
        auto clock = m_board.Signals().Logic(LogicInput::ExternalClock, 0);
        if (!clock) return 0;
        // Edges are counted from one nanosecond after the start, as in ConversionTimeNs, so that
        // both number them alike.
        ticks = clock->RisingEdges(m_startNs + 1, now + 1);
        if (ticks == 0) return 0;
        sinceTick = NsToHalfCycles(now - *clock->NthRisingEdge(m_startNs + 1, ticks));
    }
    if (ticks == 0) return 0;
    // The last burst may be only partly done. With the timing of that example and 730 half cycles
    // passed, 2 ticks have come and 130 remain: 130 / 60 + 1 = 3 samples, so 4 + 3 = 7 in total.
    // The test for zero also prevents a division by zero.
    const uint64_t last = m_group == 1 || m_sampleHalf == 0 ? m_group : std::min<uint64_t>(m_group, sinceTick / m_sampleHalf + 1);
    return (ticks - 1) * m_group + last;
}

// The offset counts as already converted, so a run that begins in mid-queue ends its first scan
// after the remaining entries.
uint64_t LvScan::TotalScans() const { return m_scanBase + (m_runOffset + m_produced) / QueueLength(); }

uint8_t LvScan::EntryOf(uint64_t n) const { return m_entries[(m_runOffset + n) % QueueLength()]; }

// ---- FIFO -----------------------------------------------------------------------------

void LvScan::ResetFifo() {
    m_frozen.clear();
    m_fifo.clear();
    m_level = 0;
    m_overflows = 0;
    m_underflows = 0;
    m_firstBlock = m_spec.firstBlockShort;
    // The short first block is measured from the conversion total at the reset, which goes on
    // across runs.
    m_blockStart = TotalConversions();
    UpdateFullAt();
}

// Brings the FIFO up to the given time. It stores ranges of conversion numbers instead of values,
// so long gaps cost little; the values are worked out when read. Calling it again for the same or
// an earlier time changes nothing.
void LvScan::Materialise(uint64_t now) {
    if (m_pacing == Pacing::Off) return;
    const uint64_t produced = ProducedBy(now);
    if (produced <= m_produced) return;
    auto accept = [this](uint64_t first, uint64_t end) {
        if (end <= first) return;
        const uint64_t space = m_spec.fifoDepth - m_level;
        // A full FIFO keeps its old samples and drops the new ones. At level 8190 of 8192, five
        // arrivals store two and add three overflows.
        const uint64_t take = std::min(end - first, space);
        if (take > 0) {
            if (!m_fifo.empty() && m_fifo.back().end == first)
                m_fifo.back().end += take;
            else
                m_fifo.push_back({first, first + take});
        }
        m_level += static_cast<uint32_t>(take);
        m_overflows += end - first - take;
    };
    const uint64_t from = m_produced;
    m_produced = produced;
    // The destructor runs on both ways out, after m_level has its final value, so the time of
    // filling up is never left stale.
    struct FullAt {
        LvScan& scan;
        ~FullAt() { scan.UpdateFullAt(); }
    } fullAt{*this};
    if (m_firstBlock) {
        // The conversion that follows the short block is left out and is not counted as an
        // overflow. With a threshold of 512 and a block start of 0, conversions 0 to 510 are
        // stored, 511 is dropped and storing resumes at 512. The comparison uses lasting totals
        // because the block may span several runs.
        const uint64_t skipTotal = m_blockStart + EffectiveThreshold();
        if (skipTotal >= m_convBase + from && skipTotal < m_convBase + produced) {
            const uint64_t skip = skipTotal - m_convBase;
            accept(from, skip);
            m_firstBlock = false;
            accept(skip + 1, produced);
            return;
        }
    }
    accept(from, produced);
}

uint32_t LvScan::Level() const { return m_level; }

// With k places free, the conversion k after the next one is the first that could find no room.
// Reads only push that moment later, so PopFifo can rely on it as the earliest possible.
void LvScan::UpdateFullAt() {
    m_fullAtNs = m_pacing == Pacing::Off ? kNever : ConversionTimeNs(m_produced + (m_spec.fifoDepth - m_level));
}

uint32_t LvScan::EffectiveThreshold() const {
    const uint32_t source = m_board.Latch(kCtlWindow, kIntSource) & 0xFF;
    const uint32_t threshold = source == kSourceFixedLevel ? kFixedThreshold : m_threshold;
    // During the short first block the request comes one sample early, but a threshold of 1 is not
    // lowered to 0, which would be met by an empty FIFO.
    return m_firstBlock && threshold > 1 ? threshold - 1 : threshold;
}

// The value is derived from the run's offset and timing, so it can only be asked for while that
// run is in force; Stop freezes the rest.
uint16_t LvScan::SampleValue(uint64_t n) const {
    const uint8_t entry = EntryOf(n);
    const uint32_t code = m_converter.SampleCode(m_converter.ChannelOf(entry), m_converter.RangeOf(entry), ConversionTimeNs(n));
    return static_cast<uint16_t>(code);
}

uint16_t LvScan::PopFifo(uint64_t now) {
    // Until the FIFO could have filled up, what arrived since the last look
    // cannot have been dropped: the oldest sample can be taken without
    // accounting for the newer ones first.
    if (m_level == 0 || now >= m_fullAtNs) Materialise(now);
    // Reading an empty FIFO repeats the last value taken and counts an underflow.
    if (m_level == 0) {
        ++m_underflows;
        return m_lastValue;
    }
    // Read after the accounting above, which can end the first block and so change the threshold.
    const uint32_t threshold = EffectiveThreshold();
    const bool wasAbove = m_level >= threshold;
    // Frozen samples come from earlier runs and are older than any range, so they leave first.
    if (!m_frozen.empty()) {
        m_lastValue = m_frozen.front();
        m_frozen.pop_front();
    } else {
        Range& r = m_fifo.front();
        m_lastValue = SampleValue(r.first);
        if (++r.first == r.end) m_fifo.pop_front();
    }
    --m_level;
    // Only a fall below the threshold changes the request.
    if (wasAbove && m_level < threshold) UpdateRequest(now);
    return m_lastValue;
}

// ---- Interrupt ---------------------------------------------------------------------------

void LvScan::UpdateRequest(uint64_t now) {
    // The request is worked out from the totals and the level each time. If it is not due yet, the
    // timer is armed for the conversion that will raise it.
    Materialise(now);
    const uint32_t source = m_board.Latch(kCtlWindow, kIntSource) & 0xFF;
    bool request = false;
    uint64_t next = kNever;  // run-relative conversion whose completion raises it
    switch (source) {
        case kSourceConversion:
            request = TotalConversions() > m_ackConversions;
            // Numbering starts at 0, so the number produced is also the number of the next
            // conversion.
            next = m_produced;
            break;
        case kSourceScan: {
            request = TotalScans() > m_ackScans;
            const uint64_t q = QueueLength();
            // Finds the conversion that fills the last entry of the current scan. With a queue of
            // 4, offset 1 and 10 produced, this is 12 - 1 - 1 = 10, which sits at position 11.
            next = ((m_runOffset + m_produced) / q + 1) * q - m_runOffset - 1;
            break;
        }
        case kSourceFixedLevel:
        case kSourceLevel: {
            const uint32_t threshold = EffectiveThreshold();
            request = m_level >= threshold;
            // A threshold above the FIFO depth cannot be reached, so no time is sought for it.
            if (!request && threshold <= m_spec.fifoDepth) {
                // At level 500 with a threshold of 512, twelve more are needed and the last of
                // them is m_produced + 11.
                next = m_produced + (threshold - m_level) - 1;
                if (m_firstBlock) {
                    const uint64_t skipTotal = m_blockStart + threshold;
                    // The dropped conversion does not raise the level, so if it lies on the way,
                    // one more is needed.
                    if (skipTotal >= m_convBase + m_produced && skipTotal <= m_convBase + next) ++next;
                }
            }
            break;
        }
        default:
            break;
    }
    m_board.SetIrqRequest(kIrqAcquisition, request);
    // Once the request is up no timer is needed: an acknowledge or a read below the threshold
    // comes back here.
    if (request || m_pacing == Pacing::Off || next == kNever) {
        m_timer->Disarm();
        return;
    }
    const uint64_t due = ConversionTimeNs(next);
    if (due == kNever) {
        m_timer->Disarm();
        return;
    }
    if (!m_timer->Armed() || m_timer->DueNs() != due) m_timer->ArmAt(due);
}

// Uses the due time itself, at which ProducedBy already includes the awaited conversion.
void LvScan::OnTimer(uint64_t due) { UpdateRequest(due); }

// ---- Observers ---------------------------------------------------------------------------

uint32_t LvScan::FifoLevel() {
    auto guard = m_board.Lock();
    // The level is only brought up to date on demand, so observers must account for elapsed time
    // before reading it.
    Materialise(m_board.Clock().NowNs());
    return m_level;
}

uint64_t LvScan::Overflows() {
    auto guard = m_board.Lock();
    Materialise(m_board.Clock().NowNs());
    return m_overflows;
}

uint64_t LvScan::Underflows() {
    auto guard = m_board.Lock();
    return m_underflows;
}

uint64_t LvScan::Conversions() {
    auto guard = m_board.Lock();
    Materialise(m_board.Clock().NowNs());
    return TotalConversions();
}

bool LvScan::Running() const {
    auto guard = m_board.Lock();
    return m_pacing != Pacing::Off;
}

uint32_t LvScan::Threshold() const {
    auto guard = m_board.Lock();
    // Reports the threshold in force, including the fixed level and the reduction for a short
    // first block.
    return EffectiveThreshold();
}

}  // namespace boards
