// Continuous scan, set-up side: the scan record and its sample ring, and
// the ring's view in the application that set the scan up. The scan
// commands themselves (49, 45, 46, 56, 65) join this file with the scan
// issue; the routines here are the ones every scan path and the close path
// release through.
//
// A view of the ring exists in exactly one process and can be removed only
// there. A release from anywhere else (a close by another process, a
// start-up after a wake) parks the record with its ring and view intact;
// the owner's next close frees it.
#include "qedrixdevice/qedrixdevice.h"

namespace {

void UnmapView(ScanRecord& scan) {
    if (scan.UserView == 0 || scan.Mapping == nullptr) return;
    MmUnmapLockedPages(PAGE_ALIGN(reinterpret_cast<PVOID>(static_cast<uintptr_t>(scan.UserView))), scan.Mapping);
    IoFreeMdl(scan.Mapping);
    scan.Mapping = nullptr;
    scan.UserView = 0;
    if (scan.Owner != nullptr) ObDereferenceObject(scan.Owner);
    scan.Owner = nullptr;
}

bool MappedElsewhere(const ScanRecord& scan) {
    return scan.UserView != 0 && scan.Mapping != nullptr && scan.Owner != PsGetCurrentProcess();
}

void FreeScan(ScanRecord* scan) {
    if (scan->Samples != nullptr) {
        UnmapView(*scan);
        KPool::Free(scan->Samples);
    }
    KPool::Free(scan);
}

}  // namespace

void QedrixDevice::UnmapScanBuffer() {
    if (m_Scan == nullptr || MappedElsewhere(*m_Scan)) return;
    UnmapView(*m_Scan);
}

bool QedrixDevice::MapScanBuffer() {
    ScanRecord* scan = m_Scan;
    if (scan == nullptr || scan->Samples == nullptr) return false;
    UnmapScanBuffer();
    if (scan->Mapping != nullptr) return false;  // still mapped in another process

    const ULONG bytes = scan->Rows * 2u * static_cast<ULONG>(scan->ChannelCount);
    PMDL mdl = IoAllocateMdl(scan->Samples, bytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return false;
    MmBuildMdlForNonPagedPool(mdl);
    PVOID view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (view == nullptr) {
        IoFreeMdl(mdl);
        return false;
    }
    scan->Mapping = mdl;
    scan->UserView = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(view)) | MmGetMdlByteOffset(mdl);
    scan->Owner = PsGetCurrentProcess();
    ObReferenceObject(scan->Owner);
    return true;
}

void QedrixDevice::ReleaseScan() {
    ScanRecord* scan = m_Scan;
    m_Scan = nullptr;
    if (scan == nullptr) return;
    if (MappedElsewhere(*scan)) {
        m_RegLock.Lock();
        scan->ParkedNext = m_ParkedScans;
        m_ParkedScans = scan;
        m_RegLock.Unlock();
        return;
    }
    FreeScan(scan);
}

void QedrixDevice::ReleaseParkedScans() {
    // Take this process's records off the list under the lock; unmap and
    // free them after it.
    ScanRecord* mine = nullptr;
    m_RegLock.Lock();
    ScanRecord** link = &m_ParkedScans;
    while (*link != nullptr) {
        ScanRecord* scan = *link;
        if (MappedElsewhere(*scan)) {
            link = &scan->ParkedNext;
            continue;
        }
        *link = scan->ParkedNext;
        scan->ParkedNext = mine;
        mine = scan;
    }
    m_RegLock.Unlock();
    while (mine != nullptr) {
        ScanRecord* next = mine->ParkedNext;
        FreeScan(mine);
        mine = next;
    }
}
