// What CI systems read of iopsim: the JUnit XML report of a run, of several boards and of a
// campaign, read back by a real consumer (Debian's python3-junitparser); the campaign baseline that
// accepts known gaps and fails on a changed outcome.
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_harness.h"
#include "sim/devices/virtual_time.h"
#include "sim/modes/fleet.h"
#include "sim/report/junit.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

// What one run left behind, returned by value so that a test can hold several runs side by side.
// The status stays -1 until the child has been waited for.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class CiReports : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("ci_reports_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts the program with an argument list and no shell, so paths need no quoting. Both output
    // files are reused by the next run, which is why their text is copied into the result.
    Outcome iopsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {IOPSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = spawnChild(argv, {.out = dir / "stdout", .err = dir / "stderr"});
        Outcome o;
        // The output is read after the wait, since a child still running might not have written
        // all of it. The wait is limited to two minutes.
        o.status = waitChild(pid, std::chrono::seconds(120));
        o.out = slurp(dir / "stdout");
        o.err = slurp(dir / "stderr");
        return o;
    }

    // The report as junitparser reads it (tests/support/junit_read.py), or null when it cannot.
    nlohmann::json readJunit(const fs::path& xml) {
        // The script prints the report as JSON on its standard output, which is sent to this file
        // and parsed below.
        const fs::path json = dir / "junit.json";
        pid_t pid = spawnChild({"/usr/bin/python3", std::string(IOP_SOURCE_DIR) + "/tests/support/junit_read.py",
                                xml.string()},
                               {.out = json, .err = dir / "junit.err"});
        const int status = waitChild(pid, std::chrono::seconds(60));
        if (status != 0) {
            // An ASSERT macro returns without a value and so cannot be used in this function. The
            // failure is recorded here with the reader's message and the XML, and the null result
            // lets the caller decide whether to stop or go on.
            ADD_FAILURE() << "junitparser could not read " << xml << ": " << slurp(dir / "junit.err") << "\n"
                          << slurp(xml);
            return nullptr;
        }
        return nlohmann::json::parse(slurp(json));
    }

    fs::path file(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
};

// The results of a suite's testcases by name: "passed", or "kind: message".
std::map<std::string, std::string> resultsOf(const nlohmann::json& suite) {
    // Keyed by testcase name, so a comparison with an expected map also catches a missing or an
    // extra case. Of a case with several results the first is kept.
    std::map<std::string, std::string> out;
    for (const auto& c : suite["cases"]) {
        const auto& r = c["results"];
        out[c["name"]] = r.empty() ? "passed" : fmt::format("{}: {}", r[0]["kind"].get<std::string>(),
                                                            r[0]["message"].get<std::string>());
    }
    return out;
}

// The pointer leads into the suite passed in, so it is good while that JSON value lives unchanged.
// It is null when no case has the name.
const nlohmann::json* caseNamed(const nlohmann::json& suite, const std::string& name) {
    for (const auto& c : suite["cases"])
        if (c["name"] == name) return &c;
    return nullptr;
}

// Runs iopsim once for each case and checks the whole report: the five testcases and their
// results, the totals, the times and the properties. The same file name is used throughout, so
// each run replaces the report before it.
TEST_F(CiReports, JunitOfARunHasACaseForEachCheckAndTheStop) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::map<std::string, std::string> results;
        std::string firstFailureText;  // of the first case that failed: where the report places it
    };
    // A check that never reported is skipped, not passed: a run cut short must not look like a
    // success.
    const std::string pass = "passed", none = "skipped: the console reported no iteration of this check";
    // The later passes follow from calls per pass. With 40 shared keys a pass, two to an
    // iteration, key 43 is the third of pass 2 and falls in iteration 1. With 60 encryptions a
    // pass, call 95 is the 35th of pass 2, and 35 = 23+4x3 is the first test encryption of
    // iteration 3. Ten iterations a pass give "of 10" for one pass and "of 20" for two.
    const Case cases[] = {
        {"healthy", {"--passes", "1"}, 0,
         {{"imported keys", pass}, {"generated keys", pass}, {"known answer", pass}, {"error rule", pass},
          {"run", pass}}, ""},
        {"the IV defect", {"--passes", "1", "--fault", "iv-ignored"}, 8,
         {{"imported keys", pass},
          {"generated keys", "failure: Shared key computation FAIL, generated keys, iter = 0"},
          {"known answer", "failure: PPC fail"}, {"error rule", pass}, {"run", pass}},
         "pass 1, iteration 0: Shared key computation FAIL, generated keys, iter = 0\n10 of 10 reports of this check "
         "failed"},
        {"a one-sided shared key in pass 2",
         {"--passes", "2", "--fault", "shared-bit@43=0"}, 8,
         {{"imported keys", "failure: Shared key computation, imported keys FAIL, iter = 1"},
          {"generated keys", pass}, {"known answer", pass}, {"error rule", pass}, {"run", pass}},
         "pass 2, iteration 1: Shared key computation, imported keys FAIL, iter = 1\n1 of 20 reports of this check "
         "failed"},
        {"a damaged known answer in pass 2, iteration 3",
         {"--passes", "2", "--fault", "encrypt-bit@95=0"}, 8,
         {{"imported keys", pass},
          {"generated keys", "failure: Shared key computation FAIL, generated keys, iter = 3"},
          {"known answer", "failure: PPC fail"}, {"error rule", pass}, {"run", pass}},
         "pass 2, iteration 3: Shared key computation FAIL, generated keys, iter = 3\n1 of 20 reports of this check "
         "failed"},
        {"a failing call", {"--fault", "ZEPC_GenerateCertificateWithRandoms@3=-1017"}, 1,
         {{"imported keys", pass}, {"generated keys", none}, {"known answer", none},
          {"error rule", "failure: FAIL: error in ZEPC call"}, {"run", "error: stopped: exit with status -1"}},
         "pass 1: FAIL: error in ZEPC call\n1 of 1 report of this check failed"},
        {"a budget spent before any check reported", {"--max-instructions", "1000"}, 5,
         {{"imported keys", none}, {"generated keys", none}, {"known answer", none},
          {"error rule", "skipped: the console reported no iteration of this check"},
          {"run", "error: stopped: instruction budget"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", "--junit", (dir / "r.xml").string(), applicationElf()});
        const Outcome o = iopsim(args);
        EXPECT_EQ(o.status, c.status) << o.err;
        const nlohmann::json report = readJunit(dir / "r.xml");
        // readJunit has already recorded the failure, so the remaining cases still get their turn.
        if (report.is_null()) continue;
        ASSERT_EQ(report["suites"].size(), 1u);
        const nlohmann::json& suite = report["suites"][0];
        EXPECT_EQ(suite["name"], "iv_bug");
        EXPECT_EQ(resultsOf(suite), c.results);
        for (const auto& tc : suite["cases"]) EXPECT_EQ(tc["classname"], "iv_bug");
        // The expected totals are counted from the expected results, so a new case needs none of
        // its own. The IV defect gives 2 failures; the spent budget gives 1 error and 4 skipped.
        unsigned failed = 0, errors = 0, skipped = 0;
        for (const auto& [name, result] : c.results) {
            failed += result.starts_with("failure");
            errors += result.starts_with("error:");
            skipped += result.starts_with("skipped");
        }
        // Skipped cases count as tests too, so the number is the same however early the board
        // stopped.
        EXPECT_EQ(suite["tests"], 5);
        EXPECT_EQ(suite["failures"], failed);
        EXPECT_EQ(suite["errors"], errors);
        EXPECT_EQ(suite["skipped"], skipped);
        EXPECT_EQ(report["failures"], failed) << "the totals add up the suites";
        // The time is the board's virtual time: its instructions at the timer's rate.
        const uint64_t instructions = std::stoull(suite["properties"]["instructions"].get<std::string>());
        // Properties are read back as strings, hence the conversion above. The tolerance of a
        // microsecond allows for the time having been written as decimal text.
        EXPECT_NEAR(suite["time"].get<double>(), double(instructions) / double(kTimerHz), 1e-6);
        // The "run" case stands for the board's whole run, so it carries the same time as the
        // suite.
        EXPECT_EQ((*caseNamed(suite, "run"))["time"], suite["time"]);
        EXPECT_EQ(suite["properties"]["status"], std::to_string(c.status));
        // No case passes a seed, so this is the default one; the test of several boards derives
        // its seeds from the same number.
        EXPECT_EQ(suite["properties"]["seed"], "0x10f0c0de");
        if (!c.firstFailureText.empty()) {
            // Looks for the first failure in the report's own order, not in the sorted order of
            // the results map, and stops there. For the IV defect that is "generated keys",
            // although "known answer" failed as well.
            for (const auto& tc : suite["cases"])
                if (!tc["results"].empty() && tc["results"][0]["kind"] == "failure") {
                    EXPECT_EQ(tc["results"][0]["text"], c.firstFailureText);
                    break;
                }
        }
    }
}

// The fault applies to each board alike, so the three suites of five cases give 15 tests and one
// failure apiece.
TEST_F(CiReports, JunitOfSeveralBoardsHasASuiteEachNamedByItsNumber) {
    const Outcome o = iopsim({"-q", "--boards", "3", "--first-board", "2", "--passes", "1", "--fault",
                              "shared-bit@1=0", "--junit", (dir / "r.xml").string(), applicationElf()});
    EXPECT_EQ(o.status, kExitFailuresReported);
    const nlohmann::json report = readJunit(dir / "r.xml");
    ASSERT_FALSE(report.is_null());
    ASSERT_EQ(report["suites"].size(), 3u);
    EXPECT_EQ(report["tests"], 15);
    EXPECT_EQ(report["failures"], 3);
    for (unsigned i = 0; i < 3; ++i) {
        const nlohmann::json& suite = report["suites"][i];
        EXPECT_EQ(suite["name"], fmt::format("iv_bug board {}", i + 2));
        // The seed follows from the board's number, not from its place in the report: the first
        // suite is board 2 and uses boardSeed with 2.
        EXPECT_EQ(suite["properties"]["seed"], fmt::format("0x{:x}", boardSeed(0x10f0c0de, i + 2)));
        for (const auto& tc : suite["cases"]) EXPECT_EQ(tc["classname"], fmt::format("iv_bug.board{}", i + 2));
        EXPECT_EQ(resultsOf(suite)["imported keys"],
                  "failure: Shared key computation, imported keys FAIL, iter = 0");
    }
}

// Whatever the console holds, the report is well-formed XML: markup is escaped, and what XML 1.0
// cannot carry (control characters, bytes that are no UTF-8, surrogates, U+FFFE) shows as \xNN.
TEST_F(CiReports, JunitHoldsAnyConsoleText) {
    // The program prints a FAIL line containing markup and unprintable bytes, so the run counts as
    // one with failures while the report still has to be readable.
    const Outcome o = iopsim({"-q", "--junit", (dir / "r.xml").string(), targetElf("junit_text_prog")});
    EXPECT_EQ(o.status, kExitFailuresReported);
    const nlohmann::json report = readJunit(dir / "r.xml");
    ASSERT_FALSE(report.is_null());
    const nlohmann::json* c = caseNamed(report["suites"][0], "imported keys");
    // Stops the test here, since the next check dereferences the pointer.
    ASSERT_NE(c, nullptr);
    // A doubled backslash in this literal stands for the visible text \x01 in the message. The
    // last two bytes, \xc3\xa9, have single backslashes: they are valid UTF-8 and come through as
    // they are.
    EXPECT_EQ((*c)["results"][0]["message"],
              "Shared key computation, imported keys FAIL <&>\"' ]]> \\x01\\xff \\xed\\xa0\\x80 \\xef\\xbf\\xbe "
              "\xc3\xa9, iter = 0");
}

TEST(XmlSafe, KeepsWhatXmlCarriesAndShowsTheRestAsBytes) {
    // Each byte that cannot be kept is shown separately, so an invalid sequence of three bytes
    // becomes three escapes. The row with a NUL gives its length because a plain literal would end
    // there, and the space in "\xff a" keeps the compiler from reading the 'a' as another hex
    // digit.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain <&> \"' ]]>", "plain <&> \"' ]]>"},  // markup is pugixml's to escape
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1f\x7f", "\\x1f\x7f"},
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc3", "\\xc3"},                        // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},               // an overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},      // overlong in three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},      // a surrogate
        {"\xef\xbf\xbe\xef\xbf\xbf", "\\xef\\xbf\\xbe\\xef\\xbf\\xbf"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xff a", "\\xff a"},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlSafe(c.in), c.out) << c.in;
}

// A small set: caught, a gap, an expected miss, a setting whose call never comes, the IV defect.
const char* const kSet = "shared-bit@1=0\nencrypt-bit@23=32\nZEPC_DeleteObject@1=-1003\nZEPC_Encrypt@9999=-1\niv-ignored\n";

// In a campaign the meaning of a pass is turned round: a fault that the checks caught is a passed
// testcase and one they missed is a failure. The second run shows how a baseline changes the
// verdict on the same gap.
TEST_F(CiReports, JunitOfACampaignHasACasePerFault) {
    const fs::path set = file("small.set", kSet);
    const Outcome o = iopsim({"-q", "--campaign", set.string(), "--campaign-json", (dir / "rows.jsonl").string(),
                              "--junit", (dir / "c.xml").string(), applicationElf()});
    // One gap is enough for this status, although two of the five faults were caught.
    EXPECT_EQ(o.status, 9) << o.err;
    nlohmann::json report = readJunit(dir / "c.xml");
    ASSERT_FALSE(report.is_null());
    ASSERT_EQ(report["suites"].size(), 1u);
    const nlohmann::json& suite = report["suites"][0];
    EXPECT_EQ(suite["name"], "iv_bug campaign");
    // Expected misses and settings that changed no call are skipped, so they neither fail the
    // report nor pass for caught faults.
    EXPECT_EQ(resultsOf(suite), (std::map<std::string, std::string>{
                                    {"shared-bit@1=0", "passed"},
                                    {"encrypt-bit@23=32", "failure: unnoticed: a gap of the checks"},
                                    {"ZEPC_DeleteObject@1=-1003", "skipped: unnoticed, expected (deletion)"},
                                    {"ZEPC_Encrypt@9999=-1", "skipped: not applied (it changed no call)"},
                                    {"iv-ignored", "passed"},
                                }));
    // The class name holds the place of the damaged call, so a CI system that groups by class
    // groups the faults by place.
    EXPECT_EQ((*caseNamed(suite, "encrypt-bit@23=32"))["classname"], "generated keys iter 0, test encryption 1");
    // The outcome comes first, then the first console line that differs from the healthy run. Both
    // signs appear ten times, once for each iteration.
    EXPECT_EQ((*caseNamed(suite, "iv-ignored"))["systemOut"],
              "PPC fail, LEDs 0xff (x10); diagnostic table, generated keys iter 0 (x10)\nconsole line 21: PPC fail");
    // A one-pass board's time: iv-ignored's pass with its failure tables.
    EXPECT_NEAR((*caseNamed(suite, "iv-ignored"))["time"].get<double>(), 621510.0 / double(kTimerHz), 1e-6);

    // Against its own rows as the baseline the known gap is skipped and nothing fails.
    EXPECT_EQ(iopsim({"-q", "--campaign", set.string(), "--campaign-baseline", (dir / "rows.jsonl").string(), "--junit",
                      (dir / "c.xml").string(), applicationElf()})
                  .status,
              0);
    // Assigning to report destroys the JSON that suite refers to, so the checks below look the
    // suite up again.
    report = readJunit(dir / "c.xml");
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["failures"], 0);
    EXPECT_EQ(resultsOf(report["suites"][0])["encrypt-bit@23=32"], "skipped: unnoticed: a gap the baseline records");
}

// Records a baseline from a real run, compares the same set with it, then with an edited copy that
// holds one difference of each kind. The last part covers a setting that occurs twice.
TEST_F(CiReports, BaselineAcceptsKnownOutcomesAndTablesTheOnesThatChanged) {
    const fs::path set = file("small.set", kSet);
    const fs::path rows = dir / "rows.jsonl";
    // Everything below needs the rows this run writes, so a failure ends the test. The gap gives
    // status 9 here, and with the rows as baseline the same gap gives 0.
    ASSERT_EQ(iopsim({"-q", "--campaign", set.string(), "--campaign-json", rows.string(), applicationElf()}).status, 9);

    Outcome same = iopsim({"--campaign", set.string(), "--campaign-baseline", rows.string(), applicationElf()});
    EXPECT_EQ(same.status, 0) << "every outcome as recorded, the gap included";
    EXPECT_NE(same.out.find(fmt::format("\nBaseline {}: every outcome as expected (5 faults)\n", rows.string())),
              std::string::npos)
        << same.out;
    EXPECT_NE(same.err.find("status 0: every outcome as the baseline expects"), std::string::npos) << same.err;

    // The baseline as a run before a change would have left it: the gap caught, a fault since removed
    // from the set, and without the fault added since.
    std::string edited;
    // Each recorded row is parsed, changed or dropped, and written back as one line. Dropping
    // iv-ignored makes it look newly added, and changing the outcome of encrypt-bit@23=32 makes it
    // look as if it used to be caught.
    for (const std::string& line : linesOf(slurp(rows))) {
        nlohmann::ordered_json row = nlohmann::ordered_json::parse(line);
        if (row["setting"] == "iv-ignored") continue;
        if (row["setting"] == "encrypt-bit@23=32") row["outcome"] = "ppc-fail";
        edited += row.dump() + "\n";
    }
    // A row needs no more than these two keys. This fault is not in the set, so the campaign has
    // nothing to pair with it.
    edited += R"({"setting":"shared-bit@2=0","outcome":"fail-line"})" "\n";
    const fs::path old = file("old.jsonl", edited);
    const Outcome changed = iopsim({"--campaign", set.string(), "--campaign-baseline", old.string(), "--junit",
                                    (dir / "c.xml").string(), applicationElf()});
    // encrypt-bit@23=32 is still a gap, but with a baseline the difference decides the status: 11,
    // not 9.
    EXPECT_EQ(changed.status, 11);
    // The three settings that match the baseline are not listed. The columns are padded to their
    // widest entry, so a longer setting or outcome in the set moves the spacing expected here.
    const std::string table = fmt::format(
        "\nBaseline {}: 3 outcomes differ:\n"
        "  fault              expected               now\n"
        "  encrypt-bit@23=32  ppc-fail               unnoticed\n"
        "  iv-ignored         (not in the baseline)  ppc-fail\n"
        "  shared-bit@2=0     fail-line              (not in this set)\n",
        old.string());
    EXPECT_TRUE(changed.out.ends_with(table)) << changed.out;
    EXPECT_NE(changed.err.find("status 11: outcomes differ from the baseline"), std::string::npos) << changed.err;
    const nlohmann::json report = readJunit(dir / "c.xml");
    ASSERT_FALSE(report.is_null());
    // The map is const, so the lookups use at(), which throws and fails the test if a testcase is
    // missing.
    const auto results = resultsOf(report["suites"][0]);
    EXPECT_EQ(results.at("encrypt-bit@23=32"), "failure: unnoticed: the baseline expects ppc-fail");
    // The checks caught this fault, but it still fails: an outcome nobody has recorded counts as a
    // difference until the baseline holds it.
    EXPECT_EQ(results.at("iv-ignored"), "failure: ppc-fail: not in the baseline");
    // A baseline row without a run gets a testcase too, so a fault dropped from the set does not
    // go by in silence.
    EXPECT_EQ(results.at("shared-bit@2=0"), "failure: in the baseline (fail-line), not in this campaign's set");
    EXPECT_EQ(results.at("shared-bit@1=0"), "passed");
    EXPECT_EQ(report["failures"], 3);

    // A setting twice in the set pairs with its rows in order.
    const fs::path twice = file("twice.set", "iv-ignored\niv-ignored\n");
    // Both runs of iv-ignored end in ppc-fail. The first row agrees and the second expects
    // unnoticed, so one difference remains; the line checked below gives the expected outcome and
    // then the present one.
    const fs::path twiceRows = file("twice.jsonl", R"({"setting":"iv-ignored","outcome":"ppc-fail"})" "\n"
                                                   R"({"setting":"iv-ignored","outcome":"unnoticed"})" "\n");
    const Outcome paired = iopsim({"-q", "--campaign", twice.string(), "--campaign-baseline", twiceRows.string(),
                                   applicationElf()});
    EXPECT_EQ(paired.status, 11);
    EXPECT_TRUE(paired.out.ends_with("  iv-ignored  unnoticed  ppc-fail\n")) << paired.out;
}

// Covers the ways a baseline can be unusable: broken JSON, the wrong type of value, missing or
// empty fields, an unknown outcome, no rows and no file. Each must end in the usage status with a
// single message and no output.
TEST_F(CiReports, ABadBaselineIsRefusedBeforeAnyBoardRunsNamingItsLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string accepted = "accepted: the JSON lines --campaign-json writes, each with \"setting\" and \"outcome\"";
    const Case cases[] = {
        {"{\"setting\":\"iv-ignored\",\"outcome\":\"ppc-fail\"}\n\n{\"setting\":\"x\"\n",
         "line 3: not JSON (at byte 15); " + accepted},
        {"[1]\n", "line 1: a JSON array, not an object; " + accepted},
        {"{\"outcome\":\"ppc-fail\"}\n", "line 1: \"setting\" is missing; " + accepted},
        {"{\"setting\":\"\",\"outcome\":\"ppc-fail\"}\n", "line 1: \"setting\" is not a non-empty string; " + accepted},
        {"{\"setting\":\"iv-ignored\",\"outcome\":7}\n", "line 1: \"outcome\" is not a non-empty string; " + accepted},
        {"{\"setting\":\"iv-ignored\",\"outcome\":\"caught\"}\n",
         "line 1: outcome 'caught': accepted: error-rule, fail-line, ppc-fail, diagnostic-table, board-stop, "
         "not-applied, unnoticed-expected, unnoticed or not-run"},
        {"\n\n", "no rows; " + accepted},
    };
    for (const Case& c : cases) {
        const fs::path path = file("bad.jsonl", c.text);
        const Outcome o = iopsim({"--campaign", "--campaign-baseline", path.string(), applicationElf()});
        EXPECT_EQ(o.status, kExitUsage) << c.text;
        // Compares the whole of standard error, so a second message or a changed list of accepted
        // outcomes fails here.
        EXPECT_EQ(o.err, fmt::format("iopsim: --campaign-baseline {}: {}\n", path.string(), c.error)) << c.text;
        EXPECT_EQ(o.out, "") << "no board ran";
    }
    const Outcome missing = iopsim({"--campaign", "--campaign-baseline", (dir / "none").string(), applicationElf()});
    EXPECT_EQ(missing.status, kExitUsage);
    EXPECT_EQ(missing.err, fmt::format("iopsim: --campaign-baseline {}: the file cannot be opened: No such file or "
                                       "directory\n",
                                       (dir / "none").string()));
}

}  // namespace
}  // namespace iop::testing
