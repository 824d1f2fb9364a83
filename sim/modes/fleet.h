// Many boards at once: N independent boards of the same image and settings, one thread each,
// each with its own seed derived from the base seed and its index. Consoles are kept apart by a
// per-line prefix; a soak shows a progress line and ends with one combined summary.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/io/exit_status.h"
#include "sim/run/board.h"
#include "sim/analysis/console_checks.h"

namespace iop {

// What standard output carries of each board's console.
enum class ConsoleMode {
    Full,      // every byte
    Failures,  // only the lines that matter in a long soak: failure lines, errors, exit's line
};

struct BoardOutcome;

struct FleetOptions {
    unsigned boards = 1;
    unsigned firstBoard = 0;     // the fleet's number of the first board: boards K to K+N-1 of a larger fleet
    unsigned threads = 0;        // boards running at once (0: all of them, one thread each)
    double durationSeconds = 0;  // soak: stop each board at its next pass after this long (0: none)
    bool progress = false;       // a progress line on standard error
    bool quiet = false;          // no lamp rows, no progress, no summary
    std::string tracePath;       // with several boards, board i writes tracePath + "." + i
    ConsoleMode console = ConsoleMode::Full;
    bool terminal = false;       // out is a terminal: the console goes out piece by piece, not buffered
    // Per-board hooks, called on the board's thread: prepare before the board is built (it may
    // change the board's configuration and listen to its trace), finished after its stop.
    std::function<void(unsigned index, BoardConfig& config, Trace& trace)> prepare;
    std::function<void(unsigned index, const BoardOutcome& outcome)> finished;
};

struct BoardOutcome {
    uint64_t seed = 0;
    uint64_t failures = 0;  // console lines reporting a failure
    RunSummary summary;
    std::string error;      // the board could not be set up (trace file, ...)
    std::string hostError;  // the board's own work failed during the run (a trace write): status 7
    unsigned index = 0;     // its number in the fleet (board K of --first-board K is K)
    ConsoleChecks checks;   // what the console reported of each check
};

// Board 0 keeps the base seed, so one board of a fleet runs exactly as a single board does.
uint64_t boardSeed(uint64_t base, unsigned index);

// Runs the boards to their stops. Consoles go to out (unprefixed when there is one board; nowhere
// when out is null), lamp rows, progress and summary to err.
std::vector<BoardOutcome> runFleet(const Image& image, const BoardConfig& base, const FleetOptions& options,
                                   std::FILE* out, std::FILE* err);

// The process status for one board: its stop's, except that a run which would end with 0 after the
// application reported a failure (a failure line, LEDs lit) ends with kExitFailuresReported, and one
// whose service broke its contract, where the application chose the end, with kExitServiceBroken.
int boardStatus(const BoardOutcome& outcome);

// The process status for a fleet: the worst of its boards'.
int fleetStatus(const std::vector<BoardOutcome>& outcomes);

// Peak resident memory of this process in bytes (0 where it cannot be read).
uint64_t peakResidentBytes();

}  // namespace iop
