// Reading command packets and moving results to and from caller memory.
#include "command_packet.h"

uint64_t CommandPacket::Slot64(unsigned slot) const {
    if (!HasSlots(slot)) return 0;
    uint64_t value = 0;  // little-endian: a 4-byte slot fills the low half
    RtlCopyMemory(&value, m_Buffer + size_t{slot} * m_SlotBytes, m_SlotBytes);
    return value;
}

uint32_t CommandPacket::Value32(unsigned slot) const {
    // A value is the low half of its slot; the high half never counts, so a
    // 32-bit library's zero-extended -1 still reads as -1.
    if (m_Length < size_t{slot} * m_SlotBytes + sizeof(uint32_t)) return 0;
    uint32_t value = 0;
    RtlCopyMemory(&value, m_Buffer + size_t{slot} * m_SlotBytes, sizeof value);
    return value;
}

NTSTATUS CommandPacket::StoreBytes(unsigned slot, const void* data, size_t bytes, size_t offset) const {
    if (bytes == 0) return STATUS_SUCCESS;
    if (m_StoreCount == kMaxStores || bytes > kMaxStoreBytes - m_DataUsed) {
        // A handler that stores more than any command has: refuse the whole
        // request rather than write part of its results.
        m_Overflow = true;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const uintptr_t base = static_cast<uintptr_t>(Slot64(slot));
    PendingStore& store = m_Stores[m_StoreCount++];
    store.destination = reinterpret_cast<uint8_t*>(base + offset);
    store.at = static_cast<uint16_t>(m_DataUsed);
    store.bytes = static_cast<uint16_t>(bytes);
    RtlCopyMemory(m_Data + m_DataUsed, data, bytes);
    m_DataUsed += bytes;
    return STATUS_SUCCESS;
}

NTSTATUS CommandPacket::LoadBytes(unsigned slot, void* data, size_t bytes, size_t offset) const {
    if (bytes == 0) return STATUS_SUCCESS;
    const uintptr_t base = static_cast<uintptr_t>(Slot64(slot));
    const void* source = reinterpret_cast<const void*>(base + offset);
    // A range that wraps around cannot be caller memory.
    if (base + offset < base) return STATUS_ACCESS_VIOLATION;
    return MmCopyFromUser(data, source, bytes) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS CommandPacket::ProbeResult(unsigned slot, size_t bytes) const {
    return ProbeForWrite(Address(slot), bytes, 1) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS CommandPacket::CommitStores() const {
    if (m_Overflow) return STATUS_INSUFFICIENT_RESOURCES;
    // With several results, or one that may span two pages, a copy could
    // fail after part of the results went out. Prove every destination
    // first: read it and write the same bytes back, which changes nothing
    // the caller can see but fails on unmapped and read-only pages.
    bool prove = m_StoreCount > 1;
    for (unsigned i = 0; i < m_StoreCount && !prove; ++i)
        prove = BYTE_OFFSET(m_Stores[i].destination) + m_Stores[i].bytes > PAGE_SIZE;
    if (prove) {
        for (unsigned i = 0; i < m_StoreCount; ++i) {
            const PendingStore& store = m_Stores[i];
            uint8_t current[kMaxStoreBytes];
            if (MmCopyFromUser(current, store.destination, store.bytes) != STATUS_SUCCESS ||
                MmCopyToUser(store.destination, current, store.bytes) != STATUS_SUCCESS)
                return STATUS_ACCESS_VIOLATION;
        }
    }
    for (unsigned i = 0; i < m_StoreCount; ++i) {
        const PendingStore& store = m_Stores[i];
        if (MmCopyToUser(store.destination, m_Data + store.at, store.bytes) != STATUS_SUCCESS)
            return STATUS_ACCESS_VIOLATION;
    }
    m_StoreCount = 0;
    m_DataUsed = 0;
    return STATUS_SUCCESS;
}
