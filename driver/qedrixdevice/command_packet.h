// A command packet as the driver reads it, and the one way handlers touch
// caller memory.
//
// The packet is the request's system buffer: slot 0 holds the command code,
// slot k argument k, each slot as wide as the system's pointers: 8 bytes
// for the 64-bit driver (which a 32-bit library under WOW64 also sends), 4
// bytes for the driver of a 32-bit system. Value slots are read as their
// low 4, 2 or 1 bytes; address slots whole, an address in the requesting
// process.
//
// Caller addresses are never dereferenced. Results are not stored at once:
// Store*/StoreBytes record them in the packet, and the dispatcher writes them
// all after the handler has returned (CommitStores), outside every lock and
// in the requesting thread. Before anything is written every destination is
// proved writable for its full width, so a bad address fails the request
// with STATUS_ACCESS_VIOLATION and none of the command's results is written.
// A handler therefore simply ends with `return packet.Store32(k, value);`
// and may store while it still holds m_RegLock.
//
// Caller data the driver reads (channel lists, parameter records, waveform
// points) is fetched at once by LoadBytes through the kernel's guarded copy;
// that needs PASSIVE_LEVEL and no spin lock held.
#pragma once

#include <wdm.h>

#include <cstddef>
#include <cstdint>

class CommandPacket {
public:
    // The slot width of the driver built for the system it runs on.
    static size_t SystemSlotBytes() {
        if constexpr (sizeof(void*) == 8) {
            return 8;
        } else {
            return KeSystemPointerBytes();
        }
    }
    // The highest argument slot any command reads.
    static constexpr unsigned kMaxSlot = 6;
    // Room for the results of one command: the largest, command 100, stores
    // a count, up to 32 channel numbers and one more word.
    static constexpr unsigned kMaxStores = 16;
    static constexpr size_t kMaxStoreBytes = 256;

    // `file`: the file object of the handle the request came on (null for a
    // packet that did not come with a request).
    CommandPacket(const void* buffer, size_t length, PFILE_OBJECT file = nullptr)
        : m_Buffer(static_cast<const uint8_t*>(buffer)), m_Length(length), m_File(file),
          m_SlotBytes(SystemSlotBytes()) {}
    CommandPacket(const CommandPacket&) = delete;
    CommandPacket& operator=(const CommandPacket&) = delete;

    size_t Length() const { return m_Length; }
    size_t SlotBytes() const { return m_SlotBytes; }
    // The handle the request came on: what the command sets up belongs to
    // it (see QedrixDevice's ownership helpers).
    PFILE_OBJECT File() const { return m_File; }
    // True when the packet holds slots 0 .. last whole.
    bool HasSlots(unsigned last) const { return m_Length >= (size_t{last} + 1) * m_SlotBytes; }

    // Slot readers. The dispatcher has checked that the packet holds every
    // slot the command's table entry names; reading any other slot answers 0.
    int32_t Code() const { return static_cast<int32_t>(Value32(0)); }
    uint32_t Value32(unsigned slot) const;
    int32_t Signed32(unsigned slot) const { return static_cast<int32_t>(Value32(slot)); }
    uint16_t Value16(unsigned slot) const { return static_cast<uint16_t>(Value32(slot)); }
    uint8_t Value8(unsigned slot) const { return static_cast<uint8_t>(Value32(slot)); }
    // The whole slot, zero-extended from a 4-byte one.
    uint64_t Slot64(unsigned slot) const;
    // The caller address in a slot (never dereferenced by the driver).
    void* Address(unsigned slot) const { return reinterpret_cast<void*>(static_cast<uintptr_t>(Slot64(slot))); }

    // Results through the address in `slot`, exactly `sizeof value` bytes.
    // They return STATUS_SUCCESS once recorded; what reaches the caller is
    // decided by CommitStores. Later stores to the same place win.
    NTSTATUS Store8(unsigned slot, uint8_t value) const { return StoreBytes(slot, &value, sizeof value); }
    NTSTATUS Store16(unsigned slot, uint16_t value) const { return StoreBytes(slot, &value, sizeof value); }
    NTSTATUS Store32(unsigned slot, uint32_t value) const { return StoreBytes(slot, &value, sizeof value); }
    NTSTATUS Store64(unsigned slot, uint64_t value) const { return StoreBytes(slot, &value, sizeof value); }
    // `bytes` bytes at byte `offset` behind the slot's address.
    NTSTATUS StoreBytes(unsigned slot, const void* data, size_t bytes, size_t offset = 0) const;

    // Guarded load of caller data at byte `offset` behind the slot's address.
    // STATUS_ACCESS_VIOLATION when the range is not readable caller memory
    // (nothing is copied then). PASSIVE_LEVEL, no spin lock held.
    NTSTATUS LoadBytes(unsigned slot, void* data, size_t bytes, size_t offset = 0) const;

    // ---- For the dispatcher.
    // Range check of a result address before the handler runs: the full
    // width must lie in the caller's user space.
    NTSTATUS ProbeResult(unsigned slot, size_t bytes) const;
    // Writes the recorded results: first every destination is proved
    // writable (read and written back unchanged), then the results are
    // copied. STATUS_ACCESS_VIOLATION and nothing written when any
    // destination fails. PASSIVE_LEVEL, no spin lock held. A handler that
    // must know its results arrived before it changes state may commit
    // itself; the dispatcher's commit then has nothing left to write.
    NTSTATUS CommitStores() const;
    unsigned PendingStores() const { return m_StoreCount; }

private:
    struct PendingStore {
        uint8_t* destination;
        uint16_t at;     // into m_Data
        uint16_t bytes;
    };

    const uint8_t* m_Buffer;
    size_t m_Length;
    PFILE_OBJECT m_File;
    size_t m_SlotBytes;
    // Recording results is bookkeeping of the request, not a change of the
    // packet the caller sent, so the store routines stay const for handlers.
    mutable PendingStore m_Stores[kMaxStores] = {};
    mutable uint8_t m_Data[kMaxStoreBytes] = {};
    mutable unsigned m_StoreCount = 0;
    mutable size_t m_DataUsed = 0;
    mutable bool m_Overflow = false;
};
