// The runtime library's thread starters. Both start a thread of the calling
// simulated process through CreateThread (so library entry routines get the
// thread notifications).
#pragma once

#include <windows.h>

#include <cstdint>

// The thread's handle, or (uintptr_t)-1 when it cannot be started. The handle
// is closed by the runtime when the thread ends, so it is good for no more
// than the thread's life: wait on threads started with _beginthreadex.
uintptr_t _beginthread(void (*startAddress)(void* argument), unsigned stackSize, void* argument);

// The thread's handle (closed by the caller), or 0 when it cannot be
// started. initFlag 0 or CREATE_SUSPENDED; *threadId (when given) gets the id.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*startAddress)(void* argument),
                         void* argument, unsigned initFlag, unsigned* threadId);
