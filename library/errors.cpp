// Error reporting: the last recorded library error code and its text.
#include "errors.h"

#include <qeda/protocol.h>
#include <qedalib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>

namespace qedalib {

namespace {

static_assert(QEDA_ERR_NO_SCAN == qeda::kErrNoScan);
static_assert(QEDA_ERR_INVALID_POSITION == qeda::kErrInvalidPosition);
static_assert(QEDA_ERR_NOT_SUPPORTED == qeda::kErrNotSupported);
static_assert(QEDA_ERR_MEMORY == qeda::kErrMemory);
static_assert(QEDA_ERR_FILE == qeda::kErrFile);
static_assert(QEDA_ERR_INTERRUPT == qeda::kErrInterrupt);
static_assert(QEDA_ERR_PID_NOT_ENABLED == qeda::kErrPidNotEnabled);
static_assert(QEDA_ERR_ZERO_RATE == qeda::kErrZeroRate);
static_assert(QEDA_ERR_TABLE_SIZE == qeda::kErrTableSize);

struct ErrorText {
    int32_t code;
    const char* text;
};

// Codes without a text (-150 among them) leave the buffer as it was, so the
// caller sees the last text that was produced.
constexpr ErrorText kErrorTexts[] = {
    {QEDA_ERR_NONE, "There's no error."},
    {QEDA_ERR_NOT_SUPPORTED, "QEDA_Error : The function is not supported by this device !"},
    {QEDA_ERR_MEMORY, "QEDA_Error : Memory allocation is failed !"},
    {QEDA_ERR_FILE, "QEDA_Error : Can't open or create a file !"},
    {QEDA_ERR_INTERRUPT, "QEDA_Error : Can't register a interrupt service routine !"},
    {QEDA_ERR_PID_NOT_ENABLED, "QEDA_Error : Memory allocation is failed !"},
    {QEDA_ERR_ZERO_RATE, "QEDA_Error : Some data is zero. So it can cause divide by zero error !"},
    {QEDA_ERR_TABLE_SIZE, "QEDA_Error : A data size too small or too big !"},
};

constexpr size_t LongestText() {
    size_t n = 0;
    for (const ErrorText& e : kErrorTexts) n = std::max(n, std::char_traits<char>::length(e.text));
    return n;
}
static_assert(LongestText() == 70, "the buffer below holds the longest text");

std::atomic<int32_t> g_LastError{QEDA_ERR_NONE};
// Shared by every thread without a lock, as the interface has always
// promised callers one buffer; only QEDA_ErrorString writes it.
std::array<char, 80> g_ErrorText{};

}  // namespace

void RecordError(int32_t code) { g_LastError.store(code, std::memory_order_relaxed); }

}  // namespace qedalib

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_LastError(void) {
    return qedalib::g_LastError.load(std::memory_order_relaxed);
}

QEDA_EXPORT const char* QEDA_CALL QEDA_ErrorString(void) {
    const int32_t code = qedalib::g_LastError.load(std::memory_order_relaxed);
    for (const qedalib::ErrorText& e : qedalib::kErrorTexts) {
        if (e.code == code) {
            std::strncpy(qedalib::g_ErrorText.data(), e.text, qedalib::g_ErrorText.size() - 1);
            break;
        }
    }
    return qedalib::g_ErrorText.data();
}

}  // extern "C"
