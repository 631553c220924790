// A loaded board's interrupt-event registration survives what the library
// does with the other boards and with itself: listing every board and
// loading another one open and close the loaded board's device too.
#include "system_fixture.h"

#include <qedrixdevice/qedrixdevice.h>

namespace systest {
namespace {

size_t Registrations(size_t slot) {
    const auto* dev = KPnpDevice::FromDeviceObject<QedrixDevice>(sim::io::FunctionDevice(slot));
    size_t n = 0;
    for (const IntEventRecord* r = dev->m_IntStateList.head; r != nullptr; r = r->next) ++n;
    return n;
}

TEST(Ownership, ListingAndLoadingLeaveALoadedBoardsRegistration) {
    rig::Rig rig({Board(0xB434), Board(0xB101)});
    Loaded loaded(0xB434);
    ASSERT_TRUE(loaded.Valid());
    ASSERT_EQ(Registrations(0), 1u);

    static QEDA_DevList list;
    ASSERT_EQ(QEDA_GetAvailDevList(&list), 1);
    ASSERT_EQ(list.Count, 2u);
    EXPECT_EQ(Registrations(0), 1u) << "the listing closed its own look only";

    Loaded second(0xB101);  // B434 is opened and closed on the way
    ASSERT_TRUE(second.Valid());
    EXPECT_EQ(Registrations(0), 1u);
    EXPECT_EQ(Registrations(1), 1u);

    second.Unload();
    EXPECT_EQ(Registrations(0), 1u);
    EXPECT_EQ(Registrations(1), 0u);
}

}  // namespace
}  // namespace systest
