// Scan files: the binary file a running scan is saved into and its
// conversion to text (the exports are in qedalib.h).
#pragma once

#include <qeda/scan_file_format.h>

#include <cstddef>
#include <cstdint>

namespace qedalib {

// The file's layout is in qeda/scan_file_format.h.
using ScanFileHeader = qeda::scanfile::Header;
inline constexpr size_t kScanFileHeaderBytes = qeda::scanfile::kHeaderBytes;
inline constexpr size_t kScanFileDateOffset = qeda::scanfile::kDateOffset;
inline constexpr size_t kScanFileTimeOffset = qeda::scanfile::kTimeOffset;
inline constexpr size_t kScanFileChannelCountOffset = qeda::scanfile::kChannelCountOffset;
inline constexpr size_t kScanFileChannelsOffset = qeda::scanfile::kChannelsOffset;
inline constexpr size_t kScanFileDigitLowOffset = qeda::scanfile::kDigitLowOffset;
inline constexpr size_t kScanFileDigitHighOffset = qeda::scanfile::kDigitHighOffset;
inline constexpr size_t kScanFileVoltLowOffset = qeda::scanfile::kVoltLowOffset;
inline constexpr size_t kScanFileVoltHighOffset = qeda::scanfile::kVoltHighOffset;
inline constexpr size_t kScanFileScanCountOffset = qeda::scanfile::kScanCountOffset;
inline constexpr size_t kScanFileMaxChannels = qeda::scanfile::kMaxChannels;

inline void PutHeaderWord(ScanFileHeader& header, size_t offset, uint32_t value) {
    qeda::scanfile::PutWord(header, offset, value);
}
inline uint32_t HeaderWord(const ScanFileHeader& header, size_t offset) {
    return qeda::scanfile::Word(header, offset);
}

// At process detach: closes a file still being saved, without its header.
void CloseScanFileAtDetach();

}  // namespace qedalib
