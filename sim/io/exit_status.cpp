/*
 * Turns a process exit status into the short phrase that ends the fleet's summary line. Statuses
 * with a name of their own are matched first; the rest are tested for the range that carries a
 * signal number, and what is still left reads "?".
 */
#include "sim/io/exit_status.h"

#include <cstring>

#include <fmt/format.h>

namespace iop {

std::string exitStatusMeaning(int status) {
    switch (status) {
    case kExitOk: return "no failure seen";
    case kExitAppFailed: return "the application exited with a failure status";
    case kExitUsage: return "bad command line";
    case kExitElfRefused: return "ELF refused";
    case kExitGuestFault: return "guest fault";
    case kExitBudget: return "instruction budget spent";
    case kExitTimeout: return "timeout";
    case kExitHostError: return "the board could not do its own work";
    case kExitFailuresReported: return "the application reported failures";
    case kExitCampaignGap: return "a fault the checks should catch went unnoticed";
    case kExitServiceBroken: return "the crypto service broke its contract";
    case kExitBaselineChanged: return "outcomes differ from the baseline";
    case kExitFaultNotApplied: return "a fault setting never applied";
    default: break;
    }
    if (status > kExitSignalBase) {
        // Status 130 gives 130 - 128 = 2, abbreviated INT, so "ended by SIGINT"; a number without
        // an abbreviation yields null and is printed itself.
        const char* name = sigabbrev_np(status - kExitSignalBase);
        return name ? fmt::format("ended by SIG{}", name) : fmt::format("ended by signal {}", status - kExitSignalBase);
    }
    return "?";
}

}  // namespace iop
