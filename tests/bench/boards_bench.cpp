// Many boards at once: passes per second of the application for 1, 2, 4, 8 and all cores, and the
// scaling as a ratio to N times one board, the counts interleaved round by round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/elf_loader.h"
#include "sim/modes/fleet.h"

int main(int argc, char** argv) {
    const uint64_t passes = argc > 1 ? std::stoull(argv[1]) : 40;
    const std::string elf = std::string(IOP_FW_DIR) + "/app/iv_bug.elf";
    iop::LoadResult loaded = iop::loadElfFile(elf);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "%s: %s\n", elf.c_str(), err->message.c_str());
        return 1;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);
    std::FILE* sink = std::fopen("/dev/null", "w");

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> counts = {1, 2, 4, 8};
    if (cores > 8) counts.push_back(cores);
    while (!counts.empty() && counts.back() > cores) counts.pop_back();
    // Every board count once a round, five rounds, best of each: a burst of other work on a shared
    // machine slows one round of all counts, not one count's every run.
    std::vector<double> best(counts.size(), 1e9);
    std::vector<uint64_t> done(counts.size(), 0);
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < counts.size(); ++i) {
            iop::BoardConfig config;
            config.passes = passes;
            config.console.readChar = [] { return -1; };
            iop::FleetOptions options;
            options.boards = counts[i];
            options.quiet = true;
            const auto t0 = std::chrono::steady_clock::now();
            const auto outcomes = iop::runFleet(image, config, options, sink, sink);
            best[i] = std::min(best[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            done[i] = 0;
            for (const auto& o : outcomes) done[i] += o.summary.passes;
        }
    }
    const double single = double(done[0]) / best[0];
    for (size_t i = 0; i < counts.size(); ++i) {
        const double rate = double(done[i]) / best[i];
        std::printf("boards %3u: %llu passes in %.2f s: %.1f passes/s; scaling %.2f of %u x one board\n", counts[i],
                    (unsigned long long)done[i], best[i], rate, rate / (counts[i] * single), counts[i]);
    }
    std::fclose(sink);
    return 0;
}
