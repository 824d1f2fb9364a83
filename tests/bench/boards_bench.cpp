// Many boards at once: passes per second of the application for 1, 2, 4 and all cores, and the
// scaling as a ratio to N times one board.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim/run/elf_loader.h"
#include "sim/run/fleet.h"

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
    double single = 0;
    for (unsigned n : counts) {
        if (n > cores) continue;
        iop::BoardConfig config;
        config.passes = passes;
        config.console.readChar = [] { return -1; };
        iop::FleetOptions options;
        options.boards = n;
        options.quiet = true;
        // Best of three: other work on a shared machine only ever slows a run down.
        double s = 1e9;
        uint64_t done = 0;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto outcomes = iop::runFleet(image, config, options, sink, sink);
            s = std::min(s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            done = 0;
            for (const auto& o : outcomes) done += o.summary.passes;
        }
        const double rate = double(done) / s;
        if (n == 1) single = rate;
        std::printf("boards %3u: %llu passes in %.2f s: %.1f passes/s; scaling %.2f of %u x one board\n", n,
                    (unsigned long long)done, s, rate, single > 0 ? rate / (n * single) : 0.0, n);
    }
    std::fclose(sink);
    return 0;
}
