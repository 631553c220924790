// Processes and system information. The machine is an x86-64 one, or in
// the 32-bit build possibly a 32-bit x86 one (sim::System); whether a
// process runs under WOW64 is a property of its simulated process.
#include "internal.h"

#include <kernel/services.h>
#include <kernel/sim.h>

#include <thread>

DWORD GetCurrentProcessId() { return NtCurrentProcessId(); }

HANDLE GetCurrentProcess() { return NtCurrentProcess(); }

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
    HANDLE process = nullptr;
    const NTSTATUS status = NtOpenProcess(&process, desiredAccess, processId);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return nullptr;
    }
    return process;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64Process) {
    if (wow64Process == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOLEAN wow64 = FALSE;
    const NTSTATUS status = NtQueryWow64Process(process, &wow64);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return FALSE;
    }
    *wow64Process = wow64 ? TRUE : FALSE;
    return TRUE;
}

namespace {

constexpr DWORD kPageSize = 4096;
constexpr DWORD kAllocationGranularity = 65536;
constexpr DWORD kProcessorTypeAmd64 = 8664;
// The user address range of a 64-bit process on the real platform.
constexpr ULONG_PTR kMinimumApplicationAddress = 0x10000;
constexpr ULONG_PTR kMaximumApplicationAddress =
    sizeof(ULONG_PTR) == 8 ? ULONG_PTR(0x00007FFFFFFEFFFFull) : ULONG_PTR(0xFFFEFFFFu);

void FillSystemInfo(LPSYSTEM_INFO info) {
    if (info == nullptr) return;
    unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) processors = 1;
    // As many as the affinity mask holds (32 in a 32-bit build).
    constexpr unsigned kMaskBits = sizeof(DWORD_PTR) * 8;
    if (processors > kMaskBits) processors = kMaskBits;
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwPageSize = kPageSize;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinimumApplicationAddress);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMaximumApplicationAddress);
    info->dwActiveProcessorMask = processors == kMaskBits ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
    info->dwNumberOfProcessors = processors;
    info->dwProcessorType = kProcessorTypeAmd64;
    info->dwAllocationGranularity = kAllocationGranularity;
    info->wProcessorLevel = 6;
    info->wProcessorRevision = 0;
}

// What a 32-bit process is shown: by a 32-bit system natively, under WOW64
// by GetSystemInfo.
void ShowThirtyTwoBit(LPSYSTEM_INFO info) {
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->dwProcessorType = 586;
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(ULONG_PTR{0x7FFEFFFF});
}

}  // namespace

void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo) {
    FillSystemInfo(systemInfo);
    if (systemInfo != nullptr && sim::System() == sim::SystemKind::X86) ShowThirtyTwoBit(systemInfo);
}

// A WOW64 process sees a 32-bit machine here, which is how code tells the
// two apart on the real platform; this build's processes are 64-bit unless
// their simulated process says otherwise.
void GetSystemInfo(LPSYSTEM_INFO systemInfo) {
    GetNativeSystemInfo(systemInfo);
    if (systemInfo == nullptr) return;
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) ShowThirtyTwoBit(systemInfo);
}
