// Debug output: DbgPrint text is captured for tests (and echoed to standard
// error when QEDA_DBGPRINT is set); breaks into the debugger are counted.
#include "ke_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Long runs print a lot; keep the newest text only.
constexpr size_t kCaptureLimit = 4u << 20;

// Guards the captured text only; the break count is atomic and needs no lock.
std::mutex g_mutex;
std::string& TheText() {
    static auto* value = new std::string;
    return *value;
}
std::atomic<uint64_t> g_breaks{0};

// The variable is read once and the answer kept, so later changes to the environment have no
// effect. Unset, empty, or starting with 0 means no echo.
bool EchoEnabled() {
    static const bool echo = [] {
        const char* v = std::getenv("QEDA_DBGPRINT");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return echo;
}

}  // namespace

ULONG DbgPrint(PCSTR format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    // A formatting error still leaves a trace: the raw format string is captured.
    if (n < 0) {
        text = format;
    } else if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        // Here n is the full length without the terminator. For 600 characters the string grows to
        // 601 so the terminator fits, then shrinks to 600. Exactly 511 still fits the small
        // buffer; 512 does not.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    {
        std::lock_guard lock(g_mutex);
        TheText() += text;
        // Once past 4 MiB the text is cut to its newest 2 MiB. Cutting to half rather than to the
        // limit avoids moving the whole buffer on every later print. The cut may fall in the
        // middle of a line.
        if (TheText().size() > kCaptureLimit) TheText().erase(0, TheText().size() - kCaptureLimit / 2);
    }
    // Done after the lock is released, so slow output does not hold up other printing threads.
    if (EchoEnabled()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    return STATUS_SUCCESS;
}

// Counts the break and returns, so execution continues; the marker shows in the captured text
// where it happened.
void DbgBreakPoint() {
    g_breaks.fetch_add(1);
    DbgPrint("*** break into debugger (ignored)\n");
}

namespace sim {

std::string DebugOutput() {
    std::lock_guard lock(g_mutex);
    return TheText();
}

// Works on a copy of the text. "a\nb" and "a\nb\n" both give two lines: a final newline adds no
// empty entry, but blank lines in between are kept.
std::vector<std::string> DebugLines() {
    std::string text = DebugOutput();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

void ClearDebugOutput() {
    std::lock_guard lock(g_mutex);
    TheText().clear();
}

uint64_t BreakpointCount() { return g_breaks.load(); }
void ResetBreakpointCount() { g_breaks.store(0); }

}  // namespace sim

namespace ke {
// Called at boot, so each machine starts with no text and a zero count, while output from a
// finished run stays readable until the next boot.
void ResetDebugCapture() {
    sim::ClearDebugOutput();
    sim::ResetBreakpointCount();
}
}  // namespace ke
