// What --unaligned costs: the board running the application without the check, with
// --unaligned fault and with rotate (each looks at every load and store before it runs),
// interleaved run by run, best of five each.
//
// Usage: unaligned_bench [passes per run, default 20].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "sim/run/board.h"
#include "sim/machine/elf_loader.h"
#include "sim/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "unaligned_bench: %s\n", message.c_str());
    std::exit(1);
}

// Runs the program once on a fresh board and returns the seconds spent in run() alone. Nothing
// carries over from one mode's run to the next, as trace, config and board are all local.
double boardRun(const iop::Image& image, uint64_t passes, iop::UnalignedMode mode) {
    iop::Trace trace;
    iop::BoardConfig config;
    config.passes = passes;
    config.unaligned = mode;
    // Output is dropped, so the time of writing to a terminal or file stays out of the
    // measurement.
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    iop::Board board(image, std::move(config), trace);
    // The clock starts after the board is built, so setup is not counted.
    const auto t0 = Clock::now();
    const iop::RunSummary summary = board.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // A run that stopped early would look fast and win the minimum, so it ends the benchmark
    // instead of giving a time.
    if (summary.reason != iop::StopReason::PassLimit || summary.passes != passes)
        die(std::string("the board stopped with ") + iop::stopReasonName(summary.reason));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t passes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
    const std::string elf = std::string(IOP_FW_DIR) + "/app/iv_bug.elf";
    iop::LoadResult loaded = iop::loadElfFile(elf);
    // die() does not return, so the std::get below cannot meet the error alternative.
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) die(elf + ": " + err->message);
    // A reference into loaded, which must stay alive and unchanged for all the runs.
    const iop::Image& image = std::get<iop::Image>(loaded);

    // Start values in seconds, far above a real run, so the first result replaces them.
    double off = 1e9, fault = 1e9, rotate = 1e9;
    // One run of each mode per round spreads slow drift of the host over all three. The minimum is
    // kept because other load on the host mostly adds time.
    for (int i = 0; i < kRuns; ++i) {
        off = std::min(off, boardRun(image, passes, iop::UnalignedMode::Off));
        fault = std::min(fault, boardRun(image, passes, iop::UnalignedMode::Fault));
        rotate = std::min(rotate, boardRun(image, passes, iop::UnalignedMode::Rotate));
    }
    // Seconds become milliseconds for print, and the ratios are relative to the unchecked run: 200
    // ms off and 230 ms fault print 1.15.
    std::printf("board, %llu passes, best of %d interleaved: without --unaligned %.1f ms, fault %.1f ms, rotate "
                "%.1f ms: ratios %.2f and %.2f\n",
                static_cast<unsigned long long>(passes), kRuns, off * 1e3, fault * 1e3, rotate * 1e3, fault / off,
                rotate / off);
    return 0;
}
