// A fault campaign: a whole set of fault settings, one board each, run for a few passes on all
// cores, and for each the check of the application that caught it (or that nothing did). A healthy
// reference board runs first: its calls name where each fault lands, and its console is what a
// faulty board's console is compared with.
#pragma once
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/io/exit_status.h"
#include "sim/run/board.h"

namespace iop {

// One board of a campaign: its fault settings, each as --fault takes it.
struct CampaignFault {
    std::vector<std::string> settings;
    unsigned line = 0;  // its line in the set file (0: the default set)
};

// The largest set file taken (the default set is about 20 KiB).
inline constexpr uint64_t kMaxCampaignSetSize = 16ull << 20;

// Reads a set file: one board a line, its settings separated by spaces; '#' starts a comment, blank
// lines are skipped. False with the line number and the reason in error for the first bad line.
bool readCampaignSet(std::istream& in, std::vector<CampaignFault>& set, std::string& error);

// How a fault showed, in the order the checks' lines can appear on a console.
enum class OutcomeKind {
    ErrorRule,          // "FAIL: error in ZEPC call" and the stop in exit
    FailLine,           // the imported-keys check's FAIL line
    PpcFail,            // "PPC fail" and the LEDs lit
    DiagnosticTable,    // the generated-keys check's FAIL line and its table
    BoardStop,          // the board stopped otherwise: guest fault, budget, timeout, another exit
    NotApplied,         // the setting never changed a call (not reached in the passes run, or a bit beyond the output)
    UnnoticedExpected,  // nothing showed, where the application does not look at the result by design
    Unnoticed,          // nothing showed: a gap of the checks
};

// The name used in the table and the JSON rows ("error-rule", "unnoticed", ...).
const char* outcomeKindName(OutcomeKind kind);

struct CampaignSignal {
    OutcomeKind kind;
    std::string detail;  // e.g. "error rule after ZEPC_Encrypt@23 = -1007"
    unsigned count = 1;  // how many times that kind showed
};

struct CampaignRow {
    unsigned board = 0;
    std::string setting;    // the settings, space-separated, as --fault takes them
    std::string where;      // the calls they change, as the reference board made them
    std::string expected;   // the design reason a miss is expected ("deletion", ...), or empty
    OutcomeKind outcome = OutcomeKind::Unnoticed;
    std::vector<CampaignSignal> signals;  // in console order, one per kind
    unsigned firstLine = 0;               // 1-based line of the console that first differs from the reference (0: none)
    std::string firstLineText;
    RunSummary summary;
    std::string error;  // the board could not be set up

    std::string outcomeText() const;
    bool gap() const { return outcome == OutcomeKind::Unnoticed; }
};

struct CampaignOptions {
    uint64_t passes = 1;     // per board
    unsigned threads = 0;    // boards at once (0: the host's cores)
    bool progress = false;   // a progress line on standard error
    std::string tracePath;   // board i writes tracePath + "." + i
    std::optional<std::vector<CampaignFault>> set;  // none: the default set
};

struct CampaignResult {
    std::vector<CampaignRow> rows;
    std::string error;  // the reference board could not run, or failed the checks with no fault
    int errorStatus = kExitHostError;  // the process status that error calls for
    int signal = 0;     // SIGINT or SIGTERM ended the campaign: rows not run to their end say so
};

// The default set, from the calls of the reference board's first pass: each call failing in turn,
// the IV defect, a bit flip in each byte of each test encryption, a flipped shared key of each
// computation, a damaged encryption of the randoms.
std::vector<CampaignFault> defaultCampaignSet(const Image& image, const BoardConfig& base);

// Runs the reference board, then every board of the set. Every board keeps base's seed, so a row
// runs alone as `iopsim --passes P --fault SETTING ...`.
CampaignResult runCampaign(const Image& image, const BoardConfig& base, const CampaignOptions& options,
                           std::FILE* err);

// The report for a person: one line a fault, the gaps, the counts by outcome.
void writeCampaignTable(const CampaignResult& result, std::FILE* out);
// The same rows, one JSON object a line.
void writeCampaignJson(const CampaignResult& result, std::ostream& out);
// 128 + the signal when one ended the campaign; the error's status when the reference board could
// not serve (kExitHostError, or the status of a service that fails the checks on its own),
// kExitHostError when a board could not run,
// kExitCampaignGap when a gap showed, kExitFaultNotApplied when a setting never applied, else kExitOk.
int campaignStatus(const CampaignResult& result);

}  // namespace iop
