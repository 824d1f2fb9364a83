// The failure path's costs: device accesses a second (device_soak_prog, twelve accessing
// instructions and fifteen accesses a round) with the peak memory after 1 M and 10 M of them; a
// failing pass of the application (--fault iv-ignored: every generated-keys iteration fails,
// prints its table and lights the LEDs) against a healthy one, interleaved; and a failing fleet's
// peak memory after 100 and after 1000 failing passes a board.
//
// Usage: failure_bench [rounds per device run, default 100000] [boards, default 4]. Timings are
// the best of five runs, each on a fresh board.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "sim/cpu/guest_memory.h"
#include "sim/run/board.h"
#include "sim/machine/elf_loader.h"
#include "sim/modes/fleet.h"
#include "sim/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr uint64_t kAccessesPerRound = 15;
constexpr double kMiB = 1024.0 * 1024.0;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "failure_bench: %s\n", message.c_str());
    std::exit(1);
}

iop::Image load(const std::string& path) {
    iop::LoadResult loaded = iop::loadElfFile(path);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) die(path + ": " + err->message);
    return std::get<iop::Image>(std::move(loaded));
}

iop::BoardConfig quietConfig() {
    iop::BoardConfig config;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    return config;
}

// Seconds for device_soak_prog's rounds.
double deviceRun(const iop::Image& image, uint32_t rounds) {
    iop::Trace trace;
    iop::Board board(image, quietConfig(), trace);
    uint8_t word[4];
    iop::storeBe32(word, rounds);
    if (!board.debugger().writeMemory(image.find("rounds")->value, word)) die("cannot set the rounds");
    const auto t0 = Clock::now();
    const iop::RunSummary s = board.run();
    const double seconds = secondsSince(t0);
    if (s.reason != iop::StopReason::Exit || s.exitStatus != 0)
        die(std::string("device_soak_prog stopped with ") + iop::stopReasonName(s.reason));
    return seconds;
}

// Seconds for the application's passes, healthy or failing.
double passRun(const iop::Image& image, uint64_t passes, bool failing) {
    iop::Trace trace;
    iop::BoardConfig config = quietConfig();
    config.passes = passes;
    std::string error;
    if (failing && !config.faults.add("iv-ignored", error)) die(error);
    iop::Board board(image, std::move(config), trace);
    const auto t0 = Clock::now();
    const iop::RunSummary s = board.run();
    const double seconds = secondsSince(t0);
    if (s.reason != iop::StopReason::PassLimit)
        die(std::string("the board stopped with ") + iop::stopReasonName(s.reason));
    return seconds;
}

// The process's peak resident memory after a failing fleet ran its passes.
double fleetPeak(const iop::Image& image, unsigned boards, uint64_t passes) {
    iop::BoardConfig config = quietConfig();
    config.passes = passes;
    std::string error;
    if (!config.faults.add("iv-ignored", error)) die(error);
    iop::FleetOptions fleet;
    fleet.boards = boards;
    fleet.quiet = true;
    fleet.console = iop::ConsoleMode::Failures;
    const std::vector<iop::BoardOutcome> outcomes = iop::runFleet(image, config, fleet, nullptr, nullptr);
    for (const iop::BoardOutcome& o : outcomes)
        if (o.summary.reason != iop::StopReason::PassLimit || o.summary.passes != passes)
            die("a fleet board stopped early");
    return double(iop::peakResidentBytes()) / kMiB;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t rounds = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const unsigned boards = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 4;
    const iop::Image soak = load(std::string(IOP_FW_DIR) + "/tests/target/device_soak_prog.elf");
    const iop::Image app = load(std::string(IOP_FW_DIR) + "/app/iv_bug.elf");

    double device = 1e9;
    for (int i = 0; i < kRuns; ++i) device = std::min(device, deviceRun(soak, rounds));
    const double accesses = double(rounds) * kAccessesPerRound;
    std::printf("device accesses: %.2f M/s, %.0f ns an access (%u rounds of %llu in %.3f s, best of %d)\n",
                accesses / device / 1e6, device / accesses * 1e9, rounds, (unsigned long long)kAccessesPerRound,
                device, kRuns);

    // Peak memory, each board fresh: what 10 M accesses leave is what 1 M leave.
    deviceRun(soak, uint32_t(1'000'000 / kAccessesPerRound));
    const double after1M = double(iop::peakResidentBytes()) / kMiB;
    deviceRun(soak, uint32_t(10'000'000 / kAccessesPerRound));
    const double after10M = double(iop::peakResidentBytes()) / kMiB;
    std::printf("peak memory after 1 M device accesses %.1f MiB, after 10 M %.1f MiB (+%.2f MiB)\n", after1M, after10M,
                after10M - after1M);

    constexpr uint64_t kPasses = 20;
    double healthy = 1e9, failing = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        healthy = std::min(healthy, passRun(app, kPasses, false));
        failing = std::min(failing, passRun(app, kPasses, true));
    }
    std::printf("failing pass / healthy pass: %.2f (%.2f ms against %.2f ms a pass, %llu passes a board, interleaved, "
                "best of %d)\n",
                failing / healthy, failing / kPasses * 1e3, healthy / kPasses * 1e3, (unsigned long long)kPasses,
                kRuns);

    const double peak100 = fleetPeak(app, boards, 100);
    const double peak1000 = fleetPeak(app, boards, 1000);
    std::printf("failing fleet of %u boards: peak memory after 100 failing passes a board %.1f MiB, after 1000 %.1f MiB "
                "(+%.2f MiB)\n",
                boards, peak100, peak1000, peak1000 - peak100);
    return 0;
}
