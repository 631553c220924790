// Fixed-point text of sample values, as the scan-file conversion writes it.
//
// The conversion prints every sample as "%7.3f " would; doing that through
// the C library costs a format-string parse and a locale look-up per field,
// which is most of a conversion's time. These routines give the same bytes
// directly.
#pragma once

#include <cstddef>

namespace qedalib {

// The longest field FormatVolts3 writes for any float, its blank included.
inline constexpr size_t kMaxVoltsFieldBytes = 64;

// Writes `value` as "%7.3f " formats the float (promoted to double) and
// returns the end of what it wrote; `out` needs kMaxVoltsFieldBytes.
char* FormatVolts3(char* out, float value);

}  // namespace qedalib
