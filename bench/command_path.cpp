// What the command path costs, as ratios measured in one run:
//
//  - the whole-stack round trip of cheap commands (command 1 through
//    DeviceIoControl, QEDA_DI_GetOne, QEDA_DO_PutOne, QEDA_ReadIoPortDW)
//    against the same handler called directly with a ready packet and its
//    results stored, as the dispatcher does;
//  - the same round trips against a host ioctl on a pipe (FIONREAD), the
//    cheapest real system call with a result copied to the caller;
//  - the throughput of QEDA_DI_GetOne on 1, 2, 4, 8 and 16 threads, each on
//    its own board, and of 16 threads sharing one board, against one thread.
//
// The table after Google Benchmark's own output is the report; the program
// exits non-zero when a target is missed and --check was given.
#include <boards/board_factory.h>
#include <qeda/protocol.h>
#include <qedalib.h>
#include <qedrix.h>
#include <rig.h>
#include <windows.h>

#include <benchmark/benchmark.h>

#include "run_time.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Digital lines: 32 inputs, 32 outputs, banks in window 1.
constexpr uint16_t kBoard = 0xB404;
constexpr size_t kBoards = 16;
constexpr int32_t kLine = 17;

std::unique_ptr<rig::Rig> g_machine;
QEDA_HANDLE g_handles[kBoards];
uint32_t g_bankBase = 0;  // port base of window 1 of board 0

QEDA_HANDLE Handle(size_t board) { return g_handles[board]; }

void Boot() {
    std::vector<boards::BoardConfig> configs;
    for (size_t i = 0; i < kBoards; ++i) {
        boards::BoardConfig config;
        config.model = kBoard;
        config.inputs = {0, kLine};
        configs.push_back(config);
    }
    g_machine = std::make_unique<rig::Rig>(configs);
    // As on the machine an application gets: no access log, a test aid.
    for (size_t i = 0; i < kBoards; ++i) g_machine->BoardAt(i)->EnableAccessLog(false);
    for (size_t i = 0; i < kBoards; ++i) {
        g_handles[i] = QEDA_LoadDevice(kBoard, static_cast<int32_t>(i));
        if (g_handles[i] == reinterpret_cast<QEDA_HANDLE>(intptr_t{-1})) throw std::runtime_error("no board");
    }
    uint32_t vector = 0, ports[5] = {}, mems[5] = {};
    QEDA_GetResources(Handle(0), &vector, ports, 5, mems, 5);
    g_bankBase = ports[1];
}

void Shutdown() {
    for (QEDA_HANDLE h : g_handles) QEDA_UnloadDevice(h);
    g_machine.reset();
}

QedrixDevice& Device(size_t board) {
    QedrixDevice* dev = KPnpDevice::FromDeviceObject<QedrixDevice>(g_machine->FunctionDevice(board));
    if (dev == nullptr) throw std::runtime_error("no device");
    return *dev;
}

// ---- Whole stack ------------------------------------------------------------

void Trip_Cmd1(benchmark::State& state) {
    // The packet as the library sends it: 100 bytes of 8-byte slots.
    uint8_t in[qeda::kPacketBytes] = {};
    uint8_t out[qeda::kPacketBytes] = {};
    const uint64_t code = qeda::kCmdNop;
    std::memcpy(in, &code, sizeof code);
    HANDLE h = reinterpret_cast<HANDLE>(Handle(0));
    DWORD returned = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(DeviceIoControl(h, qeda::kIoctlCommand, in, sizeof in, out, sizeof out, &returned,
                                                 nullptr));
}

void Trip_DiGetOne(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(QEDA_DI_GetOne(Handle(0), kLine));
    if (QEDA_DI_GetOne(Handle(0), kLine) != 1) state.SkipWithError("wrong input");
}

void Trip_DoPutOne(benchmark::State& state) {
    int32_t level = 0;
    for (auto _ : state) benchmark::DoNotOptimize(QEDA_DO_PutOne(Handle(0), 3, level ^= 1));
}

void Trip_ReadIoPortDW(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(QEDA_ReadIoPortDW(Handle(0), g_bankBase, 0));
    if ((QEDA_ReadIoPortDW(Handle(0), g_bankBase, 0) & 1) != 1) state.SkipWithError("wrong input word");
}

// ---- The handler alone ------------------------------------------------------

// Runs the command's handler on a packet of 8-byte slots and stores its
// results through the caller's addresses, as the dispatcher does.
void Direct(benchmark::State& state, int32_t command, std::initializer_list<uint64_t> args) {
    QedrixDevice& dev = Device(0);
    const CommandEntry* entry = FindCommand(command);
    if (entry == nullptr) throw std::runtime_error("no handler");
    uint64_t slots[qeda::kPacketBytes / 8 + 1] = {static_cast<uint64_t>(command)};
    std::copy(args.begin(), args.end(), slots + 1);
    for (auto _ : state) {
        CommandPacket packet(slots, qeda::kPacketBytes);
        benchmark::DoNotOptimize(entry->handler(dev, packet));
        packet.CommitStores();
    }
}

void Direct_Cmd1(benchmark::State& state) { Direct(state, qeda::kCmdNop, {}); }

void Direct_DiGetOne(benchmark::State& state) {
    int32_t value = 0;
    Direct(state, qeda::kCmdDiGetOne, {kLine, reinterpret_cast<uintptr_t>(&value)});
    if (value != 1) state.SkipWithError("wrong input");
}

void Direct_DoPutOne(benchmark::State& state) { Direct(state, qeda::kCmdDoPutOne, {3, 1}); }

void Direct_ReadIoPortDW(benchmark::State& state) {
    uint32_t value = 0;
    Direct(state, qeda::kCmdReadPortDw, {g_bankBase, 0, reinterpret_cast<uintptr_t>(&value)});
    if ((value & 1) != 1) state.SkipWithError("wrong input word");
}

// ---- A host system call -------------------------------------------------------

void PipeIoctl(benchmark::State& state) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    int pending = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ioctl(fds[0], FIONREAD, &pending));
    close(fds[0]);
    close(fds[1]);
}

// ---- Throughput -----------------------------------------------------------------

// range(0) = 1: every thread on its own board; 0: all on board 0.
void Throughput(benchmark::State& state) {
    const bool ownBoard = state.range(0) == 1;
    QEDA_HANDLE h = Handle(ownBoard ? static_cast<size_t>(state.thread_index()) % kBoards : 0);
    for (auto _ : state) benchmark::DoNotOptimize(QEDA_DI_GetOne(h, kLine));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Trip_Cmd1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Direct_Cmd1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Trip_DiGetOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(Direct_DiGetOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(Trip_DoPutOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(Direct_DoPutOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(Trip_ReadIoPortDW)->Unit(benchmark::kMicrosecond);
BENCHMARK(Direct_ReadIoPortDW)->Unit(benchmark::kMicrosecond);
BENCHMARK(PipeIoctl)->Unit(benchmark::kMicrosecond);
BENCHMARK(Throughput)->Arg(1)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime()->MinTime(0.3);
BENCHMARK(Throughput)->Arg(0)->Threads(16)->UseRealTime()->MinTime(0.3);

// Collects every run, then prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (name == "Throughput") {
                auto rate = run.counters.find("items_per_second");
                if (rate == run.counters.end()) continue;
                const bool own = run.run_name.args == "1";
                m_Rate[{own, run.threads}] = rate->second;
            } else {
                m_Ns[name] = RunNs(run);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // True when every target is met.
    bool PrintReport() const {
        bool ok = true;
        const double pipe = Ns("PipeIoctl");
        std::printf("\nCommand round trip (whole stack) against the handler called directly and a pipe ioctl"
                    " (%.3f us)\n",
                    pipe / 1e3);
        std::printf("  %-16s %10s %10s %10s %10s\n", "command", "trip us", "direct us", "x direct", "x ioctl");
        for (const char* command : {"Cmd1", "DiGetOne", "DoPutOne", "ReadIoPortDW"}) {
            const double trip = Ns(std::string("Trip_") + command);
            const double direct = Ns(std::string("Direct_") + command);
            if (trip <= 0 || direct <= 0 || pipe <= 0) {
                ok = false;
                continue;
            }
            const double xDirect = trip / direct, xPipe = trip / pipe;
            const bool met = xDirect <= 10 && xPipe <= 10;
            ok = ok && met;
            std::printf("  %-16s %10.3f %10.3f %10.1f %10.1f%s\n", command, trip / 1e3, direct / 1e3, xDirect,
                        xPipe, met ? "" : "  (target: 10 and 10)");
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const double one = Rate(true, 1);
        std::printf("\nQEDA_DI_GetOne throughput against one thread (%.0f/s), %u cores\n", one, cores);
        std::printf("  %-22s %12s %8s %8s\n", "threads", "per second", "x one", "target");
        for (int n : {1, 2, 4, 8, 16}) {
            const double rate = Rate(true, n);
            // N threads on N boards: at least 0.4 N for N up to the cores.
            const double target = 0.4 * std::min<unsigned>(n, cores);
            const bool met = one > 0 && rate / one >= target;
            ok = ok && met;
            std::printf("  %2d, each its own board %12.0f %8.2f %8.2f%s\n", n, rate, one > 0 ? rate / one : 0.0, target,
                        met ? "" : "  missed");
        }
        const double shared = Rate(false, 16);
        const bool met = one > 0 && shared / one >= 1.0;
        ok = ok && met;
        std::printf("  16, all on one board   %12.0f %8.2f %8.2f%s\n", shared, one > 0 ? shared / one : 0.0, 1.0,
                    met ? "" : "  missed");
        return ok;
    }

private:
    double Ns(const std::string& name) const {
        auto it = m_Ns.find(name);
        return it == m_Ns.end() ? 0 : it->second;
    }
    double Rate(bool own, int threads) const {
        auto it = m_Rate.find({own, threads});
        return it == m_Rate.end() ? 0 : it->second;
    }
    std::map<std::string, double> m_Ns;
    std::map<std::pair<bool, int>, double> m_Rate;
};

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    Boot();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool ok = reporter.PrintReport();
    Shutdown();
    benchmark::Shutdown();
    return check && !ok ? 1 : 0;
}
