// JUnit XML reports, as CI systems read test results per case: a run (one testsuite a board, a
// testcase per check the application reports and one for the board's stop) and a campaign (a
// testcase per fault). Times are the boards' virtual time.
#pragma once
#include <string>
#include <vector>

#include "sim/modes/campaign.h"
#include "sim/report/campaign_baseline.h"
#include "sim/modes/fleet.h"

namespace iop {

// One board of a run as the report shows it: its outcome, its stop in words, its status.
struct JunitBoard {
    const BoardOutcome* outcome = nullptr;
    std::string stop;  // "stopped: pass limit", as the summary says
    int status = 0;
};

// The report of a run. name is the program's ("iv_bug"); several: each testsuite is named by its
// board's number.
std::string runJunit(const std::string& name, const std::vector<JunitBoard>& boards, bool several);

// The report of a campaign. With a baseline, a row as the baseline expects it passes (a known gap
// is skipped) and a changed one fails; without, a gap fails and an expected miss or a fault never
// applied is skipped.
std::string campaignJunit(const std::string& name, const CampaignResult& result, const BaselineComparison* baseline);

// Text as XML 1.0 can hold it: valid UTF-8 without the control characters it forbids; each byte
// that is neither shows as \xNN.
std::string xmlSafe(std::string_view text);

}  // namespace iop
