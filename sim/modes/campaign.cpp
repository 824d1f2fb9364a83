/*
 * Runs a fault campaign: one healthy reference board, then a fleet of boards that each carry one
 * entry of a fault set, and judges whether each board's console and stop give its fault away. The
 * reference run comes first because its kernel calls are labelled by place, supply the default
 * faults and give the console text to compare against. Each faulty board fills its own BoardRecord
 * through a trace listener and a wrapped console writer; when the board finishes, the record is
 * classified into its CampaignRow and released. The table, the JSON lines and the exit status are
 * then derived from the finished CampaignResult alone.
 */
#include "sim/modes/campaign.h"
#include "sim/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "sim/modes/fleet.h"

namespace iop {

namespace {

// A board runs past this many instructions a pass only when a fault sent it astray (a healthy
// pass takes about 180 000).
constexpr uint64_t kBudgetPerPass = 10'000'000;

// A typical failure value of each service the application calls.
int32_t typicalFailure(uint32_t service) {
    // These values become the overrides of the default set, one for each call of the first pass.
    // Services without a case of their own, such as the certificate and key generation ones, get
    // kZepcInternal.
    switch (service) {
    case ZEP_SetThreadPriority: return kNoService;
    case ZEP_FlushDCache:
    case ZEP_InvalidateDCache: return kBadAddress;
    case ZEPC_CreateObject: return kZepcTableFull;
    case ZEPC_DeleteObject: return kZepcBadHandle;
    case ZEPC_ImportSecretKey: return kZepcBadPrivateKey;
    case ZEPC_ExportSecretKey: return kZepcNoKey;
    case ZEPC_ImportPublicKey: return kZepcBadPublicKey;
    case ZEPC_ExportPublicKey: return kZepcNoKey;
    case ZEPC_ComputeSharedKey: return kZepcSharedAtInfinity;
    case ZEPC_Encrypt: return kZepcBadLength;
    default: return kZepcInternal;
    }
}

// One kernel call as the trace reported it. The pair (service, nth) identifies a call across
// boards, and fault settings name their target by the same pair.
struct CallRecord {
    uint32_t service = 0;
    // Stays 0 when the service number lies outside the counts array.
    uint64_t nth = 0;  // 1-based, per service
    int32_t result = 0;
    std::vector<uint32_t> args;
};

struct LineRecord {
    std::string text;
    // Lets classify find the last call before a line as calls[callsBefore - 1]; 0 means that no
    // call came before it.
    size_t callsBefore = 0;  // kernel calls made before the line was complete
};

// What one board did, seen through its trace and its console.
struct BoardRecord {
    std::vector<CallRecord> calls;
    std::vector<LineRecord> lines;
    // Console text received since the last newline.
    std::string partial;
    // Set once any kernel event carries a "fault" key. While it is false, a board without signals
    // counts as not applied rather than as a gap.
    bool faultApplied = false;
    std::array<uint64_t, kServices.size()> counts{};

    void onEvent(const nlohmann::ordered_json& ev) {
        // A missing key yields the default given to value(), so an incomplete event is still
        // recorded instead of throwing.
        if (ev.value("ev", "") != "kernel") return;
        CallRecord c;
        c.service = ev.value("n", 0u);
        // Counting starts at 1 for each service: the third ZEPC_Encrypt of a board gets nth 3
        // however many other calls lie between. The bounds check keeps an unknown service number
        // from writing past the array.
        if (c.service < counts.size()) c.nth = ++counts[c.service];
        c.result = ev.value("result", 0);
        c.args = ev.value("args", std::vector<uint32_t>{});
        if (ev.contains("fault")) faultApplied = true;
        calls.push_back(std::move(c));
    }
    // Text may arrive in pieces that split a line anywhere, so a line is stored only at its
    // newline, together with the number of calls recorded by that moment.
    void onConsole(std::string_view text) {
        for (char ch : text) {
            if (ch != '\n') {
                partial.push_back(ch);
                continue;
            }
            lines.push_back({std::move(partial), calls.size()});
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // line is collected.
            partial.clear();
        }
    }
    // Stores a last line that had no newline. It has to run after the board stops and before the
    // lines are read, or that text is missing from the comparison.
    void finish() {
        if (!partial.empty()) lines.push_back({std::move(partial), calls.size()});
        partial.clear();
    }
};

// Where a call of the reference board lands in the application, and whether the application looks
// at its result.
struct Site {
    std::string where;
    // Null when the result is looked at. A non-null text is what later turns an unnoticed fault
    // into an expected one.
    const char* unexamined = nullptr;  // the design reason its result is not looked at
    unsigned pass = 1;
    // Test encryptions get one bit flip per output byte in the default set, while the randoms'
    // encryptions get a single flip between them.
    bool testEncryption = false;
    bool randomsEncryption = false;
};

std::string serviceName(uint32_t n) {
    // A number that findService does not know is still printable: 5 becomes "service 0x05".
    const ServiceInfo* info = findService(n);
    return info ? std::string(info->name) : fmt::format("service 0x{:02x}", n);
}

std::string objectKind(uint32_t type, uint32_t subtype) {
    if (type == 0 && subtype == 4) return "(private key)";
    if (type == 1 && subtype == 4) return "(public key)";
    if (type == 2 && subtype == 4) return "(key pair)";
    if (type == 0 && subtype == 1) return "(shared key)";
    if (type == 0 && subtype == 0) return "(AES key)";
    return fmt::format("({},{})", type, subtype);
}

// Names each call by the part of the pass it belongs to, found from the objects the application
// creates: a private key (0,4) begins the imported-keys iterations, the cache maintenance the
// generated-keys set-up, a key pair (2,4) the generated-keys iterations.
std::vector<Site> labelSites(const std::vector<CallRecord>& calls, bool namePass) {
    // The section carries over from call to call, so a call that marks no boundary belongs to the
    // section opened before it. The returned vector has one Site per call in the same order, and
    // callers index both with the same i.
    enum class Section { StartUp, Imported, GeneratedSetUp, Generated };
    Section section = Section::StartUp;
    unsigned pass = 1, privateKeys = 0, keyPairs = 0, iter = 0;
    std::map<uint32_t, unsigned> inIteration;  // calls of each service within the iteration
    std::vector<Site> sites;
    for (const CallRecord& c : calls) {
        const bool create = c.service == ZEPC_CreateObject && c.args.size() >= 3;
        const bool privateKey = create && c.args[1] == 0 && c.args[2] == 4;
        const bool keyPair = create && c.args[1] == 2 && c.args[2] == 4;
        // An iteration creates two private keys (imported keys) or two key pairs (generated keys).
        bool newIteration = false;
        // A private key seen after the generated-keys part can only belong to the next pass, so
        // the pass number rises and both object counters restart.
        if (privateKey) {
            if (section == Section::GeneratedSetUp || section == Section::Generated) {
                ++pass;
                privateKeys = keyPairs = 0;
            }
            section = Section::Imported;
            // The first key of each pair opens an iteration: private keys 0 and 1 give iter 0,
            // keys 2 and 3 give iter 1. The post-increment on the next line must come after this
            // test.
            newIteration = privateKeys % 2 == 0;
            iter = privateKeys++ / 2;
        } else if (c.service == ZEP_FlushDCache && section != Section::GeneratedSetUp) {
            // The first flush enters the set-up; further flushes within it fail the condition
            // above and so keep the running counts.
            section = Section::GeneratedSetUp;
            newIteration = true;
        } else if (keyPair) {
            section = Section::Generated;
            newIteration = keyPairs % 2 == 0;
            iter = keyPairs++ / 2;
        }
        // Restarting the counts makes ordinals in labels local to an iteration, unlike
        // CallRecord::nth, which runs over the whole board.
        if (newIteration) inIteration.clear();
        // The two uses of ZEPC_Encrypt are told apart by their first argument: the board key's
        // handle marks an encryption for the randoms.
        const bool randoms = c.service == ZEPC_Encrypt && !c.args.empty() && c.args[0] == CryptoService::kBoardKeyHandle;
        // Test encryptions are counted apart from the randoms' encryptions.
        const unsigned nthHere = ++inIteration[c.service == ZEPC_Encrypt && !randoms ? 0x10000 : c.service];

        Site site;
        site.pass = pass;
        switch (section) {
        case Section::StartUp: site.where = "start-up"; break;
        case Section::Imported: site.where = fmt::format("imported keys iter {}", iter); break;
        case Section::GeneratedSetUp: site.where = "generated keys set-up"; break;
        case Section::Generated: site.where = fmt::format("generated keys iter {}", iter); break;
        }
        // The pass is named only when the run has several, so labels of a single-pass campaign
        // stay short.
        if (namePass) site.where = fmt::format("pass {}, {}", pass, site.where);
        std::string role;
        switch (c.service) {
        case ZEP_SetThreadPriority: role = "priority call"; site.unexamined = "priority call"; break;
        case ZEP_FlushDCache:
        case ZEP_InvalidateDCache: role = "cache maintenance"; site.unexamined = "cache maintenance"; break;
        case ZEPC_DeleteObject: role = "deletion"; site.unexamined = "deletion"; break;
        case ZEPC_Encrypt:
            site.randomsEncryption = randoms;
            site.testEncryption = !randoms;
            role = randoms ? "randoms encryption" : fmt::format("test encryption {}", nthHere);
            break;
        case ZEPC_CreateObject:
            if (c.args.size() >= 3) role = fmt::format("object {} {}", nthHere, objectKind(c.args[1], c.args[2]));
            break;
        case ZEPC_ImportSecretKey: role = fmt::format("secret-key import {}", nthHere); break;
        case ZEPC_ExportSecretKey: role = fmt::format("shared-key export {}", nthHere); break;
        case ZEPC_ImportPublicKey: role = fmt::format("public-key import {}", nthHere); break;
        case ZEPC_ExportPublicKey: role = fmt::format("public-key export {}", nthHere); break;
        // Folds the ordinal into 1 or 2: the calls 1, 2, 3, 4 of an iteration are labelled 1, 2,
        // 1, 2.
        case ZEPC_ComputeSharedKey: role = fmt::format("shared key {}", (nthHere - 1) % 2 + 1); break;
        case ZEPC_GenerateCertificateWithRandoms: role = fmt::format("certificate {}", (nthHere - 1) % 2 + 1); break;
        case ZEPC_GenerateKeyWithRandoms: role = fmt::format("key pair {}", (nthHere - 1) % 2 + 1); break;
        default: break;
        }
        // Within the set-up, calls that have no reason yet are marked unexamined too. Cache
        // maintenance already has its own reason and keeps it.
        if (section == Section::GeneratedSetUp && !site.unexamined) {
            role = "AES-key set-up, " + role;
            site.unexamined = "AES-key set-up";
        }
        if (!role.empty()) site.where += ", " + role;
        sites.push_back(std::move(site));
    }
    return sites;
}

// The healthy board every faulty one is compared with.
struct Reference {
    BoardRecord record;
    std::vector<Site> sites;
    // Indices rather than pointers, so the map still holds when the Reference is copied or moved.
    std::map<std::pair<uint32_t, uint64_t>, size_t> byCall;  // (service, nth) -> index in record.calls
    RunSummary summary;
    std::string error;

    // Returns null for a call the reference did not make. The pointer leads into sites and is good
    // only while that vector is unchanged.
    const Site* site(uint32_t service, uint64_t nth) const {
        auto it = byCall.find({service, nth});
        return it == byCall.end() ? nullptr : &sites[it->second];
    }
};

BoardConfig campaignBase(const BoardConfig& base, uint64_t passes) {
    BoardConfig config = base;
    config.passes = passes;
    // Faults of the caller's configuration are dropped, so the reference runs healthy and each
    // faulty board starts from an empty set.
    config.faults = {};
    // A limit chosen by the caller is kept. Otherwise the budget grows with the passes: 3 passes
    // allow 30 000 000 instructions.
    if (config.maxInstructions == 0) config.maxInstructions = kBudgetPerPass * passes;
    return config;
}

// Runs a fleet of one board with recording attached, then labels its calls. A failed run is not
// reported here: the caller has to look at error and summary.reason.
Reference runReference(const Image& image, const BoardConfig& base) {
    Reference ref;
    FleetOptions fleet;
    fleet.boards = 1;
    fleet.quiet = true;
    fleet.prepare = [&ref](unsigned, BoardConfig& config, Trace& trace) {
        // The earlier writer is kept and called first, so recording adds to the console output
        // instead of replacing it.
        auto inner = config.console.write;
        config.console.write = [inner, &ref](std::string_view text) {
            inner(text);
            ref.record.onConsole(text);
        };
        trace.setListener([&ref](const nlohmann::ordered_json& ev) { ref.record.onEvent(ev); });
    };
    const std::vector<BoardOutcome> outcomes = runFleet(image, base, fleet, nullptr, nullptr);
    // The fleet has returned, so the record is complete and an unterminated last line can be
    // closed.
    ref.record.finish();
    ref.summary = outcomes[0].summary;
    ref.error = outcomes[0].error;
    ref.sites = labelSites(ref.record.calls, base.passes > 1);
    for (size_t i = 0; i < ref.record.calls.size(); ++i)
        ref.byCall[{ref.record.calls[i].service, ref.record.calls[i].nth}] = i;
    return ref;
}

// Builds the faults from the first pass of the reference: a failing result for each call, the
// ignored IV, and then single-bit flips in encryption outputs and shared keys.
std::vector<CampaignFault> defaultSet(const Reference& ref) {
    std::vector<CampaignFault> set;
    auto add = [&set](std::string setting) { set.push_back({{std::move(setting)}, 0}); };
    // Pointers into ref's calls, which stay put because ref is const here. Each of these calls is
    // also in byCall, so the lookups below can dereference site() directly.
    std::vector<const CallRecord*> firstPass;
    for (size_t i = 0; i < ref.record.calls.size(); ++i)
        if (ref.sites[i].pass == 1) firstPass.push_back(&ref.record.calls[i]);
    for (const CallRecord* c : firstPass)
        add(fmt::format("{}@{}={}", serviceName(c->service), c->nth, typicalFailure(c->service)));
    add("iv-ignored");
    // Sixteen boards for each test encryption, flipping bits 0, 8, 16 up to 120, so that a
    // comparison which skips any one byte of the block shows up as a gap.
    for (const CallRecord* c : firstPass)
        if (ref.site(c->service, c->nth)->testEncryption)
            for (unsigned byte = 0; byte < 16; ++byte) add(fmt::format("encrypt-bit@{}={}", c->nth, byte * 8));
    for (const CallRecord* c : firstPass)
        if (c->service == ZEPC_ComputeSharedKey) add(fmt::format("shared-bit@{}=0", c->nth));
    for (const CallRecord* c : firstPass)
        if (ref.site(c->service, c->nth)->randomsEncryption) {
            add(fmt::format("encrypt-bit@{}=0", c->nth));
            // One flip is enough for the randoms, so the search ends at the first such encryption.
            break;
        }
    return set;
}

// Where the settings land in the reference run, and whether every one of them is a result the
// application does not look at.
void describeSettings(const Reference& ref, const CampaignFault& fault, CampaignRow& row) {
    std::vector<std::string> wheres;
    std::string expected;
    // Starts true for a fault with settings, and one setting that hits an examined call, or is no
    // return override, turns it false for good.
    bool allUnexamined = !fault.settings.empty();
    for (const std::string& s : fault.settings) {
        // A fresh probe for each setting, so front() below is the override or flip that this very
        // setting added.
        FaultSettings probe;
        std::string error;
        probe.add(s, error);
        const Site* site = nullptr;
        if (!probe.returnOverrides().empty()) {
            const ReturnOverride& o = probe.returnOverrides().front();
            site = ref.site(o.service, o.call);
            // With several unexamined settings the reason of the last one is kept.
            if (site && site->unexamined) expected = site->unexamined;
            else allUnexamined = false;
        } else {
            allUnexamined = false;
            const CryptoFaults& cf = probe.crypto();
            if (!cf.encryptBitFlips.empty()) site = ref.site(ZEPC_Encrypt, cf.encryptBitFlips.front().call);
            if (!cf.sharedKeyBitFlips.empty()) site = ref.site(ZEPC_ComputeSharedKey, cf.sharedKeyBitFlips.front().call);
            if (cf.ivIgnored) {
                // This fault is tied to no single call, so it gets its own text and skips the
                // lookup result below.
                wheres.push_back("every encryption");
                continue;
            }
        }
        wheres.push_back(site ? site->where : "a call the reference board did not make");
    }
    for (const std::string& w : wheres) row.where += (row.where.empty() ? "" : "; ") + w;
    // Left empty when even one setting should have been noticed; classify then reports silence as
    // a gap instead of as expected.
    if (allUnexamined) row.expected = expected;
}

std::string signalName(int signal) {
    // sigabbrev_np returns the name without its prefix, "INT" for SIGINT, and null for a number it
    // does not know.
    const char* name = sigabbrev_np(signal);
    return name ? fmt::format("SIG{}", name) : fmt::format("signal {}", signal);
}

std::string callName(const CallRecord& c) { return fmt::format("{}@{}", serviceName(c.service), c.nth); }

// Keeps one entry per kind: a repeat only raises the count, and the detail stays that of the first
// occurrence. Entries remain in order of first appearance, which decides the row's outcome.
void addSignal(std::vector<CampaignSignal>& signals, OutcomeKind kind, std::string detail) {
    for (CampaignSignal& s : signals)
        if (s.kind == kind) {
            ++s.count;
            return;
        }
    signals.push_back({kind, std::move(detail), 1});
}

// What the board's console and stop show, against the reference.
void classify(const Reference& ref, const BoardRecord& rec, CampaignRow& row) {
    // Reads row.summary and row.expected, so both have to be filled in before this is called.
    const RunSummary& s = row.summary;
    for (const LineRecord& line : rec.lines) {
        const std::string& t = line.text;
        if (t == "FAIL: error in ZEPC call") {
            std::string after = "no call";
            if (line.callsBefore > 0) {
                // The call made last before the line was complete is taken as the trigger: with
                // callsBefore 7 that is calls[6].
                const CallRecord& c = rec.calls[line.callsBefore - 1];
                after = fmt::format("{} = {}", callName(c), c.result);
            }
            addSignal(row.signals, OutcomeKind::ErrorRule, "error rule after " + after);
        } else if (t == "PPC fail") {
            // The LEDs are those of the final summary, not of the moment the line was printed.
            addSignal(row.signals, OutcomeKind::PpcFail, fmt::format("PPC fail, LEDs 0x{:02x}", s.leds));
        } else if (t.find("imported keys FAIL") != std::string::npos) {
            // Takes what follows the last "= " of the line: a line ending in "= 3" gives "3".
            addSignal(row.signals, OutcomeKind::FailLine,
                      "FAIL line, imported keys iter " + t.substr(t.rfind('=') + 2));
        } else if (t.find("FAIL, generated keys") != std::string::npos) {
            addSignal(row.signals, OutcomeKind::DiagnosticTable,
                      "diagnostic table, generated keys iter " + t.substr(t.rfind('=') + 2));
        }
    }
    // An exit with status -1 is a normal end only for a board that also printed the error line;
    // the same exit without that line counts as a board stop.
    const bool errorRule = !row.signals.empty() && std::any_of(row.signals.begin(), row.signals.end(), [](auto& x) {
        return x.kind == OutcomeKind::ErrorRule;
    });
    const bool expectedStop = s.reason == StopReason::PassLimit ||
                              (s.reason == StopReason::Exit && errorRule && s.exitStatus.value_or(0) == -1);
    // Added after the console signals, so a board stop becomes the outcome only when no console
    // line had given the fault away.
    if (!expectedStop) {
        std::string detail = fmt::format("board stop: {}", stopReasonName(s.reason));
        if (s.exitStatus) detail += fmt::format(" with status {}", *s.exitStatus);
        if (s.fault) detail += fmt::format(" ({} in {})", s.fault->message, s.fault->function);
        addSignal(row.signals, OutcomeKind::BoardStop, detail);
    }

    const std::vector<LineRecord>& want = ref.record.lines;
    // Runs to the longer of the two consoles, so missing or extra lines at the end count as a
    // difference. If the reference has 40 lines and the board stops after 12 matching ones,
    // firstLine is 13 and the text says that the console ended.
    for (size_t i = 0; i < std::max(want.size(), rec.lines.size()); ++i) {
        if (i < want.size() && i < rec.lines.size() && want[i].text == rec.lines[i].text) continue;
        row.firstLine = unsigned(i + 1);
        row.firstLineText = i < rec.lines.size() ? rec.lines[i].text : "(the console ends here)";
        break;
    }

    // The earliest signal wins. A console that merely differs from the reference is no signal:
    // such a row keeps its firstLine yet can still end as unnoticed.
    if (!row.signals.empty()) row.outcome = row.signals.front().kind;
    else if (!rec.faultApplied) row.outcome = OutcomeKind::NotApplied;
    else if (!row.expected.empty()) row.outcome = OutcomeKind::UnnoticedExpected;
    else row.outcome = OutcomeKind::Unnoticed;
}

}  // namespace

const char* outcomeKindName(OutcomeKind kind) {
    switch (kind) {
    case OutcomeKind::ErrorRule: return "error-rule";
    case OutcomeKind::FailLine: return "fail-line";
    case OutcomeKind::PpcFail: return "ppc-fail";
    case OutcomeKind::DiagnosticTable: return "diagnostic-table";
    case OutcomeKind::BoardStop: return "board-stop";
    case OutcomeKind::NotApplied: return "not-applied";
    case OutcomeKind::UnnoticedExpected: return "unnoticed-expected";
    case OutcomeKind::Unnoticed: return "unnoticed";
    }
    return "?";
}

std::string CampaignRow::outcomeText() const {
    // A row with an error was never classified, so its outcome field must not be read.
    if (!error.empty()) return "not run: " + error;
    switch (outcome) {
    case OutcomeKind::NotApplied: return "not applied (it changed no call)";
    case OutcomeKind::UnnoticedExpected: return fmt::format("unnoticed, expected ({})", expected);
    case OutcomeKind::Unnoticed: return "UNNOTICED: a gap";
    // The remaining kinds all come from signals, so their text is the joined details, with "(x3)"
    // after one seen three times.
    default: break;
    }
    std::string text;
    for (const CampaignSignal& s : signals) {
        if (!text.empty()) text += "; ";
        text += s.detail;
        if (s.count > 1) text += fmt::format(" (x{})", s.count);
    }
    return text;
}

bool readCampaignSet(std::istream& in, std::vector<CampaignFault>& set, std::string& error) {
    // Whatever the caller had in the set is lost, even when reading fails; after a failure the set
    // may hold the lines read so far and is not to be used.
    set.clear();
    std::string text;
    for (unsigned number = 1; std::getline(in, text); ++number) {
        // Cuts a comment off before the words are split, so a setting may be followed by one on
        // the same line.
        if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
        std::istringstream words(text);
        CampaignFault fault;
        fault.line = number;
        FaultSettings probe;  // the line's board: a setting repeated on it is refused as --fault refuses it
        for (std::string setting; words >> setting;) {
            std::string why;
            if (!probe.add(setting, why)) {
                error = fmt::format("line {}: {}: {}", number, setting, why);
                return false;
            }
            fault.settings.push_back(setting);
        }
        // Blank and comment-only lines make no board but still advance the line number, so error
        // messages match the file.
        if (!fault.settings.empty()) set.push_back(std::move(fault));
    }
    if (set.empty()) {
        error = "no fault settings (accepted: one board a line, settings as --fault takes them, separated by spaces)";
        return false;
    }
    return true;
}

std::vector<CampaignFault> defaultCampaignSet(const Image& image, const BoardConfig& base) {
    // One pass is enough, since the default set draws on first-pass calls only.
    return defaultSet(runReference(image, campaignBase(base, 1)));
}

CampaignResult runCampaign(const Image& image, const BoardConfig& base, const CampaignOptions& options,
                           std::FILE* err) {
    CampaignResult result;
    // A request for 0 passes is raised to 1. The reference and the faulty boards share this
    // configuration, or their consoles could not be compared line by line.
    const BoardConfig config = campaignBase(base, std::max<uint64_t>(1, options.passes));
    const Reference ref = runReference(image, config);
    // Has to precede the next check, which would otherwise report an interrupted reference as one
    // that missed its pass limit.
    if (ref.summary.reason == StopReason::Signal) {
        result.signal = ref.summary.signal;
        result.error =
            fmt::format("interrupted by {} while the healthy reference board ran", signalName(result.signal));
        return result;
    }
    if (!ref.error.empty() || ref.summary.reason != StopReason::PassLimit) {
        result.error = !ref.error.empty()
                           ? ref.error
                           : fmt::format("the healthy reference board did not reach its pass limit (stopped: {})",
                                         stopReasonName(ref.summary.reason));
        return result;
    }
    // A service that fails the checks with no fault set (a --service library) leaves nothing to
    // tell a fault's effect from: that is the finding.
    const auto failing = std::find_if(ref.record.lines.begin(), ref.record.lines.end(),
                                      [](const LineRecord& l) { return isFailureLine(l.text); });
    // Tested before the failure lines because a broken contract is the more precise finding and
    // has its own exit status.
    if (ref.summary.serviceViolations > 0) {
        result.error = fmt::format("the reference board, with no fault set, saw the service break its contract "
                                   "(first: {}); accepted: a service that keeps it",
                                   ref.summary.firstViolation);
        result.errorStatus = kExitServiceBroken;
        return result;
    }
    // Either sign is enough: a failure line on the console, or LEDs other than 0 at the end.
    if (failing != ref.record.lines.end() || ref.summary.leds != 0) {
        result.error = fmt::format(
            "the reference board, with no fault set, reported failures ({}; LEDs 0x{:02x}): the service fails "
            "the application's checks by itself; accepted: a service that passes them",
            failing != ref.record.lines.end()
                ? fmt::format("line {}: {}", failing - ref.record.lines.begin() + 1, failing->text)
                : "no failure line",
            ref.summary.leds);
        result.errorStatus = kExitFailuresReported;
        return result;
    }
    // A copy that lives until the fleet is done, as the callbacks below read it by board index.
    const std::vector<CampaignFault> set = options.set ? *options.set : defaultSet(ref);

    // Sized before the fleet starts and never grown while it runs, so each callback can hold on to
    // its own board's element.
    result.rows.resize(set.size());
    std::vector<std::unique_ptr<BoardRecord>> records(set.size());
    for (size_t i = 0; i < set.size(); ++i) {
        CampaignRow& row = result.rows[i];
        row.board = unsigned(i);
        for (const std::string& s : set[i].settings) row.setting += (row.setting.empty() ? "" : " ") + s;
        describeSettings(ref, set[i], row);
        records[i] = std::make_unique<BoardRecord>();
    }

    FleetOptions fleet;
    fleet.boards = unsigned(set.size());
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    fleet.threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    fleet.progress = options.progress;
    fleet.tracePath = options.tracePath;
    const uint64_t seed = config.crypto.seed;
    fleet.prepare = [&](unsigned i, BoardConfig& board, Trace& trace) {
        // All faulty boards get the same seed, so their differences do not come from differing
        // seeds.
        board.crypto.seed = seed;
        board.status = nullptr;  // the lamps of hundreds of boards would say nothing
        for (const std::string& s : set[i].settings) {
            std::string error;
            board.faults.add(s, error);  // checked when the set was read
        }
        // A plain pointer for the two callbacks; records keeps the ownership until the board's
        // finished callback releases it.
        BoardRecord* rec = records[i].get();
        auto inner = board.console.write;
        board.console.write = [inner, rec](std::string_view text) {
            inner(text);
            rec->onConsole(text);
        };
        trace.setListener([rec](const nlohmann::ordered_json& ev) { rec->onEvent(ev); });
    };
    // Holds the first signal seen by any board; 0 means none.
    std::atomic<int> interrupted{0};
    // The order matters: the summary is stored and the last line closed before classify reads
    // them, and the record is freed last.
    fleet.finished = [&](unsigned i, const BoardOutcome& outcome) {
        CampaignRow& row = result.rows[i];
        row.summary = outcome.summary;
        row.error = outcome.error;
        records[i]->finish();
        // A board the signal stopped (or kept from starting) showed only part of what its fault does.
        if (row.summary.reason == StopReason::Signal) {
            // The exchange succeeds only while interrupted is still 0, so later boards do not
            // overwrite the first signal.
            int none = 0;
            interrupted.compare_exchange_strong(none, row.summary.signal);
            row.error = fmt::format("interrupted by {}", signalName(row.summary.signal));
        }
        // Interrupted or failed boards stay unclassified and are later listed as not run, never as
        // gaps.
        if (row.error.empty()) classify(ref, *records[i], row);
        // Frees the calls and lines of a judged board, so a large set does not keep them all in
        // memory. No event or console text may arrive for this board afterwards.
        records[i].reset();
    };
    // The callbacks capture locals by reference, so the fleet has to be finished before this
    // function returns. Its returned outcomes are not needed, as finished has stored what the rows
    // use.
    runFleet(image, config, fleet, nullptr, err);
    result.signal = interrupted.load();
    return result;
}

namespace {

constexpr size_t kTableColumns = 100;

// text in lines of at most kTableColumns, broken at spaces; each continuation starts with indent.
void writeWrapped(std::FILE* out, std::string text, const std::string& indent) {
    while (text.size() > kTableColumns) {
        // Finds the last space at index 100 or before; a cut at exactly 100 leaves a full line of
        // 100 characters.
        size_t cut = text.rfind(' ', kTableColumns);
        // A space inside the indent would cut off nothing but blanks and the loop would never end.
        // The next space after the limit is used instead, so a very long word overflows its line
        // rather than being split.
        if (cut == std::string::npos || cut <= indent.size()) cut = text.find(' ', kTableColumns);
        if (cut == std::string::npos) break;
        std::fprintf(out, "%s\n", text.substr(0, cut).c_str());
        // Skips the whole run of spaces, including column padding, so the continuation has a word
        // right after its indent.
        const size_t next = text.find_first_not_of(' ', cut);
        text = next == std::string::npos ? "" : indent + text.substr(next);
    }
    if (!text.empty()) std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace

void writeCampaignTable(const CampaignResult& result, std::FILE* out) {
    struct Line {
        std::string board, setting, where, outcome, first;
    };
    // The headings are the first line, so they take part in the widths and are printed by the same
    // loop as the rows.
    std::vector<Line> lines{{"board", "setting", "where", "outcome", "first console line that shows it"}};
    for (const CampaignRow& r : result.rows)
        lines.push_back({std::to_string(r.board), r.setting, r.where, r.outcomeText(),
                         r.firstLine ? fmt::format("{}: {}", r.firstLine, r.firstLineText) : "-"});
    size_t w[4] = {0, 0, 0, 0};
    for (const Line& l : lines) {
        w[0] = std::max(w[0], l.board.size());
        w[1] = std::max(w[1], l.setting.size());
        w[2] = std::max(w[2], l.where.size());
        w[3] = std::max(w[3], l.outcome.size());
    }
    // One line a row when that fits a terminal's 100 columns; otherwise two (the fault and where it
    // struck, then what showed it), each wrapped at a word to fit.
    const bool oneLine = w[0] + w[1] + w[2] + w[3] + 8 + lines.front().first.size() <= kTableColumns;
    for (const Line& l : lines) {
        // The sum tested above includes 8 for the four two-space gaps and the 32 characters of the
        // last heading, so one-line rows need the first four columns to total 60 or less. Long
        // console text does not enter into the choice.
        if (oneLine) {
            std::fprintf(out, "%s\n",
                         fmt::format("{:>{}}  {:<{}}  {:<{}}  {:<{}}  {}", l.board, w[0], l.setting, w[1], l.where,
                                     w[2], l.outcome, w[3], l.first)
                             .c_str());
            continue;
        }
        // As wide as the board column and its gap, which puts continued text under the setting.
        const std::string indent(w[0] + 2, ' ');
        writeWrapped(out, fmt::format("{:>{}}  {:<{}}  {}", l.board, w[0], l.setting, w[1], l.where), indent);
        writeWrapped(out, fmt::format("{}{}  {}", indent, l.outcome, l.first), indent);
    }

    std::vector<const CampaignRow*> gaps;
    // Ordered by the enum's values, so the summary lists kinds in a fixed order and leaves out
    // those with no rows.
    std::map<OutcomeKind, unsigned> counts;
    unsigned notRun = 0;
    for (const CampaignRow& r : result.rows) {
        if (!r.error.empty()) {
            ++notRun;
            // A board that did not run to its end is neither counted under an outcome nor listed
            // as a gap.
            continue;
        }
        ++counts[r.outcome];
        if (r.gap()) gaps.push_back(&r);
    }
    std::fprintf(out, "\nGaps: %zu fault%s the checks should catch went unnoticed%s\n", gaps.size(),
                 gaps.size() == 1 ? "" : "s", gaps.empty() ? "" : ":");
    for (const CampaignRow* r : gaps)
        std::fprintf(out, "  board %u  %s  (%s)\n", r->board, r->setting.c_str(), r->where.c_str());
    std::string summary = fmt::format("\nSummary: {} fault{}", result.rows.size(), result.rows.size() == 1 ? "" : "s");
    for (const auto& [kind, n] : counts) summary += fmt::format("; {} {}", outcomeKindName(kind), n);
    if (notRun) summary += fmt::format("; not run {}", notRun);
    std::fprintf(out, "%s\n", summary.c_str());
    // The gaps above are those of the boards that ran: the others tell nothing yet.
    if (result.signal)
        std::fprintf(out, "Interrupted by %s: %u of %zu boards did not run to their end\n",
                     signalName(result.signal).c_str(), notRun, result.rows.size());
}

// Writes one object per row and line, with the keys in the order they are added.
void writeCampaignJson(const CampaignResult& result, std::ostream& out) {
    for (const CampaignRow& r : result.rows) {
        nlohmann::ordered_json row{{"board", r.board}, {"setting", r.setting}, {"where", r.where}};
        // Such a row ends after its error: the outcome, signals and stop fields are left out
        // because they were never judged.
        if (!r.error.empty()) {
            row["outcome"] = "not-run";
            row["error"] = r.error;
            out << jsonLine(row) << '\n';
            continue;
        }
        row["outcome"] = outcomeKindName(r.outcome);
        row["text"] = r.outcomeText();
        row["gap"] = r.gap();
        // A default-constructed json value is null, so the key is present even when there is no
        // reason to give.
        row["expected"] = r.expected.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.expected);
        // Created as an array so that a row without signals prints [] and not null.
        nlohmann::ordered_json signals = nlohmann::ordered_json::array();
        for (const CampaignSignal& s : r.signals)
            signals.push_back({{"kind", outcomeKindName(s.kind)}, {"detail", s.detail}, {"count", s.count}});
        row["signals"] = signals;
        row["firstLine"] = r.firstLine ? nlohmann::ordered_json{{"line", r.firstLine}, {"text", r.firstLineText}}
                                       : nlohmann::ordered_json();
        row["stop"] = stopReasonName(r.summary.reason);
        // Present only for a board that ended with an exit status; readers must expect the key to
        // be missing.
        if (r.summary.exitStatus) row["exitStatus"] = *r.summary.exitStatus;
        row["passes"] = r.summary.passes;
        row["instructions"] = r.summary.instructions;
        row["leds"] = r.summary.leds;
        row["liveObjects"] = r.summary.liveObjects;
        out << jsonLine(row) << '\n';
    }
}

int campaignStatus(const CampaignResult& result) {
    // The signal goes first because an interrupted reference run sets an error as well. SIGINT,
    // number 2, gives kExitSignalBase + 2.
    if (result.signal) return kExitSignalBase + result.signal;
    if (!result.error.empty()) return result.errorStatus;
    int status = kExitOk;
    bool unapplied = false;
    for (const CampaignRow& r : result.rows) {
        // Returns at once, so one board that failed to run outranks gaps found in other rows,
        // before or after it.
        if (!r.error.empty()) return kExitHostError;
        // A gap in turn outranks an unapplied setting, which counts only while the status is still
        // kExitOk.
        if (r.gap()) status = kExitCampaignGap;
        unapplied = unapplied || r.outcome == OutcomeKind::NotApplied;
    }
    // As a single run's: a setting that never applied tested nothing, and 0 would say it was caught.
    return status == kExitOk && unapplied ? int(kExitFaultNotApplied) : status;
}

}  // namespace iop
