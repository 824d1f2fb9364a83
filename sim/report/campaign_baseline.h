// A campaign's baseline: the outcome each fault is expected to have, as the JSON lines that
// --campaign-json writes, so CI can accept the known gaps and fail when any outcome changes.
#pragma once
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "sim/modes/campaign.h"

namespace iop {

struct BaselineRow {
    std::string setting;
    std::string outcome;  // "error-rule", "unnoticed", ... or "not-run"
    unsigned line = 0;
};

// Reads baseline rows, one JSON object a line ("setting" and "outcome"; other fields are ignored,
// blank lines skipped). False with "line N: ..." and what is accepted in error.
bool readCampaignBaseline(std::istream& in, std::vector<BaselineRow>& rows, std::string& error);

// The name a row's outcome has in the JSON rows and the baseline: its kind, or "not-run".
std::string rowOutcomeName(const CampaignRow& row);

struct BaselineChange {
    std::string setting;
    std::string expected;  // empty: the fault is not in the baseline
    std::string now;       // empty: the fault is not in this campaign's set
};

struct BaselineComparison {
    std::string path;
    std::vector<std::string> expected;  // for each row of the result, the baseline's outcome ("": none)
    std::vector<BaselineChange> changes;  // rows in the result's order, then faults gone from the set
    bool same() const { return changes.empty(); }
};

// Pairs rows by setting; a setting listed more than once pairs in order of appearance.
BaselineComparison compareWithBaseline(const CampaignResult& result, const std::vector<BaselineRow>& baseline);

// The verdict line and, when any differs, the table of changed rows (fault, expected, now).
void writeBaselineChanges(const BaselineComparison& comparison, std::FILE* out);

}  // namespace iop
