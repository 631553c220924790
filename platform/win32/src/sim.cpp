// win32sim::Reset: puts every part of the layer back to its initial state.
#include "internal.h"

#include <win32/sim.h>

namespace win32sim {

void Reset() {
    win32::detail::ResetMessages();
    win32::detail::ResetShell();
    win32::detail::ResetRegistry();
}

}  // namespace win32sim
