// Scan files: the binary file a running scan is saved into and its
// conversion to text (the exports are in qedalib.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qedalib {

// The binary file's header.
inline constexpr size_t kScanFileHeaderBytes = 808;
inline constexpr size_t kScanFileDateOffset = 0;
inline constexpr size_t kScanFileTimeOffset = 13;
inline constexpr size_t kScanFileChannelCountOffset = 24;
inline constexpr size_t kScanFileChannelsOffset = 28;
inline constexpr size_t kScanFileDigitLowOffset = 284;
inline constexpr size_t kScanFileDigitHighOffset = 288;
inline constexpr size_t kScanFileVoltLowOffset = 292;
inline constexpr size_t kScanFileVoltHighOffset = 548;
inline constexpr size_t kScanFileScanCountOffset = 804;
inline constexpr size_t kScanFileMaxChannels = 64;

using ScanFileHeader = std::array<uint8_t, kScanFileHeaderBytes>;

// Little-endian fields of a header, whatever the host's byte order.
void PutHeaderWord(ScanFileHeader& header, size_t offset, uint32_t value);
uint32_t HeaderWord(const ScanFileHeader& header, size_t offset);

// At process detach: closes a file still being saved, without its header.
void CloseScanFileAtDetach();

}  // namespace qedalib
