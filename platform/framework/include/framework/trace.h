// KTrace: a named trace channel with stream-style output.
//
//   static KTrace t("Qedrix");
//   t << "Error creating device QedrixDevice" << unit << "\n";
//
// Text is collected per thread and emitted through DbgPrint one complete
// line at a time, so lines from the interrupt thread, the DPC thread and the
// requesting threads never interleave inside a line and tests can read them
// from the kernel's captured debug output. Integers print in decimal until a
// KTraceHex manipulator switches the rest of the line to hexadecimal.
//
// Usable at any IRQL: it allocates nothing and never waits.
#pragma once

#include <wdm.h>

#include <type_traits>

enum class KTraceRadix : UCHAR { Dec, Hex };
inline constexpr KTraceRadix KTraceDec = KTraceRadix::Dec;
inline constexpr KTraceRadix KTraceHex = KTraceRadix::Hex;

class KTrace {
public:
    // Lines longer than this are emitted in pieces, each its own line.
    static constexpr ULONG kMaxLine = 256;

    // With `prefixLines`, every emitted line starts with "<name>: " so a
    // reader of the shared debug output sees which channel wrote it.
    explicit KTrace(const char* name, bool prefixLines = true);
    ~KTrace();

    KTrace(const KTrace&) = delete;
    KTrace& operator=(const KTrace&) = delete;

    const char* Name() const { return m_Name; }
    bool PrefixLines() const { return m_PrefixLines; }
    void SetPrefixLines(bool on) { m_PrefixLines = on; }
    // A disabled channel drops its text.
    void Enable(bool on) { m_Enabled = on; }
    bool Enabled() const { return m_Enabled; }

    KTrace& operator<<(const char* text);
    KTrace& operator<<(char c);
    KTrace& operator<<(PCWSTR text);                 // UTF-16, non-ASCII shown as '?'
    KTrace& operator<<(PCUNICODE_STRING text);
    KTrace& operator<<(const void* pointer);         // always hexadecimal, 0x-prefixed
    KTrace& operator<<(bool value);
    KTrace& operator<<(KTraceRadix radix);
    // Signed values print with a minus sign in decimal; in hexadecimal they
    // show their bit pattern at their own width (an NTSTATUS reads C000000D).
    KTrace& operator<<(signed char v) { return Signed(v); }
    KTrace& operator<<(short v) { return Signed(v); }
    KTrace& operator<<(int v) { return Signed(v); }
    KTrace& operator<<(long v) { return Signed(v); }
    KTrace& operator<<(long long v) { return Signed(v); }
    // UCHAR is a number here, not a character: traced bytes are register
    // and IRQL values.
    KTrace& operator<<(unsigned char v) { return Unsigned(v); }
    KTrace& operator<<(unsigned short v) { return Unsigned(v); }
    KTrace& operator<<(unsigned int v) { return Unsigned(v); }
    KTrace& operator<<(unsigned long v) { return Unsigned(v); }
    KTrace& operator<<(unsigned long long v) { return Unsigned(v); }

    // Emits what this thread has collected so far as a line of its own.
    void Flush();

private:
    template <class T>
    KTrace& Signed(T v) {
        using Bits = std::make_unsigned_t<T>;
        const unsigned long long magnitude =
            v < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(v))
                  : static_cast<unsigned long long>(v);
        return Number(v < 0, magnitude, static_cast<Bits>(v));
    }
    KTrace& Unsigned(unsigned long long v) { return Number(false, v, v); }
    KTrace& Number(bool negative, unsigned long long magnitude, unsigned long long bits);

    const char* m_Name;
    bool m_PrefixLines;
    bool m_Enabled = true;
};
