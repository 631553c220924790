// A bounded fuzzer of the command interface. Packets carry every command
// code the dispatcher's table serves (read from the table, so commands added
// later are covered as they land), codes from the protocol header and random
// codes, with slot values and result addresses drawn from menus: the
// fuzzer's own scratch memory (aligned, misaligned, straddling a guard page),
// the packet itself, and bad places (null, low, unmapped, read-only, pool,
// a kernel object, a kernel global, beyond user space). Lengths are short,
// empty, exact and oversized; control codes are sometimes wrong.
//
// No slot value ever names memory of this process that is not the fuzzer's:
// a value that could be taken for an address is either one of the menu's
// addresses or refused as unmapped first. After every packet the bad places
// must be as they were. At the end every board still answers, and the rig's
// shutdown checks that nothing leaked.
//
// QEDA_FUZZ_PACKETS (per board, default 1500) and QEDA_FUZZ_SEED (default
// fixed) steer a run; a failure prints the seed and the packet. A command
// that reaches a register its board does not declare fails the run too;
// QEDA_FUZZ_STRICT_MODEL=0 only lists such model faults at the end.
#include "core_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace coretest {
namespace {

constexpr size_t kDefaultPackets = 1500;
constexpr uint32_t kDefaultSeed = 0x5EED1234;
constexpr ULONG kFuzzTag = MakePoolTag('F', 'u', 'z', 'z');

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 0);
}

// The packet being sent, for the report of a crash or a bugcheck.
char g_Current[640] = "no packet sent yet";

void PrintCurrent() {
    const char prefix[] = "\n*** fuzzer: last packet: ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = write(STDERR_FILENO, g_Current, std::strlen(g_Current));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

void OnFatalSignal(int signal) {
    PrintCurrent();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// True when no page of [address, address + 16) is mapped.
bool Unmapped(uint64_t address) {
    const uint64_t page = address & ~uint64_t{PAGE_SIZE - 1};
    for (uint64_t p = page; p < address + 16; p += PAGE_SIZE)
        if (msync(reinterpret_cast<void*>(p), 1, MS_ASYNC) == 0 || errno != ENOMEM) return false;
    return true;
}

// Memory the fuzzer owns or watches.
class Places {
public:
    static constexpr size_t kScratchBytes = 64 * 1024;

    Places() {
        // Scratch, then a read-only page, then a page that is gone. The
        // gone page stays reserved without access rather than unmapped: a
        // hole would be where the host puts the next mapping, such as a
        // scan ring's view, and the "bad" address would be good again.
        void* p = mmap(nullptr, kScratchBytes + 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        m_Scratch = static_cast<uint8_t*>(p);
        m_ReadOnly = m_Scratch + kScratchBytes;
        std::memset(m_ReadOnly, 0x5A, PAGE_SIZE);
        mprotect(m_ReadOnly, PAGE_SIZE, PROT_READ);
        m_Gone = m_ReadOnly + PAGE_SIZE;
        mprotect(m_Gone, PAGE_SIZE, PROT_NONE);
        m_Pool = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, kFuzzTag));
        std::memset(m_Pool, 0xA5, 64);
    }
    ~Places() {
        ExFreePoolWithTag(m_Pool, kFuzzTag);
        munmap(m_Scratch, kScratchBytes + 2 * PAGE_SIZE);
    }
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;

    uint8_t* Scratch() const { return m_Scratch; }
    uint64_t ReadOnly() const { return Addr(m_ReadOnly); }
    uint64_t Gone() const { return Addr(m_Gone); }
    uint64_t Pool() const { return Addr(m_Pool); }

    // Bad places keep their contents.
    bool Intact() const {
        for (size_t i = 0; i < PAGE_SIZE; ++i)
            if (m_ReadOnly[i] != 0x5A) return false;
        for (size_t i = 0; i < 64; ++i)
            if (m_Pool[i] != 0xA5) return false;
        return true;
    }

private:
    uint8_t* m_Scratch;
    uint8_t* m_ReadOnly;
    uint8_t* m_Gone;
    uint8_t* m_Pool;
};

// A kernel object and a kernel global whose bytes never change while the
// boards run: the device record's windows and port bases, the file type.
struct KernelWatch {
    const QedrixDevice* device;
    uint8_t windows[sizeof(QedrixDevice::m_Window)];
    uint8_t ports[sizeof(QedrixDevice::m_PortBase)];
    POBJECT_TYPE fileType;

    explicit KernelWatch(const QedrixDevice& dev) : device(&dev), fileType(*IoFileObjectType) {
        std::memcpy(windows, dev.m_Window, sizeof windows);
        std::memcpy(ports, dev.m_PortBase, sizeof ports);
    }
    bool Intact() const {
        return std::memcmp(windows, device->m_Window, sizeof windows) == 0 &&
               std::memcmp(ports, device->m_PortBase, sizeof ports) == 0 && *IoFileObjectType == fileType;
    }
};

// Every code worth sending: what the dispatcher's table serves and what
// the protocol names.
std::vector<int32_t> ServedCodes(bool servedOnly = false) {
    std::set<int32_t> codes;
    if (!servedOnly) codes.insert(std::begin(qeda::kAllCommands), std::end(qeda::kAllCommands));
    for (int32_t code = -16; code < 8192; ++code)
        if (FindCommand(code) != nullptr) codes.insert(code);
    return {codes.begin(), codes.end()};
}

class Fuzzer {
public:
    Fuzzer(uint32_t seed, Places& places) : m_Rng(seed), m_Places(places), m_Codes(ServedCodes()) {}

    // One packet to the board behind `handle`; false when a check failed.
    bool One(HANDLE handle, const QedrixDevice& dev, uint64_t index) {
        uint8_t* input = m_Places.Scratch();  // the packet lives in scratch too: results may overlap it
        std::memset(input, 0, kInputBytes);
        const int32_t code = PickCode();
        const CommandEntry* entry = FindCommand(code);
        uint64_t slots[13] = {};
        slots[0] = static_cast<uint32_t>(code);
        if (Chance(3)) slots[0] |= uint64_t{Next32()} << 32;  // garbage in the high half
        for (unsigned k = 1; k < 13; ++k) {
            const Arg use = entry != nullptr && k <= CommandPacket::kMaxSlot ? entry->args[k - 1] : Arg::None;
            const bool address = use == Arg::Ref || (use >= Arg::Out8 && use <= Arg::Out64) ? !Chance(10)
                                                                                             : Chance(15);
            slots[k] = !address ? PickValue() : use != Arg::None && Chance(60) ? GoodAddress() : PickAddress(dev);
        }
        std::memcpy(input, slots, sizeof slots);
        const ULONG length = PickLength();
        const ULONG control = PickControl();
        uint8_t* output = m_Places.Scratch() + kOutputOffset;
        ULONG outputLength = static_cast<ULONG>(qeda::kPacketBytes);
        void* outputAddress = output;
        if (Chance(10)) {
            outputAddress = nullptr;
            outputLength = 0;
        } else if (Chance(20)) {
            outputAddress = reinterpret_cast<void*>(m_Places.ReadOnly());
        }
        std::snprintf(g_Current, sizeof g_Current,
                      "seed %#x packet %llu: control %#x length %u code %d slots %#llx %#llx %#llx %#llx %#llx %#llx "
                      "%#llx (rerun with QEDA_FUZZ_SEED=%#x)",
                      m_Seed, static_cast<unsigned long long>(index), control, length, code,
                      static_cast<unsigned long long>(slots[1]), static_cast<unsigned long long>(slots[2]),
                      static_cast<unsigned long long>(slots[3]), static_cast<unsigned long long>(slots[4]),
                      static_cast<unsigned long long>(slots[5]), static_cast<unsigned long long>(slots[6]),
                      static_cast<unsigned long long>(slots[7]), m_Seed);
        // Faults from before this packet (an open or close) are not its own.
        rig::Rig& rig = *rig::Rig::Current();
        NoteFaults(rig, kOpenClose, "open or close");
        IO_STATUS_BLOCK iosb{};
        const NTSTATUS status =
            NtDeviceIoControlFile(handle, &iosb, control, input, length, outputAddress, outputLength);
        if (NT_SUCCESS(status)) ++m_Succeeded;
        bool ok = true;
        if (status == STATUS_PENDING) {
            ADD_FAILURE() << "a request was left pending: " << g_Current;
            ok = false;
        }
        if (NT_SUCCESS(status) && iosb.Information != 0) {
            ADD_FAILURE() << "the driver answered in the output buffer: " << g_Current;
            ok = false;
        }
        if (!m_Places.Intact()) {
            ADD_FAILURE() << "a bad address was written: " << g_Current;
            ok = false;
        }
        // Raw register commands may address registers a board does not
        // have. Any other command that does so fails the run (with
        // QEDA_FUZZ_STRICT_MODEL=0 it is only listed at the end).
        if (IsRaw(code))
            rig.ExpectModelFaults();
        else if (!NoteFaults(rig, code, g_Current))
            ok = false;
        return ok;
    }

    void SetSeed(uint32_t seed) { m_Seed = seed; }
    uint64_t Succeeded() const { return m_Succeeded; }
    const std::map<int32_t, std::string>& ModelFaults() const { return m_ModelFaults; }

private:
    static constexpr size_t kInputBytes = 4096;  // oversized packets read from here
    static constexpr size_t kOutputOffset = kInputBytes;

    static constexpr int32_t kOpenClose = INT32_MIN + 1;  // key of faults an open or close caused

    // Takes the board faults so far and lists the first per key; false when
    // strict mode fails on them.
    bool NoteFaults(rig::Rig& rig, int32_t key, const char* what) {
        const auto faults = rig.ExpectModelFaults();
        if (faults.empty()) return true;
        char where[64];
        std::snprintf(where, sizeof where, " (window %u offset %#x %s)", faults.front().window, faults.front().offset,
                      faults.front().dir == boards::Direction::Read ? "read" : "write");
        const bool fresh = m_ModelFaults.emplace(key, faults.front().text + where + ": " + what).second;
        if (fresh && EnvNumber("QEDA_FUZZ_STRICT_MODEL", 1) != 0) {
            ADD_FAILURE() << "model fault: " << faults.front().text << where << ": " << what;
            return false;
        }
        return true;
    }

    static bool IsRaw(int32_t code) {
        return code == qeda::kCmdWritePortDw || code == qeda::kCmdReadPortDw || code == qeda::kCmdWriteMemDw ||
               code == qeda::kCmdReadMemDw;
    }
    uint32_t Next32() { return static_cast<uint32_t>(m_Rng()); }
    bool Chance(unsigned percent) { return m_Rng() % 100 < percent; }
    template <class T, size_t N>
    T From(const T (&items)[N]) {
        return items[m_Rng() % N];
    }

    int32_t PickCode() {
        if (Chance(50)) return m_Served[m_Rng() % m_Served.size()];
        if (!Chance(20)) return m_Codes[m_Rng() % m_Codes.size()];
        static constexpr int32_t kEdges[] = {-1, INT32_MIN, INT32_MAX, 2, 6, 99, 1499, 1501, 5009, 5012, 6000};
        return Chance(50) ? From(kEdges) : static_cast<int32_t>(Next32());
    }

    ULONG PickLength() {
        if (!Chance(10)) return static_cast<ULONG>(qeda::kPacketBytes);
        static constexpr ULONG kLengths[] = {0, 1, 4, 7, 8, 9, 15, 16, 24, 48, 55, 56, 57, 63, 64, 99, 101, 104, 200,
                                             kInputBytes};
        return From(kLengths);
    }

    ULONG PickControl() {
        if (!Chance(5)) return qeda::kIoctlCommand;
        static constexpr ULONG kControls[] = {qeda::kIoctlCommand + 1, qeda::kIoctlCommand + 2,
                                              qeda::kIoctlCommand + 3, qeda::kIoctlCommand + 4, 0x220000, 0};
        return Chance(70) ? From(kControls) : Next32();
    }

    // A value: small, a boundary, or any 32 bits. A value that could be
    // read as an address of this process is used with the high half set
    // (beyond user space; its low half still reaches value readers) unless
    // nothing is mapped there.
    uint64_t PickValue() {
        static constexpr uint64_t kEdges[] = {0,          1,          2,          3,          7,
                                              8,          15,         16,         31,         32,
                                              63,         64,         255,        256,        0x7FFF,
                                              0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                              0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFF0, 0xFFFFFFFFFFFFFFFFull};
        uint64_t v;
        switch (m_Rng() % 4) {
            case 0:
                v = m_Rng() % 64;
                break;
            case 1:
                v = From(kEdges);
                break;
            case 2:
                v = m_Rng() % 0x10000;
                break;
            default:
                v = Next32();
                break;
        }
        if (Chance(10)) v |= uint64_t{Next32()} << 32;
        if (v >= MM_LOWEST_USER_ADDRESS && v < MM_USER_PROBE_ADDRESS && !Unmapped(v))
            v = (v & 0xFFFFFFFF) | 0xFFFFFFFF00000000ull;
        return v;
    }

    uint64_t GoodAddress() { return Addr(m_Places.Scratch() + kOutputOffset + 128 + 8 * (m_Rng() % 4096)); }

    uint64_t PickAddress(const QedrixDevice& dev) {
        uint8_t* scratch = m_Places.Scratch();
        switch (m_Rng() % 16) {
            case 0:
                return 0;
            case 1:
                return 0x1000 + (m_Rng() % 0xF000);
            case 2:
                return m_Places.Gone() + (m_Rng() % PAGE_SIZE);
            case 3:
                return m_Places.ReadOnly() + (m_Rng() % PAGE_SIZE);
            case 4:
                return m_Places.Pool() + (m_Rng() % 64);
            case 5:
                return Addr(&dev.m_Window[m_Rng() % 5]);
            case 6:
                return Addr(IoFileObjectType);
            case 7:
                return MM_USER_PROBE_ADDRESS - (m_Rng() % 16);
            case 8:
                return 0xFFFF800000000000ull + (m_Rng() % 0x1000);
            case 9:
                // Overlapping the packet itself.
                return Addr(scratch + (m_Rng() % qeda::kPacketBytes));
            case 10:
                // Straddling the read-only page.
                return Addr(scratch + Places::kScratchBytes - 1 - (m_Rng() % 8));
            case 11:
                // Misaligned inside scratch.
                return Addr(scratch + kOutputOffset + 128 + (m_Rng() % 4096));
            default:
                return Addr(scratch + kOutputOffset + 128 + 8 * (m_Rng() % 4096));
        }
    }

    std::mt19937_64 m_Rng;
    Places& m_Places;
    std::vector<int32_t> m_Codes;
    std::vector<int32_t> m_Served = ServedCodes(true);
    uint32_t m_Seed = 0;
    uint64_t m_Succeeded = 0;
    std::map<int32_t, std::string> m_ModelFaults;  // first fault per command code
};

// One board of each family, two in both access modes.
std::vector<boards::BoardConfig> Families() {
    return {Model(0xB101, boards::AccessMode::Ports), Model(0xB104, boards::AccessMode::Memory),
            Model(0xB203), Model(0xB301), Model(0xB414, boards::AccessMode::Memory),
            Model(0xB434), Model(0xB502), Model(0xC101), Model(0xC201), Model(0xC302),
            Model(0xC401), Model(0xC501)};
}

TEST(CommandFuzz, RandomPacketsNeitherCrashNorWriteBadAddressesNorLeak) {
    const uint64_t packets = EnvNumber("QEDA_FUZZ_PACKETS", kDefaultPackets);
    const auto seed = static_cast<uint32_t>(EnvNumber("QEDA_FUZZ_SEED", kDefaultSeed));
    std::fprintf(stderr, "fuzzer: seed %#x, %llu packets per board\n", seed, static_cast<unsigned long long>(packets));
    std::signal(SIGABRT, OnFatalSignal);
    std::signal(SIGSEGV, OnFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(PrintCurrent);
#endif
    const std::vector<boards::BoardConfig> configs = Families();
    Machine machine(configs);
    {
        Places places;
        for (size_t slot = 0; slot < configs.size(); ++slot) {
            // Each board gets its own stream, so a failure reruns alone.
            const uint32_t boardSeed = seed + static_cast<uint32_t>(slot) * 0x9E3779B9u;
            Fuzzer fuzzer(boardSeed, places);
            fuzzer.SetSeed(boardSeed);
            const QedrixDevice& dev = Machine::Device(slot);
            KernelWatch watch(dev);
            std::optional<Handle> handle(std::in_place, slot);
            uint64_t failures = 0;
            for (uint64_t i = 0; i < packets && failures < 5; ++i) {
                if (!fuzzer.One(*handle, dev, i)) ++failures;
                if (!watch.Intact()) {
                    ADD_FAILURE() << "the board's record or a kernel global changed: " << g_Current;
                    ++failures;
                }
                // Closing tears down what the packets set up.
                if (i % 500 == 499) handle.emplace(slot);
            }
            std::fprintf(stderr, "fuzzer: board %04X: %llu of %llu packets succeeded\n", configs[slot].model,
                         static_cast<unsigned long long>(fuzzer.Succeeded()), static_cast<unsigned long long>(packets));
            for (const auto& [code, what] : fuzzer.ModelFaults())
                std::fprintf(stderr, "fuzzer: board %04X: command %d left the register map: %s\n",
                             configs[slot].model, code, what.c_str());
            ASSERT_EQ(failures, 0u) << "board " << std::hex << configs[slot].model << " seed " << boardSeed;
        }
    }
    // Every board still answers with its own identity.
    for (size_t slot = 0; slot < configs.size(); ++slot) {
        Handle handle(slot);
        uint16_t id = 0;
        EXPECT_EQ(Send(handle, qeda::kCmdGetDeviceId, {Addr(&id)}).status, STATUS_SUCCESS) << slot;
        EXPECT_EQ(id, configs[slot].model) << slot;
    }
}

}  // namespace
}  // namespace coretest
