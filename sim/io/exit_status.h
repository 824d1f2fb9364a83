// The process exit statuses of iopsim and what each means, in one table (README's list follows it).
#pragma once
#include <string>

namespace iop {

enum ExitStatus : int {
    kExitOk = 0,            // the pass limit was reached, or the application stopped with status 0
    kExitAppFailed = 1,     // the application stopped in exit (or semihosting exit) with a non-zero status
    kExitUsage = 2,         // bad command line
    kExitElfRefused = 3,    // the ELF file was refused, an unreadable one included
    kExitGuestFault = 4,    // bus fault, unmapped access, undefined instruction, CPU exception
    kExitBudget = 5,        // the instruction budget ran out
    kExitTimeout = 6,       // the wall-clock timeout ran out
    kExitHostError = 7,     // the board could not do its own work (trace file, internal error)
    kExitFailuresReported = 8,  // the run reached its end after the application reported a failure
    kExitCampaignGap = 9,   // a campaign's fault that a check should catch went unnoticed
    kExitServiceBroken = 10,  // the --service implementation broke the contract (the run's end was the application's)
    kExitBaselineChanged = 11,  // a campaign's outcomes differ from its baseline
    kExitFaultNotApplied = 12,  // no failure seen, but a --fault setting never applied: nothing was tested
    kExitSignalBase = 128,  // + the signal's number: ended by SIGINT, SIGTERM or SIGHUP
};

// What a process status means, in a few words for the summary ("?" for none of the above).
std::string exitStatusMeaning(int status);

}  // namespace iop
