// Continuous scan: thin wrappers over the scan commands, and retrieval of
// the acquired scans straight out of the ring the driver maps into this
// process, as digits or as volts.
//
// The library keeps no scan state: every retrieval asks the driver for the
// ring's address (70), the scan's description (100) and the count of
// complete scans (90), and works out positions from them. Scans are
// numbered from 1; scan s lies in row (s - 1) mod rows. Scan 0 is read as
// scan 1, and a request never reaches past the ring, whatever the caller
// asks for: more scans than the ring holds come back as the ring's worth.
//
// The ring is overwritten cyclically. QEDA_US_OldestScan tells a reader
// which scan is the oldest still held, so one that fell behind knows what
// it lost; QEDA_US_Overruns reports samples the board itself had to drop.
#include <qeda/protocol.h>
#include <qedalib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analog_units.h"
#include "errors.h"
#include "transport.h"

using qedalib::QueryResult;
using qedalib::RecordError;
using qedalib::SendCommand;

namespace {

constexpr int32_t kMaxChannels = 32;
constexpr int32_t kBurstMode = 1;
constexpr int32_t kPlainMode = 2;
constexpr int32_t kBlockMode = 3;
constexpr uint32_t kFormMask = 0x0F;
constexpr uint32_t kFormDigits = 0;
constexpr uint32_t kFormFloat = 1;
constexpr uint32_t kFormDouble = 2;
// A channel's range description (command 15) and the digit/volt rule,
// both from the library's one place for them.
struct AdRange {
    qedalib::AdRange description;

    float Volts(int16_t sample) const { return qedalib::AdDigitToVolts(sample, description); }
};

AdRange ReadRange(QEDA_HANDLE board, int32_t channel) { return {qedalib::QueryAdRange(board, channel)}; }

// What a retrieval needs to know of the scan.
struct ScanView {
    const int16_t* ring = nullptr;
    int32_t channels = 0;
    int32_t list[kMaxChannels] = {};
    uint32_t rows = 0;

    bool Valid() const { return ring != nullptr && channels >= 1 && channels <= kMaxChannels && rows != 0; }
    const int16_t* Row(uint32_t scan) const {
        return ring + static_cast<size_t>((scan - 1) % rows) * static_cast<size_t>(channels);
    }
};

const int16_t* RingAddress(QEDA_HANDLE board) {
    // The driver always stores 8 bytes.
    const auto address = QueryResult<uint64_t>(board, qeda::kCmdScanGetBuffer);
    return reinterpret_cast<const int16_t*>(static_cast<uintptr_t>(address));
}

// The description; the channel list only when `withList`. The driver
// stores the list of the scan's channel count, so it is fetched into a
// buffer that holds the most any scan has.
void Describe(QEDA_HANDLE board, ScanView& view, bool withList) {
    int32_t* list = withList ? view.list : nullptr;
    SendCommand(board, qeda::kCmdScanGetConfig, &view.channels, list, &view.rows);
}

uint32_t Count(QEDA_HANDLE board) { return QueryResult<uint32_t>(board, qeda::kCmdScanGetCount); }

// Start and count after the negative-count rule and the guards: a start of
// 0 is scan 1, and no more than the ring's rows are asked for.
struct Span {
    uint32_t start;
    uint32_t count;
};
Span Normalise(uint32_t start, int32_t count, uint32_t rows) {
    if (start == 0) start = 1;
    uint64_t n = static_cast<uint64_t>(std::llabs(static_cast<long long>(count)));
    if (count < 0) start = n >= start ? 1 : static_cast<uint32_t>(start - n);
    n = std::min<uint64_t>(n, rows);
    return {start, static_cast<uint32_t>(n)};
}

uint32_t Available(uint32_t start, uint32_t count, uint32_t latest) {
    if (start > latest) return 0;
    return std::min(count, latest - start + 1);
}

void StoreConverted(void* dest, size_t index, float volts, uint32_t form) {
    if (form == kFormFloat)
        static_cast<float*>(dest)[index] = volts;
    else
        static_cast<double*>(dest)[index] = volts;
}

}  // namespace

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_Start(QEDA_HANDLE board, int32_t channels, const int32_t* channelList,
                                            int32_t scanRate, uint32_t bufferScans, int32_t mode) {
    int32_t result = 0;
    const int32_t sent = std::clamp(mode, kBurstMode, kPlainMode);
    SendCommand(board, qeda::kCmdScanSetup, channels, channelList, scanRate, bufferScans, sent, &result);
    if (result >= 0) SendCommand(board, qeda::kCmdScanStart, scanRate, &result);
    if (result < 0) RecordError(result);
    return result;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_StartEx(QEDA_HANDLE board, int32_t scanRate, int32_t scansPerBlock,
                                              int32_t blocks) {
    int32_t result = 0;
    const int32_t channel0[1] = {0};
    const auto rows = static_cast<uint32_t>(scansPerBlock) * static_cast<uint32_t>(blocks);
    SendCommand(board, qeda::kCmdScanSetup, 1, channel0, scanRate, rows, kBlockMode, &result);
    if (result >= 0) {
        SendCommand(board, qeda::kCmdScanStart, scanRate, &result);
        SendCommand(board, qeda::kCmdScanResetCount);
        SendCommand(board, qeda::kCmdScanSetPerIrq, scansPerBlock);
    }
    if (result < 0) RecordError(result);
    return result;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_Stop(QEDA_HANDLE board, uint8_t release) {
    SendCommand(board, qeda::kCmdScanStop, release);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_Resume(QEDA_HANDLE board) { return SendCommand(board, qeda::kCmdScanResume); }

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_SetPauseAtFull(QEDA_HANDLE board, uint8_t flag) {
    return SendCommand(board, qeda::kCmdScanSetPauseAtFull, flag);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ResetCount(QEDA_HANDLE board) {
    return SendCommand(board, qeda::kCmdScanResetCount);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ReleaseBuf(QEDA_HANDLE board) {
    SendCommand(board, qeda::kCmdScanRelease);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ChangeScanFreq(QEDA_HANDLE board, int32_t scanRate) {
    if (scanRate == 0) {
        RecordError(qeda::kErrZeroRate);
        return qeda::kErrZeroRate;
    }
    return QueryResult<int32_t>(board, qeda::kCmdScanChangeRate, scanRate);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ChangeSampleFreq(QEDA_HANDLE board, uint32_t sampleRate) {
    return SendCommand(board, qeda::kCmdScanSetMaxRate, sampleRate);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_CurCount(QEDA_HANDLE board) { return Count(board); }

QEDA_EXPORT int16_t* QEDA_CALL QEDA_US_GetBufPtr(QEDA_HANDLE board) {
    return const_cast<int16_t*>(RingAddress(board));
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_OldestScan(QEDA_HANDLE board) {
    if (RingAddress(board) == nullptr) return 0;
    ScanView view;
    Describe(board, view, false);
    const uint32_t count = Count(board);
    if (view.rows == 0) return 0;
    return count <= view.rows ? 1 : count - view.rows + 1;
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_Overruns(QEDA_HANDLE board) {
    return QueryResult<uint32_t>(board, qeda::kCmdScanGetOverruns);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_RetrvBlock(QEDA_HANDLE board, uint32_t start, int32_t count, void* dest,
                                                  uint32_t form) {
    ScanView view;
    view.ring = RingAddress(board);
    if (view.ring == nullptr) return 0;
    Describe(board, view, true);
    if (!view.Valid()) return 0;
    // Digits need no range: the descriptions are asked for only for volts.
    form &= kFormMask;
    AdRange ranges[kMaxChannels];
    if (form == kFormFloat || form == kFormDouble)
        for (int32_t k = 0; k < view.channels; ++k) ranges[k] = ReadRange(board, view.list[k]);
    const Span span = Normalise(start, count, view.rows);
    const uint32_t n = Available(span.start, span.count, Count(board));
    if (n == 0 || dest == nullptr) return n;

    const auto width = static_cast<size_t>(view.channels);
    if (form == kFormDigits) {
        // At most two copies: up to the ring's end, then from its start.
        const size_t ringElems = static_cast<size_t>(view.rows) * width;
        const size_t off = static_cast<size_t>((span.start - 1) % view.rows) * width;
        const size_t total = static_cast<size_t>(n) * width;
        const size_t first = std::min(total, ringElems - off);
        auto* out = static_cast<int16_t*>(dest);
        std::memcpy(out, view.ring + off, first * sizeof(int16_t));
        if (total > first) std::memcpy(out + first, view.ring, (total - first) * sizeof(int16_t));
    } else if (form == kFormFloat || form == kFormDouble) {
        for (uint32_t i = 0; i < n; ++i) {
            const int16_t* row = view.Row(span.start + i);
            for (size_t k = 0; k < width; ++k) StoreConverted(dest, i * width + k, ranges[k].Volts(row[k]), form);
        }
    }
    return n;
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_RetrvChannel(QEDA_HANDLE board, int32_t position, uint32_t start,
                                                    int32_t count, void* dest, uint32_t form) {
    ScanView view;
    view.ring = RingAddress(board);
    if (view.ring == nullptr) return 0;
    Describe(board, view, true);
    if (position < 0 || position >= view.channels) {
        RecordError(qeda::kErrInvalidPosition);
        return 0;
    }
    if (!view.Valid()) return 0;
    const uint32_t latest = Count(board);
    const Span span = Normalise(start, count, view.rows);
    form &= kFormMask;
    AdRange range;
    if (form == kFormFloat || form == kFormDouble) range = ReadRange(board, view.list[position]);
    const uint32_t n = Available(span.start, span.count, latest);
    if (dest == nullptr) return n;
    for (uint32_t i = 0; i < n; ++i) {
        const int16_t sample = view.Row(span.start + i)[position];
        if (form == kFormDigits)
            static_cast<int16_t*>(dest)[i] = sample;
        else if (form == kFormFloat || form == kFormDouble)
            StoreConverted(dest, i, range.Volts(sample), form);
    }
    return n;
}

QEDA_EXPORT float QEDA_CALL QEDA_US_RetrvOne(QEDA_HANDLE board, int32_t position, uint32_t scan) {
    ScanView view;
    view.ring = RingAddress(board);
    if (view.ring == nullptr) return 0.0f;
    Describe(board, view, true);
    if (position < 0 || position >= view.channels) {
        RecordError(qeda::kErrInvalidPosition);
        return 0.0f;
    }
    if (!view.Valid()) return 0.0f;
    const AdRange range = ReadRange(board, view.list[position]);
    return range.Volts(view.Row(scan == 0 ? 1 : scan)[position]);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_SBPos(QEDA_HANDLE board, int32_t position, uint32_t scan) {
    ScanView view;
    Describe(board, view, false);
    if (position < 0 || position >= view.channels) {
        RecordError(qeda::kErrInvalidPosition);
        return 0;
    }
    if (view.rows == 0) return 0;
    if (scan == 0) scan = 1;
    return ((scan - 1) % view.rows) * static_cast<uint32_t>(view.channels) + static_cast<uint32_t>(position);
}

}  // extern "C"
