// What --coverage costs: the board running the application with and without recording every
// executed block, interleaved run by run, best of five each; then the one-time costs of reading
// the ELF's line table and of writing the tracefile.
//
// Usage: coverage_bench [passes per run, default 10].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "sim/run/board.h"
#include "sim/analysis/coverage.h"
#include "sim/machine/elf_loader.h"
#include "sim/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "coverage_bench: %s\n", message.c_str());
    std::exit(1);
}

// Seconds for the passes; the summary for the recorder.
double boardRun(const iop::Image& image, uint64_t passes, std::shared_ptr<const iop::CoverageMap> map,
                iop::RunSummary& summary) {
    // Declared before the board that is given it, so it is destroyed after the board.
    iop::Trace trace;
    iop::BoardConfig config;
    config.passes = passes;
    // A null map makes this the baseline run without recording.
    config.coverage = std::move(map);
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    iop::Board board(image, std::move(config), trace);
    // The clock starts once the board exists, so its construction is in neither figure.
    const auto t0 = Clock::now();
    summary = board.run();
    const double seconds = secondsSince(t0);
    // A board that stopped early would report too short a time and spoil the minimum, so anything
    // but the full number of passes ends the benchmark.
    if (summary.reason != iop::StopReason::PassLimit || summary.passes != passes)
        die(std::string("the board stopped with ") + iop::stopReasonName(summary.reason));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t passes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const std::string elf = std::string(IOP_FW_DIR) + "/app/iv_bug.elf";
    std::vector<uint8_t> elfBytes;
    // The raw bytes are kept beside the image because CoverageMap::load() needs both.
    iop::LoadResult loaded = iop::loadElfFile(elf, &elfBytes);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) die(elf + ": " + err->message);
    // A reference into loaded, which must therefore outlive every board run below.
    const iop::Image& image = std::get<iop::Image>(loaded);

    double load = 1e9;
    std::shared_ptr<const iop::CoverageMap> map;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        iop::CoverageMapResult result = iop::CoverageMap::load(elfBytes, image);
        // The time is taken before the result is examined. The map of the last round is the one
        // that the runs and the tracefile use.
        load = std::min(load, secondsSince(t0));
        if (auto* error = std::get_if<std::string>(&result)) die(elf + ": " + *error);
        map = std::get<std::shared_ptr<const iop::CoverageMap>>(result);
    }

    double off = 1e9, on = 1e9;
    iop::RunSummary summary;
    for (int i = 0; i < kRuns; ++i) {
        off = std::min(off, boardRun(image, passes, nullptr, summary));
        // The recording run comes second on purpose: both runs overwrite summary, and the
        // tracefile loop dereferences the coverage left by the last one.
        on = std::min(on, boardRun(image, passes, map, summary));
    }

    double write = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // Opened before the clock starts and closed after it stops; /dev/null keeps disk speed out
        // of the figure.
        std::FILE* out = std::fopen("/dev/null", "w");
        const auto t0 = Clock::now();
        // Fresh counts each round, so every round adds up and writes the same tracefile.
        iop::CoverageCounts counts(*map);
        counts.add(*summary.coverage);
        iop::writeLcov(*map, counts, "bench", out);
        write = std::min(write, secondsSince(t0));
        std::fclose(out);
    }

    // The ratio is on / off: 200 ms without and 210 ms with coverage print 1.050, a cost of 5%.
    std::printf("board, %llu passes, best of %d: without coverage %.1f ms, with %.1f ms: ratio %.3f\n",
                (unsigned long long)passes, kRuns, off * 1e3, on * 1e3, on / off);
    std::printf("once per run: reading the line table %.2f ms, writing the tracefile %.2f ms\n", load * 1e3,
                write * 1e3);
    return 0;
}
