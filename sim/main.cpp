// iopsim: runs an application ELF on the virtual board. The application's console goes to
// standard output and nothing else does; lamp rows and the end-of-run summary go to standard error.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/board.h"
#include "sim/elf_loader.h"
#include "sim/faults.h"

namespace {

std::string hex32(uint32_t v) { return fmt::format("0x{:08x}", v); }

void printSummary(const iop::RunSummary& s, const iop::Board& board) {
    std::string line = fmt::format("iopsim: stopped: {}", iop::stopReasonName(s.reason));
    if (s.exitStatus && (s.reason == iop::StopReason::Exit || s.reason == iop::StopReason::SemihostExit))
        line += fmt::format(" with status {}", *s.exitStatus);
    line += fmt::format("; passes {}; instructions {}; LEDs 0x{:02x}; live crypto objects {}", s.passes,
                        s.instructions, s.leds, s.liveObjects);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (s.fault) {
        std::fprintf(stderr, "iopsim: fault: %s at pc %s in %s\n", s.fault->message.c_str(),
                     hex32(s.fault->pc).c_str(), s.fault->function.c_str());
        static const char* names[17] = {"r0", "r1", "r2",  "r3", "r4", "r5", "r6", "r7",  "r8",
                                        "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};
        std::string regs;
        for (int i = 0; i < 17; ++i) {
            regs += fmt::format("{:>4} {}", names[i], hex32(s.registers[i]));
            regs += (i % 4 == 3 || i == 16) ? "\n" : "  ";
        }
        std::fprintf(stderr, "%s", regs.c_str());
    }
    (void)board;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"iopsim: the virtual board for the I/O processor test application"};
    std::string elfPath;
    std::string tracePath;
    std::vector<std::string> faultSpecs;
    bool quiet = false;
    iop::BoardConfig config;
    uint64_t seed = iop::CryptoConfig{}.seed;
    std::string timerStart = "0";

    app.add_option("elf", elfPath, "application ELF (big-endian ARM executable)")->required();
    app.add_option("--passes", config.passes, "stop after N complete passes of doKeyGenTest (0: no limit)");
    app.add_option("--max-instructions", config.maxInstructions,
                   "deterministic budget: stop after N guest instructions (0: none)");
    app.add_option("--timeout", config.timeoutSeconds, "wall-clock bound in seconds (0: none)");
    app.add_option("--timer-start", timerStart, "start value of the chip's timer (decimal or 0x hex)");
    app.add_option("--seed", seed, "the board's seed (the crypto service's own key derives from it)");
    app.add_option("--trace", tracePath, "write a JSON-lines trace of kernel, host and device events to FILE");
    app.add_option("--fault", faultSpecs, iop::kFaultHelp)->take_all();
    app.add_flag("--quiet,-q", quiet, "no lamp rows and no summary on standard error");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : iop::kExitUsage;
    }

    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(timerStart, &used, 0);
        if (used != timerStart.size() || v > 0xFFFFFFFFull) throw std::out_of_range("timer");
        config.timerStart = uint32_t(v);
    } catch (const std::exception&) {
        std::fprintf(stderr, "iopsim: --timer-start %s: accepted: a 32-bit value, decimal or 0x hex\n",
                     timerStart.c_str());
        return iop::kExitUsage;
    }
    config.crypto.seed = seed;
    for (const std::string& spec : faultSpecs) {
        std::string error;
        if (!iop::applyFault(spec, config, error)) {
            std::fprintf(stderr, "iopsim: --fault %s: %s\n", spec.c_str(), error.c_str());
            return iop::kExitUsage;
        }
    }

    iop::LoadResult loaded = iop::loadElfFile(elfPath);
    if (const auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "iopsim: %s: %s\n", elfPath.c_str(), err->message.c_str());
        return iop::kExitElfRefused;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);

    iop::Trace trace;
    if (!tracePath.empty() && !trace.openFile(tracePath)) {
        std::fprintf(stderr, "iopsim: cannot write the trace to %s: %s\n", tracePath.c_str(), std::strerror(errno));
        return iop::kExitHostError;
    }

    config.console.write = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    config.console.readChar = [] { return std::getchar(); };
    if (!quiet) config.status = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    try {
        iop::Board board(image, std::move(config), trace);
        const iop::RunSummary summary = board.run();
        if (!quiet || summary.fault) printSummary(summary, board);
        return summary.processStatus();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "iopsim: %s\n", e.what());
        return iop::kExitHostError;
    }
}
