// iopsim's command line: the options, their values checked one by one (each refusal one line that
// names the option, the value given and what is accepted), --help and --version.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/io/number.h"
#include "sim/run/board.h"
#include "sim/modes/fleet.h"
#include "sim/modes/gdb_server.h"

namespace iop {

struct CommandLine {
    std::string elfPath;
    BoardConfig config;
    FleetOptions fleet;
    bool gdb = false;
    DebugOptions debug;
    std::string countSpec;  // resolved against the ELF's symbols once it is loaded
    std::string coveragePath;  // --coverage: the lcov tracefile to write at the stop
    std::string profilePath;   // --profile: the guest profile to write at the stop (FILE.K for board K of several)
    std::string profileFormat = "callgrind";
    // --campaign [SET]: the set file (empty: the default set), the JSON rows' file, boards at once.
    bool campaign = false;
    std::string campaignSet;
    std::string campaignJson;
    std::string campaignBaseline;  // the expected outcomes, read before any board runs
    std::string junitPath;         // --junit: the JUnit XML report, written at the end
    std::string summaryJson;       // --summary-json: the end-of-run summary as JSON
    // --merge-summaries FILE...: add up the summaries of a fleet's parts; no ELF, no run.
    bool mergeSummaries = false;
    unsigned expectBoards = 0;  // --expect-boards: the fleet's size, for the boards after the highest
    std::vector<std::string> summaryFiles;
    unsigned threads = 0;
    std::string resumePath;  // a saved board to run on from, checked once the ELF is loaded
    bool reverse = false;
    uint64_t reverseInterval = 100'000;
};

// Either the options to run with, or what to print and the status to exit with (--help, --version,
// a refusal).
struct ParsedCommandLine {
    std::optional<CommandLine> options;
    int status = kExitOk;
    std::string out;  // for standard output (--help, --version)
    std::string err;  // for standard error (one line when refused)
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// Wall-clock seconds as --timeout and --duration take them: 0 (none) or a finite positive number up
// to 30 days. False for anything else (nan, inf, negative, 1e10, "2s").
bool parseSeconds(const std::string& text, double& out);

}  // namespace iop
