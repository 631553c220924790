// The Win32 calls an application of the library needs, exported with C
// linkage under their own names (qedawin.h declares them for C): events
// and waits, the message queues of windows, and the registry. Programs in
// C or any language with a C foreign-function interface use them for the
// message and event forms of interrupt delivery and to set up the keys the
// help launcher reads.
//
// The layer's own functions have C++ linkage, so each export here is a
// thin function whose symbol is the plain name (an assembler label) that
// calls the layer's function of that name.
#include <win32/sim.h>
#include <windows.h>

#define QEDA_C_EXPORT(name) __asm__(#name) __attribute__((visibility("default")))

extern "C" {

// ---- Handles, events and waits.
HANDLE CExport_CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) QEDA_C_EXPORT(CreateEventA);
HANDLE CExport_CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return ::CreateEventA(attributes, manualReset, initialState, name);
}
BOOL CExport_SetEvent(HANDLE) QEDA_C_EXPORT(SetEvent);
BOOL CExport_SetEvent(HANDLE event) { return ::SetEvent(event); }
BOOL CExport_ResetEvent(HANDLE) QEDA_C_EXPORT(ResetEvent);
BOOL CExport_ResetEvent(HANDLE event) { return ::ResetEvent(event); }
DWORD CExport_WaitForSingleObject(HANDLE, DWORD) QEDA_C_EXPORT(WaitForSingleObject);
DWORD CExport_WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return ::WaitForSingleObject(object, milliseconds);
}
BOOL CExport_CloseHandle(HANDLE) QEDA_C_EXPORT(CloseHandle);
BOOL CExport_CloseHandle(HANDLE object) { return ::CloseHandle(object); }
DWORD CExport_GetLastError(void) QEDA_C_EXPORT(GetLastError);
DWORD CExport_GetLastError(void) { return ::GetLastError(); }

// ---- Windows and their message queues. A window here is a message-only
// window whatever the class, style and parent asked for.
HWND CExport_CreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, void*, HINSTANCE, LPVOID)
    QEDA_C_EXPORT(CreateWindowExA);
HWND CExport_CreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, void*, HINSTANCE, LPVOID) {
    return win32sim::CreateMessageWindow();
}
BOOL CExport_DestroyWindow(HWND) QEDA_C_EXPORT(DestroyWindow);
BOOL CExport_DestroyWindow(HWND window) { return ::DestroyWindow(window); }
BOOL CExport_IsWindow(HWND) QEDA_C_EXPORT(IsWindow);
BOOL CExport_IsWindow(HWND window) { return ::IsWindow(window); }
BOOL CExport_PostMessageA(HWND, UINT, WPARAM, LPARAM) QEDA_C_EXPORT(PostMessageA);
BOOL CExport_PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(window, message, wParam, lParam);
}
BOOL CExport_GetMessageA(LPMSG, HWND, UINT, UINT) QEDA_C_EXPORT(GetMessageA);
BOOL CExport_GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    return ::GetMessageA(msg, window, filterMin, filterMax);
}
BOOL CExport_PeekMessageA(LPMSG, HWND, UINT, UINT, UINT) QEDA_C_EXPORT(PeekMessageA);
BOOL CExport_PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    return ::PeekMessageA(msg, window, filterMin, filterMax, removeMsg);
}

// ---- The registry.
LONG CExport_RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) QEDA_C_EXPORT(RegOpenKeyExA);
LONG CExport_RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    return ::RegOpenKeyExA(key, subKey, options, desired, result);
}
LONG CExport_RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) QEDA_C_EXPORT(RegQueryValueExA);
LONG CExport_RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                              LPDWORD dataSize) {
    return ::RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
}
LONG CExport_RegQueryValueA(HKEY, LPCSTR, LPSTR, PLONG) QEDA_C_EXPORT(RegQueryValueA);
LONG CExport_RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR value, PLONG valueSize) {
    return ::RegQueryValueA(key, subKey, value, valueSize);
}
LONG CExport_RegCloseKey(HKEY) QEDA_C_EXPORT(RegCloseKey);
LONG CExport_RegCloseKey(HKEY key) { return ::RegCloseKey(key); }
LONG CExport_RegCreateKeyExA(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD)
    QEDA_C_EXPORT(RegCreateKeyExA);
LONG CExport_RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                             REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
    return ::RegCreateKeyExA(key, subKey, reserved, keyClass, options, desired, security, result, disposition);
}
LONG CExport_RegSetValueExA(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) QEDA_C_EXPORT(RegSetValueExA);
LONG CExport_RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                            DWORD dataSize) {
    return ::RegSetValueExA(key, valueName, reserved, type, data, dataSize);
}
LONG CExport_RegDeleteKeyA(HKEY, LPCSTR) QEDA_C_EXPORT(RegDeleteKeyA);
LONG CExport_RegDeleteKeyA(HKEY key, LPCSTR subKey) { return ::RegDeleteKeyA(key, subKey); }

}  // extern "C"
