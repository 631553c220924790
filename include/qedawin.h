/* The system calls an application of qedalib needs besides the library
 * itself: events and waits, the message queue of a window, and the
 * registry. They are exported with C linkage by the machine library
 * (qedamachine) under their usual names and with their usual parameters,
 * so a program written for the interrupt handler's three forms (a posted
 * message, a set event, a callback) uses them as it would anywhere, and a
 * program can set up the HTML class that QEDA_GotoURL falls back on.
 *
 * Windows are message-only: CreateWindowExA makes a window that is a
 * queue, whatever class, style and parent it is given; PostMessageA fills
 * it and GetMessageA / PeekMessageA read it from any thread.
 *
 * The registry is the machine's own small store, empty at start.
 * RegOpenKeyExA opens for reading only; RegCreateKeyExA opens (and
 * creates) a key that RegSetValueExA may write. String data includes its
 * terminating NUL.
 */
#ifndef QEDAWIN_H
#define QEDAWIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef uint32_t REGSAM;
typedef void* HANDLE;
typedef struct HWND__* HWND;
typedef struct HKEY__* HKEY;

typedef struct {
    LONG x;
    LONG y;
} POINT;

typedef struct {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG;

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define PM_NOREMOVE 0x0u
#define PM_REMOVE 0x1u
#define HWND_MESSAGE ((HWND)(intptr_t)-3)

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_MORE_DATA 234

#define HKEY_CLASSES_ROOT ((HKEY)(intptr_t)(int32_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(intptr_t)(int32_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(intptr_t)(int32_t)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u
#define REG_SZ 1u
#define REG_DWORD 4u

/* Events and waits. Unnamed events only (a name fails). */
HANDLE CreateEventA(void* attributes, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
/* WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED; wall-clock milliseconds. */
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);
DWORD GetLastError(void);

/* Message-only windows and their queues. */
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, void* menu, void* instance, void* param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
/* Blocks until a message of the window (any window for NULL) in
 * [filterMin, filterMax] (0, 0: any) is there; 0 for WM_QUIT, -1 for an
 * unknown window. */
BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
/* Returns at once: nonzero when a message was there. */
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);

/* The registry. Results are error codes (ERROR_SUCCESS on success). */
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM desired, HKEY* result);
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegQueryValueA(HKEY key, const char* subKey, char* value, LONG* valueSize);
LONG RegCloseKey(HKEY key);
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                     REGSAM desired, void* security, HKEY* result, DWORD* disposition);
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteKeyA(HKEY key, const char* subKey);

#ifdef __cplusplus
}
#endif

#endif /* QEDAWIN_H */
