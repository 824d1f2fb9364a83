// Every fault setting leaves its mark in the trace: the start event lists the settings, and the
// call each one changed says so.
#include "board_harness.h"

namespace iop::testing {
namespace {

// Runs one pass of the application with four fault settings, then replays the kernel events in
// order, counting calls per service so that each mark can be tied to the call it belongs to.
TEST(FaultTrace, EachAppliedFaultIsRecordedOnItsCall) {
    const std::vector<std::string> specs = {"ZEPC_ExportPublicKey@4=-7", "iv-ignored", "encrypt-bit@24=3",
                                            "shared-bit@3=0"};
    const BoardRun run = runElf(applicationElf(), [&](BoardConfig& c) {
        c.passes = 1;
        for (const std::string& s : specs) {
            std::string error;
            // A failed ASSERT here returns from the lambda only, so the board still runs, with the
            // remaining settings left out.
            ASSERT_TRUE(c.faults.add(s, error)) << error;
        }
    });
    const auto starts = run.of("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["faults"], specs);

    std::map<std::string, int> calls;
    bool sawOverride = false, sawEncryptFlip = false, sawSharedFlip = false;
    for (const auto& e : run.of("kernel")) {
        const std::string name = e["name"];
        // A new map entry starts at 0 and is incremented before use, so the first call is 1 and
        // "encrypt-bit@24" is matched by nth == 24.
        const int nth = ++calls[name];
        const std::string fault = e.value("fault", "");
        if (name == "ZEPC_Encrypt") {
            EXPECT_NE(fault.find("iv-ignored"), std::string::npos) << "encryption " << nth;
            // Comparing two booleans checks both directions: the mark is on call 24 and on no
            // other encryption.
            EXPECT_EQ(fault.find("encrypt-bit") != std::string::npos, nth == 24) << "encryption " << nth;
            sawEncryptFlip |= nth == 24;
        } else if (name == "ZEPC_ComputeSharedKey") {
            EXPECT_EQ(fault.find("shared-bit") != std::string::npos, nth == 3) << "shared key " << nth;
            sawSharedFlip |= nth == 3;
        } else if (name == "ZEPC_ExportPublicKey" && nth == 4) {
            EXPECT_NE(fault.find("returns -7"), std::string::npos);
            EXPECT_EQ(e["result"], -7);
            sawOverride = true;
        } else {
            EXPECT_EQ(fault, "") << name << " " << nth;
        }
    }
    // The loop checks only calls that happened; without these flags a run with fewer than 24
    // encryptions would pass.
    EXPECT_TRUE(sawOverride);
    EXPECT_TRUE(sawEncryptFlip);
    EXPECT_TRUE(sawSharedFlip);
}

}  // namespace
}  // namespace iop::testing
