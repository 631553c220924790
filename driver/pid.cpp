// PID control on the analog boards 0xB101-0xB104: up to two loops that the
// scan interrupt routine runs after each interrupt's samples, on the newest
// scan. A loop takes its measurement (and, if asked, its setpoint) from the
// scan list, computes its output in integer arithmetic and writes it to an
// analog output with WriteDaChannel.
//
// Commands: 102 set the loop parameters, 104 enable, 106 disable. Command 50
// calls StartPidLoops once the scan rate is known, to reset the loops and
// scale their gains to the rate.
//
// Units of the parameters (the library sends them so): setpoints and limits
// are 12-bit digits of the +-10 V scale (0 = -10 V, 2047 = 0 V, 4095 =
// +10 V); the gain is Kp x 1000; the derivative and integral times are in
// microseconds (the library's milliseconds x 1000). Scaled to scan rate f
// the loop uses
//     P = Kp x 1000,  D = P x Td x f / 1e6,  I = P x 1e6 / (f x Ti)
// and per step out = (P e + D (e - e') + I sum) / 1000 + 2047, where e is
// setpoint minus measurement in digits, e' the error one step earlier and
// sum the errors before this step. 0xB104 samples with 14 bits: its samples
// are taken to the 12-bit scale (divided by 4) before they are compared, so
// a setpoint means the same volts on every board.
//
// Safety of the loop state:
//   - The interrupt routine never sees a block being changed or freed: a new
//     block is built aside and published, or the live one changed, only
//     inside m_Interrupt.Synchronize, and a block is freed only after it has
//     been unpublished there. m_PidLock keeps the commands (and closes) out
//     of each other's way while no interrupt is connected to serialise them.
//   - Gains are scaled in 64 bits and saturated to 32; an integral gain
//     whose divisor is 0 (external clock) is 0. The loop step computes in
//     64 bits and saturates the error sum.
//   - Loops run only with their channels found in the running scan's list;
//     a channel that is not there leaves that loop inactive. Every scan
//     start resolves them again from the parameters command 102 was given,
//     so a new scan list or rate never meets positions or gains of the old
//     one.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

#include <atomic>
#include <limits>
#include <utility>

// The loop state (one block per device, non-paged).
struct PidLoop {
    int16_t Setpoint;        // fixed setpoint, digits
    int16_t OutMax;          // upper output limit, digits
    int16_t OutMin;          // lower output limit, digits
    int32_t P;               // proportional gain
    int32_t D;               // derivative gain (scaled)
    int32_t I;               // integral gain (scaled)
    int32_t SetpointSource;  // -1: the fixed setpoint; else a scan position
    int32_t Feedback;        // scan position of the measurement
    int32_t OutChannel;      // analog output channel
};

// What command 102 was given for a loop, kept so that every scan start
// scales from it.
struct PidGiven {
    int32_t Kp;
    int32_t Td;
    int32_t Ti;
    int32_t SetpointChannel;  // negative: the fixed setpoint
    int32_t FeedbackChannel;
};

struct PidBlock {
    int32_t Err[2][3];    // per loop: two steps ago, one step ago, current
    int32_t ErrSum[2];    // per loop: errors before this step
    int16_t LoopCount;    // 0..2
    uint8_t GainsScaled;  // D, I and the channels hold scaled gains and scan positions
    PidLoop Loop[2];
    PidGiven Given[2];
    uint8_t Active[2];    // the loop's channels are in the scan list
};

namespace {

constexpr int32_t kLoops = 2;
constexpr int32_t kOutputChannels = 2;
constexpr int32_t kInputChannels = 32;
constexpr size_t kParamsBytes = 32;  // one loop's parameter record
constexpr int64_t kMicro = 1'000'000;
constexpr int64_t kGainUnit = 1000;
constexpr int64_t kMidScale = 2047;
constexpr int64_t kDigitMax = 4095;
constexpr uint16_t kFourteenBit = 0xB104;  // samples to the 12-bit scale: >> 2
constexpr unsigned kFourteenBitShift = 2;

bool RunsPid(uint16_t deviceId) { return deviceId >= 0xB101 && deviceId <= 0xB104; }

int32_t Saturate32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// a x b, saturated to the 64-bit range.
int64_t SaturatingProduct(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

PidBlock* Published(const QedrixDevice& dev) {
    return std::atomic_ref<PidBlock* const>(dev.m_Pid).load(std::memory_order_acquire);
}
void Publish(QedrixDevice& dev, PidBlock* block) {
    std::atomic_ref<PidBlock*>(dev.m_Pid).store(block, std::memory_order_release);
}
bool Enabled(const QedrixDevice& dev) {
    return std::atomic_ref<const uint8_t>(dev.m_PidEnabled).load(std::memory_order_relaxed) != 0;
}
void SetEnabled(QedrixDevice& dev, bool on) {
    std::atomic_ref<uint8_t>(dev.m_PidEnabled).store(on ? 1 : 0, std::memory_order_relaxed);
}

// The first position of `channel` in the scan list, or -1.
int32_t Position(const ScanRecord& scan, int32_t channel) {
    for (int32_t j = 0; j < scan.ChannelCount; ++j)
        if (scan.Channels[j] == channel) return j;
    return -1;
}

// A scan's rate is known once it has been started; before that (between
// set-up and start) only an external clock, whose rate is 0, is.
bool RateKnown(const ScanRecord* scan) {
    return scan != nullptr && (scan->ScanRate != 0 || scan->ClockSource == kScanClockExternal);
}

// Gains scaled to the scan's rate and channels resolved against its list,
// for both loops.
void Resolve(PidBlock& b, const ScanRecord& scan) {
    const int64_t f = scan.ScanRate;
    for (int32_t i = 0; i < kLoops; ++i) {
        const PidGiven& g = b.Given[i];
        PidLoop& l = b.Loop[i];
        l.P = g.Kp;
        l.D = Saturate32(SaturatingProduct(SaturatingProduct(g.Kp, g.Td), f) / kMicro);
        const int64_t divisor = SaturatingProduct(f, g.Ti);
        l.I = divisor == 0 ? 0 : Saturate32(SaturatingProduct(g.Kp, kMicro) / divisor);
        l.Feedback = Position(scan, g.FeedbackChannel);
        l.SetpointSource = g.SetpointChannel < 0 ? -1 : Position(scan, g.SetpointChannel);
        b.Active[i] = l.Feedback >= 0 && (g.SetpointChannel < 0 || l.SetpointSource >= 0) ? 1 : 0;
    }
    b.GainsScaled = 1;
}

// Before a scan rate is known: the parameters as given, nothing runs.
void KeepRaw(PidBlock& b) {
    for (int32_t i = 0; i < kLoops; ++i) {
        const PidGiven& g = b.Given[i];
        PidLoop& l = b.Loop[i];
        l.P = g.Kp;
        l.D = g.Td;
        l.I = g.Ti;
        l.Feedback = g.FeedbackChannel;
        l.SetpointSource = g.SetpointChannel;
        b.Active[i] = 0;
    }
    b.GainsScaled = 0;
}

void ResolveIfRateKnown(PidBlock& b, const ScanRecord* scan) {
    if (RateKnown(scan))
        Resolve(b, *scan);
    else
        KeepRaw(b);
}

// Runs `body` with the interrupt routine excluded and the other PID
// commands kept out.
template <typename Body>
void Exclusive(QedrixDevice& dev, Body body) {
    struct Context {
        Body* body;
    } context{&body};
    KSpinLockGuard lock(dev.m_PidLock);
    dev.m_Interrupt.Synchronize(
        [](PVOID p) -> BOOLEAN {
            (*static_cast<Context*>(p)->body)();
            return TRUE;
        },
        &context);
}

// The parameter record of one loop, as command 102 reads it.
struct LoopParams {
    int16_t setpoint;
    int16_t outMax;
    int16_t outMin;
    int32_t kp;
    int32_t td;
    int32_t ti;
    int32_t setpointChannel;
    int32_t feedbackChannel;
    int32_t outChannel;
};

LoopParams Decode(const uint8_t* r) {
    auto i16 = [r](size_t at) { return static_cast<int16_t>(uint16_t{r[at]} | uint16_t(uint16_t{r[at + 1]} << 8)); };
    auto i32 = [r](size_t at) {
        return static_cast<int32_t>(uint32_t{r[at]} | (uint32_t{r[at + 1]} << 8) | (uint32_t{r[at + 2]} << 16) |
                                    (uint32_t{r[at + 3]} << 24));
    };
    return {i16(0), i16(2), i16(4), i32(8), i32(12), i32(16), i32(20), i32(24), i32(28)};
}

// The state enable leaves a loop in: no gains, the loop's own channels.
void ResetLoop(PidBlock& b, int32_t i) {
    b.ErrSum[i] = 0;
    for (int32_t& e : b.Err[i]) e = 0;
    b.Given[i].Kp = 0;
    b.Given[i].Td = 0;
    b.Given[i].Ti = 0;
    b.Given[i].FeedbackChannel = i;
    b.Loop[i].OutChannel = i;
}

// ---- Handlers, in command order ------------------------------------------------------

// 102: slots loop count (low 16 bits), address of the parameter records,
// status address.
NTSTATUS SetParams(QedrixDevice& dev, const CommandPacket& packet) {
    if (!RunsPid(dev.m_DeviceId)) return packet.Store32(3, static_cast<uint32_t>(qeda::kErrNotSupported));
    if (Published(dev) == nullptr) return packet.Store32(3, static_cast<uint32_t>(qeda::kErrPidNotEnabled));
    // The block holds two loops: a larger count runs both, a negative none.
    const int16_t asked = static_cast<int16_t>(packet.Value16(1));
    const int16_t count = asked < 0 ? int16_t{0} : asked > kLoops ? int16_t{kLoops} : asked;

    uint8_t records[kLoops * kParamsBytes] = {};
    if (count > 0) {
        const NTSTATUS loaded = packet.LoadBytes(2, records, kParamsBytes * static_cast<size_t>(count));
        if (!NT_SUCCESS(loaded)) return loaded;
    }
    LoopParams params[kLoops] = {};
    for (int32_t i = 0; i < count; ++i) {
        params[i] = Decode(records + kParamsBytes * static_cast<size_t>(i));
        const LoopParams& p = params[i];
        if (p.outChannel < 0 || p.outChannel >= kOutputChannels || p.feedbackChannel < 0 ||
            p.feedbackChannel >= kInputChannels)
            return packet.Store32(3, static_cast<uint32_t>(qeda::kErrInvalidPosition));
    }

    auto* fresh = static_cast<PidBlock*>(KPool::AllocateZeroed(sizeof(PidBlock)));
    if (fresh == nullptr) return packet.Store32(3, static_cast<uint32_t>(qeda::kErrMemory));
    // The record's rate scales the gains: a release on another thread waits.
    ScanLockGuard scanLock(dev.m_ScanLock);
    const ScanRecord* scan = dev.m_Scan;
    PidBlock* old = nullptr;
    Exclusive(dev, [&] {
        old = Published(dev);
        if (old == nullptr) return;
        *fresh = *old;
        fresh->LoopCount = count;
        for (int32_t i = 0; i < count; ++i) {
            const LoopParams& p = params[i];
            PidLoop& l = fresh->Loop[i];
            l.Setpoint = p.setpoint;
            l.OutMax = p.outMax;
            l.OutMin = p.outMin;
            l.OutChannel = p.outChannel;
            fresh->Given[i] = {p.kp, p.td, p.ti, p.setpointChannel, p.feedbackChannel};
        }
        ResolveIfRateKnown(*fresh, scan);
        Publish(dev, fresh);
    });
    if (old == nullptr) {
        // Disabled meanwhile.
        KPool::Free(fresh);
        return packet.Store32(3, static_cast<uint32_t>(qeda::kErrPidNotEnabled));
    }
    KPool::Free(old);
    return STATUS_SUCCESS;
}

// 104: slot 1 status address. A block that exists is reset where it is; a
// new one starts zero-filled, so no loop runs before command 102 says how
// many.
NTSTATUS Enable(QedrixDevice& dev, const CommandPacket& packet) {
    if (!RunsPid(dev.m_DeviceId)) return packet.Store32(1, static_cast<uint32_t>(qeda::kErrNotSupported));
    auto* fresh = static_cast<PidBlock*>(KPool::AllocateZeroed(sizeof(PidBlock)));
    ScanLockGuard scanLock(dev.m_ScanLock);
    const ScanRecord* scan = dev.m_Scan;
    bool failed = false;
    Exclusive(dev, [&] {
        PidBlock* block = Published(dev);
        if (block == nullptr) {
            if (fresh == nullptr) {
                failed = true;
                return;
            }
            block = std::exchange(fresh, nullptr);
        }
        for (int32_t i = 0; i < kLoops; ++i) ResetLoop(*block, i);
        ResolveIfRateKnown(*block, scan);
        Publish(dev, block);
        SetEnabled(dev, true);
    });
    if (fresh != nullptr) KPool::Free(fresh);
    if (failed) {
        g_Trace << "PID block allocation fails !\n";
        return packet.Store32(1, static_cast<uint32_t>(qeda::kErrMemory));
    }
    dev.SetPidOwner(packet.File());
    return STATUS_SUCCESS;
}

// 106: slot 1 status address.
NTSTATUS Disable(QedrixDevice& dev, const CommandPacket& packet) {
    if (!RunsPid(dev.m_DeviceId)) return packet.Store32(1, static_cast<uint32_t>(qeda::kErrNotSupported));
    dev.ReleasePid();
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Routines other parts call ----------------------------------------------------------

void QedrixDevice::ReleasePid() {
    PidBlock* old = nullptr;
    Exclusive(*this, [&] {
        old = Published(*this);
        Publish(*this, nullptr);
        SetEnabled(*this, false);
    });
    if (old != nullptr) KPool::Free(old);
    SetPidOwner(nullptr);
}

void QedrixDevice::StartPidLoops(const ScanRecord& scan) {
    if (!RunsPid(m_DeviceId)) return;
    Exclusive(*this, [&] {
        PidBlock* b = Published(*this);
        if (b == nullptr || !Enabled(*this)) return;
        for (int32_t i = 0; i < kLoops; ++i) {
            b->ErrSum[i] = 0;
            b->Err[i][0] = 0;
            b->Err[i][1] = 0;
        }
        Resolve(*b, scan);
    });
}

void QedrixDevice::RunPidLoops(const ScanRecord& scan) {
    PidBlock* b = Published(*this);
    if (b == nullptr || !Enabled(*this) || b->GainsScaled == 0) return;
    const auto channels = static_cast<uint32_t>(scan.ChannelCount);
    const uint32_t n = __atomic_load_n(&scan.SampleCount, __ATOMIC_ACQUIRE);
    const uint32_t ringSize = scan.Rows * channels;
    if (n < channels || ringSize == 0) return;  // no complete scan yet
    const uint32_t base = n - channels;
    const unsigned shift = m_DeviceId == kFourteenBit ? kFourteenBitShift : 0;
    auto sample = [&](int32_t position) -> int32_t {
        return int32_t{scan.Samples[(base + static_cast<uint32_t>(position)) % ringSize]} >> shift;
    };

    const int32_t count = b->LoopCount < kLoops ? b->LoopCount : kLoops;
    for (int32_t i = 0; i < count; ++i) {
        const PidLoop& l = b->Loop[i];
        if (b->Active[i] == 0 || l.Feedback >= scan.ChannelCount || l.SetpointSource >= scan.ChannelCount) continue;
        const int32_t measured = sample(l.Feedback);
        const int32_t setpoint = l.SetpointSource > -1 ? sample(l.SetpointSource) : l.Setpoint;
        const int32_t e = setpoint - measured;
        int32_t* err = b->Err[i];
        err[2] = e;
        const int64_t sum = int64_t{l.P} * e + int64_t{l.D} * (int64_t{e} - err[1]) + int64_t{l.I} * b->ErrSum[i];
        int64_t out = sum / kGainUnit + kMidScale;
        if (out > l.OutMax) out = l.OutMax;
        if (out < l.OutMin) out = l.OutMin;
        // Limits outside the converter's digits must not wrap the output.
        if (out < 0) out = 0;
        if (out > kDigitMax) out = kDigitMax;
        WriteDaChannel(static_cast<uint32_t>(l.OutChannel), static_cast<uint32_t>(out));
        b->ErrSum[i] = Saturate32(int64_t{b->ErrSum[i]} + e);
        err[0] = err[1];
        err[1] = err[2];
    }
}

const CommandEntry kPidCommands[] = {
    {qeda::kCmdPidSetParams, &SetParams, {Arg::Value, Arg::Ref, Arg::Out32}},
    {qeda::kCmdPidEnable, &Enable, {Arg::Out32}},
    {qeda::kCmdPidDisable, &Disable, {Arg::Out32}},
    {0, nullptr, {}},
};
