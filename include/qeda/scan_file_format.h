// The binary scan data file: an 808-byte header, then the raw samples,
// scan by scan, each scan nCh signed 16-bit samples in channel-list order.
// Every field is little-endian. Shared by the library that writes and
// converts these files and the tools that read them.
//
//   offset  width          field
//   0       13 bytes       date the save started, "MM/DD/YY" and its NUL; 4 reserved
//   13      11 bytes       time the save started, "HH:MM:SS" and its NUL; 2 reserved
//   24      int32          nCh, channels in the scan
//   28      64 x int32     channel numbers in scan order (entries from nCh on reserved)
//   284     int32          digit at the low end of the input range
//   288     int32          digit at the high end of the input range
//   292     64 x int32     low end of each position's range (volts, or 1/10000 V
//                          when the high end is above 10)
//   548     64 x int32     high end of each position's range, same units
//   804     uint32         scans stored in the file
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qeda::scanfile {

inline constexpr size_t kHeaderBytes = 808;
inline constexpr size_t kDateOffset = 0;
inline constexpr size_t kTimeOffset = 13;
inline constexpr size_t kChannelCountOffset = 24;
inline constexpr size_t kChannelsOffset = 28;
inline constexpr size_t kDigitLowOffset = 284;
inline constexpr size_t kDigitHighOffset = 288;
inline constexpr size_t kVoltLowOffset = 292;
inline constexpr size_t kVoltHighOffset = 548;
inline constexpr size_t kScanCountOffset = 804;
inline constexpr size_t kMaxChannels = 64;
// Above this high-end value a range is in 1/10000 V.
inline constexpr int32_t kWholeVoltLimit = 10;

using Header = std::array<uint8_t, kHeaderBytes>;

inline void PutWord(Header& header, size_t offset, uint32_t value) {
    for (size_t b = 0; b < 4; ++b) {
        header[offset + b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

inline uint32_t Word(const Header& header, size_t offset) {
    uint32_t value = 0;
    for (size_t b = 0; b < 4; ++b) {
        value |= static_cast<uint32_t>(header[offset + b]) << (8 * b);
    }
    return value;
}

}  // namespace qeda::scanfile
