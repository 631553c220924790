// The RK family's analog-input converter: a 12-bit converter behind one
// control word, always bipolar, its result read in two 8-bit halves.
// Window 1:
//
//   + 0x00  read 16: bits 0-7 carry result bits 11-4, or with the control
//           word's bit 9 set result bits 3-0 in bits 7-4; write: clear
//   + 0x04  write 32: control word, bits 0-3 channel, 4-5 gain code, 6-8
//           start source (1 software, 2 pacer, 4 external), bit 9 low half;
//           read 16: status, bit 0 = conversion done
//   + 0x08  write 16: software start (taken when the start source is 1)
#pragma once

#include <boards/adc_coding.h>
#include <boards/board.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace boards {

namespace detail {
class AdcCore;
}

struct RkConverterSpec {
    unsigned channels = 8;
    uint64_t conversionNs = 2500;
    uint64_t settleNs = 10000;
};

class RkConverter : public Part {
public:
    static constexpr unsigned kWindow = 1;
    static constexpr uint32_t kResult = 0x00;
    static constexpr uint32_t kControl = 0x04;  // write; read: status
    static constexpr uint32_t kStart = 0x08;
    static constexpr uint32_t kStatusDone = 1u << 0;
    static constexpr uint32_t kChannelMask = 0xF;
    static constexpr unsigned kGainShift = 4;
    static constexpr unsigned kSourceShift = 6;
    static constexpr uint32_t kSourceMask = 0x7;
    static constexpr uint32_t kLowHalf = 1u << 9;
    static constexpr uint32_t kSourceSoftware = 1;

    RkConverter(Board& board, const RkConverterSpec& spec);
    ~RkConverter() override;

    const RkConverterSpec& Spec() const { return m_spec; }
    uint32_t ControlWord() const;
    uint32_t StartSource() const { return (ControlWord() >> kSourceShift) & kSourceMask; }
    // A conversion started by something other than the software start (the
    // pacer of a scan).
    void StartConversion();
    uint32_t SampleCode(unsigned channel, uint32_t gainCode, uint64_t tNs) const;
    uint64_t Conversions() const;
    // Write of + 0x00 (the scan part acknowledges its interrupt there).
    void SetClearHook(std::function<void(uint32_t)> hook);
    // After each write of the control word (the scan part follows the start
    // source there).
    void SetControlHook(std::function<void(uint32_t)> hook);
    uint64_t ConversionNs() const { return m_spec.conversionNs; }

private:
    Board& m_board;
    const RkConverterSpec m_spec;
    std::unique_ptr<detail::AdcCore> m_core;
    std::function<void(uint32_t)> m_clear;
    std::function<void(uint32_t)> m_control;
};

}  // namespace boards
