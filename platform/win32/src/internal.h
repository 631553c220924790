// Pieces of the Win32 layer shared between its sources (not public).
#pragma once

#include <windows.h>

namespace win32::detail {

// Each part's share of win32sim::Reset.
void ResetMessages();
void ResetShell();
void ResetRegistry();

// Library entry routines: thread notifications for threads this layer starts.
void NotifyThreadAttach();
void NotifyThreadDetach();

// Failure with a kernel status: sets the mapped last error.
inline void SetLastErrorFromStatus(NTSTATUS status) { SetLastError(RtlNtStatusToDosError(status)); }

}  // namespace win32::detail
