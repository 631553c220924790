// Building the command packet the driver reads.
//
// The packet is always 100 bytes. Slot 0 holds the command code, slot k the
// k-th argument. A driver on a 64-bit system reads 8-byte slots; one on a
// 32-bit system reads 4-byte slots at the same indices. Every argument is
// either a 32-bit value (a wide slot carries it zero-extended, also when it
// is negative: the driver only reads the low half of a value slot) or an
// address in this process (a wide slot carries it whole).
#pragma once

#include <qeda/protocol.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qedalib {

enum class SlotWidth : uint8_t { Narrow = 4, Wide = 8 };

// One argument word. Integers of up to 32 bits become their 32-bit two's
// complement; pointers keep their full width.
class SlotArg {
public:
    template <std::integral T>
        requires(sizeof(T) <= 4)
    constexpr SlotArg(T v)  // implicit: argument lists read naturally
        : m_Value(static_cast<uint32_t>(v)) {}

    template <typename T>
    SlotArg(T* p)
        : m_Value(reinterpret_cast<uintptr_t>(p)) {}

    constexpr uint64_t Value() const { return m_Value; }

private:
    uint64_t m_Value;
};

using Packet = std::array<uint8_t, qeda::kPacketBytes>;

// Most arguments a packet carries in either form: 11 whole wide slots
// follow the command code (the narrow form would hold 24).
inline constexpr size_t kMaxArguments = (qeda::kPacketBytes / qeda::kWideSlotBytes) - 1;

// Fills `packet` for `command` and `args`: every byte not holding an
// argument is 0. In the narrow form an address keeps only its low 32 bits,
// which is all of it in the 32-bit build that sends narrow packets.
// `args` must not be longer than kMaxArguments.
void BuildPacket(SlotWidth width, int32_t command, std::span<const SlotArg> args, Packet& packet);

}  // namespace qedalib
