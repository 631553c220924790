// Control surface of the Win32 layer for tests, the rig and the tool: makes
// message windows and reads their queues, collects message boxes, shell
// requests and registry accesses, fills the user-mode registry store, and
// delivers the library detach notification on demand. Code written as for
// the real platform (the library) never includes this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace win32sim {

// Back to the initial state: no windows, message boxes printed, shell in its
// default mode with default results, registry store empty, every record
// cleared. Registered library entry routines are kept.
void Reset();

// ---- Message windows -------------------------------------------------------

// A new message-only window: a queue that PostMessageA appends to.
HWND CreateMessageWindow();
// Oldest message of the window, removed; false when the queue is empty or
// the window is unknown.
bool PeekWindowMessage(HWND window, MSG& msg);
// As PeekWindowMessage, waiting up to `milliseconds` (INFINITE: for ever)
// for a message to arrive.
bool WaitWindowMessage(HWND window, MSG& msg, DWORD milliseconds);
// Messages waiting in the window's queue (0 for an unknown window).
size_t PendingMessages(HWND window);

// ---- Message boxes ---------------------------------------------------------

struct MessageBoxRecord {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

// On: message boxes are collected (and not printed) until switched off.
void CaptureMessageBoxes(bool on);
// The collected boxes in order; the collection is emptied.
std::vector<MessageBoxRecord> TakeMessageBoxes();

// ---- Shell launcher --------------------------------------------------------

enum class ShellMode {
    Record,  // record the request and answer with the configured result
    Spawn,   // record it and start the program (posix_spawnp, no shell)
};

// Record unless the environment variable QEDA_WIN32_SPAWN is "1" at start-up.
void SetShellMode(ShellMode mode);
// Results given in Record mode: ShellExecuteA's (default 42, success) and
// WinExec's (default 33, success). Values of 32 or less (31 or less for
// WinExec) make the call fail.
void SetShellExecuteResult(INT_PTR result);
void SetWinExecResult(UINT result);

struct ShellRequest {
    enum class Kind { ShellExecute, WinExec };
    Kind kind;
    std::string operation;   // ShellExecuteA verb ("" for null)
    std::string file;        // ShellExecuteA file
    std::string parameters;  // ShellExecuteA parameters ("" for null)
    std::string directory;   // ShellExecuteA directory ("" for null)
    std::string commandLine; // WinExec command line
    std::vector<std::string> argv;  // the argument vector started (or that would be)
    int show;
    INT_PTR result;  // what the call returned
    int pid;         // started process (Spawn mode), else 0
};

// The requests in order; the record is emptied.
std::vector<ShellRequest> TakeShellRequests();

// Splits a command line into arguments by the usual quoting rules: blanks
// separate arguments outside double quotes; 2n backslashes before a quote
// give n backslashes and the quote delimits; 2n+1 give n and a literal quote;
// other backslashes are literal; a doubled quote inside quotes is a literal
// quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The program ShellExecuteA runs in Spawn mode for a file without parameters
// (a document or address): QEDA_WIN32_OPENER, else "xdg-open".
void SetShellOpener(std::string program);

// ---- Registry store --------------------------------------------------------

// Creates the key path (and its parents) under the root as needed and sets
// the value; an empty name is the key's default value.
void RegistrySetString(HKEY root, std::string_view keyPath, std::string_view valueName,
                       std::string_view value);
void RegistrySetDword(HKEY root, std::string_view keyPath, std::string_view valueName,
                      DWORD value);
// Creates the key with no values.
void RegistryCreateKey(HKEY root, std::string_view keyPath);
// Removes the key and everything below it. Handles still open on a removed
// key stay valid; their queries give ERROR_KEY_DELETED.
void RegistryDeleteKey(HKEY root, std::string_view keyPath);

struct RegistryAccess {
    enum class Op { Open, Query, Close };
    Op op;
    std::string key;    // full path of the key, e.g. "HKEY_CLASSES_ROOT\.htm"
    std::string value;  // value name for Query ("" = default)
    LONG result;
};

// Every registry call made through windows.h, in order; the record is emptied.
std::vector<RegistryAccess> TakeRegistryAccesses();

// ---- Library entry routines ------------------------------------------------

// Delivers DLL_PROCESS_DETACH to every registered entry routine now (newest
// first) and forgets them, so that process exit sends nothing more.
void DetachDlls();

}  // namespace win32sim
