// Interrupt events: the Win32 events that applications register with a
// board (command 708) and that the driver sets once for every interrupt its
// interrupt routine serves. Every board has the list; the modular digital
// board 0xB434 is the one whose input interrupts applications wait for.
//
// The list has a spin lock of its own. Only linking and unlinking happen
// under it (and the DPC's walk); event references are taken and dropped
// outside it. Each registration belongs to the handle that made it, and a
// close drops that handle's registrations only (the last close drops all).
#include "qedrixdevice/qedrixdevice.h"

#include <qeda/protocol.h>

namespace {

// 708: register the event behind the handle in slot 1 (the whole slot).
NTSTATUS RegisterEvent(QedrixDevice& dev, const CommandPacket& packet) {
    dev.RegisterIntEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(packet.Slot64(1))), packet.File());
    return STATUS_SUCCESS;
}

}  // namespace

void QedrixDevice::RegisterIntEvent(HANDLE handle, PFILE_OBJECT owner) {
    // The handle is the requesting process's: it must name an event the
    // caller may set. Anything else is quietly not registered.
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                              nullptr)))
        return;
    auto* record = static_cast<IntEventRecord*>(KPool::Allocate(sizeof(IntEventRecord)));
    if (record == nullptr) {
        g_Trace << "Interrupt State Buffer Creation Fail!\n";
        ObDereferenceObject(object);
        return;
    }
    record->next = nullptr;
    record->event = static_cast<PKEVENT>(object);
    record->owner = owner;

    m_IntStateList.lock.Lock();
    if (m_IntStateList.tail != nullptr)
        m_IntStateList.tail->next = record;
    else
        m_IntStateList.head = record;
    m_IntStateList.tail = record;
    m_IntStateList.lock.Unlock();
}

void QedrixDevice::SignalIntEvents() {
    m_IntStateList.lock.LockAtDpcLevel();
    for (IntEventRecord* record = m_IntStateList.head; record != nullptr; record = record->next)
        KeSetEvent(record->event, IO_NO_INCREMENT, FALSE);
    m_IntStateList.lock.UnlockFromDpcLevel();
}

void QedrixDevice::DropIntEvents(PFILE_OBJECT owner) {
    IntEventRecord* dropped = nullptr;
    m_IntStateList.lock.Lock();
    IntEventRecord** link = &m_IntStateList.head;
    IntEventRecord* last = nullptr;
    while (*link != nullptr) {
        IntEventRecord* record = *link;
        if (owner != nullptr && record->owner != owner) {
            last = record;
            link = &record->next;
            continue;
        }
        *link = record->next;
        record->next = dropped;
        dropped = record;
    }
    m_IntStateList.tail = last;
    m_IntStateList.lock.Unlock();
    while (dropped != nullptr) {
        IntEventRecord* next = dropped->next;
        ObDereferenceObject(dropped->event);
        KPool::Free(dropped);
        dropped = next;
    }
}

bool QedrixDevice::HasIntEvents(PFILE_OBJECT owner) const {
    bool found = false;
    m_IntStateList.lock.Lock();
    for (const IntEventRecord* record = m_IntStateList.head; record != nullptr && !found; record = record->next)
        found = record->owner == owner;
    m_IntStateList.lock.Unlock();
    return found;
}

void QedrixDevice::IntEventDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<QedrixDevice*>(context)->SignalIntEvents();
}

const CommandEntry kIntEventCommands[] = {
    {qeda::kCmdIntRegisterEvent, &RegisterEvent, {Arg::Value}},
    {0, nullptr, {}},
};
