// Message-only windows and their queues, and message boxes.
//
// A window here is nothing but a queue: the library posts notifications to
// it from its interrupt thread and a test or the tool reads them. Windows are
// not tied to a thread, so any thread may read any window.
#include "internal.h"

#include <win32/sim.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace {

struct Window {
    std::deque<MSG> queue;
};

struct WindowTable {
    std::mutex lock;
    std::condition_variable posted;  // any queue grew, or a window went away
    std::map<UINT_PTR, Window> windows;
    UINT_PTR nextId = 0x10010;
};

WindowTable& Windows() {
    static auto* table = new WindowTable;  // never destroyed: exit handlers may still use it
    return *table;
}

UINT_PTR IdOf(HWND window) { return reinterpret_cast<UINT_PTR>(window); }
HWND HwndOf(UINT_PTR id) { return reinterpret_cast<HWND>(id); }

bool Matches(const MSG& msg, UINT filterMin, UINT filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// Finds the oldest matching message of one window (or of every window when
// `window` is null). Called with the table lock held.
bool FindMessage(WindowTable& table, HWND window, UINT filterMin, UINT filterMax, bool remove,
                 MSG& out) {
    auto take = [&](Window& w) {
        for (auto it = w.queue.begin(); it != w.queue.end(); ++it) {
            if (!Matches(*it, filterMin, filterMax)) continue;
            out = *it;
            if (remove) w.queue.erase(it);
            return true;
        }
        return false;
    };
    if (window != nullptr) {
        auto it = table.windows.find(IdOf(window));
        return it != table.windows.end() && take(it->second);
    }
    for (auto& [id, w] : table.windows)
        if (take(w)) return true;
    return false;
}

struct MessageBoxCapture {
    std::mutex lock;
    bool on = false;
    std::vector<win32sim::MessageBoxRecord> boxes;
};

MessageBoxCapture& Boxes() {
    static auto* capture = new MessageBoxCapture;  // never destroyed: exit handlers may still use it
    return *capture;
}

}  // namespace

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowTable& table = Windows();
    {
        std::lock_guard guard(table.lock);
        auto it = table.windows.find(IdOf(window));
        if (it == table.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        it->second.queue.push_back(MSG{window, message, wParam, lParam, GetTickCount(), {0, 0}});
    }
    table.posted.notify_all();
    return TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    WindowTable& table = Windows();
    std::lock_guard guard(table.lock);
    MSG found{};
    if (!FindMessage(table, window, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0, found))
        return FALSE;
    if (msg != nullptr) *msg = found;
    return TRUE;
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    WindowTable& table = Windows();
    std::unique_lock guard(table.lock);
    MSG found{};
    for (;;) {
        if (window != nullptr && table.windows.count(IdOf(window)) == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        if (FindMessage(table, window, filterMin, filterMax, true, found)) break;
        table.posted.wait(guard);
    }
    if (msg != nullptr) *msg = found;
    return found.message == WM_QUIT ? FALSE : TRUE;
}

BOOL IsWindow(HWND window) {
    WindowTable& table = Windows();
    std::lock_guard guard(table.lock);
    return table.windows.count(IdOf(window)) != 0 ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND window) {
    WindowTable& table = Windows();
    {
        std::lock_guard guard(table.lock);
        if (table.windows.erase(IdOf(window)) == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    // Wakes readers blocked on the window so they see it is gone.
    table.posted.notify_all();
    return TRUE;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    const std::string textStr = text != nullptr ? text : "";
    // A null caption shows as "Error" on the real platform.
    const std::string captionStr = caption != nullptr ? caption : "Error";
    MessageBoxCapture& capture = Boxes();
    {
        std::lock_guard guard(capture.lock);
        if (capture.on) {
            capture.boxes.push_back({owner, textStr, captionStr, type});
            return IDOK;
        }
    }
    std::fprintf(stderr, "%s: %s\n", captionStr.c_str(), textStr.c_str());
    std::fflush(stderr);
    return IDOK;
}

namespace win32::detail {

void ResetMessages() {
    {
        WindowTable& table = Windows();
        std::lock_guard guard(table.lock);
        table.windows.clear();
    }
    Windows().posted.notify_all();
    MessageBoxCapture& capture = Boxes();
    std::lock_guard guard(capture.lock);
    capture.on = false;
    capture.boxes.clear();
}

}  // namespace win32::detail

namespace win32sim {

HWND CreateMessageWindow() {
    WindowTable& table = Windows();
    std::lock_guard guard(table.lock);
    const UINT_PTR id = table.nextId;
    table.nextId += 0x10;
    table.windows.emplace(id, Window{});
    return HwndOf(id);
}

bool PeekWindowMessage(HWND window, MSG& msg) {
    return window != nullptr && PeekMessageA(&msg, window, 0, 0, PM_REMOVE) != FALSE;
}

bool WaitWindowMessage(HWND window, MSG& msg, DWORD milliseconds) {
    if (window == nullptr) return false;
    WindowTable& table = Windows();
    std::unique_lock guard(table.lock);
    bool got = false;
    auto check = [&] {
        if (table.windows.count(IdOf(window)) == 0) return true;
        got = FindMessage(table, window, 0, 0, true, msg);
        return got;
    };
    if (milliseconds == INFINITE)
        table.posted.wait(guard, check);
    else
        table.posted.wait_for(guard, std::chrono::milliseconds(milliseconds), check);
    return got;
}

size_t PendingMessages(HWND window) {
    WindowTable& table = Windows();
    std::lock_guard guard(table.lock);
    auto it = table.windows.find(IdOf(window));
    return it == table.windows.end() ? 0 : it->second.queue.size();
}

void CaptureMessageBoxes(bool on) {
    MessageBoxCapture& capture = Boxes();
    std::lock_guard guard(capture.lock);
    capture.on = on;
}

std::vector<MessageBoxRecord> TakeMessageBoxes() {
    MessageBoxCapture& capture = Boxes();
    std::lock_guard guard(capture.lock);
    std::vector<MessageBoxRecord> out;
    out.swap(capture.boxes);
    return out;
}

}  // namespace win32sim
