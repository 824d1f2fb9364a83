// Fault campaigns: what each kind of fault is classified as, the same table from the same set
// whatever the threads, the default set built from the reference board's calls, set files and
// their bad lines, the table, JSON rows and exit status of iopsim --campaign.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board_harness.h"
#include "sim/modes/campaign.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

// The ELF is loaded once, on first use, and the in-process tests share that image; the static
// keeps the returned reference valid until the process ends. If loading gave anything but an
// Image, std::get throws and the calling test fails.
const Image& application() {
    static const LoadResult loaded = loadElfFile(applicationElf());
    return std::get<Image>(loaded);
}

// Turns each string into one CampaignFault, hence one board, and splits it at white space into
// settings that act on that board together. "ZEP_FlushDCache@1=-2 ZEP_InvalidateDCache@1=-2"
// becomes one fault with two settings. The set is built directly, without readCampaignSet, so
// neither comments nor repeated settings are handled here.
std::vector<CampaignFault> setOf(const std::vector<std::string>& lines) {
    std::vector<CampaignFault> set;
    for (const std::string& line : lines) {
        CampaignFault f;
        std::istringstream words(line);
        for (std::string w; words >> w;) f.settings.push_back(w);
        set.push_back(f);
    }
    return set;
}

// Runs a set on default boards. A campaign that could not run reports that in result.error, which
// is not examined here, so callers check the error or the number of rows before they index rows.
CampaignResult campaign(const std::vector<std::string>& lines, unsigned threads = 4, uint64_t passes = 1) {
    CampaignOptions options;
    options.threads = threads;
    options.passes = passes;
    options.set = setOf(lines);
    return runCampaign(application(), BoardConfig{}, options, nullptr);
}

// writeCampaignTable wants a C stream, so the table goes through a temporary file that disappears
// when closed. The rewind is needed between writing and reading: it moves back to the start and
// lets the stream change direction.
std::string tableOf(const CampaignResult& result) {
    std::FILE* f = std::tmpfile();
    writeCampaignTable(result, f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    // The buffer holds no terminating zero, so exactly the n bytes read are appended; a read of
    // zero bytes ends the loop.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

std::string jsonOf(const CampaignResult& result) {
    std::ostringstream s;
    writeCampaignJson(result, s);
    return s.str();
}

// Runs all the cases as one campaign, one board a case, then compares row i with case i. The
// expectations after the loop cover what the case table has no column for: the stop reason, the
// LEDs, the objects left over and the campaign's status.
TEST(Campaign, EachKindOfFaultIsTracedToWhatShowedIt) {
    struct Case {
        const char* setting;
        OutcomeKind outcome;
        std::string text;       // the outcome as the table writes it
        unsigned firstLine;     // 0: the console is the healthy one
        std::string lineText;
        // The place in the program's flow that the call number stands for. A board with two
        // settings has two places, joined by "; ".
        std::string where;
    };
    // Bits are counted through the whole ciphertext, eight to a byte: bit 24 is in byte 3, which
    // is still compared, bit 32 is in byte 4, which is not, and bit 128 would be in byte 16, past
    // the end of a 16-byte block. In the generated-keys loop, iteration i makes test encryptions
    // 23+4i and 24+4i, so call 28 is the second one of iteration 1.
    const Case cases[] = {
        {"ZEPC_GenerateCertificateWithRandoms@1=-1012", OutcomeKind::ErrorRule,
         "error rule after ZEPC_GenerateCertificateWithRandoms@1 = -1012", 1, "after gen cert err = -1012",
         "imported keys iter 0, certificate 1"},
        // The set-up's AES key is not looked at: the encryption that uses it is what fails.
        {"ZEPC_CreateObject@61=-1002", OutcomeKind::PpcFail,
         "PPC fail, LEDs 0xff; error rule after ZEPC_Encrypt@23 = -1003", 21, "PPC fail",
         "generated keys set-up, AES-key set-up, object 1 (AES key)"},
        {"shared-bit@3=0", OutcomeKind::FailLine, "FAIL line, imported keys iter 1", 4,
         "Shared key computation, imported keys FAIL, iter = 1", "imported keys iter 1, shared key 1"},
        {"encrypt-bit@23=0", OutcomeKind::PpcFail, "PPC fail, LEDs 0xff; diagnostic table, generated keys iter 0",
         21, "PPC fail", "generated keys iter 0, test encryption 1"},
        {"encrypt-bit@28=24", OutcomeKind::DiagnosticTable, "diagnostic table, generated keys iter 1", 22,
         "Shared key computation FAIL, generated keys, iter = 1", "generated keys iter 1, test encryption 2"},
        {"iv-ignored", OutcomeKind::PpcFail, "PPC fail, LEDs 0xff (x10); diagnostic table, generated keys iter 0 (x10)",
         21, "PPC fail", "every encryption"},
        {"ZEPC_DeleteObject@7=-1003", OutcomeKind::UnnoticedExpected, "unnoticed, expected (deletion)", 0, "",
         "imported keys iter 1, deletion"},
        {"ZEP_FlushDCache@1=-2 ZEP_InvalidateDCache@1=-2", OutcomeKind::UnnoticedExpected,
         "unnoticed, expected (cache maintenance)", 0, "",
         "generated keys set-up, cache maintenance; generated keys set-up, cache maintenance"},
        // Bytes 4 to 15 of a ciphertext are compared by neither check.
        {"encrypt-bit@23=32", OutcomeKind::Unnoticed, "UNNOTICED: a gap", 0, "",
         "generated keys iter 0, test encryption 1"},
        // The generated-keys check never compares its two shared keys.
        {"shared-bit@21=0", OutcomeKind::Unnoticed, "UNNOTICED: a gap", 0, "", "generated keys iter 0, shared key 1"},
        // An unexamined call together with an examined one is no expected miss.
        {"ZEPC_DeleteObject@1=-1003 encrypt-bit@23=40", OutcomeKind::Unnoticed, "UNNOTICED: a gap", 0, "",
         "imported keys iter 0, deletion; generated keys iter 0, test encryption 1"},
        {"ZEPC_Encrypt@61=-1007", OutcomeKind::NotApplied, "not applied (it changed no call)", 0, "",
         "a call the reference board did not make"},
        // A flip lands anywhere in the 256 random bytes; past a 16-byte test encryption it changes nothing.
        {"encrypt-bit@1=2000", OutcomeKind::Unnoticed, "UNNOTICED: a gap", 0, "", "imported keys iter 0, randoms encryption"},
        {"encrypt-bit@23=128", OutcomeKind::NotApplied, "not applied (it changed no call)", 0, "",
         "generated keys iter 0, test encryption 1"},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.setting);
    const CampaignResult result = campaign(lines);
    ASSERT_TRUE(result.error.empty()) << result.error;
    // This has to stop the test, because the loop below indexes rows by case number.
    ASSERT_EQ(result.rows.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const CampaignRow& row = result.rows[i];
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(row.board, i);
        EXPECT_EQ(row.setting, c.setting);
        // Comparing names instead of enum values makes a failure print words, and the std::string
        // on one side keeps it a comparison of text.
        EXPECT_EQ(outcomeKindName(row.outcome), std::string(outcomeKindName(c.outcome)));
        EXPECT_EQ(row.outcomeText(), c.text);
        EXPECT_EQ(row.where, c.where);
        EXPECT_EQ(row.firstLine, c.firstLine);
        EXPECT_EQ(row.firstLineText, c.lineText);
        // Neither an expected miss nor a setting that changed no call counts as a gap, although
        // the checks stayed silent for both.
        EXPECT_EQ(row.gap(), c.outcome == OutcomeKind::Unnoticed);
    }
    // These indices, like "board 8" in the table text below, depend on the order of the cases: a
    // case inserted ahead of them shifts them all.
    EXPECT_EQ(result.rows[0].summary.reason, StopReason::Exit);
    EXPECT_EQ(result.rows[3].summary.leds, 0xFF);
    EXPECT_EQ(result.rows[6].summary.liveObjects, 1u) << "the object whose deletion failed is still there";
    // Gaps decide the status even when other faults of the same set were caught; here four of the
    // fourteen rows are gaps.
    EXPECT_EQ(campaignStatus(result), kExitCampaignGap);

    const std::string table = tableOf(result);
    EXPECT_NE(table.find("Gaps: 4 faults the checks should catch went unnoticed:\n"
                         "  board 8  encrypt-bit@23=32  (generated keys iter 0, test encryption 1)\n"),
              std::string::npos)
        << table;
    // The counts add up to the rows: 1+1+3+1+2+2+4 = 14. Kinds that did not occur, such as a board
    // stop, are left out of the line, so a new case changes both the total and its own kind.
    EXPECT_NE(table.find("Summary: 14 faults; error-rule 1; fail-line 1; ppc-fail 3; diagnostic-table 1; "
                         "not-applied 2; unnoticed-expected 2; unnoticed 4\n"),
              std::string::npos)
        << table;
}

// Call numbers run on from one pass to the next. A pass makes 60 encryptions and 101 deletions, so
// encryption 61 and deletion 102 are the first of pass 2. With a single pass the same encryption
// setting is "not applied", as the test above expects.
TEST(Campaign, WithoutAGapTheStatusIsZeroAndSeveralPassesAreNamed) {
    const CampaignResult result = campaign({"ZEPC_Encrypt@61=-1007", "ZEPC_DeleteObject@102=-1003"}, 2, 2);
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.rows[0].outcome, OutcomeKind::ErrorRule) << "call 61 is the second pass's first encryption";
    EXPECT_EQ(result.rows[0].where, "pass 2, imported keys iter 0, randoms encryption");
    EXPECT_EQ(result.rows[0].firstLine, 31u) << "a pass prints 30 lines";
    EXPECT_EQ(result.rows[1].outcome, OutcomeKind::UnnoticedExpected);
    EXPECT_EQ(result.rows[1].summary.passes, 2u);
    // One fault was caught and the other is an expected miss, so no row is a gap and the status
    // stays zero.
    EXPECT_EQ(campaignStatus(result), kExitOk);
}

// Calls runCampaign directly because campaign() offers no way to change the board's instruction
// budget.
TEST(Campaign, ABoardThatStopsOtherwiseSaysHow) {
    // A healthy pass fits the budget; the diagnostic's software decryptions do not.
    CampaignOptions options;
    options.threads = 2;
    options.set = setOf({"encrypt-bit@24=0"});
    BoardConfig base;
    // The budget has to lie between the cost of a healthy pass and that of a pass with one
    // diagnostic. A change in the application's instruction count can push it out of that window
    // and break the expectations below.
    base.maxInstructions = 260'000;
    const CampaignResult result = runCampaign(application(), base, options, nullptr);
    ASSERT_TRUE(result.error.empty()) << result.error;
    const CampaignRow& row = result.rows.at(0);
    // The board ran out of budget, yet the outcome is what the checks had already shown by then;
    // the stop is added to the text after it.
    EXPECT_EQ(row.summary.reason, StopReason::Budget);
    EXPECT_EQ(row.outcome, OutcomeKind::DiagnosticTable);
    EXPECT_EQ(row.outcomeText(), "diagnostic table, generated keys iter 0; board stop: instruction budget");

    // Now even the board without a fault cannot finish. With no healthy run to compare against,
    // the whole campaign is refused with an error and a host-error status, and no fault is blamed.
    base.maxInstructions = 100'000;
    const CampaignResult none = runCampaign(application(), base, options, nullptr);
    EXPECT_EQ(none.error, "the healthy reference board did not reach its pass limit (stopped: instruction budget)");
    EXPECT_EQ(campaignStatus(none), kExitHostError);
}

// Compares the rendered table and JSON, so a row out of order or any trace of the thread count
// would show. Eight faults run on 1, 3 and 8 threads: one after another, unevenly shared, and as
// many threads as faults.
TEST(Campaign, SameSetSameTableWhateverTheThreads) {
    const std::vector<std::string> set = {"iv-ignored",          "ZEPC_Encrypt@24=-1007", "shared-bit@1=100",
                                          "encrypt-bit@24=5",    "ZEPC_DeleteObject@3=-1", "ZEPC_ComputeSharedKey@30=-1",
                                          "encrypt-bit@1=0",     "ZEPC_ExportPublicKey@7=-1005"};
    const CampaignResult one = campaign(set, 1);
    const CampaignResult many = campaign(set, 8);
    const CampaignResult again = campaign(set, 3);
    EXPECT_EQ(tableOf(one), tableOf(many));
    EXPECT_EQ(tableOf(one), tableOf(again));
    EXPECT_EQ(jsonOf(one), jsonOf(many));
    EXPECT_EQ(jsonOf(one), jsonOf(again));
}

TEST(Campaign, DefaultSetComesFromTheFirstPassCalls) {
    const std::vector<CampaignFault> set = defaultCampaignSet(application(), BoardConfig{});
    std::vector<std::string> flat;
    for (const CampaignFault& f : set) {
        // Flattening keeps the first setting of a fault, so a fault with several would lose the
        // rest unnoticed.
        ASSERT_EQ(f.settings.size(), 1u);
        flat.push_back(f.settings[0]);
    }
    // 426 calls a pass (README, --fault), the IV defect, 20 test encryptions x 16 bytes, 40 shared
    // keys, one damaged encryption of the randoms.
    ASSERT_EQ(flat.size(), 426u + 1 + 320 + 40 + 1);
    // The set starts with one failing return for each call of the pass, in the order the calls are
    // made, which puts them at indices 0 to 425.
    EXPECT_EQ(flat[0], "ZEP_SetThreadPriority@1=-1");
    EXPECT_EQ(flat[1], "ZEPC_CreateObject@1=-1002");
    EXPECT_EQ(flat[425], "ZEPC_DeleteObject@101=-1003");
    EXPECT_EQ(flat[426], "iv-ignored");
    // Each test encryption takes 16 entries, one flip in the lowest bit of each byte: bits 0, 8
    // and so on up to 120. Call 23 fills 427 to 442, call 24 starts at 443, and the twentieth,
    // call 60, ends at 427+320-1 = 746. The 40 shared keys then fill 747 to 786.
    EXPECT_EQ(flat[427], "encrypt-bit@23=0");
    EXPECT_EQ(flat[442], "encrypt-bit@23=120");
    EXPECT_EQ(flat[443], "encrypt-bit@24=0");
    EXPECT_EQ(flat[746], "encrypt-bit@60=120");
    EXPECT_EQ(flat[747], "shared-bit@1=0");
    EXPECT_EQ(flat[786], "shared-bit@40=0");
    EXPECT_EQ(flat[787], "encrypt-bit@1=0");
    // Each prefix ends in '=', so "@1=" cannot match call 10 or 19. The returned value is left
    // open; what counts is that this call of the service appears exactly once.
    for (const char* service : {"ZEP_FlushDCache@1=", "ZEP_InvalidateDCache@1=", "ZEPC_GenerateKeyWithRandoms@20=",
                                "ZEPC_GenerateCertificateWithRandoms@20=", "ZEPC_Encrypt@60=", "ZEPC_ExportSecretKey@20="})
        EXPECT_EQ(std::count_if(flat.begin(), flat.end(), [&](auto& s) { return s.rfind(service, 0) == 0; }), 1)
            << service;
}

// Feeds set files as text to readCampaignSet. A good file is checked by how its settings are
// grouped into boards, a bad one by the line and setting its error names.
TEST(CampaignSet, OneBoardALineAndTheFirstBadLineByNumber) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string error;  // or the boards' settings, joined by '|' and ';'
    };
    const Case cases[] = {
        {"settings, comments and blank lines",
         "# a campaign\n\niv-ignored\n  ZEPC_Encrypt@3=-5   shared-bit@2=7  # two at once\n\t\nencrypt-bit@24=0\n"
         "encrypt-bit@24=0 encrypt-bit@24=1",
         true, "iv-ignored;ZEPC_Encrypt@3=-5|shared-bit@2=7;encrypt-bit@24=0;encrypt-bit@24=0|encrypt-bit@24=1"},
        {"a setting twice on a line", "iv-ignored\nencrypt-bit@23=0 iv-ignored encrypt-bit@23=0\n", false,
         "line 2: encrypt-bit@23=0: bit 0 of call 23 given twice (two flips of one bit cancel); accepted: each "
         "setting once"},
        {"a bad setting", "iv-ignored\n# fine\nencrypt-bit@0=1\nalso-bad\n", false,
         "line 3: encrypt-bit@0=1: call number '0': accepted: 1 or more (the first call is 1)"},
        {"a bad second setting on a line", "iv-ignored shared-bit@1=160\n", false,
         "line 1: shared-bit@1=160: bit '160': accepted: 0 to 159"},
        {"a bit beyond the longest encryption", "encrypt-bit@1=2047\nencrypt-bit@1=2048\n", false,
         "line 2: encrypt-bit@1=2048: bit '2048': accepted: 0 to 2047"},
        {"an unknown service", "\n\nZEPC_NoSuch@1=0\n", false, "line 3: ZEPC_NoSuch@1=0: service 'ZEPC_NoSuch'"},
        {"nothing but comments", "# nothing\n\n", false, "no fault settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        std::vector<CampaignFault> set;
        std::string error;
        ASSERT_EQ(readCampaignSet(in, set, error), c.ok) << error;
        if (!c.ok) {
            // Matches the beginning of the message, so a case may stop early, as the one for the
            // unknown service does.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        std::string joined;
        for (const CampaignFault& f : set) {
            if (!joined.empty()) joined += ";";
            // Joining with ';' between boards and '|' between settings shows grouping and order in
            // one string.
            for (size_t i = 0; i < f.settings.size(); ++i) joined += (i ? "|" : "") + f.settings[i];
        }
        EXPECT_EQ(joined, c.error);
        EXPECT_EQ(set[1].line, 4u);
    }
}

// iopsim --campaign as a user runs it: the table on standard output, the JSON rows in their file,
// the status, a bad set file refused with its line.
class CampaignCli : public ::testing::Test {
protected:
    fs::path dir;
    // What the latest iopsim() call wrote. The next call overwrites both, so they are checked in
    // between.
    std::string out, err;

    // Test name and process id keep tests that run at the same time apart; clearing first removes
    // what an earlier process with the same id may have left. The directory must exist before the
    // shell redirects output into it.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("iopsim_campaign_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the program through the shell, which splits args into words, so callers put paths in
    // single quotes. Returns the exit status, or -1 when the shell did not exit normally.
    int iopsim(const std::string& args) {
        const std::string command = fmt::format("'{}' {} </dev/null >'{}' 2>'{}'", IOPSIM_PATH, args,
                                                (dir / "out").string(), (dir / "err").string());
        const int status = std::system(command.c_str());
        out = slurp(dir / "out");
        err = slurp(dir / "err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream closes at the end of its statement, so the text is in the file before
    // the path is returned. The name is fixed: a second call replaces the first set.
    fs::path setFile(const std::string& text) {
        const fs::path path = dir / "set.txt";
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(CampaignCli, TableJsonRowsAndStatus) {
    const fs::path set = setFile("ZEPC_Encrypt@24=-1007\n# bytes 4-15 are not compared\nencrypt-bit@24=64\n");
    const fs::path json = dir / "rows.jsonl";
    ASSERT_EQ(iopsim(fmt::format("--campaign '{}' --campaign-json '{}' --threads 2 '{}'", set.string(), json.string(),
                                 applicationElf())),
              kExitCampaignGap)
        << err;
    std::istringstream table(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(table, l);) lines.push_back(l);
    // Too wide for one line a row in 100 columns: the fault and where, then what showed it.
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0].rfind("board  setting", 0), 0u) << lines[0];
    EXPECT_NE(lines[2].find("ZEPC_Encrypt@24=-1007  generated keys iter 0, test encryption 2"), std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[3], "       error rule after ZEPC_Encrypt@24 = -1007  21: FAIL: error in ZEPC call");
    EXPECT_NE(lines[5].find("UNNOTICED: a gap"), std::string::npos) << lines[5];
    for (const std::string& l : lines) EXPECT_LE(l.size(), 100u) << l;
    EXPECT_NE(out.find("Summary: 2 faults; error-rule 1; unnoticed 1\n"), std::string::npos) << out;

    // Each line is parsed as a JSON document of its own; a malformed one throws and fails the
    // test.
    std::ifstream rows(json);
    std::vector<nlohmann::json> parsed;
    for (std::string l; std::getline(rows, l);) parsed.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["setting"], "ZEPC_Encrypt@24=-1007");
    EXPECT_EQ(parsed[0]["outcome"], "error-rule");
    EXPECT_EQ(parsed[0]["firstLine"]["line"], 21);
    EXPECT_EQ(parsed[1]["outcome"], "unnoticed");
    EXPECT_EQ(parsed[1]["gap"], true);

    // Without the gap the campaign passes; the option also takes the ELF straight after it.
    setFile("ZEPC_Encrypt@24=-1007\n");
    // The path in set is still good, because setFile has just rewritten the same file with the
    // caught fault alone.
    EXPECT_EQ(iopsim(fmt::format("'{}' --campaign '{}' -q", applicationElf(), set.string())), kExitOk) << err;
    EXPECT_EQ(err, "");
}

TEST_F(CampaignCli, RefusedSetsAndOptions) {
    const fs::path set = setFile("iv-ignored\n\nZEPC_Encrypt@1=-1\nshared-bit@x=1\n");
    EXPECT_EQ(iopsim(fmt::format("--campaign '{}' '{}'", set.string(), applicationElf())), kExitUsage);
    EXPECT_EQ(err, fmt::format("iopsim: --campaign {}: line 4: shared-bit@x=1: call number 'x': accepted: 1 or more "
                               "(the first call is 1)\n",
                               set.string()));
    EXPECT_EQ(out, "");

    EXPECT_EQ(iopsim(fmt::format("--campaign '{}' '{}'", (dir / "none.txt").string(), applicationElf())), kExitUsage);
    EXPECT_NE(err.find("the set file cannot be opened: No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(iopsim(fmt::format("--campaign --passes 0 '{}'", applicationElf())), kExitUsage);
    EXPECT_NE(err.find("--passes 0"), std::string::npos) << err;
    // A campaign makes its own boards and takes its faults from the set, so neither --boards nor
    // --fault can be combined with it.
    EXPECT_EQ(iopsim(fmt::format("--campaign --boards 2 '{}'", applicationElf())), kExitUsage);
    EXPECT_EQ(iopsim(fmt::format("'{}' --campaign --fault iv-ignored", applicationElf())), kExitUsage);
    EXPECT_NE(err.find("--fault"), std::string::npos) << err;
}

}  // namespace
}  // namespace iop::testing
