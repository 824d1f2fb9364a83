// The application's console read as its checks report: the check each line speaks for, the pass
// and iteration it belongs to, the first failure of each check.
#include <gtest/gtest.h>

#include "sim/analysis/console_checks.h"

namespace iop {
namespace {

TEST(ConsoleChecks, EachLineIsPlacedInItsPassAndIteration) {
    struct Line {
        const char* text;
        uint64_t pass;
        std::optional<uint32_t> iteration;  // as the line is placed
    };
    // Two passes, abridged: the lines that print no iteration take the one after the last their
    // check reported in that pass.
    const Line lines[] = {
        {"after gen cert err = 0", 1, 0},
        {"Shared key computation, imported keys, PASS, iter = 0", 1, 0},
        {"after gen cert err = 0", 1, 1},
        {"Shared key computation, imported keys FAIL, iter = 1", 1, 1},
        {"after gen cert err = 0", 1, 2},
        {"PPC fail", 1, 0},
        {"Shared key computation FAIL, generated keys, iter = 0", 1, 0},
        {"01 93 cc 37 62", 1, std::nullopt},
        {"Shared key computation PASS, generated keys, iter = 1", 1, 1},
        {"PPC fail", 1, 2},
        {"Shared key computation FAIL, generated keys, iter = 2", 1, 2},
        {"after gen cert err = -1017", 2, 0},
        {"PPC fail", 2, 0},
        {"FAIL: error in ZEPC call", 2, std::nullopt},
        {"exit(-1) called", 2, std::nullopt},
    };
    ConsoleChecks checks;
    for (const Line& l : lines) {
        const LinePlace place = checks.line(l.text, l.pass);
        EXPECT_EQ(place.pass, l.pass) << l.text;
        EXPECT_EQ(place.iteration, l.iteration) << l.text << " in pass " << l.pass;
    }
    struct Record {
        Check check;
        uint64_t reports, failures;
        const char* first;
        uint64_t pass;
        std::optional<uint32_t> iteration;
    };
    // The known answer is compared once an iteration: a "PPC fail" and its iteration's line are one.
    const Record records[] = {
        {Check::ImportedKeys, 2, 1, "Shared key computation, imported keys FAIL, iter = 1", 1, 1},
        {Check::GeneratedKeys, 3, 2, "Shared key computation FAIL, generated keys, iter = 0", 1, 0},
        {Check::KnownAnswer, 4, 3, "PPC fail", 1, 0},
        {Check::ErrorRule, 1, 1, "FAIL: error in ZEPC call", 2, std::nullopt},
    };
    for (const Record& r : records) {
        SCOPED_TRACE(checkName(r.check));
        const CheckRecord& got = checks[r.check];
        EXPECT_EQ(got.reports, r.reports);
        EXPECT_EQ(got.failures, r.failures);
        ASSERT_TRUE(got.first);
        EXPECT_EQ(got.first->line, r.first);
        EXPECT_EQ(got.first->pass, r.pass);
        EXPECT_EQ(got.first->iteration, r.iteration);
    }
    EXPECT_FALSE(checks.other().first);
}

TEST(ConsoleChecks, AFailureLineOfNoCheckIsKeptApart) {
    ConsoleChecks checks;
    checks.line("hello", 0);
    checks.line("self test FAIL: 3", 0);
    checks.line("PASS", 0);
    for (Check c : kChecks) EXPECT_EQ(checks[c].reports, 0u) << checkName(c);
    ASSERT_TRUE(checks.other().first);
    EXPECT_EQ(checks.other().first->line, "self test FAIL: 3");
    EXPECT_EQ(checks.other().failures, 1u);
}

TEST(ConsoleChecks, PlacePrefixNamesTheIterationWhereThereIsOne) {
    EXPECT_EQ(placePrefix({3, 7}), "pass 3, iter 7: ");
    EXPECT_EQ(placePrefix({2, std::nullopt}), "pass 2: ");
}

}  // namespace
}  // namespace iop
