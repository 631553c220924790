// Board identification: the model table and the device-list ordering.
#pragma once

#include <qedalib.h>

#include <cstdint>

namespace qedalib {

// One supported board model: what QEDA_GetDevInfo reports for its device ID.
struct ModelInfo {
    uint16_t deviceId;
    const char* name;
    uint8_t functionMask;
    uint8_t analogInputs;
    uint8_t analogOutputs;
    uint8_t digitalInputs;
    uint8_t digitalOutputs;
    uint8_t counters;
    // The modular board's digital line counts depend on the I/O modules
    // fitted; the driver counts them (the table's counts are then 0).
    bool countsFromModules;
    // A variant that marks itself in its serial EEPROM gets this name.
    const char* eepromVariantName;
};

// nullptr for a device ID the library does not know.
const ModelInfo* FindModel(uint16_t deviceId);

// Sorts the list's records by device ID, keeping boards of one ID in
// enumeration order, and numbers the instances of each ID from 0.
void SortAndNumber(QEDA_DevList& list);

}  // namespace qedalib
