// The kernel interface a driver includes: basic types, the kernel core and
// (once present) the I/O manager.
#pragma once

#include <ntbase.h>
#include <kernel/ke.h>

#if __has_include(<kernel/io.h>)
#include <kernel/io.h>
#endif
