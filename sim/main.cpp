// iopsim: runs an application ELF on the virtual board. The application's console goes to
// standard output and nothing else does; lamp rows, progress and the end-of-run summary go to
// standard error.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sim/command_line.h"
#include "sim/io/summary_line.h"
#include "sim/run/board.h"
#include "sim/modes/campaign.h"
#include "sim/report/campaign_baseline.h"
#include "sim/analysis/coverage.h"
#include "sim/analysis/profile_format.h"
#include "sim/machine/elf_loader.h"
#include "sim/modes/fleet.h"
#include "sim/report/fleet_summary.h"
#include "sim/modes/gdb_server.h"
#include "sim/report/junit.h"
#include "sim/io/input_file.h"
#include "sim/io/output_file.h"
#include "sim/run/saved_board.h"
#include "sim/io/stop_request.h"
#include "sim/io/pending_outputs.h"
#include "sim/io/held_call.h"
#include "sim/io/supervisor.h"
#include "sim/kernel/service_guard.h"

namespace {

std::string hex32(uint32_t v) { return fmt::format("0x{:08x}", v); }

// An address given as a symbol name or a number.
bool resolveAddress(const iop::Image& image, const std::string& text, uint32_t& out) {
    if (const iop::Symbol* s = image.find(text)) {
        out = s->value;
        return true;
    }
    uint64_t v = 0;
    if (!iop::parseUnsigned(text, iop::NumberForm::DecimalOrHex, 0xFFFFFFFFull, v)) return false;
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

void printDetails(const iop::RunSummary& s, const std::string& prefix, bool quiet) {
    for (const iop::UnappliedFault& f : s.unappliedFaults)
        std::fprintf(stderr, "%s--fault %s never applied: the run made %llu %s call%s%s\n", prefix.c_str(),
                     f.setting.c_str(), (unsigned long long)f.calls, f.service.c_str(), f.calls == 1 ? "" : "s",
                     f.setting.starts_with(f.service) ? "" : " that reached the service");
    if (s.count && !quiet) {
        const double per = s.count->calls ? double(s.count->instructions) / double(s.count->calls) : 0.0;
        std::fprintf(stderr, "%scount %s: %llu calls, %llu instructions, %.1f per call\n", prefix.c_str(),
                     s.count->label.c_str(), (unsigned long long)s.count->calls,
                     (unsigned long long)s.count->instructions, per);
    }
    // A fault, or a run cut short where it was (a budget or a timeout, a hang most likely): where
    // it stopped and the registers there.
    const bool cut = !quiet && (s.reason == iop::StopReason::Budget || s.reason == iop::StopReason::Timeout);
    if (!s.fault && !cut) return;
    if (s.fault)
        std::fprintf(stderr, "%sfault: %s at pc %s in %s\n", prefix.c_str(), s.fault->message.c_str(),
                     hex32(s.fault->pc).c_str(), s.fault->function.c_str());
    else
        std::fprintf(stderr, "%s%s: stopped at pc %s in %s\n", prefix.c_str(), iop::stopReasonName(s.reason),
                     hex32(s.registers[15] & ~1u).c_str(), s.function.c_str());
    static const char* names[17] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",  "r8",
                                    "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};
    std::string regs;
    for (int i = 0; i < 17; ++i) {
        regs += fmt::format("{:>4} {}", names[i], hex32(s.registers[i]));
        regs += (i % 4 == 3 || i == 16) ? "\n" : "  ";
    }
    std::fprintf(stderr, "%s", regs.c_str());
}

// A board's stop as the summary names it; stopNote, when given, instead of the board's own (a
// debugger session that ended it).
std::string stopOf(const iop::BoardOutcome& o, const std::string& stopNote = "") {
    if (!o.error.empty()) return "not started";
    return stopNote.empty() ? describeStop(o.summary) : stopNote;
}

// Boards of a fleet split over processes are named by their numbers, even alone.
bool severalBoards(const std::vector<iop::BoardOutcome>& outcomes) {
    return outcomes.size() > 1 || (!outcomes.empty() && outcomes.front().index > 0);
}

// -q's one line, for a run that ends with a status other than 0: a quiet CI log still says why.
void printQuietStatus(int status) {
    if (status != iop::kExitOk)
        std::fprintf(stderr, "iopsim: status %d: %s\n", status, iop::exitStatusMeaning(status).c_str());
}

void printSummary(const std::vector<iop::BoardOutcome>& outcomes, bool quiet, int status,
                  const std::string& stopNote = "") {
    const bool several = severalBoards(outcomes);
    iop::FleetLine fleet;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const iop::BoardOutcome& o = outcomes[i];
        const std::string prefix = several ? fmt::format("iopsim: board {}: ", o.index) : "iopsim: ";
        if (!o.error.empty()) {
            std::fprintf(stderr, "%s%s\n", prefix.c_str(), o.error.c_str());
            fleet.add("not started", 0, 0);
            continue;
        }
        if (!o.hostError.empty()) std::fprintf(stderr, "%s%s\n", prefix.c_str(), o.hostError.c_str());
        const iop::RunSummary& s = o.summary;
        if (!s.hostError.empty()) std::fprintf(stderr, "%s%s\n", prefix.c_str(), s.hostError.c_str());
        const std::string stop = stopOf(o, stopNote);
        fleet.add(stop, s.passes, o.failures);
        if (!quiet) {
            const std::string line = iop::boardLine({stop, s.passes, s.resumedAfter, o.failures, s.instructions, s.leds,
                                                     s.liveObjects, several ? std::optional(o.seed) : std::nullopt});
            std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
        }
        if (s.serviceViolations > 0)
            std::fprintf(stderr, "%sservice contract broken %llu time%s; first: %s\n", prefix.c_str(),
                         (unsigned long long)s.serviceViolations, s.serviceViolations == 1 ? "" : "s",
                         s.firstViolation.c_str());
        printDetails(s, prefix, quiet);
    }
    if (quiet) {
        printQuietStatus(status);
        return;
    }
    std::fprintf(stderr, "iopsim: %s\n", fleet.text(iop::peakResidentBytes(), status).c_str());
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

// Each board's profile in its file (FILE, or FILE.K for board K of several), before the summary so
// that a failed write shows in the status. A run cut short says so in the file and here.
int writeProfiles(const iop::CommandLine& cl, const std::vector<iop::BoardOutcome>& outcomes, int status) {
    const bool several = severalBoards(outcomes);
    const iop::ProfileFormat format = *iop::parseProfileFormat(cl.profileFormat);
    for (const iop::BoardOutcome& o : outcomes) {
        if (!o.summary.profile) continue;
        const std::string path = several ? fmt::format("{}.{}", cl.profilePath, o.index) : cl.profilePath;
        const iop::StopReason r = o.summary.reason;
        iop::ProfileRun run{std::filesystem::path(cl.elfPath).filename().string(), describeStop(o.summary).substr(9),
                            r == iop::StopReason::Budget || r == iop::StopReason::Timeout ||
                                r == iop::StopReason::Signal || r == iop::StopReason::HostError};
        std::FILE* file = iop::openOutputFile(path);
        bool ok = file && iop::writeProfile(*o.summary.profile, run, format, file);
        const int error = errno;
        ok = file && std::fclose(file) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "iopsim: --profile %s: writing failed: %s\n", path.c_str(),
                         iop::outputErrorText(error ? error : errno).c_str());
            if (status == iop::kExitOk) status = iop::kExitHostError;
        } else if (run.partial && !cl.fleet.quiet) {
            std::fprintf(stderr, "iopsim: --profile %s: the run was cut short (%s): the profile holds what ran until then\n",
                         path.c_str(), run.stop.c_str());
        }
    }
    return status;
}

// Standard output as a run writes it (outputStream: never held past the run's end by a reader
// that takes nothing). A write that fails (a closed pipe, a full disk) ends every board as a board
// that could not do its own work; the failure is named once, before the summary.
class ConsoleOut {
public:
    ConsoleOut() {
        file_ = iop::outputStream(STDOUT_FILENO, [this](int error) {
            error_ = error;
            if (error != ECANCELED) iop::processStopRequest().raise(iop::kStopOutputFailed);
        });
        if (!file_) file_ = stdout;
    }
    ~ConsoleOut() {
        if (file_ != stdout) std::fclose(file_);
    }
    ConsoleOut(const ConsoleOut&) = delete;
    ConsoleOut& operator=(const ConsoleOut&) = delete;
    std::FILE* file() const { return file_; }
    // Everything written out; the status, at least kExitHostError when standard output failed.
    int finish(int status) {
        std::fflush(file_);
        if (const int error = error_.load()) {
            std::fprintf(stderr, "iopsim: standard output: writing failed: %s\n", iop::outputErrorText(error).c_str());
            return std::max(status, int(iop::kExitHostError));
        }
        return status;
    }

private:
    std::FILE* file_ = nullptr;
    std::atomic<int> error_{0};
};

// A report written at the end (--junit, --summary-json), opened before the run so that a path that
// cannot be written fails before any guest code runs.
class ReportFile {
public:
    ReportFile(const char* option, std::string path) : option_(option), path_(std::move(path)) {}
    ~ReportFile() {
        if (file_) std::fclose(file_);
    }
    bool wanted() const { return !path_.empty(); }
    // False after one line naming the option, the file and the error.
    bool open() {
        if (!wanted()) return true;
        if ((file_ = iop::openOutputFile(path_))) {
            pending_ = iop::addPendingOutput(option_, path_);
            return true;
        }
        std::fprintf(stderr, "iopsim: %s %s: cannot be written: %s\n", option_, path_.c_str(),
                     iop::outputErrorText(errno).c_str());
        return false;
    }
    // The run's status, or kExitHostError for a run that had none worse when the write failed.
    int write(const std::string& text, int status) {
        if (!file_) return status;
        errno = 0;
        bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0;
        const int error = errno;
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        iop::pendingOutputWritten(pending_);
        if (ok) return status;
        std::fprintf(stderr, "iopsim: %s %s: writing failed: %s\n", option_, path_.c_str(),
                     iop::outputErrorText(error ? error : errno).c_str());
        return status == iop::kExitOk ? int(iop::kExitHostError) : status;
    }

private:
    const char* option_;
    std::string path_;
    std::FILE* file_ = nullptr;
    int pending_ = -1;  // pending_outputs.h: removed if the run ends before it is written
};

// The program's name in reports: the ELF's file name without its extension.
std::string programName(const std::string& elfPath) { return std::filesystem::path(elfPath).stem().string(); }

// The text of an input file read the one way every input is (input_file.h); nothing, after one
// line naming the option and the file, when it cannot be.
std::optional<std::string> readTextInput(const char* option, const std::string& path, uint64_t maxBytes,
                                         const char* what = "the file") {
    const iop::InputFile file = iop::readInputFile(path, maxBytes);
    if (const auto* e = std::get_if<iop::InputFileError>(&file)) {
        std::fprintf(stderr, "iopsim: %s %s: %s %s\n", option, path.c_str(), what, e->reason.c_str());
        return std::nullopt;
    }
    const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(file);
    return std::string(bytes.begin(), bytes.end());
}

// Reports of earlier runs read back (--campaign-baseline, --merge-summaries): far larger than any
// such file of the default campaign or a fleet of thousands of boards.
constexpr uint64_t kMaxReportInput = 64u << 20;

// --merge-summaries: the summaries of a fleet's parts added up, printed as one run prints its own.
int mergeSummaries(const iop::CommandLine& cl) {
    ReportFile json("--summary-json", cl.summaryJson);
    if (!json.open()) return iop::kExitHostError;
    iop::FleetSummary total;
    for (const std::string& path : cl.summaryFiles) {
        const std::optional<std::string> text = readTextInput("--merge-summaries", path, kMaxReportInput);
        if (!text) return iop::kExitUsage;
        iop::FleetSummary part;
        std::string error;
        if (!iop::parseSummaryJson(*text, part, error) || !iop::addSummary(total, part, error)) {
            std::fprintf(stderr, "iopsim: --merge-summaries %s: %s\n", path.c_str(), error.c_str());
            return iop::kExitUsage;
        }
    }
    if (!cl.fleet.quiet) iop::printFleetSummary(total, stderr);
    // A part missing is no fleet's summary: the merge fails rather than pass for the whole.
    if (const std::string missing = iop::missingBoards(total, cl.expectBoards); !missing.empty()) {
        std::fprintf(stderr, "iopsim: --merge-summaries: no file holds %s\n", missing.c_str());
        return iop::kExitUsage;
    }
    if (cl.expectBoards && total.boards.back().index >= cl.expectBoards) {
        std::fprintf(stderr, "iopsim: --merge-summaries: board %u is past --expect-boards %u\n",
                     total.boards.back().index, cl.expectBoards);
        return iop::kExitUsage;
    }
    const int status = json.write(iop::summaryJson(total), total.status());
    if (cl.fleet.quiet) printQuietStatus(status);
    return status;
}

// --campaign: the set, the boards, the table on standard output, the JSON rows in their file.
// finish takes the boards' outcomes at the end (the coverage they add up to) and the status.
int runCampaignMode(const iop::Image& image, const iop::CommandLine& cl, ConsoleOut& out,
                    const std::function<int(const std::vector<iop::BoardOutcome>&, int)>& finish) {
    iop::CampaignOptions campaign;
    campaign.passes = cl.config.passes ? cl.config.passes : 1;
    campaign.threads = cl.threads;
    campaign.progress = !cl.fleet.quiet && (cl.fleet.progress || isatty(fileno(stderr)));
    campaign.tracePath = cl.fleet.tracePath;
    if (!cl.campaignSet.empty()) {
        const std::optional<std::string> text =
            readTextInput("--campaign", cl.campaignSet, iop::kMaxCampaignSetSize, "the set file");
        if (!text) return iop::kExitUsage;
        std::istringstream in(*text);
        std::vector<iop::CampaignFault> set;
        std::string error;
        if (!iop::readCampaignSet(in, set, error)) {
            std::fprintf(stderr, "iopsim: --campaign %s: %s\n", cl.campaignSet.c_str(), error.c_str());
            return iop::kExitUsage;
        }
        campaign.set = std::move(set);
    }
    // The baseline is read before any board runs: a bad one is a bad command line.
    std::optional<std::vector<iop::BaselineRow>> baseline;
    if (!cl.campaignBaseline.empty()) {
        const std::optional<std::string> text =
            readTextInput("--campaign-baseline", cl.campaignBaseline, kMaxReportInput);
        if (!text) return iop::kExitUsage;
        std::istringstream in(*text);
        std::string error;
        baseline.emplace();
        if (!iop::readCampaignBaseline(in, *baseline, error)) {
            std::fprintf(stderr, "iopsim: --campaign-baseline %s: %s\n", cl.campaignBaseline.c_str(), error.c_str());
            return iop::kExitUsage;
        }
    }
    ReportFile junit("--junit", cl.junitPath);
    if (!junit.open()) return iop::kExitHostError;
    const iop::CampaignResult result = iop::runCampaign(image, cl.config, campaign, stderr);
    // Every board has ended, so the run must: a reader of the table or the rows that takes nothing
    // gets kOutputGrace for each piece, not a wait for a signal.
    iop::setWriteDeadline(std::chrono::steady_clock::now());
    if (!result.error.empty()) {
        std::fprintf(stderr, "iopsim: --campaign: %s\n", result.error.c_str());
        return iop::campaignStatus(result);
    }
    iop::writeCampaignTable(result, out.file());
    if (!cl.campaignJson.empty()) {
        std::ostringstream rows;
        iop::writeCampaignJson(result, rows);
        const std::string text = rows.str();
        std::FILE* json = iop::openOutputFile(cl.campaignJson);
        bool written = json && std::fwrite(text.data(), 1, text.size(), json) == text.size();
        written = json && std::fflush(json) == 0 && written;
        written = json && std::fclose(json) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "iopsim: --campaign-json %s: cannot write the file: %s\n", cl.campaignJson.c_str(),
                         iop::outputErrorText(errno).c_str());
            return out.finish(iop::kExitHostError);
        }
    }
    // With a baseline the known gaps pass: what fails is an outcome that changed.
    int campaignStatus = iop::campaignStatus(result);
    std::optional<iop::BaselineComparison> comparison;
    if (baseline) {
        comparison = iop::compareWithBaseline(result, *baseline);
        comparison->path = cl.campaignBaseline;
        iop::writeBaselineChanges(*comparison, out.file());
        if (campaignStatus != iop::kExitHostError)
            campaignStatus = comparison->same() ? iop::kExitOk : iop::kExitBaselineChanged;
    }
    std::vector<iop::BoardOutcome> outcomes;
    for (const iop::CampaignRow& row : result.rows) {
        iop::BoardOutcome& o = outcomes.emplace_back();
        o.seed = cl.config.crypto.seed;
        o.summary = row.summary;
        o.error = row.error;
    }
    int status = out.finish(finish(outcomes, campaignStatus));
    if (junit.wanted())
        status = junit.write(iop::campaignJunit(programName(cl.elfPath), result, comparison ? &*comparison : nullptr),
                             status);
    const char* meaning = status == iop::kExitOk && baseline ? "every outcome as the baseline expects"
                          : status == iop::kExitOk             ? "every fault the checks should catch was caught"
                                                               : nullptr;
    if (!cl.fleet.quiet || status != iop::kExitOk)
        std::fprintf(stderr, "iopsim: campaign: %zu board%s; peak memory %.1f MiB; status %d: %s\n", result.rows.size(),
                     result.rows.size() == 1 ? "" : "s", double(iop::peakResidentBytes()) / (1024.0 * 1024.0), status,
                     meaning ? meaning : iop::exitStatusMeaning(status).c_str());
    return status;
}

// The --timeout of argv, read ahead of the parse: the parse loads a --service library, whose
// load-time constructor that never returns the timeout bounds too (0: none, or not a number).
double timeoutAhead(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--timeout") == 0) {
            char* end = nullptr;
            const double seconds = std::strtod(argv[i + 1], &end);
            return end && *end == '\0' && seconds > 0 && seconds < 1e9 ? seconds : 0;
        }
    return 0;
}

int runIopsim(int argc, char** argv) {
    std::optional<iop::EndBound> loading;
    if (const double seconds = timeoutAhead(argc, argv); seconds > 0)
        loading.emplace(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds) + iop::kEndGrace),
                        iop::kExitTimeout, "timeout");
    iop::ParsedCommandLine parsed = [&] {
        const iop::HeldCall held("the --service library's load-time constructor");
        return iop::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    }();
    loading.reset();
    if (!parsed.options) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.status;
    }
    iop::CommandLine& cl = *parsed.options;
    iop::BoardConfig& config = cl.config;
    if (cl.mergeSummaries) return mergeSummaries(cl);
    if (config.crypto.library) iop::guardServiceLibrary(config.crypto.library->name());

    // Read once: the loader's checks, the saved board's digest and the coverage map's debug
    // information all see the same bytes.
    std::vector<uint8_t> elfBytes;
    iop::LoadResult loaded = iop::loadElfFile(cl.elfPath, &elfBytes);
    if (const auto* err = std::get_if<iop::LoadError>(&loaded)) {
        std::fprintf(stderr, "iopsim: %s: %s\n", cl.elfPath.c_str(), iop::loadErrorText(*err, elfBytes).c_str());
        return iop::kExitElfRefused;
    }
    const iop::Image& image = std::get<iop::Image>(loaded);
    // Passes are counted at doKeyGenTest's entry: without the symbol a pass limit would never come,
    // nor the pass a board is saved at or resumed from.
    if (!image.find("doKeyGenTest") &&
        (config.passes != 0 || cl.fleet.durationSeconds > 0 || config.savePass || !cl.resumePath.empty())) {
        // A board saved from another ELF is that first: the missing symbol only follows from it.
        std::string error;
        if (!cl.resumePath.empty() &&
            !iop::readSavedBoard(cl.resumePath, iop::savedBoardKey(iop::sha256Hex(elfBytes), config), error) &&
            error.find("another ELF") != std::string::npos) {
            std::fprintf(stderr, "iopsim: --resume %s\n", error.c_str());
            return iop::kExitUsage;
        }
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
    int coveragePending = -1;
    if (!cl.coveragePath.empty()) {
        iop::CoverageMapResult map = iop::CoverageMap::load(elfBytes, image);
        if (const auto* error = std::get_if<std::string>(&map)) {
            std::fprintf(stderr, "iopsim: --coverage %s: the ELF %s %s\n", cl.coveragePath.c_str(),
                         cl.elfPath.c_str(), error->c_str());
            return iop::kExitUsage;
        }
        coverageMap = std::get<std::shared_ptr<const iop::CoverageMap>>(map);
        // Opened before the run, so a path that cannot be written fails before any guest code runs.
        coverageFile = iop::openOutputFile(cl.coveragePath);
        if (coverageFile) coveragePending = iop::addPendingOutput("--coverage", cl.coveragePath);
        if (!coverageFile) {
            std::fprintf(stderr, "iopsim: --coverage %s: cannot be written: %s\n", cl.coveragePath.c_str(),
                         iop::outputErrorText(errno).c_str());
            return iop::kExitHostError;
        }
        config.coverage = coverageMap;
    }
    if (!cl.profilePath.empty()) {
        std::string warning;
        config.profile = iop::ProfileMap::build(image, elfBytes, warning);
        if (!warning.empty())
            std::fprintf(stderr, "iopsim: --profile %s: the ELF %s %s\n", cl.profilePath.c_str(), cl.elfPath.c_str(),
                         warning.c_str());
        // As --trace: a file that cannot be written is refused before any guest code runs.
        const unsigned boards = std::max(1u, cl.fleet.boards);
        const bool several = boards > 1 || cl.fleet.firstBoard > 0;
        for (unsigned i = 0; i < boards; ++i) {
            const std::string path =
                several ? fmt::format("{}.{}", cl.profilePath, cl.fleet.firstBoard + i) : cl.profilePath;
            if (const std::string why = unwritable(path); !why.empty()) {
                std::fprintf(stderr, "iopsim: --profile %s: cannot be written: %s\n", path.c_str(), why.c_str());
                return iop::kExitHostError;
            }
        }
    }
    // Written at the stop, before the summary, so a failed write shows in the status it reports.
    auto finishCoverage = [&](const std::vector<iop::BoardOutcome>& outcomes, int status) {
        if (!cl.profilePath.empty()) status = writeProfiles(cl, outcomes, status);
        iop::pendingOutputWritten(coveragePending);
        if (!coverageFile || writeCoverage(*coverageMap, outcomes, cl.elfPath, coverageFile)) return status;
        std::fprintf(stderr, "iopsim: --coverage %s: writing failed: %s\n", cl.coveragePath.c_str(),
                     iop::outputErrorText(errno).c_str());
        return status == iop::kExitOk ? int(iop::kExitHostError) : status;
    };
    config.console.inputFd = 0;
    // A reader that went away is a write error to report, not a signal that ends iopsim unseen.
    std::signal(SIGPIPE, SIG_IGN);
    ConsoleOut out;
    cl.fleet.terminal = isatty(STDOUT_FILENO) == 1;  // a person reads it as it comes; else it is buffered
    // A debugger may save the board too (monitor save).
    if (config.savePass || !cl.resumePath.empty() || cl.gdb) {
        config.elfSha256 = iop::sha256Hex(elfBytes);
        std::string error;
        if (!cl.resumePath.empty() &&
            !(config.resume = iop::readSavedBoard(cl.resumePath, iop::savedBoardKey(config.elfSha256, config), error))) {
            std::fprintf(stderr, "iopsim: --resume %s\n", error.c_str());
            return iop::kExitUsage;
        }
    }
    // After --resume, passes count from the start of the saved run: a limit it has reached already
    // would end the run before its first instruction.
    // A board a debugger saved inside a pass has that pass begun, not complete.
    const iop::BoardState& saved = config.resume ? config.resume->state : iop::BoardState{};
    const iop::Symbol* passEntry = image.find("doKeyGenTest");
    const bool atPassStart =
        saved.count.uncounted && passEntry && (saved.registers[15] & ~1u) == (passEntry->value & ~1u);
    const uint64_t entries = saved.control.passEntries;
    const uint64_t complete = atPassStart || entries == 0 ? entries : entries - 1;
    if (config.resume && config.passes != 0 && config.passes <= complete) {
        std::fprintf(stderr,
                     "iopsim: --passes %llu: %s was saved after %llu complete passes, and a resumed run counts its "
                     "passes from the start of the saved run; accepted: more than %llu, or 0\n",
                     (unsigned long long)config.passes, cl.resumePath.c_str(), (unsigned long long)complete,
                     (unsigned long long)complete);
        return iop::kExitUsage;
    }
    // A pass the saved run had passed already would never come again: nothing would be written.
    if (config.resume && config.savePass && *config.savePass < complete) {
        std::fprintf(stderr,
                     "iopsim: --save-at %llu %s: %s was saved after %llu complete passes, and a resumed run counts "
                     "its passes from the start of the saved run; accepted: %llu or more\n",
                     (unsigned long long)*config.savePass, config.savePath.c_str(), cl.resumePath.c_str(),
                     (unsigned long long)complete, (unsigned long long)complete);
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

    if (cl.campaign) return runCampaignMode(image, cl, out, finishCoverage);

    if (cl.gdb) {
        cl.debug.quiet = cl.fleet.quiet;
        cl.debug.tracePath = cl.fleet.tracePath;
        cl.debug.durationSeconds = cl.fleet.durationSeconds;
        cl.debug.profileFormat = cl.profileFormat;
        const iop::DebugOutcome outcome = iop::runUnderDebugger(image, config, cl.debug, out.file(), stderr);
        const int status = out.finish(finishCoverage({outcome.board}, outcome.status));
        printSummary({outcome.board}, cl.fleet.quiet, status, outcome.stopNote);
        return status;
    }

    ReportFile junit("--junit", cl.junitPath), summaryJson("--summary-json", cl.summaryJson);
    if (!junit.open() || !summaryJson.open()) return iop::kExitHostError;
    // The boards start now: their console's last flush, on this thread, keeps to their timeout too.
    if (config.timeoutSeconds > 0)
        iop::setWriteDeadline(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(config.timeoutSeconds)));
    const std::vector<iop::BoardOutcome> outcomes = iop::runFleet(image, config, cl.fleet, out.file(), stderr);
    int status = out.finish(finishCoverage(outcomes, iop::fleetStatus(outcomes)));
    if (junit.wanted() || summaryJson.wanted()) {
        std::vector<std::string> stops;
        std::vector<int> statuses;
        std::vector<iop::JunitBoard> boards;
        for (const iop::BoardOutcome& o : outcomes) {
            stops.push_back(stopOf(o));
            statuses.push_back(iop::boardStatus(o));
            boards.push_back({&o, stops.back(), statuses.back()});
        }
        if (junit.wanted())
            status = junit.write(iop::runJunit(programName(cl.elfPath), boards, severalBoards(outcomes)), status);
        if (summaryJson.wanted()) {
            // What makes the parts of a fleet one fleet: the ELF and the settings, checked when they are added up.
            iop::FleetSummary summary = iop::fleetSummary(outcomes, stops, statuses);
            summary.elf = std::filesystem::path(cl.elfPath).filename().string();
            summary.elfSha256 = config.elfSha256.empty() ? iop::fileSha256(cl.elfPath) : config.elfSha256;
            summary.seed = config.crypto.seed;
            summary.timerStart = config.timerStart;
            summary.faults = config.faults.describe();
            status = summaryJson.write(iop::summaryJson(summary), status);
        }
    }
    printSummary(outcomes, cl.fleet.quiet, status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Every run ends on time, wherever it is held (supervisor.h); the signals count from the start.
    iop::startSupervisor();
    iop::stopOnSignals();
    const int status = runIopsim(argc, argv);
    iop::removePendingOutputs();  // a report the run did not write is no empty file passing for one
    iop::stopSupervisor();
    // A thread a --service library left running would crash under the static destructors, after
    // the summary, and turn the status into 139.
    if (iop::serviceLibraryGuarded()) {
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
