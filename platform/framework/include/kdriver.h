// The driver framework: everything a framework driver includes.
//
//   KDriver            driver class base, entry point and dispatch table
//   KPnpDevice         device class base living in the device extension
//   KPnpLowerDevice    attachment to the lower stack and pass-down forms
//   KPciConfiguration  PCI configuration space reads and writes
//   KInterrupt         interrupt description, connection, synchronisation
//   KDeviceQueue       start-I/O queue with cancel support
//   KSpinLock          spin lock with its saved IRQL
//   KEvent, KMemory    event and memory-descriptor helpers; pool new/delete
//   KIrp               request view
//   KRegistryKey       registry key and 32-bit values
//   KTrace             named trace channel
#pragma once

#include <wdm.h>

#include <framework/device_queue.h>
#include <framework/driver.h>
#include <framework/event.h>
#include <framework/interrupt.h>
#include <framework/irp.h>
#include <framework/lower_device.h>
#include <framework/memory.h>
#include <framework/pci_config.h>
#include <framework/pnp_device.h>
#include <framework/registry.h>
#include <framework/spin_lock.h>
#include <framework/trace.h>
