// Runtime-library helpers: memory and counted-string routines, and the
// small formatting helpers the verifier's messages use.
#include "ke_internal.h"

#include <cstring>

// Wraps the C memory routines and handles counted and narrow/wide strings. Zero lengths skip the C
// call, so null pointers are acceptable then. The counted-string routines measure in bytes and do
// not rely on a terminator once a string is initialised.
void RtlCopyMemory(void* dst, const void* src, SIZE_T n) {
    if (n != 0) std::memcpy(dst, src, n);
}
void RtlMoveMemory(void* dst, const void* src, SIZE_T n) {
    if (n != 0) std::memmove(dst, src, n);
}
void RtlZeroMemory(void* dst, SIZE_T n) {
    if (n != 0) std::memset(dst, 0, n);
}
void RtlFillMemory(void* dst, SIZE_T n, UCHAR fill) {
    if (n != 0) std::memset(dst, fill, n);
}
// Returns the number of equal leading bytes, not an ordering: "abcd" against "abxd" gives 2, and a
// full match gives n.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
    auto pa = static_cast<const UCHAR*>(a);
    auto pb = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && pa[i] == pb[i]) ++i;
    return i;
}

// The buffer is borrowed, not copied, so source must outlive dest. L"abc" gives Length 6 and
// MaximumLength 8, which includes the terminator; a null source gives zero lengths.
void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
    size_t n = 0;
    if (source != nullptr)
        while (source[n] != 0) ++n;
    dest->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    dest->MaximumLength = static_cast<USHORT>(source != nullptr ? (n + 1) * sizeof(WCHAR) : 0);
    dest->Buffer = const_cast<PWCHAR>(source);
}

namespace {
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }
}  // namespace

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Lengths must match first, so the loop can index both buffers with one bound.
    if (a->Length != b->Length) return FALSE;
    size_t n = a->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a->Buffer[i];
        WCHAR y = b->Buffer[i];
        if (caseInsensitive) {
            x = Upcase(x);
            y = Upcase(y);
        }
        if (x != y) return FALSE;
    }
    return TRUE;
}

namespace ke {

std::string Hex(uint64_t value) {
    // Ample room: "0x", up to 16 digits and the terminator take 19 bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::string PtrText(const volatile void* p) {
    return Hex(reinterpret_cast<uintptr_t>(const_cast<const void*>(p)));
}

}  // namespace ke

namespace sim {

std::u16string Widen(const std::string& text) {
    // Names in this system are ASCII; bytes above 0x7F pass through as
    // Latin-1 code points.
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    // Reverses Widen for codes below 0x100; anything higher becomes '?', so the length in
    // characters is kept.
    for (char16_t c : text) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    return out;
}

std::string Narrow(PCUNICODE_STRING text) {
    if (text == nullptr || text->Buffer == nullptr) return {};
    return Narrow(std::u16string(text->Buffer, text->Length / sizeof(WCHAR)));
}

}  // namespace sim
