// The lines a run ends with on standard error: one per board, then the fleet's. One formatter for
// the run itself, a merged summary (--merge-summaries) and the monitor's `summary`.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace iop {

struct BoardLine {
    std::string stop;  // "stopped: pass limit", or what holds the board now
    uint64_t passes = 0;
    std::optional<uint64_t> resumedAfter;  // a run from a saved board: the passes complete at the resume
    uint64_t failureLines = 0;
    uint64_t instructions = 0;
    uint8_t leds = 0;
    uint32_t liveObjects = 0;
    std::optional<uint64_t> seed;  // named when the fleet has several boards
};

// "stopped: pass limit; passes 2; failure lines 0; instructions 478334; LEDs 0x00; live crypto objects 0"
std::string boardLine(const BoardLine& board);

// The fleet's line, added up board by board.
class FleetLine {
public:
    void add(const std::string& stop, uint64_t passes, uint64_t failureLines);
    // "2 boards: passes 4; failure lines 0; stopped: pass limit x2; peak memory 21.9 MiB; status 0: no failure seen"
    std::string text(uint64_t peakMemoryBytes, int status) const;

private:
    size_t boards_ = 0;
    uint64_t passes_ = 0, failureLines_ = 0;
    std::map<std::string, unsigned> stops_;
};

}  // namespace iop
