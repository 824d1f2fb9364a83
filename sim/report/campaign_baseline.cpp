/*
 * Reads the outcomes a campaign is expected to have and compares a new result with them.
 * readCampaignBaseline turns JSON lines into rows and refuses outcome names it does not know, so a
 * mistyped name is reported as a bad line and not as a changed outcome. compareWithBaseline pairs
 * those rows with the rows of the result and collects the differences, which writeBaselineChanges
 * prints as a table. Between them an empty string means that one side has no such row.
 */
#include "sim/report/campaign_baseline.h"

#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace iop {

namespace {

constexpr const char* kAccepted = "accepted: the JSON lines --campaign-json writes, each with \"setting\" and \"outcome\"";

// A new OutcomeKind has to join this list and the error text in readCampaignBaseline, or baselines
// that name it are refused.
bool knownOutcome(const std::string& name) {
    if (name == "not-run") return true;
    for (OutcomeKind k : {OutcomeKind::ErrorRule, OutcomeKind::FailLine, OutcomeKind::PpcFail,
                          OutcomeKind::DiagnosticTable, OutcomeKind::BoardStop, OutcomeKind::NotApplied,
                          OutcomeKind::UnnoticedExpected, OutcomeKind::Unnoticed})
        if (name == outcomeKindName(k)) return true;
    return false;
}

}  // namespace

// Stops at the first bad line; rows then still holds the lines before it, so use it only after
// true.
bool readCampaignBaseline(std::istream& in, std::vector<BaselineRow>& rows, std::string& error) {
    rows.clear();
    std::string text;
    unsigned number = 0;
    for (; std::getline(in, text); ++number) {
        const unsigned line = number + 1;
        // Skipped lines still count, because continue runs the loop's ++number, so messages match
        // an editor's line numbers. The "\r" lets a blank line with a Windows ending pass as
        // blank.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json row;
        try {
            row = nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error& e) {
            error = fmt::format("line {}: not JSON (at byte {}); {}", line, e.byte, kAccepted);
            return false;
        }
        if (!row.is_object()) {
            error = fmt::format("line {}: a JSON {}, not an object; {}", line, row.type_name(), kAccepted);
            return false;
        }
        // Both fields must be non-empty strings: the conversions to BaselineRow below would throw
        // on another type, and an empty outcome would read as "not in the baseline" later.
        for (const char* field : {"setting", "outcome"}) {
            const auto it = row.find(field);
            if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) {
                error = fmt::format("line {}: \"{}\" {}; {}", line, field,
                                    it == row.end() ? "is missing" : "is not a non-empty string", kAccepted);
                return false;
            }
        }
        BaselineRow r{row["setting"], row["outcome"], line};
        if (!knownOutcome(r.outcome)) {
            error = fmt::format("line {}: outcome '{}': accepted: error-rule, fail-line, ppc-fail, diagnostic-table, "
                                "board-stop, not-applied, unnoticed-expected, unnoticed or not-run",
                                line, r.outcome);
            return false;
        }
        rows.push_back(std::move(r));
    }
    // getline ends the loop at the end of the input and on a read error alike; only bad() tells
    // them apart, and without it a cut-off baseline would pass as complete.
    if (in.bad()) {
        error = fmt::format("line {}: reading failed", number + 1);
        return false;
    }
    if (rows.empty()) {
        error = fmt::format("no rows; {}", kAccepted);
        return false;
    }
    return true;
}

std::string rowOutcomeName(const CampaignRow& row) { return row.error.empty() ? outcomeKindName(row.outcome) : "not-run"; }

// Each setting has a queue of its baseline rows. With A listed as unnoticed then fail-line, and a
// result of A unnoticed twice, the first pair matches and the second is a change from fail-line to
// unnoticed. path is left empty here for the caller to set.
BaselineComparison compareWithBaseline(const CampaignResult& result, const std::vector<BaselineRow>& baseline) {
    std::map<std::string, std::deque<const BaselineRow*>> bySetting;
    for (const BaselineRow& r : baseline) bySetting[r.setting].push_back(&r);
    BaselineComparison c;
    for (const CampaignRow& row : result.rows) {
        const std::string now = rowOutcomeName(row);
        // A setting the baseline lacks gets an empty queue, so expected stays empty and the row
        // counts as a change.
        std::deque<const BaselineRow*>& queue = bySetting[row.setting];
        std::string expected;
        if (!queue.empty()) {
            expected = queue.front()->outcome;
            queue.pop_front();
        }
        if (expected != now) c.changes.push_back({row.setting, expected, now});
        // Must follow the comparison and the change above, since the move empties expected.
        c.expected.push_back(std::move(expected));
    }
    // What the set no longer holds, in the baseline's order.
    std::vector<const BaselineRow*> gone;
    for (const auto& [setting, queue] : bySetting) gone.insert(gone.end(), queue.begin(), queue.end());
    // The map yields settings in alphabetical order; the line numbers restore the order of the
    // file.
    std::sort(gone.begin(), gone.end(), [](const BaselineRow* a, const BaselineRow* b) { return a->line < b->line; });
    for (const BaselineRow* r : gone) c.changes.push_back({r->setting, r->outcome, ""});
    return c;
}

void writeBaselineChanges(const BaselineComparison& c, std::FILE* out) {
    if (c.same()) {
        std::fprintf(out, "\nBaseline %s: every outcome as expected (%zu faults)\n", c.path.c_str(), c.expected.size());
        return;
    }
    std::fprintf(out, "\nBaseline %s: %zu outcome%s differ%s:\n", c.path.c_str(), c.changes.size(),
                 c.changes.size() == 1 ? "" : "s", c.changes.size() == 1 ? "s" : "");
    struct Line {
        std::string fault, expected, now;
    };
    std::vector<Line> lines{{"fault", "expected", "now"}};
    for (const BaselineChange& ch : c.changes)
        lines.push_back({ch.setting, ch.expected.empty() ? "(not in the baseline)" : ch.expected,
                         ch.now.empty() ? "(not in this set)" : ch.now});
    // Widths cover the header row too. The last column is not padded, so it needs none.
    size_t w[2] = {0, 0};
    for (const Line& l : lines) {
        w[0] = std::max(w[0], l.fault.size());
        w[1] = std::max(w[1], l.expected.size());
    }
    for (const Line& l : lines)
        std::fprintf(out, "%s\n",
                     fmt::format("  {:<{}}  {:<{}}  {}", l.fault, w[0], l.expected, w[1], l.now).c_str());
}

}  // namespace iop
