// A fleet's end-of-run summary as JSON (--summary-json): the run's settings and, per board, its
// seed, passes, failure lines, stop and status. Summaries of parts of one fleet, run on several
// machines with --first-board, add up to the summary of the whole (--merge-summaries).
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/modes/fleet.h"

namespace iop {

struct FleetSummary {
    // What makes boards of different runs parts of one fleet: the same ELF and settings.
    std::string elfSha256;
    uint64_t seed = 0;  // the base seed (board 0's)
    uint32_t timerStart = 0;
    std::vector<std::string> faults;
    struct Board {
        unsigned index = 0;
        uint64_t seed = 0;
        uint64_t passes = 0;
        uint64_t failureLines = 0;
        uint64_t instructions = 0;
        std::string stop;  // "stopped: soak duration", as the summary line says
        int status = 0;
        uint8_t leds = 0;
        uint32_t liveObjects = 0;
        std::string fault;  // a guest fault's message, if one stopped it
    };
    std::vector<Board> boards;  // by index
    uint64_t peakMemoryBytes = 0;  // the largest of the processes'
    std::string elf;               // the ELF's file name, for a reader

    int status() const;  // the worst board's
};

// The summary of a run's boards; stops[i] names board i's stop, statuses[i] its status.
FleetSummary fleetSummary(const std::vector<BoardOutcome>& outcomes, const std::vector<std::string>& stops,
                          const std::vector<int>& statuses);

// One JSON object on one line.
std::string summaryJson(const FleetSummary& summary);

// Reads a summary written by summaryJson; false with the field at fault and what is accepted.
bool parseSummaryJson(const std::string& text, FleetSummary& out, std::string& error);

// Adds b into a: the same ELF and settings, no board in both. False with the reason in error.
bool addSummary(FleetSummary& a, const FleetSummary& b, std::string& error);

// The board numbers below the highest that no part holds, as "boards 8 to 11, board 14" (empty:
// none); a merge names them, since a part that did not come back looks like a smaller fleet.
// fleetSize, when given, counts the boards after the highest too.
std::string missingBoards(const FleetSummary& summary, unsigned fleetSize = 0);

// The summary lines a run prints on standard error: one a board when there are several, then the
// combined one.
void printFleetSummary(const FleetSummary& summary, std::FILE* err);

}  // namespace iop
