// Command transport: packet building, the WOW64 test that decides the slot
// width of a 32-bit build, and the library's process notification routine.
#include "transport.h"

#include "scan_file.h"

#include <atomic>
#include <cstring>

namespace qedalib {

namespace {

// -1 while unknown, then 0 or 1. Threads that settle it at the same moment
// compute the same answer, so a plain atomic word is enough.
std::atomic<int32_t> g_Wow64{-1};

constexpr WORD kArchitectureAmd64 = 9;

}  // namespace

void BuildPacket(SlotWidth width, int32_t command, std::span<const SlotArg> args, Packet& packet) {
    packet.fill(0);
    const size_t slot = static_cast<size_t>(width);
    const auto code = static_cast<uint32_t>(command);
    std::memcpy(packet.data(), &code, sizeof code);
    for (size_t k = 0; k < args.size() && k < kMaxArguments; ++k) {
        uint8_t* at = packet.data() + slot * (k + 1);
        if (width == SlotWidth::Wide) {
            const uint64_t v = args[k].Value();
            std::memcpy(at, &v, sizeof v);
        } else {
            const auto v = static_cast<uint32_t>(args[k].Value());
            std::memcpy(at, &v, sizeof v);
        }
    }
}

bool IsNoBoard(HANDLE board) {
    return board == nullptr || board == INVALID_HANDLE_VALUE;
}

int CheckWow64() {
    const int32_t cached = g_Wow64.load(std::memory_order_relaxed);
    if (cached != -1) return cached;

    int32_t state = 0;
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    if (info.wProcessorArchitecture == kArchitectureAmd64) {
        HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
        if (self != nullptr) {
            BOOL wow64 = FALSE;
            // A failed query leaves the narrow form, the safe guess for a
            // 32-bit process.
            if (IsWow64Process(self, &wow64) && wow64) state = 1;
            CloseHandle(self);
        }
    }
    g_Wow64.store(state, std::memory_order_relaxed);
    return state;
}

SlotWidth PacketWidth() {
    if constexpr (sizeof(void*) == 8) {
        return SlotWidth::Wide;
    } else {
        return CheckWow64() == 1 ? SlotWidth::Wide : SlotWidth::Narrow;
    }
}

int SendPacket(HANDLE board, qeda::Command command, std::span<const SlotArg> args) {
    if (IsNoBoard(board)) return 0;
    Packet in;
    BuildPacket(PacketWidth(), command, args, in);
    // The driver never writes the output buffer; it is offered because the
    // request has always carried one.
    Packet out{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(board, qeda::kIoctlCommand, in.data(), static_cast<DWORD>(in.size()),
                                    out.data(), static_cast<DWORD>(out.size()), &returned, nullptr);
    return ok ? 1 : 0;
}

}  // namespace qedalib

namespace {

// The library's process notification routine. Every notification settles
// the WOW64 state, so it is known before the first request is built.
BOOL WINAPI DllEntry(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    qedalib::CheckWow64();
    switch (reason) {
    case DLL_PROCESS_DETACH:
        // A scan file still being saved is closed without its header.
        qedalib::CloseScanFileAtDetach();
        break;
    default:
        break;
    }
    return TRUE;
}

// Registration stands in for the loader calling the entry routine; it
// delivers the process-attach notification at once.
[[maybe_unused]] const BOOL g_EntryRegistered = Win32RegisterDllEntry(&DllEntry);

}  // namespace
