// A board's inputs and published outputs.
#include "boards/signals.h"

#include <algorithm>

namespace boards {

// A null signal removes the channel's entry, after which AnalogIn reads 0.0 for it. The replaced
// signal needs no retiring as logic signals do, because AnalogIn holds its own shared_ptr while it
// samples.
void BoardSignals::SetAnalogInput(unsigned channel, std::shared_ptr<const AnalogSignal> signal) {
    {
        std::lock_guard lock(m_mutex);
        if (signal) {
            m_analog[channel] = std::move(signal);
        } else {
            m_analog.erase(channel);
        }
    }
    NotifyInputChanged();
}

// The caller must hold m_mutex. A null old adds nothing but still sweeps the list. While
// LogicLevels is reading, retired signals stay in m_retiredLogic until a later logic input change
// finds no reader.
std::vector<std::shared_ptr<const LogicSignal>> BoardSignals::RetireLogicLocked(
    std::shared_ptr<const LogicSignal> old) {
    if (old) {
        m_retiredLogic.push_back(std::move(old));
    }
    std::vector<std::shared_ptr<const LogicSignal>> gone;
    // A reader counts itself in under the lock, so none that is not counted
    // now can still hold a retired signal.
    if (m_logicReaders.load(std::memory_order_acquire) == 0) {
        gone.swap(m_retiredLogic);
    }
    return gone;
}

void BoardSignals::SetLogicInput(LogicInput kind, unsigned channel,
                                 std::shared_ptr<const LogicSignal> signal) {
    // Declared outside the locked block so that the last references drop on return, when m_mutex
    // is free; a signal's destructor then never runs under the lock.
    std::vector<std::shared_ptr<const LogicSignal>> gone;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_logic.find({kind, channel});
        std::shared_ptr<const LogicSignal> old;
        if (it != m_logic.end()) {
            // The move leaves a null pointer in the map, so the entry has to be overwritten or
            // erased before the lock is released.
            old = std::move(it->second);
            if (signal) {
                it->second = std::move(signal);
            } else {
                m_logic.erase(it);
            }
        } else if (signal) {
            m_logic.emplace(std::make_pair(kind, channel), std::move(signal));
        }
        gone = RetireLogicLocked(std::move(old));
    }
    // NotifyInputChanged takes m_mutex itself, so it has to follow the locked block.
    NotifyInputChanged();
}

void BoardSignals::SetEncoder(unsigned channel, std::optional<EncoderMotion> motion) {
    {
        std::lock_guard lock(m_mutex);
        if (motion) {
            m_encoders[channel] = *motion;
        } else {
            m_encoders.erase(channel);
        }
    }
    NotifyInputChanged();
}

// Moves every match to the retired list and then sweeps once. Listeners get a single call however
// many inputs went, even if none did.
void BoardSignals::ClearLogicInputs(LogicInput kind) {
    std::vector<std::shared_ptr<const LogicSignal>> gone;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_logic.begin(); it != m_logic.end();) {
            if (it->first.first == kind) {
                m_retiredLogic.push_back(std::move(it->second));
                it = m_logic.erase(it);
            } else {
                ++it;
            }
        }
        gone = RetireLogicLocked(nullptr);
    }
    NotifyInputChanged();
}

double BoardSignals::AnalogIn(unsigned channel, uint64_t tNs) const {
    std::shared_ptr<const AnalogSignal> signal;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_analog.find(channel);
        if (it == m_analog.end()) {
            return 0.0;
        }
        // The copied pointer keeps the signal alive if another thread replaces the input before
        // VoltsAt runs unlocked.
        signal = it->second;
    }
    return signal->VoltsAt(tNs);
}

std::shared_ptr<const AnalogSignal> BoardSignals::AnalogInput(unsigned channel) const {
    std::lock_guard lock(m_mutex);
    auto it = m_analog.find(channel);
    return it == m_analog.end() ? nullptr : it->second;
}

bool BoardSignals::HasAnalogInput(unsigned channel) const {
    std::lock_guard lock(m_mutex);
    return m_analog.count(channel) != 0;
}

std::shared_ptr<const LogicSignal> BoardSignals::Logic(LogicInput kind, unsigned channel) const {
    std::lock_guard lock(m_mutex);
    auto it = m_logic.find({kind, channel});
    return it == m_logic.end() ? nullptr : it->second;
}

bool BoardSignals::LogicLevel(LogicInput kind, unsigned channel, uint64_t tNs) const {
    return (LogicLevels(kind, &channel, 1, tNs) & 1) != 0;
}

// Bit i answers for channels[i], not for channel number i: with channels {5, 2} and only channel 2
// high, the result is 2. Unset inputs read 0, and entries past kMaxLevels are ignored.
uint64_t BoardSignals::LogicLevels(LogicInput kind, const unsigned* channels, size_t count, uint64_t tNs) const {
    count = std::min(count, kMaxLevels);
    const LogicSignal* found[kMaxLevels];
    {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < count; ++i) {
            auto it = m_logic.find({kind, channels[i]});
            found[i] = it == m_logic.end() ? nullptr : it->second.get();
        }
        // Counted before the lock is released, since the raw pointers in found own nothing. The
        // mutex already orders this against the check in RetireLogicLocked, so relaxed is enough.
        m_logicReaders.fetch_add(1, std::memory_order_relaxed);
    }
    // Outside the lock (a signal may read other boards' outputs), the
    // signals kept while this reads.
    struct Done {
        std::atomic<unsigned>& readers;
        // Being a destructor, this also runs if LevelAt throws; a count left high would keep
        // retired signals from ever being released.
        ~Done() { readers.fetch_sub(1, std::memory_order_release); }
    } done{m_logicReaders};
    uint64_t levels = 0;
    for (size_t i = 0; i < count; ++i)
        if (found[i] != nullptr && found[i]->LevelAt(tNs)) levels |= uint64_t{1} << i;
    return levels;
}

uint64_t BoardSignals::RisingEdges(LogicInput kind, unsigned channel, uint64_t t0Ns,
                                   uint64_t t1Ns) const {
    auto signal = Logic(kind, channel);
    // An unset input or an empty or reversed interval counts 0 edges.
    return signal && t1Ns > t0Ns ? signal->RisingEdges(t0Ns, t1Ns) : 0;
}

std::optional<EncoderMotion> BoardSignals::Encoder(unsigned channel) const {
    std::lock_guard lock(m_mutex);
    auto it = m_encoders.find(channel);
    if (it == m_encoders.end()) {
        return std::nullopt;
    }
    return it->second;
}

void BoardSignals::AddInputListener(Listener listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

void BoardSignals::NotifyInputChanged() const {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(m_mutex);
        // Listeners run from a copy without the lock, so they may call back into this object. One
        // added during a notification is first called at the next.
        listeners = m_listeners;
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

// Only the pointer is kept, so the line must outlive its use through AnalogOutput. Setting null
// reads back the same as a channel never set.
void BoardSignals::SetAnalogOutput(unsigned channel, const AnalogOutputLine* line) {
    std::lock_guard lock(m_mutex);
    m_analogOutputs[channel] = line;
}

const AnalogOutputLine* BoardSignals::AnalogOutput(unsigned channel) const {
    std::lock_guard lock(m_mutex);
    auto it = m_analogOutputs.find(channel);
    return it == m_analogOutputs.end() ? nullptr : it->second;
}

void BoardSignals::SetPulseOutput(unsigned channel, const LogicSignal* signal) {
    std::lock_guard lock(m_mutex);
    m_pulseOutputs[channel] = signal;
}

const LogicSignal* BoardSignals::PulseOutput(unsigned channel) const {
    std::lock_guard lock(m_mutex);
    auto it = m_pulseOutputs.find(channel);
    return it == m_pulseOutputs.end() ? nullptr : it->second;
}

void BoardSignals::SetDigitalOutputReader(std::function<int(unsigned)> reader) {
    std::lock_guard lock(m_mutex);
    m_digitalOutputs = std::move(reader);
}

int BoardSignals::DigitalOutput(unsigned line) const {
    std::function<int(unsigned)> reader;
    {
        std::lock_guard lock(m_mutex);
        reader = m_digitalOutputs;
    }
    // The reader runs unlocked; -1 stands for no reader installed.
    return reader ? reader(line) : -1;
}

}  // namespace boards
