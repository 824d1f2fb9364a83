// What --profile costs: the board with and without the guest profile, interleaved run by run, best
// of five each, on the application's passes and on a long program without kernel calls; then the
// one-time costs of reading the ELF's symbols and line table and of writing the callgrind file.
//
// Usage: profile_bench [passes per run, default 20].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "sim/analysis/profile.h"
#include "sim/analysis/profile_format.h"
#include "sim/machine/elf_loader.h"
#include "sim/run/board.h"
#include "sim/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "profile_bench: %s\n", message.c_str());
    std::exit(1);
}

// The raw file bytes stay beside the parsed image because building a ProfileMap needs both, and
// main repeats that build to time it. The map is made once here and shared by each profiled run.
struct Program {
    std::vector<uint8_t> bytes;
    iop::Image image;
    std::shared_ptr<const iop::ProfileMap> map;
};

Program load(const std::string& path) {
    Program p;
    iop::LoadResult loaded = iop::loadElfFile(path, &p.bytes);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) die(path + ": " + err->message);
    p.image = std::get<iop::Image>(loaded);
    std::string warning;
    // The warning text is dropped: the benchmark goes on with whatever map the build returns.
    p.map = iop::ProfileMap::build(p.image, p.bytes, warning);
    return p;
}

// Seconds for the run; its summary (the profile in it).
double boardRun(const Program& program, uint64_t passes, bool profile, iop::RunSummary& summary) {
    iop::Trace trace;
    iop::BoardConfig config;
    config.passes = passes;
    // The one difference between the two sides of a comparison; a plain run leaves the profile
    // unset.
    if (profile) config.profile = program.map;
    // Console output is discarded and input answers -1 at once, so no terminal traffic gets into
    // the timing.
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    iop::Board board(program.image, std::move(config), trace);
    // The clock starts after the board is constructed, so set-up is left out of both sides of the
    // ratio.
    const auto t0 = Clock::now();
    summary = board.run();
    const double seconds = secondsSince(t0);
    // With 0 passes the program has to end by its own semihosting exit; with 20, the run has to
    // stop at the pass limit. Another stop reason ends the benchmark, since its time would not
    // cover the intended work.
    const iop::StopReason expected = passes ? iop::StopReason::PassLimit : iop::StopReason::SemihostExit;
    if (summary.reason != expected) die(std::string("the board stopped with ") + iop::stopReasonName(summary.reason));
    return seconds;
}

// Best of kRuns each, interleaved: plain and profiled.
std::pair<double, double> compare(const Program& program, uint64_t passes, iop::RunSummary& summary) {
    double off = 1e9, on = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // The plain run goes first and the profiled one last, because both overwrite summary: the
        // caller gets the last profiled run's summary, and main dereferences its profile.
        off = std::min(off, boardRun(program, passes, false, summary));
        on = std::min(on, boardRun(program, passes, true, summary));
    }
    return {off, on};
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t passes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
    const std::string app = std::string(IOP_FW_DIR) + "/app/iv_bug.elf";
    const std::string bare = std::string(IOP_FW_DIR) + "/tests/target/emulator_speed_bare.elf";
    const Program application = load(app), trapFree = load(bare);

    double build = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        std::string warning;
        iop::ProfileMap::build(application.image, application.bytes, warning);
        build = std::min(build, secondsSince(t0));
    }
    iop::RunSummary summary;
    const auto [appOff, appOn] = compare(application, passes, summary);
    // This loop has to come before the second compare, which replaces the application's profile in
    // summary.
    double write = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // Writing to /dev/null keeps disk speed out of the figure; opening and closing are outside
        // the timed part.
        std::FILE* out = std::fopen("/dev/null", "w");
        const auto t0 = Clock::now();
        iop::writeProfile(*summary.profile, {"iv_bug.elf", "pass limit", false}, iop::ProfileFormat::Callgrind, out);
        write = std::min(write, secondsSince(t0));
        std::fclose(out);
    }
    // Passes 0 lets the program run to its exit. Afterwards summary describes this program, so the
    // instruction count printed below is that of one run of it.
    const auto [bareOff, bareOn] = compare(trapFree, 0, summary);

    // Times are kept in seconds and printed in milliseconds; 0.200 s without and 0.250 s with the
    // profile give a ratio of 1.250.
    std::printf("board, %llu passes, best of %d interleaved: without --profile %.1f ms, with %.1f ms: ratio %.3f "
                "(target <= 1.5)\n",
                (unsigned long long)passes, kRuns, appOff * 1e3, appOn * 1e3, appOn / appOff);
    std::printf("emulator_speed_bare (%llu instructions, no kernel calls), best of %d interleaved: without %.1f ms, "
                "with %.1f ms: ratio %.3f (target <= 1.5)\n",
                (unsigned long long)summary.instructions, kRuns, bareOff * 1e3, bareOn * 1e3, bareOn / bareOff);
    std::printf("once per run: reading symbols and line table %.2f ms, writing the callgrind file %.2f ms\n",
                build * 1e3, write * 1e3);
    return 0;
}
