/*
 * Formats the closing lines of a run: boardLine from one board's figures, FleetLine from totals
 * that add gathers before text prints them.
 */
#include "sim/io/summary_line.h"

#include <fmt/format.h>

#include "sim/io/exit_status.h"

namespace iop {

std::string boardLine(const BoardLine& b) {
    // A resumed run's passes are the saved run's, from its start.
    const std::string resumed =
        b.resumedAfter ? fmt::format(" (from the start of the saved run; {} before the resume)", *b.resumedAfter) : "";
    // Each optional part brings its own separator, so a missing one leaves no gap in the line.
    const std::string seed = b.seed ? fmt::format("; seed 0x{:x}", *b.seed) : "";
    return fmt::format("{}; passes {}{}; failure lines {}; instructions {}; LEDs 0x{:02x}; live crypto objects {}{}",
                       b.stop, b.passes, resumed, b.failureLines, b.instructions, b.leds, b.liveObjects, seed);
}

void FleetLine::add(const std::string& stop, uint64_t passes, uint64_t failureLines) {
    ++boards_;
    passes_ += passes;
    failureLines_ += failureLines;
    // A stop text not met before starts at 0. Equal texts share a count, and the map's sorting
    // keeps the line independent of the order in which boards were added.
    ++stops_[stop];
}

std::string FleetLine::text(uint64_t peakMemoryBytes, int status) const {
    std::string stopText;
    for (const auto& [what, count] : stops_) stopText += fmt::format("{}{} x{}", stopText.empty() ? "" : ", ", what, count);
    // A peak of 1572864 bytes prints as 1.5 MiB.
    return fmt::format("{} board{}: passes {}; failure lines {}; {}; peak memory {:.1f} MiB; status {}: {}", boards_,
                       boards_ == 1 ? "" : "s", passes_, failureLines_, stopText,
                       double(peakMemoryBytes) / (1024.0 * 1024.0), status, exitStatusMeaning(status));
}

}  // namespace iop
