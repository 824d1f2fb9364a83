// iopsim: runs an application ELF on the virtual board. The application's console goes to
// standard output and nothing else does; lamp rows, progress and the end-of-run summary go to
// standard error.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sim/command_line.h"
#include "sim/run/board.h"
#include "sim/run/campaign.h"
#include "sim/run/coverage.h"
#include "sim/run/elf_loader.h"
#include "sim/run/faults.h"
#include "sim/run/fleet.h"
#include "sim/run/gdb_server.h"
#include "sim/run/saved_board.h"
#include "sim/run/stop_request.h"

namespace {

std::string hex32(uint32_t v) { return fmt::format("0x{:08x}", v); }

// An address given as a symbol name or a number.
bool resolveAddress(const iop::Image& image, const std::string& text, uint32_t& out) {
    if (const iop::Symbol* s = image.find(text)) {
        out = s->value;
        return true;
    }
    uint64_t v = 0;
    if (!iop::parseUnsigned(text, 0xFFFFFFFFull, v)) return false;
    out = uint32_t(v);
    return true;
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
    if (s.reason == iop::StopReason::Signal) {
        const char* name = sigabbrev_np(s.signal);
        return name ? fmt::format("stopped: signal SIG{}", name) : fmt::format("stopped: signal {}", s.signal);
    }
    if (s.reason == iop::StopReason::SemihostExit && s.semihostReason) {
        const char* name = iop::exitReasonName(*s.semihostReason);
        std::string line = name ? fmt::format("stopped: semihosting exit {} (0x{:x})", name, *s.semihostReason)
                                : fmt::format("stopped: semihosting exit with reason 0x{:x} (no ADP_Stopped code)",
                                              *s.semihostReason);
        if (s.exitStatus) line += fmt::format(" with status {}", *s.exitStatus);
        return line;
    }
    std::string line = fmt::format("stopped: {}", iop::stopReasonName(s.reason));
    if (s.exitStatus && (s.reason == iop::StopReason::Exit || s.reason == iop::StopReason::SemihostExit))
        line += fmt::format(" with status {}", *s.exitStatus);
    return line;
}

// Why a file could not be written where path names it ("" when it can be): an existing file must
// be a writable regular one, a new one needs a writable directory.
std::string unwritable(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        return access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    }
    if (errno != ENOENT) return std::strerror(errno);
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    return access(dir.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

void printDetails(const iop::RunSummary& s, const std::string& prefix) {
    for (const iop::UnappliedFault& f : s.unappliedFaults)
        std::fprintf(stderr, "%s--fault %s never applied: the run made %llu %s call%s%s\n", prefix.c_str(),
                     f.setting.c_str(), (unsigned long long)f.calls, f.service.c_str(), f.calls == 1 ? "" : "s",
                     f.setting.starts_with(f.service) ? "" : " that reached the service");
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
void printSummary(const std::vector<iop::BoardOutcome>& outcomes, bool quiet, int status,
                  const std::string& stopNote = "") {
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
        if (!o.hostError.empty()) std::fprintf(stderr, "%s%s\n", prefix.c_str(), o.hostError.c_str());
        const iop::RunSummary& s = o.summary;
        if (!s.hostError.empty()) std::fprintf(stderr, "iopsim: %s\n", s.hostError.c_str());
        const std::string stop = stopNote.empty() ? describeStop(s) : stopNote;
        passes += s.passes;
        failures += o.failures;
        ++stops[stop];
        // A resumed run's passes are the saved run's, from its start.
        const std::string resumed =
            s.resumedAfter ? fmt::format(" (from the start of the saved run; {} before the resume)", *s.resumedAfter)
                           : "";
        if (!quiet)
            std::fprintf(stderr,
                         "%s%s; passes %llu%s; failure lines %llu; instructions %llu; LEDs 0x%02x; live crypto objects %u%s\n",
                         prefix.c_str(), stop.c_str(), (unsigned long long)s.passes, resumed.c_str(),
                         (unsigned long long)o.failures, (unsigned long long)s.instructions, s.leds, s.liveObjects,
                         several ? fmt::format("; seed 0x{:x}", o.seed).c_str() : "");
        printDetails(s, prefix);
    }
    if (quiet) return;
    std::string stopText;
    for (const auto& [what, count] : stops) stopText += fmt::format("{}{} x{}", stopText.empty() ? "" : ", ", what, count);
    std::fprintf(stderr, "iopsim: %zu board%s: passes %llu; failure lines %llu; %s; peak memory %.1f MiB; status %d: %s\n",
                 outcomes.size(), several ? "s" : "", (unsigned long long)passes, (unsigned long long)failures,
                 stopText.c_str(), double(iop::peakResidentBytes()) / (1024.0 * 1024.0), status,
                 iop::exitStatusMeaning(status).c_str());
}

// The lcov tracefile of every board's executed blocks, hits added; the test name is the ELF's.
// Any run mode adds its boards here: each board built from a config with coverage set records on
// its own, and its RunSummary carries the record.
bool writeCoverage(const iop::CoverageMap& map, const std::vector<iop::BoardOutcome>& outcomes,
                   const std::string& elfPath, std::FILE* file) {
    iop::CoverageCounts total(map);
    for (const iop::BoardOutcome& o : outcomes)
        if (o.summary.coverage) total.add(*o.summary.coverage);
    std::string testName = std::filesystem::path(elfPath).stem().string();
    for (char& c : testName)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    iop::writeLcov(map, total, testName, file);
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    return std::fclose(file) == 0 && flushed;
}

// --campaign: the set, the boards, the table on standard output, the JSON rows in their file.
// finish takes the boards' outcomes at the end (the coverage they add up to) and the status.
int runCampaignMode(const iop::Image& image, const iop::CommandLine& cl,
                    const std::function<int(const std::vector<iop::BoardOutcome>&, int)>& finish) {
    iop::CampaignOptions campaign;
    campaign.passes = cl.config.passes ? cl.config.passes : 1;
    campaign.threads = cl.threads;
    campaign.progress = !cl.fleet.quiet && (cl.fleet.progress || isatty(fileno(stderr)));
    campaign.tracePath = cl.fleet.tracePath;
    if (!cl.campaignSet.empty()) {
        std::ifstream in(cl.campaignSet);
        if (!in) {
            std::fprintf(stderr, "iopsim: --campaign %s: cannot read the file (%s); accepted: a readable set file\n",
                         cl.campaignSet.c_str(), std::strerror(errno));
            return iop::kExitUsage;
        }
        std::vector<iop::CampaignFault> set;
        std::string error;
        if (!iop::readCampaignSet(in, set, error)) {
            std::fprintf(stderr, "iopsim: --campaign %s: %s\n", cl.campaignSet.c_str(), error.c_str());
            return iop::kExitUsage;
        }
        campaign.set = std::move(set);
    }
    const iop::CampaignResult result = iop::runCampaign(image, cl.config, campaign, stderr);
    if (!result.error.empty()) {
        std::fprintf(stderr, "iopsim: --campaign: %s\n", result.error.c_str());
        return iop::campaignStatus(result);
    }
    iop::writeCampaignTable(result, stdout);
    std::fflush(stdout);
    if (!cl.campaignJson.empty()) {
        std::ofstream json(cl.campaignJson);
        iop::writeCampaignJson(result, json);
        if (!json.flush()) {
            std::fprintf(stderr, "iopsim: --campaign-json %s: cannot write the file\n", cl.campaignJson.c_str());
            return iop::kExitHostError;
        }
    }
    std::vector<iop::BoardOutcome> outcomes;
    for (const iop::CampaignRow& row : result.rows) outcomes.push_back({cl.config.crypto.seed, 0, row.summary, row.error, {}});
    const int status = finish(outcomes, iop::campaignStatus(result));
    if (!cl.fleet.quiet)
        std::fprintf(stderr, "iopsim: campaign: %zu board%s; peak memory %.1f MiB; status %d: %s\n", result.rows.size(),
                     result.rows.size() == 1 ? "" : "s", double(iop::peakResidentBytes()) / (1024.0 * 1024.0), status,
                     status == iop::kExitCampaignGap ? "a fault the checks should catch went unnoticed"
                     : status == iop::kExitOk        ? "every fault the checks should catch was caught"
                                                     : iop::exitStatusMeaning(status).c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    iop::ParsedCommandLine parsed = iop::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.status;
    }
    iop::CommandLine& cl = *parsed.options;
    iop::BoardConfig& config = cl.config;

    iop::LoadResult loaded = iop::loadElfFile(cl.elfPath);
    if (const auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "iopsim: %s: %s\n", cl.elfPath.c_str(), err->message.c_str());
        return iop::kExitElfRefused;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);
    // Passes are counted at doKeyGenTest's entry: without the symbol a pass limit would never come,
    // nor the pass a board is saved at or resumed from.
    if (!image.find("doKeyGenTest") &&
        (config.passes != 0 || cl.fleet.durationSeconds > 0 || config.savePass || !cl.resumePath.empty())) {
        std::string option = fmt::format("--resume {}", cl.resumePath);
        if (config.passes != 0) option = fmt::format("--passes {}", config.passes);
        else if (cl.fleet.durationSeconds > 0) option = fmt::format("--duration {}", cl.fleet.durationSeconds);
        else if (config.savePass) option = fmt::format("--save-at {} {}", *config.savePass, config.savePath);
        const bool limit = config.passes != 0 || cl.fleet.durationSeconds > 0;
        std::fprintf(stderr,
                     "iopsim: %s: %s has no doKeyGenTest symbol (stripped?), so passes cannot be counted; "
                     "accepted: an ELF with its symbol table%s\n",
                     option.c_str(), cl.elfPath.c_str(), limit ? ", or --max-instructions / --timeout instead" : "");
        return iop::kExitUsage;
    }
    if (!cl.countSpec.empty()) {
        iop::CountSpec count;
        std::string error;
        if (!parseCount(image, cl.countSpec, count, error)) {
            std::fprintf(stderr, "iopsim: --count %s: %s\n", cl.countSpec.c_str(), error.c_str());
            return iop::kExitUsage;
        }
        config.count = count;
    }
    std::shared_ptr<const iop::CoverageMap> coverageMap;
    std::FILE* coverageFile = nullptr;
    if (!cl.coveragePath.empty()) {
        iop::CoverageMapResult map = iop::CoverageMap::load(cl.elfPath);
        if (const auto* error = std::get_if<std::string>(&map)) {
            std::fprintf(stderr, "iopsim: --coverage %s: the ELF %s %s\n", cl.coveragePath.c_str(),
                         cl.elfPath.c_str(), error->c_str());
            return iop::kExitUsage;
        }
        coverageMap = std::get<std::shared_ptr<const iop::CoverageMap>>(map);
        // Opened before the run, so a path that cannot be written fails before any guest code runs.
        coverageFile = std::fopen(cl.coveragePath.c_str(), "w");
        if (!coverageFile) {
            std::fprintf(stderr, "iopsim: --coverage %s: cannot be written: %s\n", cl.coveragePath.c_str(),
                         std::strerror(errno));
            return iop::kExitHostError;
        }
        config.coverage = coverageMap;
    }
    // Written at the stop, before the summary, so a failed write shows in the status it reports.
    auto finishCoverage = [&](const std::vector<iop::BoardOutcome>& outcomes, int status) {
        if (!coverageFile || writeCoverage(*coverageMap, outcomes, cl.elfPath, coverageFile)) return status;
        std::fprintf(stderr, "iopsim: --coverage %s: writing failed: %s\n", cl.coveragePath.c_str(),
                     std::strerror(errno));
        return status == iop::kExitOk ? int(iop::kExitHostError) : status;
    };
    config.console.inputFd = 0;
    iop::stopOnSignals();
    if (config.savePass || !cl.resumePath.empty()) {
        config.elfSha256 = iop::fileSha256(cl.elfPath);
        std::string error;
        if (!cl.resumePath.empty() &&
            !(config.resume = iop::readSavedBoard(cl.resumePath, iop::savedBoardKey(config.elfSha256, config), error))) {
            std::fprintf(stderr, "iopsim: --resume %s\n", error.c_str());
            return iop::kExitUsage;
        }
    }
    // After --resume, passes count from the start of the saved run: a limit it has reached already
    // would end the run before its first instruction.
    if (config.resume && config.passes != 0 && config.passes <= config.resume->state.passEntries) {
        std::fprintf(stderr,
                     "iopsim: --passes %llu: %s was saved after %llu complete passes, and a resumed run counts its "
                     "passes from the start of the saved run; accepted: more than %llu, or 0\n",
                     (unsigned long long)config.passes, cl.resumePath.c_str(),
                     (unsigned long long)config.resume->state.passEntries,
                     (unsigned long long)config.resume->state.passEntries);
        return iop::kExitUsage;
    }
    // As --coverage: a board that could not be saved fails before any guest code runs.
    if (config.savePass) {
        if (const std::string why = unwritable(config.savePath); !why.empty()) {
            std::fprintf(stderr, "iopsim: --save-at %llu %s: cannot be written: %s\n",
                         (unsigned long long)*config.savePass, config.savePath.c_str(), why.c_str());
            return iop::kExitHostError;
        }
    }

    if (cl.campaign) return runCampaignMode(image, cl, finishCoverage);

    if (cl.gdb) {
        cl.debug.quiet = cl.fleet.quiet;
        cl.debug.tracePath = cl.fleet.tracePath;
        const iop::DebugOutcome outcome = iop::runUnderDebugger(image, config, cl.debug, stdout, stderr);
        const int status = finishCoverage({outcome.board}, outcome.status);
        printSummary({outcome.board}, cl.fleet.quiet, status, outcome.stopNote);
        return status;
    }

    const std::vector<iop::BoardOutcome> outcomes = iop::runFleet(image, config, cl.fleet, stdout, stderr);
    const int status = finishCoverage(outcomes, iop::fleetStatus(outcomes));
    printSummary(outcomes, cl.fleet.quiet, status);
    return status;
}
