// The request level of the command protocol: what reaches a handler, what
// fails before one runs, and the one path by which results reach caller
// memory.
#include "core_fixture.h"

#include <kernel/io.h>

namespace coretest {
namespace {

// Each test gets a fresh simulated machine with one 0xB101 board and a handle for device 0.
// Members are built in declaration order, so the machine exists before the handle is made and
// outlives it on teardown. Keep that order when adding members.
class ProtocolTest : public ::testing::Test {
protected:
    Machine m_Machine{{Model(0xB101)}};
    Handle m_Handle{0};
};

// ---- Control codes and buffers.

struct RequestCase {
    // One request shape and the status it must fail with. A length of 0 stands for an absent
    // buffer: the test then passes a null pointer as well.
    const char* name;
    ULONG code;
    ULONG inputBytes;
    ULONG outputBytes;
    NTSTATUS expected;
};

class RequestShapeTest : public ProtocolTest, public ::testing::WithParamInterface<RequestCase> {};

// The packet itself is a complete command with a good destination. Had it run, id would have
// changed, so an untouched id shows that the request was turned away earlier and not merely
// reported as failed.
TEST_P(RequestShapeTest, FailsBeforeAnyCommandRuns) {
    const RequestCase& c = GetParam();
    uint32_t id = kUntouched;
    Packet packet(qeda::kCmdGetDeviceId, {Addr(&id)});
    uint8_t out[qeda::kPacketBytes] = {};
    const Reply reply = SendRaw(m_Handle, c.code, c.inputBytes ? packet.bytes : nullptr, c.inputBytes,
                                c.outputBytes ? out : nullptr, c.outputBytes);
    EXPECT_EQ(reply.status, c.expected);
    EXPECT_EQ(reply.information, 0u);
    EXPECT_EQ(id, kUntouched);
}

// The first four cases each change one field of the control code: function, device type, access or
// method. METHOD_NEITHER gets no system buffer from the I/O manager, so it shares the status of
// NoBuffers even though lengths are given. OutputOnly does have a system buffer, but no input in
// it. HalfACode stops after 4 bytes, while the command code takes an 8-byte slot.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestShapeTest,
    ::testing::Values(
        RequestCase{"OtherFunction", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), 100, 100,
                    STATUS_INVALID_PARAMETER},
        RequestCase{"OtherDeviceType", CTL_CODE(0x23, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 100, 100,
                    STATUS_INVALID_PARAMETER},
        RequestCase{"ReadAccess", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS), 100, 100,
                    STATUS_INVALID_PARAMETER},
        RequestCase{"InDirect", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_IN_DIRECT, FILE_ANY_ACCESS), 100, 0,
                    STATUS_INVALID_PARAMETER},
        RequestCase{"NoBuffers", qeda::kIoctlCommand, 0, 0, STATUS_UNSUCCESSFUL},
        RequestCase{"NeitherHasNoSystemBuffer",
                    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS), 100, 100,
                    STATUS_UNSUCCESSFUL},
        RequestCase{"OutputOnly", qeda::kIoctlCommand, 0, 100, STATUS_INVALID_PARAMETER},
        RequestCase{"HalfACode", qeda::kIoctlCommand, 4, 0, STATUS_INVALID_PARAMETER}),
    [](const auto& param) { return std::string(param.param.name); });

// Checks the same rejection through the Win32 call, where an NTSTATUS arrives as a FALSE return
// plus a last-error value. Adding 4 to the control code raises its function number by one, because
// the two lowest bits hold the transfer method.
TEST_F(ProtocolTest, FailuresReachDeviceIoControlAsErrors) {
    uint32_t id = kUntouched;
    Packet packet(qeda::kCmdGetDeviceId, {Addr(&id)});
    // Any nonzero start value works; it makes the later zero proof that the call stored a count.
    DWORD returned = 77;
    EXPECT_FALSE(DeviceIoControl(m_Handle, qeda::kIoctlCommand + 4, packet.bytes, sizeof packet.bytes, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(DeviceIoControl(m_Handle, qeda::kIoctlCommand, packet.bytes, sizeof packet.bytes, nullptr, 0,
                                &returned, nullptr));
    // The command stores the two bytes of 0xB101 in the low half, and the upper half keeps the
    // A5A5 fill.
    EXPECT_EQ(id, 0xA5A5B101u);
    // Even a successful command returns no bytes this way, since its result travels through the
    // address in the packet.
    EXPECT_EQ(returned, 0u);
}

// ---- Packet length.

struct LengthCase {
    // The length is the byte count declared for the request, independent of how many arguments the
    // test supplies.
    int32_t command;
    ULONG length;
    NTSTATUS expected;
};

class PacketLengthTest : public ProtocolTest, public ::testing::WithParamInterface<LengthCase> {};

// Every case supplies its full argument list and valid addresses, so the declared length is the
// one thing that can make it fail. A failing case must leave both the caller's variable and the
// board alone.
TEST_P(PacketLengthTest, ShortPacketsNeverReachTheBoard) {
    const LengthCase& c = GetParam();
    uint32_t vector = kUntouched;
    uint32_t bases[5];
    std::fill(std::begin(bases), std::end(bases), kUntouched);
    const uint32_t portBase = static_cast<uint32_t>(Machine::Device(0).m_PortBase[0]);
    // Clearing here makes the later emptiness check speak for this request alone.
    m_Machine.Board(0).ClearAccessLog();
    // Resource reports take five arguments and a port read takes three. With the code slot in
    // front that is 8 + 5 * 8 = 48 bytes and 8 + 3 * 8 = 32 bytes, the two lengths that succeed.
    const std::vector<uint64_t> args = c.command == qeda::kCmdGetResources
                                           ? std::vector<uint64_t>{Addr(&vector), Addr(bases), 5, Addr(bases), 5}
                                           : std::vector<uint64_t>{portBase, 0, Addr(&vector)};
    const Reply reply = Send(m_Handle, c.command, args, c.length);
    EXPECT_EQ(reply.status, c.expected);
    if (c.expected != STATUS_SUCCESS) {
        EXPECT_EQ(vector, kUntouched);
        EXPECT_TRUE(m_Machine.Board(0).AccessLog().empty());
    }
}

// For the port read, 24 bytes lack the whole result address and 31 bytes lack its last byte, so a
// partly present argument counts as absent. For the resource report, 40 bytes lack the final
// count.
INSTANTIATE_TEST_SUITE_P(Lengths, PacketLengthTest,
                         ::testing::Values(LengthCase{qeda::kCmdReadPortDw, 24, STATUS_INVALID_PARAMETER},
                                           LengthCase{qeda::kCmdReadPortDw, 31, STATUS_INVALID_PARAMETER},
                                           LengthCase{qeda::kCmdReadPortDw, 32, STATUS_SUCCESS},
                                           LengthCase{qeda::kCmdGetResources, 40, STATUS_INVALID_PARAMETER},
                                           LengthCase{qeda::kCmdGetResources, 48, STATUS_SUCCESS}));

// Eight bytes are the code slot with no argument behind it, the shortest packet that succeeds in
// these tests.
TEST_F(ProtocolTest, ACommandWithoutArgumentsNeedsOnlyItsCode) {
    EXPECT_EQ(Send(m_Handle, qeda::kCmdNop, {}, 8).status, STATUS_SUCCESS);
}

// ---- Commands that do nothing.

TEST_F(ProtocolTest, NoOperationCommandsStoreNothing) {
    for (int32_t code : {qeda::kCmdNop, qeda::kCmdNop30}) {
        // Every argument slot gets a valid address of its own, so a store through any of the
        // eleven would show up as a changed variable instead of a fault.
        uint32_t vars[11];
        std::fill(std::begin(vars), std::end(vars), kUntouched);
        const std::vector<uint64_t> args = {Addr(&vars[0]), Addr(&vars[1]), Addr(&vars[2]), Addr(&vars[3]),
                                                Addr(&vars[4]), Addr(&vars[5]), Addr(&vars[6]), Addr(&vars[7]),
                                                Addr(&vars[8]), Addr(&vars[9]), Addr(&vars[10])};
        m_Machine.Board(0).ClearAccessLog();
        EXPECT_EQ(Send(m_Handle, code, args).status, STATUS_SUCCESS) << code;
        for (uint32_t v : vars) EXPECT_EQ(v, kUntouched) << code;
        EXPECT_TRUE(m_Machine.Board(0).AccessLog().empty()) << code;
    }
}

// ---- Unknown command codes.

TEST_F(ProtocolTest, UnknownCodesFailAndStoreNothing) {
    // The list mixes gaps and edges: 505 and 506 lie between the raw-access codes 504 and 507,
    // 1499 is one below 1500, 5012 is one above 5011, and -1 and 0x7FFFFFFF test the signed
    // extremes.
    for (int32_t code : {2, 6, 7, 8, 9, 31, 505, 506, 1499, 5012, -1, 0x7FFFFFFF}) {
        uint32_t vars[6];
        std::fill(std::begin(vars), std::end(vars), kUntouched);
        m_Machine.Board(0).ClearAccessLog();
        const Reply reply = Send(m_Handle, code,
                                 {Addr(&vars[0]), Addr(&vars[1]), Addr(&vars[2]), Addr(&vars[3]), Addr(&vars[4]),
                                  Addr(&vars[5])});
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << code;
        for (uint32_t v : vars) EXPECT_EQ(v, kUntouched) << code;
        EXPECT_TRUE(m_Machine.Board(0).AccessLog().empty()) << code;
    }
}

// A request sent from kernel mode, which the I/O manager finishes itself:
// the sender sees whether the driver pended it.
class KernelRequest {
public:
    // Builds the request and sends it in one go. The IRP keeps pointers to m_Done and m_Iosb, so
    // the object has to stay alive until the request completes. Cancelling before the send makes
    // the outcome repeatable: the driver receives an IRP already marked cancelled, with no race
    // against its processing.
    KernelRequest(int32_t command, bool cancelFirst) : m_Packet(command, {}) {
        KeInitializeEvent(&m_Done, NotificationEvent, FALSE);
        PDEVICE_OBJECT top = sim::io::GetDeviceInfo(0).top;
        m_Irp = IoBuildDeviceIoControlRequest(qeda::kIoctlCommand, top, m_Packet.bytes, sizeof m_Packet.bytes,
                                              nullptr, 0, FALSE, &m_Done, &m_Iosb);
        EXPECT_NE(m_Irp, nullptr);
        if (cancelFirst) IoCancelIrp(m_Irp);
        m_Sent = IoCallDriver(top, m_Irp);
    }
    // What the driver's dispatch returned at once: STATUS_PENDING for a queued request, otherwise
    // its final status.
    NTSTATUS Sent() const { return m_Sent; }
    // Blocks until completion signals the event, then returns the final status. The event is a
    // notification event, so it stays signalled and a request that finished before the call is
    // still seen.
    NTSTATUS Wait() {
        // Negative means relative, in units of 100 ns: 100,000,000 units are 10 seconds. A request
        // that hangs thus ends as a failed comparison with STATUS_TIMEOUT rather than a stuck test
        // run.
        LARGE_INTEGER timeout{-10LL * 1000 * 1000 * 10};
        if (KeWaitForSingleObject(&m_Done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
            return STATUS_TIMEOUT;
        return m_Iosb.Status;
    }
    // Meaningful once Wait() has returned a completed status; before that it still holds the start
    // value.
    ULONG_PTR Information() const { return m_Iosb.Information; }

private:
    Packet m_Packet;
    KEVENT m_Done;
    // Both start values differ from what the tests expect, so an Information of 0 must have been
    // written by the completion.
    IO_STATUS_BLOCK m_Iosb{STATUS_PENDING, 0xDEAD};
    PIRP m_Irp = nullptr;
    NTSTATUS m_Sent = STATUS_PENDING;
};

// Rejection of an unknown code comes in two steps: the send reports that the request is pending,
// and the error arrives later through the status block. The queue must be idle again afterwards.
TEST_F(ProtocolTest, UnknownCodesPendThroughTheDeviceQueue) {
    KernelRequest request(2, false);
    EXPECT_EQ(request.Sent(), STATUS_PENDING);
    EXPECT_EQ(request.Wait(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.Information(), 0u);
    EXPECT_FALSE(Machine::Device(0).DeviceQueue().IsBusy());
}

// The cancel wins over the unknown code: the final status is STATUS_CANCELLED, not
// STATUS_INVALID_PARAMETER. The send still returns STATUS_PENDING, because the cancelled request
// takes the queued path too.
TEST_F(ProtocolTest, AnUnknownCommandThatIsCancelledCompletesCancelled) {
    KernelRequest request(2, true);
    EXPECT_EQ(request.Sent(), STATUS_PENDING);
    EXPECT_EQ(request.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(request.Information(), 0u);
    // A known command is not queued, so a cancel has nothing to stop.
    KernelRequest known(qeda::kCmdNop, true);
    EXPECT_EQ(known.Sent(), STATUS_SUCCESS);
}

// ---- Caller addresses.

enum class Where { Null, Low, Kernel, KernelObject, KernelGlobal, AboveUserSpace, Unmapped, ReadOnly, StraddlesReadOnly };

struct AddressCase {
    const char* name;
    Where where;
};

// Caller memory of each kind, for one result of `width` bytes.
class BadAddress {
public:
    // Sets the address for one kind and, where the memory can be read, prepares it so that
    // Untouched() can detect a store. The width is just recorded and does not shift the address.
    BadAddress(Where where, size_t width) : m_Width(width) {
        switch (where) {
            case Where::Null:
                m_Address = 0;
                break;
            case Where::Low:
                m_Address = 0x1000;
                break;
            case Where::Kernel:
                m_Pool = ExAllocatePoolWithTag(NonPagedPool, 64, MakePoolTag('T', 'e', 's', 't'));
                std::memset(m_Pool, 0xA5, 64);
                m_Address = Addr(m_Pool);
                break;
            case Where::KernelObject:
                // The board's record inside its device object: a window
                // pointer a store would turn into a wild register access.
                Watch(&Machine::Device(0).m_Window[3]);
                break;
            case Where::KernelGlobal:
                Watch(&g_Trace);
                break;
            case Where::AboveUserSpace:
                m_Address = MM_USER_PROBE_ADDRESS + 0x1000;
                break;
            case Where::Unmapped:
                // This page is gone afterwards, so Untouched() leaves it out; reading it would
                // fault.
                m_Address = m_Gone.Unmap();
                break;
            case Where::ReadOnly:
                m_Address = m_ReadOnly.Address();
                break;
            case Where::StraddlesReadOnly:
                // The last byte of a writable page, then a read-only one.
                m_Address = m_Pair.Address(Page::kBytes - 1);
                // Protection is dropped after the pages were filled, and they stay readable for
                // Untouched(). A two-byte result has one byte on each side of the boundary, a
                // four-byte result one and three, so checking the first byte alone would miss the
                // problem.
                mprotect(m_Pair.Bytes() + Page::kBytes, Page::kBytes, PROT_READ);
                break;
        }
    }
    ~BadAddress() {
        if (m_Pool != nullptr) ExFreePoolWithTag(m_Pool, MakePoolTag('T', 'e', 's', 't'));
    }
    uint64_t Address() const { return m_Address; }
    // Checks whatever was prepared, not just the chosen kind: the read-only page and the page pair
    // exist in every case, while the pool block and the watched memory are skipped when unset.
    bool Untouched() const {
        if (m_Watched != nullptr && std::memcmp(m_Watched, m_Before, sizeof m_Before) != 0) return false;
        if (m_Pool != nullptr) {
            for (size_t i = 0; i < 64; ++i)
                if (static_cast<uint8_t*>(m_Pool)[i] != 0xA5) return false;
        }
        return m_ReadOnly.Untouched() && m_Pair.Untouched();
    }
    size_t Width() const { return m_Width; }

private:
    // Two adjacent pages for the straddling case.
    struct PagePair {
        // A single mapping of two pages guarantees that they are adjacent, which two separate
        // mappings would not.
        PagePair() {
            void* p = mmap(nullptr, 2 * Page::kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            m_Bytes = static_cast<uint8_t*>(p);
            std::memset(m_Bytes, 0xA5, 2 * Page::kBytes);
        }
        ~PagePair() { munmap(m_Bytes, 2 * Page::kBytes); }
        uint8_t* Bytes() const { return m_Bytes; }
        uint64_t Address(size_t offset) const { return Addr(m_Bytes + offset); }
        bool Untouched() const {
            for (size_t i = 0; i < 2 * Page::kBytes; ++i)
                if (m_Bytes[i] != 0xA5) return false;
            return true;
        }
        uint8_t* m_Bytes;
    };

    // Kernel memory that must keep its contents.
    void Watch(const void* at) {
        // The snapshot is taken before the request is sent. Its size is that of m_Before, so a
        // store beyond the first 8 bytes at this address would go unnoticed.
        m_Watched = at;
        std::memcpy(m_Before, at, sizeof m_Before);
        m_Address = Addr(at);
    }

    size_t m_Width;
    uint64_t m_Address = 0;
    void* m_Pool = nullptr;
    const void* m_Watched = nullptr;
    uint8_t m_Before[8] = {};
    Page m_Gone;
    Page m_ReadOnly{PROT_READ};
    PagePair m_Pair;
};

class CallerAddressTest : public ProtocolTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(CallerAddressTest, OneResultThroughABadAddress) {
    // Command 0 stores two bytes, command 503 four.
    const uint32_t portBase = static_cast<uint32_t>(Machine::Device(0).m_PortBase[0]);
    // Each width gets its own BadAddress, so the second command starts from freshly prepared
    // memory.
    for (size_t width : {2, 4}) {
        BadAddress bad(GetParam().where, width);
        const Reply reply = width == 2 ? Send(m_Handle, qeda::kCmdGetDeviceId, {bad.Address()})
                                       : Send(m_Handle, qeda::kCmdReadPortDw, {portBase, 0, bad.Address()});
        EXPECT_EQ(reply.status, STATUS_ACCESS_VIOLATION) << "width " << width;
        EXPECT_TRUE(bad.Untouched()) << "width " << width;
    }
}

TEST_P(CallerAddressTest, NoResultIsWrittenWhenAnyAddressIsBad) {
    // 501 stores a vector and two arrays; 1500 three words. The good
    // destinations keep their contents when one of the others is bad.
    {
        // The bad address receives two 32-bit entries, hence 8 bytes. It stands behind the vector
        // and the port array, so storing results one by one would already have changed those
        // before reaching it.
        BadAddress bad(GetParam().where, 8);
        uint32_t vector = kUntouched;
        uint32_t ports[2] = {kUntouched, kUntouched};
        EXPECT_EQ(Send(m_Handle, qeda::kCmdGetResources, {Addr(&vector), Addr(ports), 2, bad.Address(), 2}).status,
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(vector, kUntouched);
        EXPECT_EQ(ports[0], kUntouched);
        EXPECT_EQ(ports[1], kUntouched);
        EXPECT_TRUE(bad.Untouched());
    }
    {
        BadAddress bad(GetParam().where, 4);
        uint32_t window = kUntouched;
        uint32_t shadow0 = kUntouched;
        EXPECT_EQ(Send(m_Handle, qeda::kCmdDioLocations, {Addr(&window), Addr(&shadow0), bad.Address()}).status,
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(window, kUntouched);
        EXPECT_EQ(shadow0, kUntouched);
        EXPECT_TRUE(bad.Untouched());
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, CallerAddressTest,
                         ::testing::Values(AddressCase{"Null", Where::Null}, AddressCase{"Low", Where::Low},
                                           AddressCase{"Kernel", Where::Kernel},
                                           AddressCase{"KernelObject", Where::KernelObject},
                                           AddressCase{"KernelGlobal", Where::KernelGlobal},
                                           AddressCase{"AboveUserSpace", Where::AboveUserSpace},
                                           AddressCase{"Unmapped", Where::Unmapped},
                                           AddressCase{"ReadOnly", Where::ReadOnly},
                                           AddressCase{"StraddlesReadOnly", Where::StraddlesReadOnly}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ProtocolTest, ResultsLandAtTheirExactWidth) {
    // Command 0 writes two bytes of the caller's record; the bytes around
    // them keep their contents.
    uint8_t record[8];
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(Send(m_Handle, qeda::kCmdGetDeviceId, {Addr(record + 3)}).status, STATUS_SUCCESS);
    // The low byte comes first: 0xB101 is stored as 01 B1 at offsets 3 and 4. The odd start also
    // shows that a destination needs no alignment.
    const uint8_t expected[8] = {0xEE, 0xEE, 0xEE, 0x01, 0xB1, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
}

TEST_F(ProtocolTest, TheHighHalfOfAValueSlotDoesNotCount) {
    // The 32-bit library widens -1 to 0x00000000FFFFFFFF; read as a 32-bit
    // index it is -1, which no range admits.
    const uint32_t portBase = static_cast<uint32_t>(Machine::Device(0).m_PortBase[0]);
    uint32_t value = kUntouched;
    EXPECT_EQ(Send(m_Handle, qeda::kCmdReadPortDw, {portBase, 0x00000000FFFFFFFFull, Addr(&value)}).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(m_Handle, qeda::kCmdReadPortDw, {portBase, 0xFFFFFFFF00000001ull, Addr(&value)}).status,
              STATUS_SUCCESS);
    // The low half of the second index is 1, and 1 * 4 gives byte offset 4.
    EXPECT_EQ(m_Machine.Board(0).AccessLog().back().offset, 4u);
}

}  // namespace
}  // namespace coretest
