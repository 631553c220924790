// The library's one process-wide error code.
#pragma once

#include <cstdint>

namespace qedalib {

// Records `code` as the library error code. Only negative codes are ever
// recorded; nothing sets the code back to 0.
void RecordError(int32_t code);

}  // namespace qedalib
