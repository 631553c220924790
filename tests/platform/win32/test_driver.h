// A tiny driver for the Win32 layer's device tests, and the small simulated
// machine it runs on: a bus whose boards decode nothing but their PCI
// identity. The driver registers and enables one device interface per board,
// records the file requests it sees, and answers a few control codes. Only
// basic types cross this header, so test code with <windows.h> can use it.
#pragma once

#include <ntbase.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace w32test {

// {6A1D2F30-51C2-4E0B-9A11-3C527D4018E2}
inline constexpr GUID kInterfaceGuid = {0x6A1D2F30, 0x51C2, 0x4E0B, {0x9A, 0x11, 0x3C, 0x52, 0x7D, 0x40, 0x18, 0xE2}};
// A class nobody registers.
inline constexpr GUID kUnusedGuid = {0x6A1D2F31, 0x51C2, 0x4E0B, {0x9A, 0x11, 0x3C, 0x52, 0x7D, 0x40, 0x18, 0xE2}};

// Device type 0x22, METHOD_BUFFERED, any access.
constexpr ULONG TestIoctl(ULONG function) { return (0x22u << 16) | (function << 2); }
// Completes with the input left in the buffer: Information = min(in, out).
constexpr ULONG kIoctlEcho = TestIoctl(0x900);
// Completes with the NTSTATUS given as the first 4 input bytes.
constexpr ULONG kIoctlFail = TestIoctl(0x901);
// Pends until CompletePended().
constexpr ULONG kIoctlPend = TestIoctl(0x902);
// Input: an event handle of the caller's process; referenced with
// EVENT_MODIFY_STATE and set. Completes with the reference status.
constexpr ULONG kIoctlSetEvent = TestIoctl(0x903);

// Major function codes of the create / cleanup / close requests seen so far,
// in order; the record is emptied.
std::vector<UCHAR> TakeFileRequests();
// Waits until a kIoctlPend request is held.
bool WaitForPended(unsigned milliseconds);
// Completes the held request with `bytes` bytes of 0xA5 as its output.
void CompletePended(ULONG bytes);

// A booted machine with `boards` boards, the test driver installed and its
// devices started. Destruction stops the machine (with the kernel's checks).
class TestMachine {
public:
    explicit TestMachine(size_t boards);
    ~TestMachine() noexcept(false);
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    // Pulls the board out of its slot: the kernel surprise-removes it.
    void Unplug(size_t slot);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace w32test
