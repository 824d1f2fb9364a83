// How a run ended, as the board reports it: the summary, the trace's stop event, the process
// status it makes.
#include <fmt/format.h>

#include "sim/analysis/console_checks.h"
#include "sim/trace.h"
#include "sim/run/board.h"
#include "sim/run/saved_board.h"

namespace iop {

int RunSummary::processStatus() const {
    switch (reason) {
    case StopReason::Exit: return exitStatus.value_or(0) == 0 ? kExitOk : kExitAppFailed;
    case StopReason::SemihostExit: return exitStatus.value_or(1) == 0 ? kExitOk : kExitAppFailed;
    case StopReason::PassLimit:
    case StopReason::Duration: return kExitOk;
    case StopReason::Budget: return kExitBudget;
    case StopReason::Timeout: return kExitTimeout;
    case StopReason::Fault: return kExitGuestFault;
    case StopReason::Debugger: return kExitOk;
    case StopReason::Signal: return kExitSignalBase + signal;
    case StopReason::HostError: return kExitHostError;
    case StopReason::None: return kExitHostError;
    }
    return kExitHostError;
}

int RunSummary::boardStatus(uint64_t failureLines) const {
    if (!hostError.empty()) return kExitHostError;
    int status = processStatus();
    if (status == kExitOk && (failureLines > 0 || leds != 0)) status = kExitFailuresReported;
    // A service that broke its contract is the finding, whatever the application made of it.
    const bool applicationsEnd = status == kExitOk || status == kExitAppFailed || status == kExitFailuresReported;
    if (serviceViolations > 0 && applicationsEnd) return kExitServiceBroken;
    // A run asked to show a fault that never came has tested nothing of it: not a clean pass.
    if (status == kExitOk && !unappliedFaults.empty()) return kExitFaultNotApplied;
    return status;
}

RunSummary Board::summary() {
    control_.stopWatchdog();
    takeOutsideStop();  // one that came while nothing ran (a debugger waiting, a stop before the first block)
    RunSummary s;
    s.reason = control_.reason();
    s.signal = control_.signal();
    s.semihostReason = control_.semihostExit();
    s.exitStatus = control_.exitStatus();
    s.passes = passesDone();
    // Stopped before doKeyGenTest's first instruction (a breakpoint there, a saved board): the pass
    // before it is complete, though this entry is not counted yet.
    if (count_.uncounted() && (cpu_->pc() & ~1u) == control_.passEntry()) s.passes = control_.currentPass();
    if (s.reason == StopReason::PassLimit) s.passes = config_.passes;
    s.instructions = count_.instructions();
    s.leds = gpio_.leds();
    s.liveObjects = crypto_->liveObjects();
    const std::string leak = crypto_->instance().checkObjects();
    s.serviceViolations = crypto_->instance().violations();
    s.firstViolation = crypto_->instance().firstViolation();
    s.fault = control_.fault();
    if (const FunctionCount* c = observers_.count()) s.count = c->result();
    if (const CoverageRecorder* c = observers_.coverage()) s.coverage = std::make_shared<const CoverageRecord>(c->record());
    if (const Profiler* p = observers_.profile()) s.profile = std::make_shared<const Profile>(p->snapshot(count_.instructions()));
    s.earlierFailures = console_.earlierFailures();
    if (config_.resume) s.resumedAfter = config_.resume->state.control.passEntries;
    const FaultLayer::State crypto = crypto_->state();
    s.unappliedFaults = config_.faults.unapplied({kernel_->counts(), crypto.encryptCalls, crypto.sharedKeyCalls});
    s.hostError = hostError_;
    // A board to save at a pass the run never reached: the file the person asked for is missing.
    // A run the person ended (a signal, the debugger's kill) keeps that stop's status.
    if (config_.savePass && !saved_ && s.hostError.empty() && s.reason != StopReason::Signal &&
        s.reason != StopReason::Debugger) {
        s.hostError = fmt::format("--save-at {} {}: never reached, no board written: the run stopped after {} "
                                  "complete passes ({})",
                                  *config_.savePass, config_.savePath, s.passes, stopReasonName(s.reason));
    }
    for (int i = 0; i < 17; ++i) s.registers[i] = debugger_.readRegister(unsigned(i));
    s.function = functionAt(s.registers[15] & ~1u);
    if (trace_.enabled() && !stopTraced_) {
        stopTraced_ = true;
        if (!leak.empty()) trace_.event({{"ev", "violation"}, {"text", leak}});
        nlohmann::ordered_json ev{{"ev", "stop"}, {"reason", stopReasonName(s.reason)}, {"passes", s.passes},
                                  {"instructions", s.instructions}};
        if (s.exitStatus) ev["status"] = *s.exitStatus;
        // A run cut short where it was (a hang, most likely): where that was.
        if (s.reason == StopReason::Budget || s.reason == StopReason::Timeout) {
            ev["pc"] = traceAddress(s.registers[15] & ~1u);
            ev["function"] = s.function;
        }
        if (s.reason == StopReason::Signal) ev["signal"] = s.signal;
        if (!s.unappliedFaults.empty()) {
            nlohmann::ordered_json unapplied = nlohmann::ordered_json::array();
            for (const UnappliedFault& f : s.unappliedFaults)
                unapplied.push_back({{"setting", f.setting}, {"service", f.service}, {"calls", f.calls}});
            ev["unappliedFaults"] = unapplied;
        }
        if (s.semihostReason) {
            const char* name = exitReasonName(*s.semihostReason);
            ev["exitReason"] = name ? std::string(name) : fmt::format("0x{:x}", *s.semihostReason);
        }
        // What the run's summary says of it, so a trace alone tells how the run ended.
        const uint64_t failures = console_.failuresSoFar();
        ev["boardStatus"] = s.boardStatus(failures);
        ev["failureLines"] = failures;
        ev["leds"] = s.leds;
        trace_.event(std::move(ev));
    }
    return s;
}
}  // namespace iop
