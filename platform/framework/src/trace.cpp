// Per-thread line collection for KTrace channels.
#include <framework/trace.h>

#include <cstring>

namespace {

// A thread writes to few channels at once; each gets one pending line.
constexpr int kSlotsPerThread = 4;

struct PendingLine {
    const KTrace* owner = nullptr;
    KTraceRadix radix = KTraceRadix::Dec;
    ULONG length = 0;
    char text[KTrace::kMaxLine + 2] = {};  // room for an added line end
};

thread_local PendingLine t_Lines[kSlotsPerThread];

// Every DbgPrint is one whole line: a piece of an overlong line, or text
// flushed without its end, gets a line end of its own.
void Emit(const KTrace& channel, PendingLine& line) {
    if (line.length == 0) return;
    if (line.text[line.length - 1] != '\n') line.text[line.length++] = '\n';
    line.text[line.length] = '\0';
    if (channel.PrefixLines())
        DbgPrint("%s: %s", channel.Name(), line.text);
    else
        DbgPrint("%s", line.text);
    line.length = 0;
}

PendingLine& LineOf(const KTrace& channel) {
    PendingLine* free = nullptr;
    for (PendingLine& line : t_Lines) {
        if (line.owner == &channel) return line;
        if (line.owner == nullptr && free == nullptr) free = &line;
    }
    if (free == nullptr) {
        // Every slot is taken by another channel's unfinished line: finish
        // the oldest rather than lose text.
        free = &t_Lines[0];
        if (free->owner != nullptr) Emit(*free->owner, *free);
    }
    free->owner = &channel;
    free->radix = KTraceRadix::Dec;
    free->length = 0;
    return *free;
}

void Append(const KTrace& channel, char c) {
    PendingLine& line = LineOf(channel);
    line.text[line.length++] = c;
    if (c == '\n') {
        Emit(channel, line);
        line.radix = KTraceRadix::Dec;  // a manipulator lasts to the end of its line
    } else if (line.length == KTrace::kMaxLine) {
        Emit(channel, line);
    }
}

}  // namespace

KTrace::KTrace(const char* name, bool prefixLines) : m_Name(name), m_PrefixLines(prefixLines) {}

KTrace::~KTrace() {
    // Only this thread's slots are reachable; a static channel dies on the
    // main thread at exit, the others' lines died with their threads.
    for (PendingLine& line : t_Lines)
        if (line.owner == this) line.owner = nullptr;
}

KTrace& KTrace::operator<<(const char* text) {
    if (!m_Enabled) return *this;
    if (text == nullptr) text = "(null)";
    for (; *text != '\0'; ++text) Append(*this, *text);
    return *this;
}

KTrace& KTrace::operator<<(char c) {
    if (m_Enabled) Append(*this, c);
    return *this;
}

KTrace& KTrace::operator<<(PCWSTR text) {
    if (!m_Enabled) return *this;
    if (text == nullptr) return *this << "(null)";
    for (; *text != 0; ++text) Append(*this, *text < 0x80 ? static_cast<char>(*text) : '?');
    return *this;
}

KTrace& KTrace::operator<<(PCUNICODE_STRING text) {
    if (!m_Enabled) return *this;
    if (text == nullptr || text->Buffer == nullptr) return *this << "(null)";
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        WCHAR c = text->Buffer[i];
        Append(*this, c < 0x80 ? static_cast<char>(c) : '?');
    }
    return *this;
}

KTrace& KTrace::operator<<(const void* pointer) {
    if (!m_Enabled) return *this;
    PendingLine& line = LineOf(*this);
    KTraceRadix saved = line.radix;
    *this << "0x";
    LineOf(*this).radix = KTraceRadix::Hex;
    Unsigned(reinterpret_cast<ULONG_PTR>(pointer));
    LineOf(*this).radix = saved;
    return *this;
}

KTrace& KTrace::operator<<(bool value) { return *this << (value ? "true" : "false"); }

KTrace& KTrace::operator<<(KTraceRadix radix) {
    if (m_Enabled) LineOf(*this).radix = radix;
    return *this;
}

KTrace& KTrace::Number(bool negative, unsigned long long magnitude, unsigned long long bits) {
    if (!m_Enabled) return *this;
    const bool hex = LineOf(*this).radix == KTraceRadix::Hex;
    unsigned long long v = hex ? bits : magnitude;
    if (negative && !hex) Append(*this, '-');
    const unsigned base = hex ? 16 : 10;
    char digits[24];
    int n = 0;
    do {
        unsigned d = static_cast<unsigned>(v % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        v /= base;
    } while (v != 0);
    while (n > 0) Append(*this, digits[--n]);
    return *this;
}

void KTrace::Flush() {
    for (PendingLine& line : t_Lines)
        if (line.owner == this) Emit(*this, line);
}
