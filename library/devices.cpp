// Board open and close, identification from the model table, and the list
// of every board present.
#include "devices.h"

#include <qeda/protocol.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "discovery.h"
#include "int_thread.h"
#include "transport.h"

namespace qedalib {

namespace {

// The EEPROM word that marks the 0xC401 variant, and the marker value.
constexpr int32_t kVariantEepromWord = 50;
constexpr uint16_t kVariantMarker = 0xFFFE;

// Device ID, name, mask, analog in, analog out, digital in, digital out,
// counters, counts from modules, EEPROM variant name.
constexpr ModelInfo kModels[] = {
    {0xB101, "QEDA-LV101", 15, 16, 2, 8, 8, 2, false, nullptr},
    {0xB102, "QEDA-LV102", 15, 16, 2, 8, 8, 2, false, nullptr},
    {0xB103, "QEDA-LV103", 15, 16, 2, 8, 8, 2, false, nullptr},
    {0xB104, "QEDA-LV104", 15, 16, 2, 8, 8, 2, false, nullptr},
    {0xB201, "QEDA-LV201", 13, 16, 0, 8, 8, 2, false, nullptr},
    {0xB202, "QEDA-LV202", 13, 16, 0, 8, 8, 2, false, nullptr},
    {0xB203, "QEDA-LV203", 13, 32, 0, 16, 16, 0, false, nullptr},
    {0xB209, "QEDA-LV209", 13, 16, 0, 8, 8, 2, false, nullptr},
    {0xB301, "QEDA-LV301", 14, 0, 8, 8, 8, 2, false, nullptr},
    {0xB402, "QEDA-LV402", 4, 0, 0, 0, 64, 0, false, nullptr},
    {0xB403, "QEDA-LV403", 4, 0, 0, 64, 0, 0, false, nullptr},
    {0xB404, "QEDA-LV404", 4, 0, 0, 32, 32, 0, false, nullptr},
    {0xB414, "QEDA-LV414", 4, 0, 0, 48, 48, 0, false, nullptr},
    {0xB424, "QEDA-LV424", 4, 0, 0, 16, 16, 0, false, nullptr},
    {0xB434, "QEDA-LV434", 4, 0, 0, 0, 0, 0, true, nullptr},
    {0xB501, "QEDA-LV501", 28, 0, 0, 0, 5, 4, false, nullptr},
    {0xB502, "QEDA-LV502", 28, 0, 0, 3, 3, 10, false, nullptr},
    {0xC101, "QEDA-RK101", 15, 8, 1, 8, 8, 1, false, nullptr},
    {0xC201, "QEDA-RK201", 13, 16, 0, 5, 5, 1, false, nullptr},
    {0xC301, "QEDA-RK301", 6, 0, 6, 8, 8, 0, false, nullptr},
    {0xC302, "QEDA-RK302", 6, 0, 8, 4, 4, 0, false, nullptr},
    {0xC401, "QEDA-RK401", 4, 0, 0, 32, 32, 0, false, "QEDA-RK401a"},
    {0xC501, "QEDA-RK501", 8, 0, 0, 0, 0, 10, false, nullptr},
};

constexpr bool NamesFit() {
    for (const ModelInfo& m : kModels) {
        if (std::char_traits<char>::length(m.name) >= sizeof(QEDA_DevInfo::ModelName)) return false;
        if (m.eepromVariantName != nullptr &&
            std::char_traits<char>::length(m.eepromVariantName) >= sizeof(QEDA_DevInfo::ModelName))
            return false;
    }
    return true;
}
static_assert(NamesFit(), "every model name fits the record with its NUL");

void CopyName(QEDA_DevInfo& info, const char* name) {
    // With its NUL; the bytes behind it are left as they are.
    std::memcpy(info.ModelName, name, std::strlen(name) + 1);
}

// A board opened only to be looked at. Closing it is all that is needed:
// it is not the application's board, so the process's interrupt thread and
// the board's interrupt service are none of our business here.
void ReleaseLookedAtBoard(HANDLE board) { CloseHandle(board); }

}  // namespace

const ModelInfo* FindModel(uint16_t deviceId) {
    for (const ModelInfo& m : kModels)
        if (m.deviceId == deviceId) return &m;
    return nullptr;
}

void SortAndNumber(QEDA_DevList& list) {
    const int count = list.Count;
    // A bubble pass from the back that swaps only on strictly smaller IDs:
    // stable, so boards of one ID keep the enumeration order that instance
    // numbers follow in QEDA_LoadDevice.
    for (int i = 0; i + 1 < count; ++i)
        for (int j = count - 1; j > i; --j)
            if (list.Devices[j].DeviceId < list.Devices[j - 1].DeviceId)
                std::swap(list.Devices[j], list.Devices[j - 1]);
    for (int k = 0; k < count; ++k) {
        const bool sameAsPrevious = k > 0 && list.Devices[k].DeviceId == list.Devices[k - 1].DeviceId;
        list.Devices[k].Instance = sameAsPrevious ? list.Devices[k - 1].Instance + 1 : 0;
    }
}

}  // namespace qedalib

using namespace qedalib;

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_GetDevInfo(QEDA_HANDLE board, QEDA_DevInfo* info) {
    if (info == nullptr) return 1;
    // The driver stores the 2-byte ID and nothing else; without a board the
    // ID keeps what it held and the table is applied to that.
    SendCommand(board, qeda::kCmdGetDeviceId, &info->DeviceId);

    info->AnalogInputs = 0;
    info->AnalogOutputs = 0;
    info->DigitalInputs = 0;
    info->DigitalOutputs = 0;
    info->Counters = 0;

    const ModelInfo* model = FindModel(info->DeviceId);
    if (model == nullptr) return 1;  // name and mask stay as they were

    CopyName(*info, model->name);
    info->FunctionMask = model->functionMask;
    info->AnalogInputs = model->analogInputs;
    info->AnalogOutputs = model->analogOutputs;
    info->DigitalInputs = model->digitalInputs;
    info->DigitalOutputs = model->digitalOutputs;
    info->Counters = model->counters;

    // The driver writes the digital counts (offsets 31 and 32) itself.
    if (model->countsFromModules) SendCommand(board, qeda::kCmdCountDioModules, info);

    if (model->eepromVariantName != nullptr &&
        (static_cast<uint32_t>(QEDA_ReadEEPR(board, kVariantEepromWord)) & 0xFFFFu) == kVariantMarker)
        CopyName(*info, model->eepromVariantName);
    return 1;
}

QEDA_EXPORT QEDA_HANDLE QEDA_CALL QEDA_LoadDevice(uint16_t deviceId, int32_t instance) {
    int32_t seen = 0;
    for (DWORD index = 0;; ++index) {
        int32_t error = 0;
        HANDLE board = OpenDeviceByIndex(index, &error);
        if (board == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;

        QEDA_DevInfo info{};
        QEDA_GetDevInfo(board, &info);
        if (info.DeviceId == deviceId) {
            if (seen == instance) {
                // An earlier QEDA_UnloadDevice stopped the interrupt thread;
                // a board loaded now gets its notifications again.
                CIntThread& thread = InterruptThread();
                thread.EnsureRunning();
                SendCommand(board, qeda::kCmdIntRegisterEvent, thread.NotificationEvent());
                return board;
            }
            ++seen;
        }
        ReleaseLookedAtBoard(board);
    }
}

QEDA_EXPORT void QEDA_CALL QEDA_UnloadDevice(QEDA_HANDLE board) {
    if (board == INVALID_HANDLE_VALUE) return;
    InterruptThread().Stop(true);
    SendCommand(board, qeda::kCmdIntStop);
    if (!CloseHandle(board)) std::printf("ERROR: CloseHandle returns %0x.\n", static_cast<unsigned>(GetLastError()));
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_GetAvailDevList(QEDA_DevList* list) {
    if (list == nullptr) return 1;
    uint16_t found = 0;
    // The list has a fixed capacity; boards beyond it are not described.
    while (found < QEDA_MAX_DEVICES) {
        int32_t error = 0;
        HANDLE board = OpenDeviceByIndex(found, &error);
        if (board == INVALID_HANDLE_VALUE) break;
        QEDA_GetDevInfo(board, &list->Devices[found]);
        ReleaseLookedAtBoard(board);
        ++found;
    }
    list->Count = found;
    SortAndNumber(*list);
    return 1;
}

}  // extern "C"
