// The processor's spin-wait hint, for loops that wait for another core to
// release something: the waiting core backs off and leaves the line alone.
#pragma once

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
