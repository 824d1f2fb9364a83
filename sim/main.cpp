// iopsim: runs an application ELF on the virtual board. The application's console goes to
// standard output and nothing else does; lamp rows, progress and the end-of-run summary go to
// standard error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/run/board.h"
#include "sim/run/elf_loader.h"
#include "sim/run/faults.h"
#include "sim/run/fleet.h"
#include "sim/run/gdb_server.h"

namespace {

std::string hex32(uint32_t v) { return fmt::format("0x{:08x}", v); }

// A 32-bit value, decimal or 0x hex.
bool parseWord(const std::string& text, uint32_t& out) {
    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        if (used != text.size() || v > 0xFFFFFFFFull) return false;
        out = uint32_t(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// An address given as a symbol name or a number.
bool resolveAddress(const iop::Image& image, const std::string& text, uint32_t& out) {
    if (const iop::Symbol* s = image.find(text)) {
        out = s->value;
        return true;
    }
    return parseWord(text, out);
}

// "FUNCTION" counts that function with its callees per call; "START:END" counts from reaching
// START until reaching END.
bool parseCount(const iop::Image& image, const std::string& spec, iop::CountSpec& out, std::string& error) {
    out.label = spec;
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) {
        const iop::Symbol* s = image.find(spec);
        if (!s || s->type != iop::Symbol::Type::Function) {
            error = "no function of that name in the ELF's symbol table (accepted: FUNCTION or START:END)";
            return false;
        }
        out.start = s->value;
        return true;
    }
    uint32_t end = 0;
    if (!resolveAddress(image, spec.substr(0, colon), out.start) ||
        !resolveAddress(image, spec.substr(colon + 1), end)) {
        error = "START and END must be symbol names or addresses";
        return false;
    }
    out.start &= ~1u;
    out.end = end & ~1u;
    return true;
}

std::string describeStop(const iop::RunSummary& s) {
    std::string line = fmt::format("stopped: {}", iop::stopReasonName(s.reason));
    if (s.exitStatus && (s.reason == iop::StopReason::Exit || s.reason == iop::StopReason::SemihostExit))
        line += fmt::format(" with status {}", *s.exitStatus);
    return line;
}

void printDetails(const iop::RunSummary& s, const std::string& prefix) {
    if (s.count) {
        const double per = s.count->calls ? double(s.count->instructions) / double(s.count->calls) : 0.0;
        std::fprintf(stderr, "%scount %s: %llu calls, %llu instructions, %.1f per call\n", prefix.c_str(),
                     s.count->label.c_str(), (unsigned long long)s.count->calls,
                     (unsigned long long)s.count->instructions, per);
    }
    if (!s.fault) return;
    std::fprintf(stderr, "%sfault: %s at pc %s in %s\n", prefix.c_str(), s.fault->message.c_str(),
                 hex32(s.fault->pc).c_str(), s.fault->function.c_str());
    static const char* names[17] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",  "r8",
                                    "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};
    std::string regs;
    for (int i = 0; i < 17; ++i) {
        regs += fmt::format("{:>4} {}", names[i], hex32(s.registers[i]));
        regs += (i % 4 == 3 || i == 16) ? "\n" : "  ";
    }
    std::fprintf(stderr, "%s", regs.c_str());
}

// stopNote, when given, names the stop instead of the board (a debugger session that ended it).
void printSummary(const std::vector<iop::BoardOutcome>& outcomes, bool quiet, const std::string& stopNote = "") {
    const bool several = outcomes.size() > 1;
    uint64_t passes = 0, failures = 0;
    std::map<std::string, unsigned> stops;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const iop::BoardOutcome& o = outcomes[i];
        const std::string prefix = several ? fmt::format("iopsim: board {}: ", i) : "iopsim: ";
        if (!o.error.empty()) {
            std::fprintf(stderr, "%s%s\n", prefix.c_str(), o.error.c_str());
            ++stops["not started"];
            continue;
        }
        const iop::RunSummary& s = o.summary;
        const std::string stop = stopNote.empty() ? describeStop(s) : stopNote;
        passes += s.passes;
        failures += o.failures;
        ++stops[stop];
        if (!quiet)
            std::fprintf(stderr,
                         "%s%s; passes %llu; failure lines %llu; instructions %llu; LEDs 0x%02x; live crypto objects %u%s\n",
                         prefix.c_str(), stop.c_str(), (unsigned long long)s.passes,
                         (unsigned long long)o.failures, (unsigned long long)s.instructions, s.leds, s.liveObjects,
                         several ? fmt::format("; seed 0x{:x}", o.seed).c_str() : "");
        printDetails(s, prefix);
    }
    if (quiet) return;
    std::string stopText;
    for (const auto& [what, count] : stops) stopText += fmt::format("{}{} x{}", stopText.empty() ? "" : ", ", what, count);
    std::fprintf(stderr, "iopsim: %zu board%s: passes %llu; failure lines %llu; %s; memory %.1f MiB\n",
                 outcomes.size(), several ? "s" : "", (unsigned long long)passes, (unsigned long long)failures,
                 stopText.c_str(), double(iop::residentBytes()) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"iopsim: the virtual board for the I/O processor test application"};
    std::string elfPath;
    std::vector<std::string> faultSpecs;
    iop::BoardConfig config;
    iop::FleetOptions fleet;
    uint64_t seed = iop::CryptoConfig{}.seed;
    std::string timerStart = "0";
    std::string countSpec;
    iop::DebugOptions debug;

    app.add_option("elf", elfPath, "application ELF (big-endian ARM executable)")->required();
    app.add_option("--passes", config.passes, "stop after N complete passes of doKeyGenTest (0: no limit)");
    app.add_option("--duration", fleet.durationSeconds,
                   "soak: stop each board at its next pass after SECONDS of wall-clock time (shows progress)");
    app.add_option("--boards", fleet.boards, "run N independent boards, one thread each (default 1)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--progress", fleet.progress, "show a progress line on standard error");
    app.add_option("--max-instructions", config.maxInstructions,
                   "deterministic budget: stop after N guest instructions (0: none)");
    app.add_option("--timeout", config.timeoutSeconds, "wall-clock bound in seconds (0: none)");
    app.add_option("--timer-start", timerStart, "start value of the chip's timer (decimal or 0x hex)");
    app.add_flag("--wall-clock-timer", config.wallClockTimer,
                 "pace the timer by the host's clock instead of executed instructions (not reproducible)");
    app.add_option("--seed", seed, "the board's seed (the crypto service's own key derives from it)");
    app.add_option("--trace", fleet.tracePath,
                   "write a JSON-lines trace of kernel, host and device events to FILE (FILE.N per board)");
    app.add_option("--fault", faultSpecs, iop::kFaultHelp)->take_all();
    app.add_option("--count", countSpec,
                   "count guest instructions of FUNCTION (callees included, per call) or from START to END "
                   "(symbols or addresses, START:END)");
    app.add_flag("--quiet,-q", fleet.quiet, "no lamp rows, progress or summary on standard error");
    CLI::Option* gdbOption =
        app.add_option("--gdb", debug.port,
                       "serve one GDB on TCP PORT (0: a free one, named on standard error); the board waits for "
                       "it before the first instruction")
            ->check(CLI::Range(0, 65535));
    app.add_option("--gdb-address", debug.address, "the address --gdb listens on (default 127.0.0.1)")
        ->needs(gdbOption);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : iop::kExitUsage;
    }

    if (!parseWord(timerStart, config.timerStart)) {
        std::fprintf(stderr, "iopsim: --timer-start %s: accepted: a 32-bit value, decimal or 0x hex\n",
                     timerStart.c_str());
        return iop::kExitUsage;
    }
    config.crypto.seed = seed;
    if (fleet.durationSeconds > 0) fleet.progress = true;
    for (const std::string& spec : faultSpecs) {
        std::string error;
        if (!iop::applyFault(spec, config, error)) {
            std::fprintf(stderr, "iopsim: --fault %s: %s\n", spec.c_str(), error.c_str());
            return iop::kExitUsage;
        }
    }

    if (*gdbOption) {
        if (fleet.boards > 1 || fleet.durationSeconds > 0) {
            std::fprintf(stderr, "iopsim: --gdb serves one board; --boards N (N > 1) and --duration are not "
                                 "accepted with it\n");
            return iop::kExitUsage;
        }
        if (!iop::isIpv4Address(debug.address)) {
            std::fprintf(stderr, "iopsim: --gdb-address %s: accepted: an IPv4 address such as 127.0.0.1\n",
                         debug.address.c_str());
            return iop::kExitUsage;
        }
    }

    iop::LoadResult loaded = iop::loadElfFile(elfPath);
    if (const auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "iopsim: %s: %s\n", elfPath.c_str(), err->message.c_str());
        return iop::kExitElfRefused;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);
    if (!countSpec.empty()) {
        iop::CountSpec count;
        std::string error;
        if (!parseCount(image, countSpec, count, error)) {
            std::fprintf(stderr, "iopsim: --count %s: %s\n", countSpec.c_str(), error.c_str());
            return iop::kExitUsage;
        }
        config.count = count;
    }
    config.console.readChar = [] { return std::getchar(); };

    if (*gdbOption) {
        debug.quiet = fleet.quiet;
        debug.tracePath = fleet.tracePath;
        const iop::DebugOutcome outcome = iop::runUnderDebugger(image, config, debug, stdout, stderr);
        printSummary({outcome.board}, fleet.quiet, outcome.stopNote);
        return outcome.status;
    }

    const std::vector<iop::BoardOutcome> outcomes = iop::runFleet(image, config, fleet, stdout, stderr);
    printSummary(outcomes, fleet.quiet);
    return iop::fleetStatus(outcomes);
}
