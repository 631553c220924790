// Framework-private links between the driver and device classes.
#pragma once

#include <wdm.h>

namespace framework_internal {

// The driver object that device objects created on this thread belong to:
// the driver whose AddDevice is running here, else the most recently
// loaded framework driver. Null when no framework driver is loaded.
PDRIVER_OBJECT CreatingDriverObject();

}  // namespace framework_internal
